// The controller's replies: JSON documents with <, > and & escaped, the shared error bodies, and plain
// text.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "component/http/message.h"

namespace hub::route {

inline constexpr std::string_view kErrBadRequest = "Body invalid";
inline constexpr std::string_view kErrNotFound = "Resource not found";
inline constexpr std::string_view kErrUnauthorized = "Unauthorized";
inline constexpr std::string_view kErrTimeout = "Timeout";

// The document and a line feed, with <, > and & inside texts written as \u003c, \u003e, \u0026.
std::string EncodeJSON(const nlohmann::ordered_json& doc);
std::string EncodeJSON(const nlohmann::json& doc);

component::http::Response JSONReply(int status, const nlohmann::ordered_json& doc);
component::http::Response JSONReply(int status, const nlohmann::json& doc);
// {"message": text}
component::http::Response ErrorReply(int status, std::string_view message);
component::http::Response NoContent();
component::http::Response PlainReply(int status, std::string text);

// The first JSON value of a request body; what follows it is ignored. nullopt when it does not parse.
std::optional<nlohmann::json> DecodeJSONBody(const std::string& body);

}  // namespace hub::route
