#include "deck/DeckTransport.h"

#include <QCoroTask>
#include <QTest>
#include <QThread>

using namespace tessaloom::deck;

namespace {

QCoro::Task<> storeResult(auto task, auto &out)
{
    out.emplace(co_await std::move(task));
}

// Runs the event loop until the task is done (its result need not be default-constructible).
template <typename T>
T awaitResult(QCoro::Task<T> task)
{
    std::optional<T> out;
    QCoro::waitFor(storeResult(std::move(task), out));
    return std::move(*out);
}

const QByteArray kValidDeck = R"({"items":[{"id":"t1","title":"Write notes","status":"ready"}],
    "attentionCount":1,"completedToday":2,"remainingHours":0.5,"overflowCount":0,"generatedAt":"2024-03-05T10:00:00Z"})";

}  // namespace

class TestDeckTransport final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void decodeInBackground_resumesOnTheCallersThread()
    {
        QThread *caller = QThread::currentThread();
        QThread *resumedOn = nullptr;
        auto run = [&]() -> QCoro::Task<DeckDecodeResult> {
            auto result = co_await decodeDeckInBackground(kValidDeck);
            resumedOn = QThread::currentThread();
            co_return result;
        };
        const auto result = awaitResult(run());
        QCOMPARE(resumedOn, caller);
        QVERIFY(result.hasValue());
        QCOMPARE(result->items.size(), 1);

        const auto failure = awaitResult(decodeDeckInBackground(QByteArray("{")));
        QVERIFY(!failure.hasValue());
        QVERIFY(failure.error().description.startsWith(QStringLiteral("Not valid JSON: ")));
    }
};

QTEST_GUILESS_MAIN(TestDeckTransport)
#include "tst_decktransport.moc"
