#pragma once

#include <QString>

#include <optional>

namespace tessaloom::capture {

// The outcome of one delivery attempt; the queue decides on it whether a capture is done,
// rejected for good, or kept for a later attempt. Every failure is one of these, never an error.
struct CaptureDelivery {
    enum class Kind {
        RateLimited,   // HTTP 429; retryAfter is none or 0...300 seconds
        Transient,     // may pass: network, session, token or unexpected-status failure; message says which
        Rejected,      // HTTP 400, 413, 422: refused for good; message is shown to the user
        Delivered,     // HTTP 2xx
        Unauthorized,  // 401 after the forced refresh, nobody signed in, or the session is gone
    };

    Kind kind = Kind::Transient;
    std::optional<double> retryAfter;  // RateLimited only
    QString message;                   // Transient and Rejected only

    static CaptureDelivery rateLimited(std::optional<double> retryAfter) { return {Kind::RateLimited, retryAfter, {}}; }
    static CaptureDelivery transient(QString message) { return {Kind::Transient, std::nullopt, std::move(message)}; }
    static CaptureDelivery rejected(QString message) { return {Kind::Rejected, std::nullopt, std::move(message)}; }
    static CaptureDelivery delivered() { return {Kind::Delivered, std::nullopt, {}}; }
    static CaptureDelivery unauthorized() { return {Kind::Unauthorized, std::nullopt, {}}; }

    friend bool operator==(const CaptureDelivery &, const CaptureDelivery &) = default;
};

}  // namespace tessaloom::capture
