// A request router over component/http's server: method and path patterns whose segments are literal, one
// parameter ("{name}") or, last, a wildcard ("*"). A literal segment wins over a parameter, a
// parameter over a wildcard. Paths are split before percent-decoding, so "%2F" stays in its segment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "component/http/message.h"

namespace hub::route {

using common::net::Task;
using component::http::Request;
using component::http::Response;

// One routed request: the path split from its query, and the raw parameter segments.
struct Call {
  Request& req;
  std::string path;
  std::string query;
  std::map<std::string, std::string> params;
  // Values attached by name-resolving filters (proxies, providers), by key.
  std::map<std::string, std::shared_ptr<void>> values;

  // First value of a query parameter, form-decoded; empty when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // A path parameter percent-decoded as a path segment; the raw segment when it does not decode.
  std::string EscapeParam(const std::string& name) const;
};

using RouteHandler = std::function<Task<Response>(Call&)>;

// Percent-decoding; `plus_is_space` for query components. nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space);

class Router {
 public:
  void Add(std::string method, std::string pattern, RouteHandler handler);
  // Any method.
  void Any(std::string pattern, RouteHandler handler) { Add("", std::move(pattern), std::move(handler)); }

  struct Match {
    int status = 404;  // 200 when found, 404 for no path, 405 for a known path and another method
    const RouteHandler* handler = nullptr;
    std::map<std::string, std::string> params;
  };
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  std::vector<Route> routes_;
};

// The path's segments ("/a/b/" gives "a", "b", ""); "/" gives none.
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace hub::route
