/*
 * Signs and checks HS256 compact tokens. signJwt base64url-encodes a fixed header and the claims,
 * joins them with a dot and appends an HMAC-SHA256 tag over that text. verifyJwt recomputes the
 * tag over everything before the second dot and compares it in constant time before decoding
 * anything, then accepts only an HS256 header and an object payload.
 */
#include "Jwt.h"

#include "Crypto.h"

namespace devserver {
namespace {

// The tag is the raw SHA-256 digest bytes in base64url, so signing and verifying produce the same
// text for the same input and key.
std::string signature(std::string_view signingInput, std::string_view key)
{
    const Sha256Digest mac = hmacSha256(key, signingInput);
    return base64UrlEncode(std::string_view(reinterpret_cast<const char *>(mac.data()), mac.size()));
}

}  // namespace

std::string signJwt(const nlohmann::json &claims, std::string_view key)
{
    const nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    const std::string signingInput = base64UrlEncode(header.dump()) + '.' + base64UrlEncode(claims.dump());
    return signingInput + '.' + signature(signingInput, key);
}

std::optional<nlohmann::json> verifyJwt(std::string_view token, std::string_view key)
{
    const std::size_t first = token.find('.');
    if (first == std::string_view::npos)
        return std::nullopt;
    const std::size_t second = token.find('.', first + 1);
    // Exactly two dots are required; any third dot rejects the token, so the signature part never
    // holds one.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;

    const std::string_view signingInput = token.substr(0, second);
    if (!constantTimeEqual(signature(signingInput, key), token.substr(second + 1)))
        return std::nullopt;

    const auto headerText = base64UrlDecode(token.substr(0, first));
    const auto payloadText = base64UrlDecode(token.substr(first + 1, second - first - 1));
    if (!headerText || !payloadText)
        return std::nullopt;
    const auto header = nlohmann::json::parse(*headerText, nullptr, false);
    if (!header.is_object() || !header.contains("alg") || header["alg"] != "HS256")
        return std::nullopt;
    auto claims = nlohmann::json::parse(*payloadText, nullptr, false);
    if (!claims.is_object())
        return std::nullopt;
    return claims;
}

}  // namespace devserver
