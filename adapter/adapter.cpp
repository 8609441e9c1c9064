/*
 * Runs URL tests through a wrapped outbound and keeps what they show: an overall alive flag and
 * delay history, and the same pair for each tested URL. URLTest turns the URL into a destination,
 * dials it through the outbound, sends HEAD over that one connection and hands the outcome to
 * Record, which calls the delay hook and then updates both sets of state. The query methods and
 * MarshalJSON read that state back. The hook and the unified-delay switch are shared by the whole
 * process.
 */
#include "adapter/adapter.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/json_dump.h"
#include "common/netip.h"
#include "common/utils/ranges.h"
#include "component/ca/config.h"
#include "component/http/client.h"
#include "log/log.h"

namespace adapter {

std::atomic<bool> UnifiedDelay{false};

namespace {

std::mutex hook_mu;
std::shared_ptr<const DelayHookFunc> hook;

// Copies the pointer under the lock, so the hook itself runs without hook_mu held and stays alive
// until that call returns, even if SetDelayHook replaces it meanwhile.
std::shared_ptr<const DelayHookFunc> LoadHook() {
  std::lock_guard lock(hook_mu);
  return hook;
}

constexpr std::chrono::seconds kRequestTimeout{30};

constexpr std::string_view kHttpAdvice =
    "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better "
    "reliability. Due to some proxy providers hijacking test addresses and not being compatible with "
    "repeated HEAD requests, using HTTP may result in failed tests.";

// The milliseconds between two readings, as a delay: capped at 65535.
uint16_t DelayOf(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Clamping has to come before the narrowing: 70000 ms becomes 65535, where a bare cast to 16
  // bits would give 4464.
  return static_cast<uint16_t>(std::clamp<int64_t>(ms, 0, kNoDelay));
}

}  // namespace

// An empty function is stored as a null pointer, which is what Record checks before calling.
void SetDelayHook(DelayHookFunc h) {
  auto p = h ? std::make_shared<const DelayHookFunc>(std::move(h)) : nullptr;
  std::lock_guard lock(hook_mu);
  hook = std::move(p);
}

Proxy::Proxy(constant::ProxyAdapterPtr adapter, common::SteadyClock clock)
    : adapter_(std::move(adapter)), clock_(std::move(clock)) {}

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter) {
  return NewProxyWithClock(std::move(adapter), [] { return std::chrono::steady_clock::now(); });
}

std::shared_ptr<Proxy> NewProxyWithClock(constant::ProxyAdapterPtr adapter, common::SteadyClock clock) {
  return std::make_shared<Proxy>(std::move(adapter), std::move(clock));
}

bool Proxy::AliveForTestUrl(const std::string& url) const {
  // A tested URL answers for itself; any other URL gets the overall flag, which starts as true, so
  // an untested proxy counts as alive.
  auto [state, ok] = extra_.Load(url);
  if (ok) return state->alive.load();
  return alive_.load();
}

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  extra_.Range([&](const std::string& url, const StatePtr& state) {
    out[url] = constant::ProxyState{state->alive.load(), state->history.Copy()};
    return true;
  });
  return out;
}

uint16_t Proxy::LastDelayForTestUrl(const std::string& url) const {
  auto [state, ok] = extra_.Load(url);
  // There is no fallback to the overall history here: an untested URL has no delay, even when the
  // proxy is alive.
  if (!ok || !state->alive.load()) return kNoDelay;
  const uint16_t delay = state->history.Last().Delay;
  // A stored 0 marks a failed test and must not be read as the shortest delay.
  return delay == 0 ? kNoDelay : delay;
}

// `ok` means that an answer came, `status_ok` that its status was expected. The overall state
// looks at `ok` alone, the URL's entry at both: a 503 after 5 ms where 204 was wanted leaves the
// proxy alive with delay 5 and the URL dead with delay 0.
void Proxy::Record(const std::string& url, bool ok, bool status_ok, uint16_t delay) {
  // The hook runs before the state changes, so a hook that queries this proxy still sees the
  // results before this test.
  if (auto h = LoadHook()) (*h)(url, Name(), ok ? delay : 0);
  const auto now = std::chrono::system_clock::now();
  alive_.store(ok);
  history_.Put(constant::DelayHistory{now, ok ? delay : uint16_t{0}});
  if (history_.Len() > static_cast<int64_t>(kDelayHistoryLen)) history_.Pop();

  // Tests of a new URL that finish together must end up with one shared entry, or one of them
  // would record into a state nobody reads.
  auto [state, loaded] = extra_.LoadOrStoreFn(url, [] { return std::make_shared<internalProxyState>(); });
  const bool pass = ok && status_ok;
  state->alive.store(pass);
  state->history.Put(constant::DelayHistory{now, pass ? delay : uint16_t{0}});
  if (state->history.Len() > static_cast<int64_t>(kDelayHistoryLen)) state->history.Pop();
}

Result<constant::MetadataPtr> urlToMetadata(const std::string& url) {
  // scheme "://" [userinfo "@"] host [":" port] [path...]
  const size_t colon = url.find("://");
  std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // Without "://" both scheme and rest stay empty, so the URL ends in the "scheme not Support"
  // error below.
  std::string_view rest =
      colon == std::string::npos ? std::string_view() : std::string_view(url).substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the userinfo: "user:p@ss@host:81" leaves "host:81".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest, port;
  // The colons of a bracketed IPv6 address are no port separator: "[::1]:81" gives host "::1" and
  // port "81".
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos)
      return common::Fail(common::Errorf("parse {}: missing ']' in host", url));
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  std::string port_text(port);
  if (port_text.empty()) {
    if (scheme == "http") {
      port_text = "80";
    } else if (scheme == "https") {
      port_text = "443";
    } else {
      return common::Fail(common::Errorf("{} scheme not Support", url));
    }
  }
  auto m = std::make_shared<constant::Metadata>();
  if (auto r = m->SetRemoteAddress(common::JoinHostPort(host, port_text)); !r) return common::Fail(r.error());
  return m;
}

// The first failure makes the later stages be skipped, but control still reaches the cleanup and
// Record at the end. An unexpected status is no error: the delay is returned and only the URL's
// entry turns dead. `expected` is held by reference and must outlive the coroutine.
Task<Result<uint16_t>> Proxy::URLTest(Context ctx, std::string url,
                                      const common::utils::IntRanges<uint16_t>& expected) {
  const bool unified = UnifiedDelay.load();
  bool ok = false;
  bool status_ok = false;
  uint16_t delay = 0;
  std::optional<common::Error> failure;
  constant::ConnPtr conn;
  std::unique_ptr<component::http::Client> client;

  auto m = urlToMetadata(url);
  if (!m) failure = m.error();
  std::chrono::steady_clock::time_point start{};
  if (!failure) {
    // Starting before the dial makes the plain delay cover connecting, any TLS handshake and the
    // HEAD exchange.
    start = clock_();
    auto dialed = co_await adapter_->DialContext(ctx, *m);
    if (!dialed) {
      failure = dialed.error();
    } else {
      conn = *dialed;
    }
  }
  if (!failure) {
    auto tls = component::ca::GetTLSConfig({});
    if (!tls) {
      failure = tls.error();
    } else {
      component::http::ClientOptions opts;
      common::net::ConnPtr one = conn;
      // The client gets the connection dialed above, so the request travels through the outbound
      // under test.
      opts.dial = [one](Context, std::string, std::string) -> Task<Result<common::net::ConnPtr>> {
        co_return one;
      };
      opts.tls = **tls;
      opts.follow_redirects = false;
      opts.max_idle_per_host = 100;
      client = std::make_unique<component::http::Client>(std::move(opts));
    }
  }
  component::http::Request req;
  req.method = "HEAD";
  req.url = url;
  int status = 0;
  if (!failure) {
    auto [rctx, cancel] = Context::WithTimeout(ctx, kRequestTimeout);
    auto res = co_await client->Do(rctx, req);
    cancel();
    if (!res) {
      failure = res.error();
    } else {
      status = res->status;
      auto end = clock_();
      // The second exchange replaces both readings, which leaves the connection setup out of the
      // delay. If it fails, the first status and delay stand and the test still succeeds.
      if (unified) {
        const auto second_start = clock_();
        auto [sctx, scancel] = Context::WithTimeout(ctx, kRequestTimeout);
        auto again = co_await client->Do(sctx, req);
        scancel();
        if (again) {
          status = again->status;
          start = second_start;
          end = clock_();
        } else if (url.starts_with("http://")) {
          logging::Errorln("{} failed to get the second response from {}: {}", Name(), url, again.error());
          logging::Warnln("{}", kHttpAdvice);
        }
      }
      ok = true;
      status_ok = expected.Check(static_cast<uint16_t>(status));
      delay = std::max<uint16_t>(DelayOf(end - start), 1);
    }
  }
  if (client) client->CloseIdleConnections();
  // Closed here as well because a failed TLS setup leaves a dialed connection with no client to
  // own it.
  if (conn) (void)conn->Close();
  Record(url, ok, status_ok, delay);
  if (failure) co_return common::Fail(*failure);
  co_return delay;
}

Result<std::string> Proxy::MarshalJSON() const {
  auto inner = adapter_->MarshalJSON();
  if (!inner) return common::Fail(inner.error());
  // With exceptions off, unparsable text gives a value that is no object, and the output then
  // starts from an empty one. Keys set below replace equal keys of the outbound.
  nlohmann::json j = nlohmann::json::parse(*inner, nullptr, false);
  if (!j.is_object()) j = nlohmann::json::object();
  nlohmann::json history = nlohmann::json::array();
  for (const auto& h : DelayHistory()) history.push_back(h);
  j["history"] = std::move(history);
  nlohmann::json extra = nlohmann::json::object();
  for (const auto& [url, state] : ExtraDelayHistories()) extra[url] = state;
  j["extra"] = std::move(extra);
  j["alive"] = alive_.load();
  j["name"] = Name();
  j["udp"] = SupportUDP();
  j["uot"] = SupportUOT();
  const constant::ProxyInfo info = ProxyInfo();
  j["xudp"] = info.XUDP;
  j["tfo"] = info.TFO;
  j["mptcp"] = info.MPTCP;
  j["smux"] = info.SMUX;
  j["interface"] = info.Interface;
  j["routing-mark"] = info.RoutingMark;
  j["provider-name"] = info.ProviderName;
  j["dialer-proxy"] = info.DialerProxy;
  return common::DumpJSON(j);
}

}  // namespace adapter
