#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace devserver {

void sendJson(httplib::Response &res, int status, const nlohmann::json &body);

// The credential of an "Authorization: Bearer <credential>" header; none when absent or of another scheme.
std::optional<std::string> bearerCredential(const httplib::Request &req);

// The request body as JSON; a discarded value when it is not JSON.
nlohmann::json parseBody(const httplib::Request &req);

// Ends the exchange without a complete answer: the client sees the connection close mid-response.
void dropConnection(httplib::Response &res);

std::string htmlEscape(const std::string &text);

}  // namespace devserver
