// The route table of the helper's HTTP API, independent of the HTTP library that carries it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace service {

class Hub;

inline constexpr std::string_view kTextUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kText = "text/plain";

struct Reply {
  int status = 200;
  std::string body;
  // Empty: no Content-Type header.
  std::string content_type{kTextUtf8};
};

enum class Route { kPing, kStart, kStop, kLogs };

// Which route takes a request, or the refusal when none does. Only the start route looks at
// `content_type`; the body is read after this choice.
std::variant<Route, Reply> Choose(std::string_view method, std::string_view target,
                                  std::optional<std::string_view> content_type);

// Runs a chosen route. `body` is the request body, or the read error's text.
Reply Serve(Hub& hub, Route route, const std::expected<std::string, std::string>& body);

// The refusal of a request body larger than the server takes.
Reply TooLarge();

// Whether a Content-Type value is a valid media type application/json (parameters allowed).
bool IsJsonMediaType(std::string_view value);

}  // namespace service
