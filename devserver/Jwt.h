#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace devserver {

// Compact JWS with HS256 (HMAC-SHA256): header.payload.signature, each part URL-safe base64.
std::string signJwt(const nlohmann::json &claims, std::string_view key);

// The claims of a token whose header says HS256 and whose signature matches `key`;
// none for anything else. Expiry and the other claims are the caller's to check.
std::optional<nlohmann::json> verifyJwt(std::string_view token, std::string_view key);

}  // namespace devserver
