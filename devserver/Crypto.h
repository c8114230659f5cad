#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Small self-contained primitives for the stand-in server's tokens (no TLS library needed).
namespace devserver {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
Sha256Digest hmacSha256(std::string_view key, std::string_view message);

std::string base64UrlEncode(std::string_view bytes);
// None when the text holds a character outside the URL-safe alphabet or has an impossible length.
std::optional<std::string> base64UrlDecode(std::string_view text);

// Comparison whose time does not depend on where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Cryptographically random bytes from the kernel (getrandom), as URL-safe base64.
std::string randomToken(std::size_t bytes);
// A random decimal code of `digits` digits, leading zeros kept.
std::string randomDigits(int digits);

}  // namespace devserver
