#pragma once

#include <string>

namespace devserver {

// One line on standard output, flushed at once so that a reader on a pipe sees it immediately.
// Callers never pass tokens or secrets; the one-time code is the single secret written here on purpose.
void logLine(const std::string &line);

}  // namespace devserver
