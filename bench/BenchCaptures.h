#pragma once

#include "capture/PendingCapture.h"

#include <QUuid>

#include <vector>

namespace bench {

// Deterministic captures, so that a save and its floor write the very same bytes.
inline std::vector<tessaloom::capture::PendingCapture> captures(int count)
{
    std::vector<tessaloom::capture::PendingCapture> list;
    list.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        tessaloom::capture::PendingCapture capture;
        capture.id = QUuid(uint(i), 0x8b86, 0x4011, 0xb4, 0x2d, 0x00, 0xc0, 0x4f, 0xc9, 0x64, 0xff);
        capture.title = QStringLiteral("Follow up with the design review notes #%1").arg(i);
        capture.createdAt = 787000000.123456 + i;
        capture.ownerID = QStringLiteral("user_2a7Yc0f8LrXQ");
        capture.attempts = i % 4;
        list.push_back(std::move(capture));
    }
    return list;
}

}  // namespace bench
