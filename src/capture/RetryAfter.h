#pragma once

#include "capture/HttpSession.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tessaloom::capture {

// The delay a "Retry-After" header asks for, in seconds from 0 to 300 (fraction kept); none when
// the header is absent or is neither a number nor an HTTP date. Only the headers are read.
//  - A number is read as strtod reads it in the C locale, after trimming blanks (spaces, tabs and
//    the other Unicode space separators, not line breaks); the whole text must be the number.
//    Not-a-number gives none.
//  - Otherwise the untrimmed value is parsed as "EEE, dd MMM yyyy HH:mm:ss zzz" (English names,
//    GMT) and the delay is that moment minus now.
std::optional<double> retryAfterInterval(const HttpResponse &response);
std::optional<double> retryAfterInterval(const HttpResponse &response, const QDateTime &now);

// A strict HTTP date of the form "Sun, 06 Nov 1994 08:49:37 GMT" (the zone may also be "UTC",
// a GMT offset such as "GMT+02:00", or a US zone abbreviation such as "PST"); none otherwise.
std::optional<QDateTime> parseHttpDate(const QString &text);

}  // namespace tessaloom::capture
