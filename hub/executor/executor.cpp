/*
 * Reads a configuration file into a parsed Config and installs a Config into process-wide state:
 * tunnel, resolvers, authenticator, sniffer and hosts. Reading and installing are separate calls,
 * so a file that fails to parse leaves the running state alone. An apply takes a one-permit
 * semaphore, suspends the tunnel, runs the update helpers in order and sets the tunnel running
 * again. Provider loads and the UI download are detached tasks that can outlast the apply, so each
 * holds its own shared_ptr. A load that succeeds reports through a hook guarded by a mutex.
 */
#include "hub/executor/executor.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "adapter/outboundgroup/proxy_group.h"
#include "common/convert/decrypt.h"
#include "common/runtime.h"
#include "common/sync/semaphore.h"
#include "component/ca/config.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resolver/hosts.h"
#include "component/resolver/relay.h"
#include "component/resolver/resolver.h"
#include "dns/enhancer.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "dns/service.h"
#include "hub/updater/ui.h"
#include "inner/ntp/service.h"
#include "inner/tcp.h"
#include "listener/auth/auth.h"
#include "listener/manager.h"
#include "listener/serve/listen_config.h"
#include "log/log.h"
#include "tunnel/sniffer.h"
#include "tunnel/tunnel.h"

namespace hub::executor {

namespace {

using common::net::Task;

// The environment switches the QUIC facility reads when it opens its sockets.
constexpr char kEnvDisableGSO[] = "KORVEX_QUIC_DISABLE_GSO";
constexpr char kEnvDisableECN[] = "KORVEX_QUIC_DISABLE_ECN";

std::mutex hook_mu;
// Allocated once and not deleted, so a detached load that finishes during process exit still finds
// a live object. Access it with hook_mu held.
ProviderLoadedHookFunc& Hook() {
  static auto* hook = new ProviderLoadedHookFunc();
  return *hook;
}

// Copies the hook under the lock and calls the copy after releasing it. A hook may therefore call
// SetProviderLoadedHook itself; with hook_mu still held that would deadlock, as std::mutex is not
// recursive.
void CallLoadedHook(const std::string& name) {
  ProviderLoadedHookFunc hook;
  {
    std::lock_guard lock(hook_mu);
    hook = Hook();
  }
  if (hook) hook(name);
}

void updateExperimental(const config::Experimental& e) {
  if (e.DisableQUICGSO) ::setenv(kEnvDisableGSO, "true", 1);
  if (e.DisableQUICECN) ::setenv(kEnvDisableECN, "true", 1);
  component::resolver::SetIP4PEnable(e.IP4PEnable);
}

// The pool with the custom certificates is built whole, then installed in one step.
void updateCertificates(const config::TLS& tls) {
  // Each failure carries the index of its entry in CustomTrustCert, which lets the log show the
  // certificate concerned. A bad entry does not stop the apply.
  for (const auto& f : component::ca::ReplaceCertificates(tls.CustomTrustCert)) {
    logging::Warnln("{}\nadd error: {}", tls.CustomTrustCert[f.index], f.error.Text());
  }
}

// With no users a null authenticator is stored, which takes away the one an earlier configuration
// installed.
void updateUsers(const std::vector<transport::socks5::AuthUser>& users) {
  listener::auth::AuthenticatorPtr auth;
  if (!users.empty()) auth = listener::auth::NewAuthenticator(users);
  listener::auth::DefaultAuthStore()->SetAuthenticator(auth);
  if (auth) logging::Infoln("Authentication of local server updated");
}

Task<void> updateSniffer(const component::sniffer::Config& section) {
  component::sniffer::DispatcherPtr sniffer;
  // On failure `sniffer` stays null and is still wrapped and installed below, so the dispatcher of
  // the previous configuration does not stay in place.
  if (auto d = component::sniffer::NewDispatcher(section); d) {
    sniffer = std::move(*d);
  } else {
    logging::Warnln("initial sniffer failed, err:{}", d.error().Text());
  }
  tunnel::SnifferDispatcherPtr installed = tunnel::NewSniffer(std::move(sniffer));
  co_await tunnel::Default().UpdateSniffer(std::move(installed));
  if (section.Enable) {
    logging::Infoln("Sniffer is loaded and working");
  } else {
    logging::Infoln("Sniffer is closed");
  }
}

void updateHosts(const std::shared_ptr<config::HostsTrie>& hosts) {
  // A null trie becomes an empty table, so readers of DefaultHosts get an object either way and
  // old entries do not survive the apply.
  auto table = hosts ? std::make_shared<const component::resolver::Hosts>(
                           std::shared_ptr<const config::HostsTrie>(hosts))
                     : std::make_shared<const component::resolver::Hosts>();
  component::resolver::DefaultHosts.store(std::move(table));
}

void updateNTP(const config::NTP& n) {
  if (!n.Enable) {
    inner::ntp::ReCreateNTPService("", 0, "", false);
    return;
  }
  // A colon in the server marks an IPv6 literal, which needs brackets before a port is appended:
  // "2001:db8::1" with port 123 gives "[2001:db8::1]:123", while "ntp.example" gives
  // "ntp.example:123".
  const std::string host = n.Server.find(':') != std::string::npos ? "[" + n.Server + "]" : n.Server;
  inner::ntp::ReCreateNTPService(host + ":" + std::to_string(n.Port), static_cast<int>(n.Interval),
                                 n.DialerProxy, n.WriteToSystem);
}

void updateDNS(const config::DNS& c, bool general_ipv6) {
  namespace r = component::resolver;
  // The local DNS server opens its sockets with the inbound listen settings.
  static std::once_flag listen_funcs;
  // Runs on the first apply only, even when that configuration has DNS off; later applies reuse
  // the same functions.
  std::call_once(listen_funcs, [] {
    dns::SetListenFuncs({listener::serve::ListenContext, listener::serve::ListenPacketContext,
                         listener::serve::ListenPacketPerLoop});
  });
  // Clears the globals an earlier apply may have filled, then passes an empty address and no
  // service, which leaves no local DNS server.
  if (!c.Enable) {
    r::DefaultResolver.store(nullptr);
    r::DefaultEnhancer.store(nullptr);
    r::DefaultService.store(nullptr);
    r::ProxyServerHostResolver.store(nullptr);
    r::DirectHostResolver.store(nullptr);
    dns::ReCreateServer("", nullptr);
    return;
  }
  // Both switches must be on: a general IPv6 setting of false overrides a true one in the DNS
  // section.
  const bool ipv6 = general_ipv6 && c.IPv6;
  dns::Config rc;
  rc.Main = c.NameServer;
  rc.Fallback = c.Fallback;
  rc.Default = c.DefaultNameserver;
  rc.ProxyServer = c.ProxyServerNameserver;
  rc.DirectServer = c.DirectNameServer;
  rc.DirectFollowPolicy = c.DirectFollowPolicy;
  rc.IPv6 = ipv6;
  rc.IPv6Timeout = c.IPv6Timeout;
  rc.FallbackIPFilter = c.FallbackIPFilter;
  rc.FallbackDomainFilter = c.FallbackDomainFilter;
  rc.Policy = c.NameServerPolicy;
  rc.ProxyServerPolicy = c.ProxyServerPolicy;
  rc.CacheAlgorithm = c.CacheAlgorithm;
  rc.CacheMaxSize = static_cast<int>(c.CacheMaxSize);
  auto resolvers = dns::NewResolver(std::move(rc));

  auto enhancer = dns::NewEnhancer(ipv6, c.EnhancedMode, c.FakeIPPool, c.FakeIPPool6, c.FakeIPSkipper,
                                   static_cast<int>(c.FakeIPTTL), c.UseHosts);
  // Must run before the new enhancer is stored, while the global still holds the old one. It
  // carries the fake-IP pairs over, so addresses already handed out still map back to their names.
  // The cast gives null on the first apply or after DNS was off, and the new pool then starts
  // fresh.
  if (auto old = std::dynamic_pointer_cast<dns::ResolverEnhancer>(r::DefaultEnhancer.load()); old) {
    enhancer->PatchFrom(*old);
  }
  auto service = dns::NewService(resolvers->Resolver, enhancer);

  r::DefaultResolver.store(resolvers);
  r::DefaultEnhancer.store(enhancer);
  r::DefaultService.store(service);
  r::UseSystemHosts.store(c.UseSystemHosts);
  // Without a dedicated resolver for proxy servers the main one is stored, so this global is not
  // null while DNS is enabled. The direct resolver below follows the same rule.
  r::ProxyServerHostResolver.store(resolvers->ProxyResolver ? r::ResolverPtr(resolvers->ProxyResolver)
                                                            : r::ResolverPtr(resolvers->Resolver));
  r::DirectHostResolver.store(resolvers->DirectResolver ? r::ResolverPtr(resolvers->DirectResolver)
                                                        : r::ResolverPtr(resolvers->Resolver));
  dns::ReCreateServer(c.Listen, service);
}

// One task per provider, none awaited.
template <typename Table>
void loadProvider(const Table& providers) {
  for (const auto& [name, provider] : providers) {
    if (!provider) continue;
    // The provider is passed as a parameter, not captured: parameters live in the coroutine frame,
    // whereas the lambda object is gone once this statement ends. The shared_ptr also keeps the
    // provider alive if a later apply drops its configuration.
    common::Spawn([](std::shared_ptr<constant::Provider> p) -> Task<void> {
      const std::string name = p->Name();
      if (p->VehicleType() == constant::VehicleType::Compatible) {
        logging::Infoln("Start initial compatible provider {}", name);
      } else {
        logging::Infoln("Start initial provider {}", name);
      }
      auto r = co_await p->Initial();
      if (r) {
        CallLoadedHook(name);
      } else if (p->Type() == constant::ProviderType::Proxy) {
        logging::Warnln("initial proxy provider {} error: {}", name, r.error().Text());
      } else {
        logging::Warnln("initial rule provider {} error: {}", name, r.error().Text());
      }
    }(provider));
  }
}

// Puts saved choices back into the new groups. With "sel" saved as "b", a select group "sel" over
// a and b ends on b. Names without a saved choice and proxies that are not selectable are left as
// they are.
void patchSelectGroup(const config::ProxyMap& proxies) {
  auto selected = component::profile::cachefile::DefaultCacheFile().SelectedMap();
  if (!selected) return;
  for (const auto& [name, proxy] : proxies) {
    if (!proxy) continue;
    auto it = selected->find(name);
    if (it == selected->end()) continue;
    if (auto* group = adapter::outboundgroup::AsSelectAble(proxy->Adapter().get()); group) {
      group->ForceSet(it->second);
    }
  }
}

void updateProfile(const config::Config& cfg) {
  // The flag is stored on each apply, but the cache is read only when it is on.
  component::profile::cachefile::StoreSelected.store(cfg.Profile.StoreSelected);
  if (cfg.Profile.StoreSelected) patchSelectGroup(cfg.Proxies);
}

void updateUpdater(const config::Config& cfg) {
  config::SetGeoUpdate(cfg.General.GeoAutoUpdate, cfg.General.GeoUpdateInterval);
  const auto& c = cfg.Controller;
  auto ui = updater::NewUiUpdater(c.ExternalUI, c.ExternalUIURL, c.ExternalUIName);
  updater::SetDefaultUIUpdater(ui);
  // A download takes up to 90 seconds: the apply does not wait for it.
  common::Spawn(
      [](std::shared_ptr<updater::UIUpdater> u) -> Task<void> { co_await u->AutoDownloadUI(); }(ui));
}

}  // namespace

// A semaphore fits here because ApplyConfig holds it across co_await: a coroutine may resume on
// another thread, and a std::mutex must be unlocked by the thread that locked it.
common::sync::Semaphore& ExecutorLock() {
  static auto* lock = new common::sync::Semaphore(1);
  return *lock;
}

common::Result<std::shared_ptr<config::Config>> ParseWithPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return common::Fail("stat " + path + ": " + std::error_code(errno, std::generic_category()).message());
  }
  // Tested ahead of the regular-file check so that a directory gets the system's own "Is a
  // directory" text.
  if (S_ISDIR(st.st_mode)) {
    return common::Fail("read " + path + ": " + std::make_error_code(std::errc::is_a_directory).message());
  }
  // Only a regular file: a FIFO or a device would block the read, or never end it. Opened without
  // blocking, so that a FIFO put in place after the stat is refused as well.
  auto not_regular = [&path] { return common::Fail("read " + path + ": not a regular file"); };
  if (!S_ISREG(st.st_mode)) return not_regular();
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return common::Fail("open " + path + ": " + std::error_code(errno, std::generic_category()).message());
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  // Checks the opened descriptor, since the path may have been replaced between stat and open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return not_regular();
  std::string data;
  char buf[64 * 1024];
  // A read may return less than the buffer holds, so only 0 ends the loop. A 100 KiB file can
  // arrive as 65536 bytes, then 36864, then 0.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return common::Fail("read " + path + ": " + std::error_code(errno, std::generic_category()).message());
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.empty()) return common::Fail(fmt::format(kErrEmptyConfigFile, path));
  return config::Parse(common::convert::DecryptConfig(data));
}

// Taking `cfg` by value keeps the configuration alive across every suspension, even if the caller
// lets go of it.
Task<void> ApplyConfig(std::shared_ptr<const config::Config> cfg, bool /*force*/) {
  (void)co_await ExecutorLock().Acquire();
  // Declared after the acquire, so the permit is returned on any exit, including an exception from
  // a later step.
  struct Release {
    ~Release() { ExecutorLock().Release(); }
  } release;
  tunnel::Tunnel& tun = tunnel::Default();
  listener::Manager& listeners = listener::DefaultManager();

  logging::SetLevel(cfg->General.LogLevel);
  tun.SetStatus(tunnel::TunnelStatus::Suspend);
  updateCertificates(cfg->TLS);
  updateExperimental(cfg->Experimental);
  updateUsers(cfg->Users);
  co_await tun.UpdateProxies(cfg->Proxies, cfg->Providers);
  co_await tun.UpdateRules(cfg->Rules, cfg->SubRules, cfg->RuleProviders);
  co_await updateSniffer(cfg->Sniffer);
  updateHosts(cfg->Hosts);
  config::updateGeneral(cfg->General, true);
  updateNTP(cfg->NTP);
  updateDNS(cfg->DNS, cfg->General.IPv6);
  co_await listeners.PatchTunnel(cfg->Tunnels, tun);
  // Provider loads may fetch over HTTP through the engine itself, so the tunnel leaves Suspend and
  // is handed to `inner` before the first load is started.
  tun.SetStatus(tunnel::TunnelStatus::Inner);
  inner::SetTunnel(&tun);
  loadProvider(cfg->Providers);
  updateProfile(*cfg);
  loadProvider(cfg->RuleProviders);
  ::malloc_trim(0);
  tun.SetStatus(tunnel::TunnelStatus::Running);
  updateUpdater(*cfg);
  component::resolver::ResetConnection();
}

Task<void> Shutdown() {
  co_await listener::DefaultManager().Cleanup();
  component::resolver::StoreFakePoolState();
  logging::Warnln("Korvex shutting down");
}

// Passing nullptr removes the hook. A call that copied the old hook earlier may still be running
// after this returns, so whatever the hook captures must outlive it, for example through a
// shared_ptr.
void SetProviderLoadedHook(ProviderLoadedHookFunc hook) {
  std::lock_guard lock(hook_mu);
  Hook() = std::move(hook);
}

}  // namespace hub::executor
