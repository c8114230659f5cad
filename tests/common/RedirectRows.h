#pragma once

#include <QTest>

namespace tessaloom::testing {

// Rows of a redirect table, "301 same origin" to "308 other origin", with the columns
// status (int) and sameOrigin (bool).
inline void addRedirectRows()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("sameOrigin");
    for (int status : {301, 302, 303, 307, 308})
        for (bool sameOrigin : {true, false})
            QTest::addRow("%d %s", status, sameOrigin ? "same origin" : "other origin") << status << sameOrigin;
}

}  // namespace tessaloom::testing
