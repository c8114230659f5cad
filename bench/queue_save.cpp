// Cost of saving the queue file (encode, temporary file, data sync, rename, folder sync) for queues
// of 1, 100 and 1000 captures, each next to its floor on the same disk: the same bytes written to a
// temporary file with plain system calls, fsync, rename, fsync of the folder.
//
// The files go to $TESSALOOM_BENCH_DIR, else to a temporary folder in the current directory (the
// build tree), so that syncs reach a real disk rather than a memory file system.

#include "capture/QueueFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace tessaloom::capture;

namespace {

std::vector<PendingCapture> captures(int count)
{
    std::vector<PendingCapture> list;
    list.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        // Deterministic, so that the save and its floor write the very same bytes.
        PendingCapture capture;
        capture.id = QUuid(uint(i), 0x8b86, 0x4011, 0xb4, 0x2d, 0x00, 0xc0, 0x4f, 0xc9, 0x64, 0xff);
        capture.title = QStringLiteral("Follow up with the design review notes #%1").arg(i);
        capture.createdAt = 787000000.123456 + i;
        capture.ownerID = QStringLiteral("user_2a7Yc0f8LrXQ");
        capture.attempts = i % 4;
        list.push_back(std::move(capture));
    }
    return list;
}

void saveQueue(benchmark::State &state, QString folder, int count)
{
    const auto entries = captures(count);
    const QString path = folder + QStringLiteral("/queue/pending-captures.json");
    for (auto _ : state) {
        if (!persistQueueFile(path, entries, {}))
            state.SkipWithError("persist failed");
    }
    state.counters["bytes"] = double(encodeQueueFile(entries, {}).value().size());
}

void floorSave(benchmark::State &state, QString folder, int count)
{
    const QByteArray bytes = encodeQueueFile(captures(count), {}).value();
    QDir().mkpath(folder + QStringLiteral("/floor"));
    const QByteArray dir = QFile::encodeName(folder + QStringLiteral("/floor"));
    const QByteArray temporary = dir + "/pending-captures.json.tmp";
    const QByteArray target = dir + "/pending-captures.json";
    for (auto _ : state) {
        const int fd = ::open(temporary.constData(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        const bool ok = fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size() && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        const int dirFd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool renamed = ::rename(temporary.constData(), target.constData()) == 0 && dirFd >= 0 && ::fsync(dirFd) == 0;
        if (dirFd >= 0)
            ::close(dirFd);
        if (!ok || !renamed)
            state.SkipWithError("floor write failed");
    }
    state.counters["bytes"] = double(bytes.size());
}

void encodeOnly(benchmark::State &state, int count)
{
    const auto entries = captures(count);
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeQueueFile(entries, {}));
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString base = qEnvironmentVariable("TESSALOOM_BENCH_DIR", QDir::currentPath());
    QTemporaryDir folder(base + QStringLiteral("/queue-save-bench-XXXXXX"));
    if (!folder.isValid()) {
        std::fprintf(stderr, "queue_save: cannot create a folder in %s\n", qPrintable(base));
        return 1;
    }
    std::printf("queue_save: files in %s\n", qPrintable(folder.path()));

    for (int count : {1, 100, 1000}) {
        benchmark::RegisterBenchmark(QStringLiteral("queue_save/%1").arg(count).toStdString().c_str(), saveQueue,
                                     folder.path(), count)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(QStringLiteral("floor/%1").arg(count).toStdString().c_str(), floorSave,
                                     folder.path(), count)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(QStringLiteral("encode_only/%1").arg(count).toStdString().c_str(), encodeOnly, count)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
