/*
 * Matches an HTTP method, target and content type against a fixed table and turns the chosen route
 * into a Hub call and a Reply. Choose comes first and needs no body; the caller then passes the
 * body, or the error from reading it, to Serve with the route. When no entry fits, each entry has
 * given its own refusal and Prefer folds them into one. The functions keep no state between calls.
 */
#include "src/service/routes.h"

#include <array>
#include <cctype>

#include "src/service/hub.h"

namespace service {
namespace {

constexpr std::string_view kMethodNotAllowed = "HTTP method not allowed";
constexpr std::string_view kUnsupportedType = "The request's content-type is not supported";
constexpr std::string_view kBodyTooLarge = "The request body is too large";

struct RouteEntry {
  std::string_view method;
  std::string_view word;
  Route route;
};

constexpr std::array<RouteEntry, 4> kRoutes{{
    {"GET", "ping", Route::kPing},
    {"POST", "start", Route::kStart},
    {"POST", "stop", Route::kStop},
    {"GET", "logs", Route::kLogs},
}};

std::string_view FirstSegment(std::string_view target) {
  if (auto query = target.find_first_of("?#"); query != std::string_view::npos)
    target = target.substr(0, query);
  // Absolute form: drop the scheme and authority.
  if (!target.starts_with('/')) {
    if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
      target.remove_prefix(scheme + 3);
      auto slash = target.find('/');
      target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
    }
  }
  if (target.starts_with('/')) target.remove_prefix(1);
  return target.substr(0, target.find('/'));
}

bool IsTchar(char c) {
  // isalnum is undefined for most negative values, hence the cast.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTchar(c)) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// One parameter "name=value", the value a token or a quoted string; returns the rest after it.
bool SkipParameter(std::string_view& rest) {
  auto equals = rest.find('=');
  if (equals == std::string_view::npos || !IsToken(Trim(rest.substr(0, equals)))) return false;
  rest = Trim(rest.substr(equals + 1));
  if (rest.starts_with('"')) {
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      // Skips the escaped character, so an escaped quote does not end the string. A backslash in
      // last place carries i past the end, which the check after the loop refuses.
      if (rest[i] == '\\') ++i;
    }
    if (i >= rest.size()) return false;
    rest = Trim(rest.substr(i + 1));
  } else {
    auto end = rest.find(';');
    if (!IsToken(Trim(rest.substr(0, end)))) return false;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (rest.empty()) return true;
  if (!rest.starts_with(';')) return false;
  return true;
}

// Pairwise precedence of refusals: a 404 yields to anything, a 405 to anything but a 404,
// otherwise the higher status wins and the earlier one stays on a tie.
const Reply& Prefer(const Reply& earlier, const Reply& later) {
  if (earlier.status == 404) return later;
  if (later.status == 404) return earlier;
  if (earlier.status == 405) return later;
  if (later.status == 405) return earlier;
  return later.status > earlier.status ? later : earlier;
}

Reply Refusal(int status, std::string_view text) {
  return Reply{status, std::string(text), std::string(kTextUtf8)};
}

}  // namespace

Reply TooLarge() { return Refusal(413, kBodyTooLarge); }

bool IsJsonMediaType(std::string_view value) {
  auto semicolon = value.find(';');
  std::string_view essence = Trim(value.substr(0, semicolon));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
  if (!IsToken(type) || !IsToken(subtype)) return false;
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view{} : value.substr(semicolon);
  // At the top of each pass rest begins with ';', because SkipParameter leaves it there or empty
  // on success. "application/json;" passes, while "application/json;;" does not.
  while (!rest.empty()) {
    rest = Trim(rest.substr(1));  // past ';'
    if (rest.empty()) break;      // a trailing ';' is tolerated
    if (!SkipParameter(rest)) return false;
  }
  return EqualsNoCase(type, "application") && EqualsNoCase(subtype, "json");
}

std::variant<Route, Reply> Choose(std::string_view method, std::string_view target,
                                  std::optional<std::string_view> content_type) {
  std::string_view word = FirstSegment(target);
  std::optional<Reply> refusal;
  // GET /start collects 404, 405, 405 and 404, which fold to 405. The table has both GET and POST
  // entries, so an unknown word also ends as 405. POST /start with text/plain ends as 415, which
  // wins over the 405 and 404 of the other entries.
  for (const auto& entry : kRoutes) {
    Reply reply;
    if (method != entry.method) {
      reply = Refusal(405, kMethodNotAllowed);
    } else if (word != entry.word) {
      reply = Reply{404, {}, {}};
    } else if (entry.route == Route::kStart && content_type && !IsJsonMediaType(*content_type)) {
      reply = Refusal(415, kUnsupportedType);
    } else {
      return entry.route;
    }
    // Prefer returns a reference to one of its arguments, possibly the value inside refusal, so
    // the winner is copied out before refusal is assigned.
    Reply chosen = refusal ? Prefer(*refusal, reply) : reply;
    refusal = std::move(chosen);
  }
  // The table is not empty and each pass that does not return sets refusal, so it holds a value
  // here.
  return *refusal;
}

Reply Serve(Hub& hub, Route route, const std::expected<std::string, std::string>& body) {
  switch (route) {
    case Route::kPing:
      return Reply{200, hub.ping()};
    case Route::kStart: {
      // The body matters to this route alone; the others run even when reading it failed.
      if (!body) return Refusal(400, "Request body read error: " + body.error());
      auto params = DecodeStartParams(*body);
      if (!params) return Refusal(400, "Request body deserialize error: " + params.error());
      return Reply{200, hub.start(*params)};
    }
    case Route::kStop:
      return Reply{200, hub.stop()};
    case Route::kLogs:
      return Reply{200, hub.logs(), std::string(kText)};
  }
  // Reached only by a value outside the enumerators.
  return Reply{500, {}};
}

}  // namespace service
