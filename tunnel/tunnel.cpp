/*
 * Takes an accepted TCP connection to a relayed outbound one and keeps the tables and switches
 * that steer this. HandleTCPConn normalises the metadata, optionally sniffs a domain, asks
 * resolveMetadata for a proxy, dials it with retries, then relays through a tracker until both
 * sides are done. resolveMetadata settles on a named proxy, a fixed mode or the rule walk in
 * match, which fetches the destination address and the owning process only when a rule asks for
 * them. Metadata is edited in place along the way, so the order of the steps matters: later ones
 * read the host and address that earlier ones filled in or cleared.
 */
#include "tunnel/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "common/context_asio.h"
#include "common/net/conn_wrappers.h"
#include "common/net/relay.h"
#include "common/runtime.h"
#include "component/loopback/detector.h"
#include "component/resolver/resolver.h"
#include "context/conn.h"
#include "log/log.h"
#include "tunnel/counted_relay.h"
#include "tunnel/texts.h"
#include "tunnel/udp_queues.h"

namespace tunnel {

namespace asio = boost::asio;
using constant::Metadata;
using constant::MetadataPtr;

namespace {

// Bounds the walk through nested proxies in match, so groups that refer to each other cannot loop
// forever.
constexpr int kMaxUnwrapDepth = 32;

// Runs `f` when it goes out of scope.
template <typename F>
struct Defer {
  // Runs inside a destructor, so it must not throw: an exception escaping here would terminate the
  // process.
  F f;
  ~Defer() { f(); }
};
template <typename F>
Defer(F) -> Defer<F>;

// Upper-case network name for log lines. The cast to unsigned char is needed because std::toupper
// is undefined for negative char values.
std::string NetText(const Metadata& m) {
  std::string s(constant::String(m.NetWork));
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Gives "Type(payload)", or the bare type when the rule has no payload.
std::string RuleText(const constant::Rule& rule) {
  std::string type(constant::String(rule.RuleType()));
  std::string payload = rule.Payload();
  return payload.empty() ? type : fmt::format("{}({})", type, payload);
}

}  // namespace

// The floor applies to small counts: 2 processors give 4 queues, 16 give 16.
int UDPQueueCount(int processors) { return std::max(4, processors); }

// State of one resolveMetadata call, shared by reference with the helper callbacks that rules
// invoke. It must outlive the rule walk, which it does because it sits in the frame of the
// coroutine awaiting match.
struct Tunnel::LazyLookups {
  // Set once an address came from the hosts table or a DNS lookup was started, even if that lookup
  // failed, so a connection causes at most one lookup.
  bool resolved = false;
  // True until the owner lookup has been tried; it starts false for inner connections, which are
  // never looked up.
  bool process_pending = true;
  // Whether rules receive the FindProcess callback at all.
  bool offer_process = true;
  // Raised by the ResolveIP callback and cleared by match before it awaits the lookup.
  bool want_resolve = false;
};

// The tables start as empty objects, not null pointers, because readers dereference the loaded
// pointer without a check. The sniffer does start out null, so its users test it. The manager is
// read from options_, not from the parameter, which has already been moved from.
Tunnel::Tunnel(Options options)
    : options_(std::move(options)),
      manager_(options_.manager ? options_.manager : &statistic::DefaultManager()),
      rules_(std::make_shared<const RuleList>()),
      sub_rules_(std::make_shared<const SubRuleTable>()),
      rule_providers_(std::make_shared<const RuleProviderTable>()),
      proxies_(std::make_shared<const ProxyTable>()),
      proxy_providers_(std::make_shared<const ProxyProviderTable>()),
      nat_(component::nat::New()) {}

// The instance is never deleted, so its destructor does not run at process exit and code that runs
// late in shutdown can still use the reference.
Tunnel& Default() {
  static Tunnel* t = new Tunnel();
  return *t;
}

Task<void> Tunnel::UpdateRules(RuleList rules, std::shared_ptr<const SubRuleTable> sub_rules,
                               RuleProviderTable providers) {
  // A null table is replaced by an empty one to keep the rule that sub_rules_ is never null.
  if (!sub_rules) sub_rules = std::make_shared<const SubRuleTable>();
  // The exclusive lock makes the three stores one step for match, which loads under the shared
  // lock. A reader that takes no lock may still see the new rules beside the old providers.
  auto guard = co_await tables_lock_.ScopedLock();
  rules_.store(std::make_shared<const RuleList>(std::move(rules)));
  sub_rules_.store(std::move(sub_rules));
  rule_providers_.store(std::make_shared<const RuleProviderTable>(std::move(providers)));
}

Task<void> Tunnel::UpdateProxies(ProxyTable proxies, ProxyProviderTable providers) {
  auto guard = co_await tables_lock_.ScopedLock();
  proxies_.store(std::make_shared<const ProxyTable>(std::move(proxies)));
  proxy_providers_.store(std::make_shared<const ProxyProviderTable>(std::move(providers)));
}

Task<void> Tunnel::UpdateSniffer(SnifferDispatcherPtr sniffer) {
  auto guard = co_await tables_lock_.ScopedLock();
  // Must be computed before the next line moves the pointer away.
  const bool on = sniffer && sniffer->Enable();
  sniffer_.store(std::move(sniffer));
  sniffing_.store(on);
}

Task<void> Tunnel::SetSniffing(bool on) {
  // Without an enabled sniffer the request is ignored, so sniffing cannot be switched on with
  // nothing to run it.
  auto sniffer = sniffer_.load();
  if (!sniffer || !sniffer->Enable()) co_return;
  auto guard = co_await tables_lock_.ScopedLock();
  sniffing_.store(on);
}

// Works on a copy of the proxies table. On a name clash the provider's proxy replaces the
// configured one, and among providers the one whose name sorts last wins. Rules do not see this
// merged view: match and proxyByName look in the proxies table alone.
ProxyTable Tunnel::ProxiesWithProviders() const {
  ProxyTable all = *proxies_.load();
  // Held by name: a range over the loaded pointer itself would outlive it, and a reload could free
  // the table under the loop.
  const auto providers = proxy_providers_.load();
  for (const auto& [name, provider] : *providers) {
    for (const auto& p : provider->Proxies()) all[p->Name()] = p;
  }
  return all;
}

// Running admits everything, Inner admits only connections of the Inner type, and any other status
// refuses all.
bool Tunnel::statusGate(const Metadata& metadata) const {
  auto s = status_.load();
  return s == TunnelStatus::Running || (s == TunnelStatus::Inner && metadata.Type == constant::Type::Inner);
}

void Tunnel::fixMetadata(Metadata& m) {
  if (m.DstIP.IsValid() && m.DstIP.Is4In6()) m.DstIP = m.DstIP.Unmap();
  if (!m.Host.empty()) {
    if (auto ip = common::IP::Parse(m.Host)) {
      m.DstIP = ip->Unmap();
      m.Host.clear();
    }
  }
}

Result<void> Tunnel::preHandleMetadata(Metadata& m) {
  auto enhancer = component::resolver::DefaultEnhancer.load();
  auto hosts = component::resolver::DefaultHosts.load();
  if (enhancer && enhancer->MappingEnabled() && m.Host.empty() && m.DstIP.IsValid()) {
    auto [host, found] = enhancer->FindHostByIP(m.DstIP);
    if (found) {
      m.Host = host;
      m.DNSMode = constant::DNSMode::RedirHost;
      if (enhancer->IsFakeIP(m.DstIP)) {
        // A fake IP is not dialable, so it is dropped and the name alone identifies the target
        // from here on. A real address found through the mapping is kept, unless the hosts table
        // supplies another.
        m.DstIP = common::IP();
        m.DNSMode = constant::DNSMode::FakeIP;
      } else if (hosts) {
        auto [value, ok] = hosts->Search(m.Host, false);
        if (ok && value) {
          if (auto ip = value->RandIP()) m.DstIP = *ip;
        } else if (value && value->IsDomain) {
          m.Host = value->Domain;
        }
      }
    } else if (enhancer->IsFakeIP(m.DstIP)) {
      return common::Fail(common::Errorf("fake DNS record {} missing", m.DstIP.String()));
    }
  } else if (hosts && !m.Host.empty()) {
    // Only the alias is applied here; addresses from the hosts table are filled in later, by
    // resolveMetadata and HandleTCPConn.
    auto [value, ok] = hosts->Search(m.Host, true);
    if (ok && value) m.Host = value->Domain;
  }
  return {};
}

// A null entry counts as missing, so a successful result is never a null proxy.
Result<constant::ProxyPtr> Tunnel::proxyByName(const std::string& name) const {
  auto proxies = proxies_.load();
  auto it = proxies->find(name);
  if (it == proxies->end() || !it->second) return common::Fail(common::Errorf("proxy {} not found", name));
  return it->second;
}

Task<Result<Resolved>> Tunnel::resolveMetadata(MetadataPtr m) {
  // A proxy named by the connection itself overrides mode and rules. An unknown name is an error
  // and does not fall back to DIRECT.
  if (!m->SpecialProxy.empty()) {
    auto p = proxyByName(m->SpecialProxy);
    if (!p) co_return common::Fail(p.error());
    co_return Resolved{*p, nullptr};
  }
  LazyLookups lazy;
  lazy.process_pending = m->Type != constant::Type::Inner;
  if (auto hosts = component::resolver::DefaultHosts.load(); hosts && !m->Host.empty()) {
    auto [value, ok] = hosts->Search(m->Host, false);
    if (ok && value) {
      if (auto ip = value->RandIP()) {
        m->DstIP = *ip;
        // With the address taken from the hosts table, rules that ask for an IP use it and no DNS
        // query is sent.
        lazy.resolved = true;
      }
    }
  }
  switch (find_process_mode_.load()) {
    case component::process::FindProcessMode::Always:
      // Looked up even if no rule wants it, so that the metadata carries the process in Direct and
      // Global mode too.
      lazyFindProcess(*m, lazy);
      lazy.offer_process = false;
      break;
    case component::process::FindProcessMode::Off:
      lazy.offer_process = false;
      break;
    default:
      break;
  }
  switch (mode_.load()) {
    case TunnelMode::Direct: {
      auto p = proxyByName("DIRECT");
      if (!p) co_return common::Fail(p.error());
      co_return Resolved{*p, nullptr};
    }
    case TunnelMode::Global: {
      auto p = proxyByName("GLOBAL");
      if (!p) co_return common::Fail(p.error());
      co_return Resolved{*p, nullptr};
    }
    default:
      co_return co_await match(m, lazy);
  }
}

// Returns a reference into one of the two arguments, so the caller must keep both tables alive
// while using it. An unknown SpecialRules name falls back to the default rules.
const RuleList& Tunnel::getRules(const Metadata& m, const RuleList& rules,
                                 const SubRuleTable& sub_rules) const {
  if (auto it = sub_rules.find(m.SpecialRules); !m.SpecialRules.empty() && it != sub_rules.end()) {
    logging::Debugln("[Rule] use {} rules", m.SpecialRules);
    return it->second;
  }
  logging::Debugln("[Rule] use default rules");
  return rules;
}

// Rule matching is synchronous, the name lookup is not: a rule that asks for the address while it is
// still unknown only marks the lookup wanted; the walk then awaits the lookup and asks the rule again.
Task<Result<Resolved>> Tunnel::match(MetadataPtr m, LazyLookups& lazy) {
  auto guard = co_await tables_lock_.ScopedRLock();
  // These locals keep the tables alive for the whole walk: the rule list, the current rule and the
  // chosen proxy are all references into them.
  auto rules = rules_.load();
  auto sub_rules = sub_rules_.load();
  auto proxies = proxies_.load();
  constant::RuleMatchHelper helper;
  helper.ResolveIP = [&lazy, &m] {
    // Asks for a lookup only while there is a name, no address and no earlier attempt. That also
    // ends the retry loop below: after one lookup the flag cannot be raised again.
    if (!lazy.resolved && !m->Host.empty() && !m->DstIP.IsValid()) lazy.want_resolve = true;
  };
  helper.ResolvePending = [&lazy] { return lazy.want_resolve; };
  if (lazy.offer_process) helper.FindProcess = [this, &lazy, &m] { lazyFindProcess(*m, lazy); };
  for (const auto& rule : getRules(*m, *rules, *sub_rules)) {
    std::pair<bool, std::string> res;
    for (;;) {
      // The result is kept only if the rule did not ask for the address during this call;
      // otherwise it was decided on missing data and the rule is asked again.
      res = rule->Match(*m, helper);
      if (!lazy.want_resolve) break;
      lazy.want_resolve = false;
      co_await lazyResolve(*m, lazy);
    }
    if (!res.first) continue;
    auto it = proxies->find(res.second);
    // A rule whose target is not in the table is skipped, and the walk goes on with the next rule.
    if (it == proxies->end() || !it->second) continue;
    const constant::ProxyPtr& proxy = it->second;
    bool pass = false;
    constant::ProxyPtr cur = proxy;
    // A group may currently lead to a Pass proxy several levels down, so the chain is followed to
    // its end. For example, a group that selects another group that selects Pass makes this rule
    // count as not matched.
    for (int depth = 0; cur && depth < kMaxUnwrapDepth; ++depth) {
      if (cur->Type() == constant::AdapterType::Pass) {
        pass = true;
        break;
      }
      cur = cur->Unwrap(*m, false);
    }
    if (pass) {
      logging::Debugln("{} match Pass rule", proxy->Name());
      continue;
    }
    if (m->NetWork == constant::NetWork::UDP && !proxy->SupportUDP()) {
      logging::Debugln("{} UDP is not supported", proxy->Name());
      continue;
    }
    // Returns the outer proxy, not the unwrapped one, so a group still makes its own choice when
    // it dials.
    co_return Resolved{proxy, rule};
  }
  // No rule decided. The null rule in the result is what makes logMetadata report that nothing
  // matched.
  auto direct = proxyByName("DIRECT");
  if (!direct) co_return common::Fail(direct.error());
  co_return Resolved{*direct, nullptr};
}

Task<void> Tunnel::lazyResolve(Metadata& m, LazyLookups& lazy) {
  if (lazy.resolved || m.Host.empty() || m.DstIP.IsValid()) co_return;
  // Marked before the await, so a failed lookup is not repeated for every later rule; DstIP then
  // simply stays invalid.
  lazy.resolved = true;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), component::resolver::DefaultDNSTimeout);
  auto resolver = component::resolver::DefaultResolver.load();
  auto ip = co_await component::resolver::ResolveIPWithResolver(ctx, m.Host, std::move(resolver));
  cancel();
  if (!ip) {
    logging::Debugln("[DNS] resolve {} error: {}", m.Host, ip.error().Text());
  } else {
    logging::Debugln("[DNS] {} --> {}", m.Host, ip->String());
    m.DstIP = *ip;
  }
}

void Tunnel::lazyFindProcess(Metadata& m, LazyLookups& lazy) {
  if (!lazy.process_pending) return;
  // Cleared before the lookup, so a failure is not retried by the next rule that asks.
  lazy.process_pending = false;
  auto owner = component::process::FindProcessName(constant::String(m.NetWork), m.SrcIP, m.SrcPort);
  if (!owner) {
    logging::Debugln("[Process] find process error for {}: {}", m.String(), owner.error().Text());
    return;
  }
  m.Process = std::filesystem::path(owner->Path).filename().string();
  m.ProcessPath = owner->Path;
  m.Uid = owner->Uid;
  // A package name, where one is found, takes the place of the file name; ProcessPath keeps the
  // executable's path.
  if (auto pkg = component::process::FindPackageName(m)) m.Process = *pkg;
}

// Picks out errors that a new attempt would not be expected to cure: name resolution that yields
// no usable address, and a loopback rejection.
bool Tunnel::shouldStopRetry(const common::Error& err) {
  return err.Is(component::resolver::ErrIPNotFound) || err.Is(component::resolver::ErrIPVersion) ||
         err.Is(component::resolver::ErrIPv6Disabled) || err.Is(component::loopback::ErrReject);
}

Task<Result<void>> Tunnel::Sleep(Context ctx, std::chrono::nanoseconds d) {
  if (options_.sleep) co_return co_await options_.sleep(ctx, d);
  // The timer lives in this coroutine's frame and the waiting task only refers to it, so it must
  // stay a named local until the await below returns.
  auto timer = asio::steady_timer(co_await asio::this_coro::executor, d);
  auto wait = [](asio::steady_timer& t) -> Task<Result<void>> {
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Result<void>{};
  };
  auto op = wait(timer);
  co_return co_await common::WithContext(ctx, std::move(op));
}

// The cases go in the order resolveMetadata decides: special proxy, then rule, then mode. The mode
// is read again here, so a switch during the dial can change the wording.
void Tunnel::logMetadata(const Metadata& m, const constant::RulePtr& rule,
                         const constant::Connection& conn) const {
  if (!logging::Wanted(logging::LogLevel::Info)) return;  // nothing to format for
  const std::string net = NetText(m), src = m.SourceDetail(), dst = m.RemoteAddress();
  if (!m.SpecialProxy.empty()) {
    logging::Infoln("[{}] {} --> {} using {}", net, src, dst, conn.Chains().String());
  } else if (rule) {
    logging::Infoln("[{}] {} --> {} match {} using {}", net, src, dst, RuleText(*rule),
                    conn.Chains().String());
  } else if (mode_.load() == TunnelMode::Global) {
    logging::Infoln("[{}] {} --> {} using GLOBAL", net, src, dst);
  } else if (mode_.load() == TunnelMode::Direct) {
    logging::Infoln("[{}] {} --> {} using DIRECT", net, src, dst);
  } else {
    logging::Infoln("[{}] {} --> {} doesn't match any rule using {}", net, src, dst, conn.Chains().String());
  }
}

void Tunnel::logMetadataErr(const Metadata& m, const constant::RulePtr& rule,
                            const constant::ProxyAdapter& proxy, const common::Error& err) {
  if (rule) {
    logging::Warnln("[{}] dial {} (match {}/{}) {} --> {} error: {}", NetText(m), proxy.Name(),
                    constant::String(rule->RuleType()), rule->Payload(), m.SourceDetail(), m.RemoteAddress(),
                    err.Text());
  } else {
    logging::Warnln("[{}] dial {} {} --> {} error: {}", NetText(m), proxy.Name(), m.SourceDetail(),
                    m.RemoteAddress(), err.Text());
  }
}

Task<void> Tunnel::HandleTCPConn(common::net::ConnPtr conn, MetadataPtr metadata) {
  auto cc = context::NewConnContext(std::move(conn), metadata);
  common::net::BufferedConnPtr in = cc->Conn();
  // Declared first, hence run last: on every return the tracker is closed and the context
  // cancelled before the client side is closed.
  Defer close_inbound{[&in] { (void)in->Close(); }};
  if (!statusGate(*metadata)) co_return;
  if (!metadata->Valid()) {
    logging::Warnln(texts::kMetadataNotValid, metadata->GoString());
    co_return;
  }
  fixMetadata(*metadata);
  auto pre = preHandleMetadata(*metadata);
  if (!pre) logging::Debugln(texts::kPreHandleError, pre.error().Text());
  in->ResetPeeked();
  if (auto sniffer = sniffer_.load(); sniffing_.load() && sniffer && sniffer->Enable()) {
    const bool found = co_await sniffer->TCPSniff(in, metadata);
    // A sniffed domain makes up for a missing fake IP record, so the connection is dropped only
    // when both sources of a name have failed.
    if (found) pre = {};
  }
  if (!pre) {
    logging::Debugln("[Metadata PreHandle] failed to sniff a domain for connection {} --> {}, give up",
                     metadata->SourceDetail(), metadata->RemoteAddress());
    co_return;
  }

  // An outbound that sends its request with the first write gets the client's first bytes. They queue
  // in the socket while the dial runs, so they are awaited only after a dial that needs them, up to
  // kPeekTimeout from here; an outbound that does not need them costs no read, timer or task.
  bool peek_pending = !in->Peeked();
  // Measured from before rule matching, so the time spent on lookups and on dialling counts
  // against the window.
  const auto peek_until = std::chrono::steady_clock::now() + kPeekTimeout;

  auto resolved = co_await resolveMetadata(metadata);
  if (!resolved) {
    logging::Warnln("[Metadata] parse failed: {}", resolved.error().Text());
    co_return;
  }
  const constant::ProxyPtr proxy = resolved->proxy;
  const constant::RulePtr rule = resolved->rule;

  MetadataPtr dial_metadata = metadata;
  if (auto hosts = component::resolver::DefaultHosts.load(); hosts && !metadata->Host.empty()) {
    auto [value, ok] = hosts->Search(metadata->Host, false);
    if (ok && value) {
      auto ip = value->RandIP();
      // A fake IP from the hosts table is never used as the dial target.
      if (ip && !component::resolver::IsFakeIP(*ip)) {
        metadata->DstIP = *ip;
        metadata->DNSMode = constant::DNSMode::Hosts;
        dial_metadata = metadata->Pure();
      }
    }
  }

  // One deadline covers all attempts and the waits between them. It starts after rule matching, so
  // a slow DNS lookup there does not shorten it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDialTimeout);
  Defer cancel_ctx{[c = cancel] { c(); }};
  int64_t peek_len = 0;
  // Captures this frame by reference, which is valid because retry is awaited before the frame
  // ends.
  std::function<Task<Result<constant::ConnPtr>>(Context)> attempt =
      [&](Context actx) -> Task<Result<constant::ConnPtr>> {
    auto dialed = co_await proxy->DialContext(actx, dial_metadata);
    if (!dialed) co_return common::Fail(dialed.error());
    constant::ConnPtr out = *dialed;
    if (common::net::NeedHandshake(out.get())) {
      if (peek_pending) {
        // Cleared on first use, so later attempts do not wait for the client again.
        peek_pending = false;
        // With nothing buffered, the wait ends at the later of two points. If matching and
        // dialling took 50 ms, about 150 ms remain; if they took 300 ms, the client gets 1 ms
        // more.
        if (in->Buffered() == 0) {
          // Past the window, what the client has sent by now still goes with the handshake.
          const auto now = std::chrono::steady_clock::now();
          (void)in->SetReadDeadline(std::max(peek_until, now + kLatePeekWait));
          (void)co_await in->Peek(1);
          (void)in->SetReadDeadline({});
        }
      }
      std::optional<common::Error> failure;
      // The bytes are only peeked at and stay in the buffer until the write succeeds, so a retry
      // on a new connection can send the same ones.
      auto peeked = co_await in->Peek(static_cast<int>(in->Buffered()));
      std::vector<uint8_t> first(peeked.data.begin(), peeked.data.end());
      auto w = co_await out->Write(first);
      if (!w) {
        auto chains = out->Chains();
        // A failed write on a chain containing REJECT is no dial failure: the connection is
        // returned as it is, so it is not dialled again.
        if (std::ranges::find(chains, "REJECT") == chains.end()) failure = w.error();
      } else if (!first.empty()) {
        (void)co_await in->Discard(static_cast<int>(first.size()));
        // Handed to the tracker as its starting upload total, because these bytes were written
        // before the tracker wrapped the connection and would otherwise go uncounted.
        peek_len = static_cast<int64_t>(first.size());
      }
      if (failure) {
        (void)out->Close();
        co_return common::Fail(*failure);
      }
    }
    co_return out;
  };
  std::function<void(const common::Error&)> on_error = [&](const common::Error& e) {
    logMetadataErr(*metadata, rule, *proxy, e);
  };
  auto out = co_await retry<constant::ConnPtr>(ctx, attempt, on_error);
  // Nothing is logged here, since on_error is the callback given to retry for reporting errors.
  if (!out) co_return;

  logMetadata(*metadata, rule, **out);
  auto tracker = statistic::NewTCPTracker(*out, manager_, metadata, rule, peek_len, 0, true);
  Defer close_tracker{[&tracker] { (void)tracker->Close(); }};

  // Awaited in place, so the tracker outlives the relay that counts through it.
  co_await RelayTracked(in, tracker);
}

}  // namespace tunnel
