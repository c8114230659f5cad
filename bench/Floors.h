/*
 * Hand-written baselines that the application is timed against, built only on system calls.
 * durableReplace writes a file crash-safely, describeFolder names the file system and free space
 * where files land, and RawHttpClient sends HTTP/1.1 POSTs to loopback over one reused socket.
 * msSince turns a steady_clock start into fractional milliseconds for every timing. RawHttpClient
 * keeps its socket and a buffer of unread bytes between calls; post connects lazily and retries
 * once on a fresh connection when a kept one fails.
 */
#pragma once

// The floors the application is compared with, written with plain system calls only: a durable
// replacement of a file, and an HTTP/1.1 POST over one kept-alive socket.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace bench {

using Clock = std::chrono::steady_clock;

// steady_clock is unaffected by wall-clock changes, and the double duration keeps sub-millisecond
// precision.
inline double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// write + fdatasync of a temporary file, rename over the target, fsync of the folder: the least a
// crash-safe replacement of a file does.
inline bool durableReplace(const std::string &folder, const std::string &name, const char *data, size_t size)
{
    // The temporary file sits in the target's own folder, so the rename stays on one file system
    // and replaces the target atomically.
    const std::string temporary = folder + "/" + name + ".tmp";
    const std::string target = folder + "/" + name;
    // O_TRUNC drops any bytes a failed earlier call left in the temporary file.
    const int fd = ::open(temporary.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t written = 0;
    // Loops over short writes; a return of 0 also counts as failure, so the loop cannot spin
    // forever.
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        written += size_t(n);
    }
    // The data is synced before the rename, so the target name never points at unsynced bytes; the
    // descriptor is closed whether or not the sync succeeded.
    const bool synced = ::fdatasync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(temporary.c_str(), target.c_str()) != 0)
        return false;
    // Syncing the folder makes the rename itself durable; if the folder cannot be opened, false is
    // returned although the rename has already happened.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0)
        ::close(dir);
    return ok;
}

// Which file system the files go to, for the report: a memory file system makes the syncs free.
inline std::string describeFolder(const std::string &folder)
{
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0)
        return "unknown file system";
    const char *type = "other";
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:
        type = "ext4";
        break;
    case 0x01021994:
        type = "tmpfs";
        break;
    case 0x794c7630:
        type = "overlayfs";
        break;
    case 0x58465342:
        type = "xfs";
        break;
    case 0x9123683E:
        type = "btrfs";
        break;
    }
    // Free space is f_bavail blocks times f_bsize in decimal GB, e.g. 1,000,000 blocks of 4096
    // bytes print as 4.1 GB; snprintf truncates anything past 160 bytes.
    char line[160];
    std::snprintf(line, sizeof line, "%s (f_type 0x%lx), %.1f GB free", type, static_cast<unsigned long>(fs.f_type),
                  double(fs.f_bavail) * double(fs.f_bsize) / 1e9);
    return line;
}

// HTTP/1.1 over one socket kept open between requests, Nagle off; reads exactly one answer.
class RawHttpClient {
public:
    // Connects nothing yet: the first post opens the socket.
    explicit RawHttpClient(int port)
        : m_port(port)
    {}
    ~RawHttpClient() { disconnect(); }
    // Not copyable because it owns the descriptor, which two copies would each close.
    RawHttpClient(const RawHttpClient &) = delete;
    RawHttpClient &operator=(const RawHttpClient &) = delete;

    // The status code, or -1.
    int post(const std::string &path, const std::string &headers, const std::string &body)
    {
        // Built once, so a retry resends identical bytes; each line in `headers` must end in CRLF
        // because Content-Length follows directly.
        std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\n"
                              + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        // A failed send or an answer without a positive status drops the connection, and the
        // second pass connects anew; a failed connect gives -1 at once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (m_fd < 0 && !connectNow())
                return -1;
            if (sendAll(request)) {
                const int status = readAnswer();
                if (status > 0)
                    return status;
            }
            disconnect();  // the server closed a kept connection: once more on a new one
        }
        return -1;
    }

private:
    bool connectNow()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        // The option's result is not checked; without it, a small request could wait for Nagle's
        // algorithm.
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            disconnect();
            return false;
        }
        return true;
    }
    // Can be called repeatedly; clearing the buffer keeps bytes from a dead connection from being
    // parsed as the next answer.
    void disconnect()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_buffer.clear();
    }
    bool sendAll(const std::string &data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, so
            // post can retry.
            const ssize_t n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }
    // One recv of up to 16 KiB; false on end of stream or error.
    bool fill()
    {
        char chunk[16384];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        m_buffer.append(chunk, size_t(n));
        return true;
    }
    // Reads until the blank line ending the head, then until the Content-Length body is in, and
    // consumes exactly that answer, leaving any later bytes buffered; without a Content-Length
    // header the length stays 0.
    int readAnswer()
    {
        size_t end;
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return -1;
        const std::string head = m_buffer.substr(0, end);
        size_t length = 0;
        // `at` points at the CRLF before each header line; +2 skips it and +17 skips
        // "\r\ncontent-length:", so "\r\nContent-Length: 2" parses as 2.
        for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
            if (strncasecmp(head.c_str() + at + 2, "content-length:", 15) == 0)
                length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
        // The body starts at end + 4; with the head ending at 100 and a length of 2, 106 bytes are
        // needed.
        while (m_buffer.size() < end + 4 + length)
            if (!fill())
                return -1;
        // Consumed before validation, so even a malformed answer leaves the buffer aligned.
        m_buffer.erase(0, end + 4 + length);
        // In "HTTP/1.1 201 Created" the code starts at index 9, and 12 characters are the minimum
        // for three digits; a non-numeric code gives 0, which post treats as failure.
        if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0)
            return -1;
        return std::atoi(head.c_str() + 9);
    }

    int m_port;
    // -1 means no open connection.
    int m_fd = -1;
    // Bytes received but not yet consumed as an answer.
    std::string m_buffer;
};

}  // namespace bench
