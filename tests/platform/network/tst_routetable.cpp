/*
 * Feeds RouteTable hand-built rtnetlink byte streams and checks whether it reports a default
 * route. message() lays out one route message the way the kernel does: an nlmsghdr, a padded
 * rtmsg, then an RTA_OIF attribute and, if asked, an RTA_TABLE attribute, each padded to
 * alignment. done() writes the NLMSG_DONE terminator. Each data row gives a list of buffers that
 * are applied in order, so a dump followed by a later change can be modelled. Every apply must
 * succeed and complete() must be true before hasDefaultRoute() is read.
 */
#include "platform/network/RouteTable.h"

#include <QByteArray>
#include <QTest>

#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

using tessaloom::platform::RouteTable;

namespace {

// Describes one route message. The defaults make an IPv4 unicast default route in the main table
// through interface 2, and each data row copies it and changes one field.
struct Route {
    quint16 type = RTM_NEWROUTE;
    quint8 family = AF_INET;
    quint8 destinationLength = 0; // 0: a default route
    quint8 table = RT_TABLE_MAIN;
    quint8 kind = RTN_UNICAST;
    int outputInterface = 2;
    // When set, it is also written as an RTA_TABLE attribute, which carries table ids that do not
    // fit the one-byte rtm_table field. highTable pairs 1000 here with RT_TABLE_COMPAT in the
    // header.
    std::optional<quint32> tableAttribute;
};

// Appends an rtattr header, the 4-byte value, and zero padding up to RTA_ALIGN. With a 4-byte
// value rta_len is RTA_LENGTH(4) = 8, already aligned, so the padding is empty here.
void appendAttribute(QByteArray &bytes, quint16 type, quint32 value)
{
    rtattr attribute{};
    attribute.rta_len = RTA_LENGTH(sizeof value);
    attribute.rta_type = type;
    bytes.append(reinterpret_cast<const char *>(&attribute), sizeof attribute);
    bytes.append(reinterpret_cast<const char *>(&value), sizeof value);
    bytes.append(QByteArray(RTA_ALIGN(attribute.rta_len) - attribute.rta_len, '\0'));
}

// One netlink message as the kernel writes it.
QByteArray message(const Route &route)
{
    QByteArray body;
    rtmsg header{};
    header.rtm_family = route.family;
    header.rtm_dst_len = route.destinationLength;
    header.rtm_table = route.table;
    header.rtm_type = route.kind;
    body.append(reinterpret_cast<const char *>(&header), sizeof header);
    // Pads the rtmsg to NLMSG_ALIGN so the attributes start at the aligned offset where a parser
    // looks for them.
    body.append(QByteArray(NLMSG_ALIGN(sizeof header) - sizeof header, '\0'));
    appendAttribute(body, RTA_OIF, quint32(route.outputInterface));
    if (route.tableAttribute)
        appendAttribute(body, RTA_TABLE, *route.tableAttribute);
    nlmsghdr netlink{};
    // nlmsg_len counts the aligned header plus the body. A parser that steps by it therefore lands
    // exactly on the next message when several are concatenated, as in the two-default row.
    netlink.nlmsg_len = NLMSG_LENGTH(body.size());
    netlink.nlmsg_type = route.type;
    QByteArray bytes(reinterpret_cast<const char *>(&netlink), sizeof netlink);
    bytes.append(QByteArray(NLMSG_HDRLEN - sizeof netlink, '\0'));
    return bytes + body;
}

// The NLMSG_DONE message that ends a dump, with an int payload after the header. In every row the
// first buffer ends with it before complete() is checked.
QByteArray done()
{
    nlmsghdr netlink{};
    netlink.nlmsg_len = NLMSG_LENGTH(sizeof(int));
    netlink.nlmsg_type = NLMSG_DONE;
    return QByteArray(reinterpret_cast<const char *>(&netlink), sizeof netlink) + QByteArray(sizeof(int), '\0');
}

}  // namespace

class TestRouteTable final : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void defaultRoute_data()
    {
        QTest::addColumn<QList<QByteArray>>("buffers");
        QTest::addColumn<bool>("online");
        const Route v4;
        Route v6 = v4;
        v6.family = AF_INET6;
        Route subnet = v4;
        subnet.destinationLength = 24;
        Route otherTable = v4;
        otherTable.table = RT_TABLE_LOCAL;
        Route highTable = v4;
        highTable.table = RT_TABLE_COMPAT;
        highTable.tableAttribute = 1000;
        Route unreachable = v4;
        unreachable.kind = RTN_UNREACHABLE;
        Route removed = v4;
        removed.type = RTM_DELROUTE;
        Route secondLink = v4;
        secondLink.outputInterface = 3;

        QTest::newRow("IPv4 default route") << QList<QByteArray>{message(v4) + done()} << true;
        QTest::newRow("IPv6 default route") << QList<QByteArray>{message(v6) + done()} << true;
        QTest::newRow("only a link's subnet") << QList<QByteArray>{message(subnet) + done()} << false;
        QTest::newRow("default in another table") << QList<QByteArray>{message(otherTable) + done()} << false;
        QTest::newRow("default in a table past 255") << QList<QByteArray>{message(highTable) + done()} << false;
        QTest::newRow("unreachable default") << QList<QByteArray>{message(unreachable) + done()} << false;
        // The second buffer comes after the dump has ended and deletes the only default route, so
        // the table ends without one.
        QTest::newRow("default removed later") << QList<QByteArray>{message(v4) + done(), message(removed)} << false;
        // Two defaults that differ only in output interface. The delete names interface 2, so the
        // route through interface 3 remains.
        QTest::newRow("one of two defaults removed")
            << QList<QByteArray>{message(v4) + message(secondLink) + done(), message(removed)} << true;
        QTest::newRow("no routes") << QList<QByteArray>{done()} << false;
    }
    void defaultRoute()
    {
        QFETCH(QList<QByteArray>, buffers);
        QFETCH(bool, online);
        RouteTable table;
        // Each buffer goes through apply() separately and in order, as successive reads from a
        // socket would.
        for (const QByteArray &buffer : buffers)
            QVERIFY(table.apply(buffer.constData(), std::size_t(buffer.size())));
        QVERIFY(table.complete());
        QCOMPARE(table.hasDefaultRoute(), online);
    }

    // A cut-off or lying buffer is read up to the fault, never past it.
    void truncatedBuffer_isRefusedWithoutReadingPastIt()
    {
        const QByteArray whole = message(Route{});
        RouteTable table;
        // Dropping the last 4 bytes removes the RTA_OIF value, so the message's nlmsg_len claims
        // more bytes than the buffer holds.
        QVERIFY(!table.apply(whole.constData(), std::size_t(whole.size() - 4)));
        QVERIFY(!table.hasDefaultRoute());

        QByteArray lying = whole;
        nlmsghdr header;
        std::memcpy(&header, lying.constData(), sizeof header);
        header.nlmsg_len = 3; // shorter than its own header
        std::memcpy(lying.data(), &header, sizeof header);
        // A length below the nlmsghdr size cannot advance a parser, so apply() has to refuse it.
        // complete() stays false because no DONE was read by this table.
        QVERIFY(!table.apply(lying.constData(), std::size_t(lying.size())));
        QVERIFY(!table.complete());
    }
};

QTEST_GUILESS_MAIN(TestRouteTable)
#include "tst_routetable.moc"
