/*
 * Tests the reachability code: the update stream of Reachability, the netlink parser
 * readRouteMessages, and RouteTable checked against /proc. Parser cases are built in memory by
 * message and routeMessage, which lay out an nlmsghdr, an rtmsg and an optional RTA_TABLE
 * attribute with kernel alignment. Messages are stamped with kPort and kSequence, so the parser
 * takes them as replies to its own dump unless a row changes those values. procHasDefaultRoute
 * gives an answer independent of netlink to compare with RouteTable's first result.
 */
#include "../../common/AwaitTask.h"
#include "platform/network/Reachability.h"
#include "platform/network/RouteTable.h"
#include "support/SerialExecutor.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

using namespace std::chrono_literals;
using tessaloom::platform::Reachability;
using tessaloom::platform::readRouteMessages;
using tessaloom::platform::RouteMessages;
using tessaloom::support::SerialExecutor;
using tessaloom::testing::awaitTask;

namespace {

// Subscribes on the calling thread, starts the monitor, and answers the first report and the
// thread it arrived on.
QCoro::Task<std::pair<std::optional<bool>, QThread *>> firstReport(Reachability *reachability)
{
    // The stream is taken before start, so it already exists when the first report is made.
    auto updates = reachability->updates();
    reachability->start();
    auto first = co_await updates->next();
    // The thread is read after the co_await resumes, so it shows where the report was delivered.
    co_return std::make_pair(first, QThread::currentThread());
}

// Whether /proc lists a default route in the main table that is up (IPv4 or IPv6).
bool procHasDefaultRoute()
{
    // The first line of /proc/net/route is a header, skipped by mid(1); fields are hex, with the
    // destination at 1, flags at 3 and mask at 7. Flags 0003 masked with 0x201 give 0x1 and count;
    // flags 0201 give 0x201 and do not.
    QFile v4(QStringLiteral("/proc/net/route"));
    if (v4.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : v4.readAll().split('\n').mid(1)) {
            const auto fields = line.simplified().split(' ');
            // Destination 0, mask 0, flags with RTF_UP (1) and not RTF_REJECT (0x200).
            if (fields.size() > 7 && fields[1] == "00000000" && fields[7] == "00000000"
                && (fields[3].toUInt(nullptr, 16) & 0x201) == 0x1)
                return true;
        }
    }
    // ipv6_route has no header; field 0 is the destination as 32 hex digits, field 1 its prefix
    // length, field 8 the flags and field 9 the device.
    QFile v6(QStringLiteral("/proc/net/ipv6_route"));
    if (v6.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : v6.readAll().split('\n')) {
            const auto fields = line.simplified().split(' ');
            // Destination ::/0, flags with RTF_UP and not RTF_REJECT, on a device other than lo.
            if (fields.size() > 9 && fields[1] == "00" && fields[0] == QByteArray(32, '0')
                && (fields[8].toUInt(nullptr, 16) & 0x201) == 0x1 && fields[9] != "lo")
                return true;
        }
    }
    return false;
}

// The port and sequence the parser is told to expect; anything stamped otherwise stands for an
// announcement or an older dump.
constexpr quint32 kPort = 4242;
constexpr quint32 kSequence = 7;

// The defaults describe a unicast IPv4 default route (destination length 0) in the main table;
// each row alters one field.
struct Route {
    int family = AF_INET;
    int destinationLength = 0;
    int type = RTN_UNICAST;
    int table = RT_TABLE_MAIN;
    std::optional<quint32> tableAttribute;
    unsigned flags = 0;
};

// One netlink message, padded to the alignment the kernel uses.
QByteArray message(quint16 type, quint32 port, quint32 sequence, const QByteArray &payload)
{
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(payload.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_MULTI;
    header.nlmsg_seq = sequence;
    header.nlmsg_pid = port;
    QByteArray bytes(reinterpret_cast<const char *>(&header), sizeof(header));
    bytes += payload;
    // Padding comes after nlmsg_len is set, so the length keeps the unpadded size while the next
    // message still starts aligned: a 4-byte payload gives length 20 in a 20-byte buffer.
    bytes.resize(NLMSG_ALIGN(bytes.size()), '\0');
    return bytes;
}

QByteArray routeMessage(const Route &route, quint16 type = RTM_NEWROUTE, quint32 port = kPort,
                        quint32 sequence = kSequence)
{
    rtmsg body{};
    body.rtm_family = quint8(route.family);
    body.rtm_dst_len = quint8(route.destinationLength);
    body.rtm_type = quint8(route.type);
    body.rtm_table = quint8(route.table);
    body.rtm_flags = route.flags;
    QByteArray payload(reinterpret_cast<const char *>(&body), sizeof(body));
    payload.resize(NLMSG_ALIGN(payload.size()), '\0');
    // Appended only when set; rta_len covers the 4-byte attribute header plus the 4-byte table id,
    // 8 bytes in all.
    if (route.tableAttribute) {
        rtattr attribute{};
        attribute.rta_len = RTA_LENGTH(sizeof(quint32));
        attribute.rta_type = RTA_TABLE;
        payload += QByteArray(reinterpret_cast<const char *>(&attribute), sizeof(attribute));
        payload += QByteArray(reinterpret_cast<const char *>(&*route.tableAttribute), sizeof(quint32));
    }
    return message(type, port, sequence, payload);
}

QByteArray done(quint32 port = kPort, quint32 sequence = kSequence)
{
    const int zero = 0;
    return message(NLMSG_DONE, port, sequence, QByteArray(reinterpret_cast<const char *>(&zero), sizeof(zero)));
}

QByteArray failure(int error)
{
    // Netlink writes an acknowledgement as error 0 and a refusal as a negative errno; the rows use
    // both.
    nlmsgerr body{};
    body.error = error;
    return message(NLMSG_ERROR, kPort, kSequence, QByteArray(reinterpret_cast<const char *>(&body), sizeof(body)));
}

}  // namespace

Q_DECLARE_METATYPE(RouteMessages)

class TestReachability final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Whatever backend this machine has (NetworkManager, GLib or none), a first report comes.
    void start_reportsTheCurrentStateToASubscriberOnItsThread()
    {
        SerialExecutor executor(QStringLiteral("subscriber"));
        Reachability reachability;
        // awaitTask waits up to five seconds; the coroutine runs on the executor's thread, so the
        // report must arrive on that same thread.
        auto report = awaitTask(executor.run([&reachability] { return firstReport(&reachability); }), 5s);
        QVERIFY2(report, "no first report");
        QVERIFY(report->first.has_value());
        QCOMPARE(report->second, executor.thread());
    }

    void readRouteMessages_data()
    {
        QTest::addColumn<QByteArray>("buffer");
        QTest::addColumn<int>("defaultRoutes");
        QTest::addColumn<bool>("dumpDone");
        QTest::addColumn<bool>("dumpFailed");
        QTest::addColumn<bool>("tableChanged");

        const Route v4;
        Route v6;
        v6.family = AF_INET6;
        Route subnet;
        subnet.destinationLength = 24;
        Route unreachable;
        unreachable.type = RTN_UNREACHABLE;
        Route otherTable;
        otherTable.table = RT_TABLE_LOCAL;
        Route highTable;  // a table above 255 is named only in the attribute
        highTable.table = RT_TABLE_COMPAT;
        highTable.tableAttribute = 1000;
        Route mainByAttribute;
        mainByAttribute.table = RT_TABLE_UNSPEC;
        mainByAttribute.tableAttribute = RT_TABLE_MAIN;
        Route linkDown;
        linkDown.flags = RTNH_F_LINKDOWN;
        Route otherFamily;
        otherFamily.family = AF_BRIDGE;

        QTest::newRow("IPv4 default, then the end") << routeMessage(v4) + done() << 1 << true << false << false;
        QTest::newRow("IPv6 default") << routeMessage(v6) << 1 << false << false << false;
        QTest::newRow("both, and a subnet")
            << routeMessage(subnet) + routeMessage(v4) + routeMessage(v6) << 2 << false << false << false;
        QTest::newRow("a subnet only") << routeMessage(subnet) + done() << 0 << true << false << false;
        QTest::newRow("unreachable default") << routeMessage(unreachable) << 0 << false << false << false;
        QTest::newRow("default in another table")
            << routeMessage(otherTable) + routeMessage(highTable) << 0 << false << false << false;
        QTest::newRow("main table named by attribute") << routeMessage(mainByAttribute) << 1 << false << false << false;
        QTest::newRow("link down") << routeMessage(linkDown) << 0 << false << false << false;
        QTest::newRow("another family") << routeMessage(otherFamily) << 0 << false << false << false;
        // Port 0 and sequence 0 mark a message from the kernel rather than a reply, which counts
        // as a change, not as part of the dump.
        QTest::newRow("an announcement is not part of the dump")
            << routeMessage(v4, RTM_NEWROUTE, 0, 0) << 0 << false << false << true;
        QTest::newRow("a removal announced") << routeMessage(v4, RTM_DELROUTE, 0, 0) << 0 << false << false << true;
        QTest::newRow("a link announced")
            << message(RTM_NEWLINK, 0, 0, QByteArray(16, '\0')) << 0 << false << false << true;
        // Parts stamped with the previous sequence are not counted as this dump and do not finish
        // it; they only mark the table as changed.
        QTest::newRow("an older dump's parts")
            << routeMessage(v4, RTM_NEWROUTE, kPort, kSequence - 1) + done(kPort, kSequence - 1) << 0 << false << false
            << true;
        QTest::newRow("refused") << failure(-EPERM) << 0 << false << true << false;
        QTest::newRow("an acknowledgement") << failure(0) << 0 << false << false << false;
        QTest::newRow("empty") << QByteArray() << 0 << false << false << false;
        // Ten bytes is less than a full header.
        QTest::newRow("truncated header") << routeMessage(v4).left(10) << 0 << false << false << false;
        // Keeps the header and 4 bytes, while its nlmsg_len still claims the whole route message.
        QTest::newRow("length beyond the buffer")
            << routeMessage(v4).left(int(NLMSG_LENGTH(4))) << 0 << false << false << false;
        // The header claims a route, but its 4-byte body is shorter than an rtmsg.
        QTest::newRow("route too short for its body")
            << message(RTM_NEWROUTE, kPort, kSequence, QByteArray(4, '\0')) << 0 << false << false << false;
    }

    // The dump's default routes are counted by kind and table; everything else either announces a
    // change or is ignored, and nothing malformed is read past its end.
    void readRouteMessages()
    {
        QFETCH(QByteArray, buffer);
        const RouteMessages read = ::readRouteMessages(buffer, kPort, kSequence);
        QTEST(read.defaultRoutes, "defaultRoutes");
        QTEST(read.dumpDone, "dumpDone");
        QTEST(read.dumpFailed, "dumpFailed");
        QTEST(read.tableChanged, "tableChanged");
    }

    // The first report from the kernel's own table agrees with /proc's view of the main table.
    void routeTable_firstAnswerMatchesTheKernelsTable()
    {
        tessaloom::platform::RouteTable table;
        // start answering false means netlink is unavailable here, so the test is skipped rather
        // than failed.
        if (!table.start())
            QSKIP("netlink is not available here");
        QSignalSpy changed(&table, &tessaloom::platform::RouteTable::changed);
        QTRY_VERIFY_WITH_TIMEOUT(table.hasDefaultRoute().has_value(), 5000);
        // Exactly one changed signal accompanies the first answer.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(*table.hasDefaultRoute(), procHasDefaultRoute());
    }

    void destroying_endsTheStream()
    {
        // The stream outlives its source: once the Reachability is destroyed, next() must resolve
        // within five seconds to an empty optional instead of waiting forever.
        auto reachability = std::make_unique<Reachability>();
        auto updates = reachability->updates();
        reachability.reset();
        auto next = awaitTask(updates->next(), 5s);
        QVERIFY(next);
        QCOMPARE(*next, std::optional<bool>());
    }
};

QTEST_GUILESS_MAIN(TestReachability)
#include "tst_reachability.moc"
