// Saving the queue file of 1, 100 and 1000 captures against its floor: the same bytes written by
// write + fdatasync + rename + folder fsync, in alternating pairs on the same disk. The save is the
// queue's own: one capture joins its list, then the whole file is written.
//
// The files go to $TESSALOOM_BENCH_DIR, else to a temporary folder in the current directory (the
// build tree), so that syncs reach a real disk rather than a memory file system.

#include "BenchCaptures.h"
#include "Floors.h"
#include "Pairs.h"

#include "capture/QueueFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace tessaloom::capture;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString base = qEnvironmentVariable("TESSALOOM_BENCH_DIR", QDir::currentPath());
    QTemporaryDir folder(base + QStringLiteral("/queue-save-bench-XXXXXX"));
    if (!folder.isValid()) {
        std::fprintf(stderr, "queue_save: cannot create a folder in %s\n", qPrintable(base));
        return 1;
    }
    const std::string floorFolder = QFile::encodeName(folder.filePath(QStringLiteral("floor"))).toStdString();
    QDir().mkpath(folder.filePath(QStringLiteral("floor")));
    std::printf("queue_save: files in %s, %s\n", qPrintable(folder.path()), bench::describeFolder(floorFolder).c_str());

    const int pairs = bench::count("TESSALOOM_BENCH_PAIRS", 200);
    for (int n : {1, 100, 1000}) {
        const std::string name = "queue save " + std::to_string(n);
        if (!bench::selected(name))
            continue;
        const auto entries = bench::captures(n);
        const QString path = folder.filePath(QStringLiteral("queue/pending-captures.json"));
        const QByteArray bytes = encodeQueueFile(entries, {}).value();
        // The save as the queue makes it: a capture joins the list (and is encoded then), and the
        // file of all n is written. The capture leaves again untimed, for the next sample.
        QueueFileWriter writer(path);
        EncodedCaptureList list(std::vector(entries.begin(), entries.end() - 1));
        const EncodedCaptureList none;
        const auto samples = bench::alternate(
            pairs, 10,
            [&] {
                const auto start = bench::Clock::now();
                list.append(entries.back());
                const bool saved = writer.save(list, none);
                const double ms = bench::msSince(start);
                list.remove(entries.back().id);
                return saved ? ms : -1.0;
            },
            [&] {
                const auto start = bench::Clock::now();
                return bench::durableReplace(floorFolder, "pending-captures.json", bytes.constData(),
                                             size_t(bytes.size()))
                           ? bench::msSince(start)
                           : -1.0;
            });
        QFile saved(path);
        if (!saved.open(QIODevice::ReadOnly) || saved.readAll() != bytes) {
            std::fprintf(stderr, "queue_save: the saved file differs from the floor's bytes\n");
            return 1;
        }
        bench::report(name, "save  ", "floor ", samples, 1.1);

        // Not a comparison: what encoding the whole queue anew would cost.
        std::vector<double> encode;
        for (int i = 0; i < 50; ++i) {
            const auto start = bench::Clock::now();
            const auto encoded = encodeQueueFile(entries, {});
            encode.push_back(encoded ? bench::msSince(start) : 0);
        }
        std::printf("%-28s encoding all anew: median %9.3f ms (%lld bytes)\n", "",
                    bench::Samples::quantile(encode, 0.5), static_cast<long long>(bytes.size()));
    }
    return 0;
}
