/*
 * Runs one HTTP request on a client made for that request alone. HttpRequest applies the option
 * closures to a RequestOption, normalises the method and header names, fills in the User-Agent,
 * and gives the client a dial function that tries the tunnel first. The User-Agent text is the
 * only state requests share here, and ua_mu guards it.
 */
#include "inner/http/request.h"

#include <memory>
#include <mutex>

#include "component/dialer/dialer.h"
#include "component/http/client.h"
#include "inner/tcp.h"

namespace inner::http {

namespace {

std::mutex ua_mu;
std::string& UAText() {
  // Allocated once and never freed, so it stays readable during static destruction. Callers must
  // hold ua_mu, as a bare reference is handed out.
  static auto* ua = new std::string;
  return *ua;
}

bool TokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Through the dispatcher when it takes the address; otherwise straight to the target.
common::net::Task<common::Result<common::net::ConnPtr>> Dial(std::string proxy, common::Context ctx,
                                                             std::string network, std::string address) {
  // The address is not moved here because the fallback below still needs it. The proxy name has no
  // part in that fallback.
  auto inner = inner::HandleTcp(inner::GetTunnel(), address, proxy);
  if (inner) co_return std::move(*inner);
  co_return co_await component::dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
}

}  // namespace

Option WithSpecialProxy(std::string name) {
  return [name = std::move(name)](RequestOption& o) { o.specialProxy = name; };
}

Option WithCAOption(component::ca::Option option) {
  return [option = std::move(option)](RequestOption& o) { o.caOption = option; };
}

Option WithBodyCut(size_t n) {
  return [n](RequestOption& o) {
    // Zero leaves the earlier limit and mode in place. WithMaxBody writes the same two fields, so
    // the later of the two in the list wins.
    if (n == 0) return;
    o.maxBodyBytes = n;
    o.truncateBody = true;
  };
}

Option WithMaxBody(size_t n) {
  return [n](RequestOption& o) {
    if (n == 0) return;
    o.maxBodyBytes = n;
    o.truncateBody = false;
  };
}

Option WithBodySink(component::http::BodySink sink) {
  return [sink = std::move(sink)](RequestOption& o) { o.body_sink = sink; };
}

void SetUA(std::string ua) {
  std::lock_guard lock(ua_mu);
  UAText() = std::move(ua);
}

std::string UA() {
  std::lock_guard lock(ua_mu);
  return UAText();
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // The whole name is checked before a letter changes, so "bad key" does not come back half
  // converted.
  for (char c : out) {
    if (!TokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

common::net::Task<common::Result<component::http::Response>> HttpRequest(common::Context ctx, std::string url,
                                                                         std::string method, HeaderMap header,
                                                                         std::string body,
                                                                         std::vector<Option> options) {
  RequestOption opt;
  // Options run in list order; an empty one is skipped, since calling it would throw.
  for (const auto& apply : options) {
    if (apply) apply(opt);
  }
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }

  component::http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.body_sink = std::move(opt.body_sink);
  for (const auto& [name, values] : header) {
    std::string key = CanonicalHeaderKey(name);
    // Map keys that differ only in case, such as "x-one" and "X-One", end up as values of one
    // header.
    for (const auto& v : values) req.header.Add(key, v);
  }
  bool has_ua = false;
  for (auto v : req.header.Values("User-Agent")) has_ua = has_ua || !v.empty();
  if (!has_ua) {
    // Empty values are removed first, so the default does not stand beside a blank one.
    req.header.Del("User-Agent");
    if (std::string ua = UA(); !ua.empty()) req.header.Add("User-Agent", std::move(ua));
  }

  auto tls = component::ca::GetTLSConfig(opt.caOption);
  if (!tls) co_return common::Fail(tls.error());
  component::http::ClientOptions co;
  co.tls = **tls;
  co.max_body_bytes = opt.maxBodyBytes;
  co.truncate_body = opt.truncateBody;
  co.tls_handshake_timeout = kTLSHandshakeTimeout;
  // The name is copied for each dial, as redirects can need several connections. Dial takes its
  // parameters by value, so its coroutine frame owns them.
  co.dial = [proxy = opt.specialProxy](common::Context c, std::string network, std::string address) {
    return Dial(proxy, std::move(c), std::move(network), std::move(address));
  };
  // Basic authentication from the URL's user information is the client's own.
  auto client = std::make_unique<component::http::Client>(std::move(co));
  auto res = co_await client->Do(std::move(ctx), std::move(req));
  co_return res;
}

}  // namespace inner::http
