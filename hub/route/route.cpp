/*
 * Turns a request into a response for the controller's servers. NewRouter builds one immutable
 * RouterState per handler, and Route tries the stages in a fixed order: CORS preflight, the
 * DNS-over-HTTPS path, the dashboard under /ui, the secret check, then the API's route table.
 * Stages ahead of the secret check answer without the secret, so moving one changes who can reach
 * it. The dashboard path is the one mutable setting and is shared by every router.
 */
#include "hub/route/route.h"

#include <memory>
#include <mutex>

#include "common/blocking.h"
#include "component/http/header.h"
#include "hub/route/handlers.h"
#include "hub/route/reply.h"
#include "hub/route/router.h"
#include "hub/route/websocket.h"
#include "log/log.h"

namespace hub::route {

namespace {

// Guards ui_path. UIPath returns a copy, so the lock is not held while a file is served.
std::mutex ui_mu;
std::string ui_path;

std::string UIPath() {
  std::lock_guard lock(ui_mu);
  return ui_path;
}

const std::vector<std::string_view> kCorsMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
const std::vector<std::string_view> kCorsHeaders = {"Content-Type", "Authorization"};

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The comparison is exact, so scheme, host, port and letter case must all match the configured
// text.
bool OriginAllowed(const Cors& cors, std::string_view origin) {
  for (const auto& o : cors.AllowOrigins) {
    if (o == "*" || o == origin) return true;
  }
  return false;
}

// Call this only after OriginAllowed has accepted the origin, because without a "*" entry the
// origin is echoed back unchecked.
std::string AllowOriginValue(const Cors& cors, std::string_view origin) {
  for (const auto& o : cors.AllowOrigins) {
    if (o == "*") return "*";
  }
  return std::string(origin);
}

// The preflight's headers when origin, method and every requested header are allowed.
Response Preflight(const Cors& cors, const Request& req) {
  Response r;
  r.status = 200;
  r.header.Add("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  auto origin = std::string(req.header.Get("Origin").value_or(""));
  auto method = std::string(req.header.Get("Access-Control-Request-Method").value_or(""));
  // A refused preflight is still a 200; the browser blocks the request because the allow headers
  // are absent.
  if (!OriginAllowed(cors, origin)) return r;
  bool method_ok = false;
  for (auto m : kCorsMethods) method_ok = method_ok || m == method;
  if (!method_ok) return r;
  std::vector<std::string> asked;
  // The header may be repeated and each value may be a list: "authorization, content-type" gives
  // two names. Empty items are dropped.
  for (auto v : req.header.Values("Access-Control-Request-Headers")) {
    while (!v.empty()) {
      auto comma = v.find(',');
      auto item = Trim(v.substr(0, comma));
      if (!item.empty()) asked.push_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  for (const auto& h : asked) {
    bool ok = false;
    for (auto a : kCorsHeaders) ok = ok || component::http::EqualFold(a, h);
    if (!ok) return r;
  }
  r.header.Set("Access-Control-Allow-Origin", AllowOriginValue(cors, origin));
  r.header.Set("Access-Control-Allow-Methods", method);
  if (!asked.empty()) {
    std::string joined;
    for (const auto& h : asked) joined += (joined.empty() ? "" : ", ") + h;
    r.header.Set("Access-Control-Allow-Headers", joined);
  }
  if (cors.AllowPrivateNetwork && req.header.Get("Access-Control-Request-Private-Network") == "true") {
    r.header.Set("Access-Control-Allow-Private-Network", "true");
  }
  r.header.Set("Access-Control-Max-Age", "300");
  return r;
}

// On a WebSocket request a non-empty token decides alone, even beside a valid header. Otherwise
// the text after the first blank is compared whole, so "Bearer  x" with two blanks compares " x"
// and fails.
bool Authorized(const std::string& secret, const Call& call) {
  const auto& req = call.req;
  if (IsWebSocketRequest(req)) {
    auto token = call.Query("token");
    if (!token.empty()) return SafeEqual(token, secret);
  }
  auto auth = req.header.Get("Authorization").value_or("");
  auto blank = auth.find(' ');
  if (blank == std::string_view::npos || auth.substr(0, blank) != "Bearer") return false;
  return SafeEqual(auth.substr(blank + 1), secret);
}

struct RouterState {
  std::string secret;
  std::string doh_path;
  route::Cors cors;
  Router api;
};

// The task holds st by value, which keeps the state alive across its waits; req is a reference and
// must outlive the task.
Task<Response> Route(std::shared_ptr<const RouterState> st, Request& req) {
  Call call{req, {}, {}, {}, {}};
  auto q = req.url.find('?');
  call.path = req.url.substr(0, q);
  if (q != std::string::npos) call.query = req.url.substr(q + 1);
  // An absolute-form target keeps only its path.
  if (call.path.rfind("http://", 0) == 0 || call.path.rfind("https://", 0) == 0) {
    auto slash = call.path.find('/', call.path.find("//") + 2);
    call.path = slash == std::string::npos ? "/" : call.path.substr(slash);
  }
  auto origin = req.header.Get("Origin");
  // Browsers send no credentials with a preflight, so it is answered before the secret is checked.
  if (req.method == "OPTIONS" && origin && req.header.Has("Access-Control-Request-Method")) {
    co_return Preflight(st->cors, req);
  }
  Response res;
  if (!st->doh_path.empty() && call.path == st->doh_path) {
    res = co_await DohHandler(call);
  } else if (auto ui = UIPath(); !ui.empty() && (call.path == "/ui" || call.path.rfind("/ui/", 0) == 0)) {
    if (req.method != "GET" && req.method != "HEAD") {
      res = PlainReply(405, "405 method not allowed\n");
    } else if (call.path == "/ui") {
      res.status = 307;
      res.header.Set("Location", "/ui/");
    } else {
      // Drops "/ui" but keeps the slash: "/ui/css/a.css" becomes "/css/a.css".
      std::string rest = call.path.substr(3);
      // Captures locals by reference, which is sound because the coroutine awaits the work before
      // they go out of scope.
      auto serve = [&ui, &rest] { return ServeUIFile(ui, rest); };
      res = co_await common::Blocking(serve);
    }
  } else if (!st->secret.empty() && !Authorized(st->secret, call)) {
    res = ErrorReply(401, kErrUnauthorized);
  } else {
    auto m = st->api.Find(req.method, call.path);
    if (m.status == 404) {
      res = PlainReply(404, "404 page not found\n");
    } else if (m.status == 405) {
      res = PlainReply(405, "405 method not allowed\n");
    } else {
      call.params = std::move(m.params);
      res = co_await (*m.handler)(call);
    }
  }
  // A handler that leaves the status at 0 means success.
  if (res.status == 0) res.status = 200;
  if (origin && OriginAllowed(st->cors, *origin) && !res.takeover) {
    res.header.Set("Access-Control-Allow-Origin", AllowOriginValue(st->cors, *origin));
    res.header.Add("Vary", "Origin");
  }
  co_return res;
}

}  // namespace

bool SafeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the loop from being cut short at the first difference; acc collects the
  // differing bits of all bytes.
  volatile unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

void SetUIPath(std::string path) {
  if (path.empty()) return;
  std::lock_guard lock(ui_mu);
  ui_path = std::move(path);
}

component::http::Handler NewRouter(bool is_debug, std::string secret, std::string doh_path, Cors cors) {
  auto st = std::make_shared<RouterState>();
  st->secret = std::move(secret);
  // A DoH path must be absolute, and cannot hide a route of the API.
  if (!doh_path.empty() && doh_path.front() == '/') {
    bool shadows = false;
    auto segs = SplitPath(doh_path);
    static const std::vector<std::string_view> kMounts = {
        "logs",    "traffic", "memory",    "version", "debug",       "configs", "restart", "upgrade",
        "proxies", "group",   "providers", "rules",   "connections", "dns",     "cache",   "ui"};
    if (segs.empty()) shadows = true;
    // Only the whole first segment is compared: "/dns/x" is refused, while "/dns-query" is
    // mounted.
    for (auto m : kMounts) shadows = shadows || (!segs.empty() && segs[0] == m);
    if (shadows) {
      logging::Warnln("External controller: DNS-over-HTTPS path {} overlaps the API's routes; not mounted",
                      doh_path);
    } else {
      st->doh_path = std::move(doh_path);
    }
  }
  st->cors = std::move(cors);
  AddInfoRoutes(st->api, is_debug);
  AddProxyRoutes(st->api);
  AddConnectionRoutes(st->api);
  // The state is const from here on, so concurrent requests read it without a lock.
  return [st = std::shared_ptr<const RouterState>(st)](Request& req) { return Route(st, req); };
}

}  // namespace hub::route
