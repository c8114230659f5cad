#include "platform/network/RouteTable.h"

#include <cstdint>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace tessaloom::platform {

bool RouteTable::apply(const void *data, std::size_t length)
{
    const auto *bytes = static_cast<const char *>(data);
    std::size_t offset = 0;
    while (length - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, bytes + offset, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset)
            return false;
        if (header.nlmsg_type == NLMSG_DONE)
            m_complete = true;
        const bool route = header.nlmsg_type == RTM_NEWROUTE || header.nlmsg_type == RTM_DELROUTE;
        if (route && header.nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
            rtmsg message;
            std::memcpy(&message, bytes + offset + NLMSG_HDRLEN, sizeof message);
            int table = message.rtm_table;
            int outputInterface = 0;
            unsigned metric = 0;
            // Attributes follow the message, each aligned; RTA_TABLE holds tables numbered past 255.
            std::size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg));
            while (at + sizeof(rtattr) <= header.nlmsg_len) {
                rtattr attribute;
                std::memcpy(&attribute, bytes + offset + at, sizeof attribute);
                if (attribute.rta_len < sizeof(rtattr) || at + attribute.rta_len > header.nlmsg_len)
                    break;
                const char *payload = bytes + offset + at + RTA_LENGTH(0);
                const std::size_t payloadLength = attribute.rta_len - RTA_LENGTH(0);
                if (payloadLength >= 4) {
                    std::uint32_t value;
                    std::memcpy(&value, payload, sizeof value);
                    if (attribute.rta_type == RTA_TABLE)
                        table = int(value);
                    else if (attribute.rta_type == RTA_OIF)
                        outputInterface = int(value);
                    else if (attribute.rta_type == RTA_PRIORITY)
                        metric = value;
                }
                at += RTA_ALIGN(attribute.rta_len);
            }
            const bool isDefault = message.rtm_dst_len == 0 && table == RT_TABLE_MAIN && message.rtm_type == RTN_UNICAST;
            if (isDefault) {
                const auto key = std::make_tuple(int(message.rtm_family), outputInterface, metric);
                if (header.nlmsg_type == RTM_NEWROUTE)
                    m_defaults.insert(key);
                else
                    m_defaults.erase(key);
            }
        }
        offset += NLMSG_ALIGN(header.nlmsg_len);
        if (offset > length)
            break;
    }
    return true;
}

void RouteTable::clear()
{
    m_defaults.clear();
    m_complete = false;
}

}  // namespace tessaloom::platform
