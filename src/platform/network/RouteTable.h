#pragma once

#include <cstddef>
#include <set>
#include <tuple>

namespace tessaloom::platform {

// The default routes of the kernel's main routing table, as netlink route messages tell them: a
// host with one can reach beyond its own links, which is what "online" means without
// NetworkManager (GLib's network monitor draws the same line).
class RouteTable final {
public:
    // Applies a buffer of netlink messages (a dump's answer or change notices); the rest of the
    // messages in it are ignored. Answers whether anything was read to its end (false: truncated).
    bool apply(const void *data, std::size_t length);

    bool hasDefaultRoute() const { return !m_defaults.empty(); }
    // Whether the end of a dump has been read since the last clear().
    bool complete() const { return m_complete; }
    void clear();

private:
    bool m_complete = false;
    // family, output interface, metric: what tells two default routes apart in one table
    std::set<std::tuple<int, int, unsigned>> m_defaults;
};

}  // namespace tessaloom::platform
