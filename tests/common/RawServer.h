#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tessaloom::testing {

// One accepted connection of a RawServer, on the server's thread.
class RawConnection {
public:
    virtual ~RawConnection() = default;
    // The request head as read (up to the blank line), and its body if Content-Length announced one.
    virtual QByteArray request() const = 0;
    // Writes all of `bytes` as fast as the client takes them; false once the client has closed the
    // connection (or the server stops).
    virtual bool write(QByteArrayView bytes) = 0;
};

// A loopback server for answers no honest server gives: for each connection it reads one request,
// then hands the socket to `answer` on a thread of its own, which writes without ever pausing. It
// records when a client closed a connection it was still writing to. Binds 127.0.0.1 at a port the
// system chooses.
class RawServer final {
public:
    using Answer = std::function<void(RawConnection &)>;
    using Clock = std::chrono::steady_clock;

    explicit RawServer(Answer answer);
    ~RawServer();  // stops writing, closes every connection, joins its threads
    RawServer(const RawServer &) = delete;
    RawServer &operator=(const RawServer &) = delete;

    int port() const;
    QUrl url(const QString &path) const;

    int connections() const;
    // When the client last closed a connection this server was still writing to; none yet.
    std::optional<Clock::time_point> lastClosedByClient() const;

    // Answers for floods: each writes its head once, then `piece` for ever.
    static Answer endless(QByteArray head, QByteArray piece);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// The resident memory of this process (VmRSS), in bytes.
qint64 residentBytes();

}  // namespace tessaloom::testing
