/*
 * Runs the external controller on up to four endpoints: plain TCP, TLS, a Unix socket, and a pipe
 * name mapped to a socket file. ReCreateServer spawns one task per endpoint. Each task first
 * resets its slot, which closes the previous server and yields a generation number, then listens,
 * builds a router and installs its server, and it serves only if no later start has taken the
 * slot. The slot table, guarded by one mutex, is the state they share, and ServingEndpoints reads
 * the addresses from it.
 */
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/net/accept_backoff.h"
#include "common/net/sharded_listener.h"
#include "common/runtime.h"
#include "component/ech/ech.h"
#include "component/ech/ech_conn.h"
#include "component/tls/keypair.h"
#include "component/tls/tls_conn.h"
#include "constant/path.h"
#include "hub/route/route.h"
#include "listener/serve/listen_config.h"
#include "listener/serve/named_pipe.h"
#include "log/log.h"
#include "ntp/offset.h"

namespace hub::route {

namespace {

using common::net::ListenerPtr;
using common::net::Task;

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(30);

// kSlots is not an endpoint but the count that sizes the slot table, so it has to stay last.
enum SlotKind { kTCP, kTLS, kUnix, kPipe, kSlots };

// One endpoint: its server and listener, and a generation so that the latest start wins when two
// re-creations overlap.
struct Slot {
  std::shared_ptr<component::http::Server> server;
  ListenerPtr listener;
  // Text of the bound address, empty from Reset until the next successful Install.
  std::string addr;
  uint64_t generation = 0;
};

// Guards every field of the slots. It is held for short moves and reads, not across a co_await or
// a Close.
std::mutex slots_mu;
Slot slots[kSlots];

// Closes what the slot holds and returns the generation of the start that now owns it.
uint64_t Reset(SlotKind kind) {
  // The old server and listener are moved out under the lock and closed after it is released, so a
  // slow Close does not block the other endpoints.
  std::shared_ptr<component::http::Server> server;
  ListenerPtr listener;
  uint64_t gen;
  {
    std::lock_guard lock(slots_mu);
    auto& s = slots[kind];
    server = std::move(s.server);
    listener = std::move(s.listener);
    s.addr.clear();
    // With two overlapping starts the first may get 1 and the second 2; when the first then calls
    // Install with 1, the slot says 2 and it is turned away.
    gen = ++s.generation;
  }
  // Both are null when the slot had nothing installed, as on the first start.
  if (listener) (void)listener->Close();
  if (server) server->Close();
  return gen;
}

// Installs the server unless a later start took the slot meanwhile.
bool Install(SlotKind kind, uint64_t gen, std::shared_ptr<component::http::Server> server,
             ListenerPtr listener) {
  std::lock_guard lock(slots_mu);
  auto& s = slots[kind];
  // On false the slot is untouched and the new listener still belongs to the caller, which has to
  // close it.
  if (s.generation != gen) return false;
  s.server = std::move(server);
  // The address is read before the next line moves the listener away.
  s.addr = listener->ListenAddr().String();
  s.listener = std::move(listener);
  return true;
}

void WarnNoSecret(const Config& cfg, const std::string& addr) {
  if (cfg.Secret.empty()) {
    logging::Warnln("External controller at {} has no secret: anyone who reaches it controls the engine",
                    addr);
  }
}

// The configuration is taken by value because the coroutine is spawned and can outlive the call
// that passed it. The same holds for the other three starts.
Task<void> start(Config cfg) {
  auto gen = Reset(kTCP);
  // The slot is already reset here, so re-creating with an empty address is how an endpoint is
  // switched off.
  if (cfg.Addr.empty()) co_return;
  auto background = common::Context::Background();
  auto ln = co_await listener::serve::ListenContext(std::move(background), "tcp", cfg.Addr);
  if (!ln) {
    logging::Errorln("External controller listen error: {}", ln.error().Text());
    co_return;
  }
  auto listener = *ln;
  logging::Infoln("RESTful API listening at: {}", listener->ListenAddr().String());
  WarnNoSecret(cfg, listener->ListenAddr().String());
  auto server =
      std::make_shared<component::http::Server>(NewRouter(cfg.IsDebug, cfg.Secret, cfg.DohServer, cfg.Cors));
  // Another start may have reset the slot while this one was waiting for its listener; the newer
  // one keeps the slot and this listener is given up.
  if (!Install(kTCP, gen, server, listener)) {
    (void)listener->Close();
    co_return;
  }
  (void)co_await server->Serve(listener);
}

// Empty or unrecognised text gives NoClientCert, which startTLS raises when a client certificate
// is configured.
component::tls::ClientAuthType ParseClientAuth(std::string_view text) {
  using component::tls::ClientAuthType;
  if (text == "request") return ClientAuthType::RequestClientCert;
  if (text == "require-any") return ClientAuthType::RequireAnyClientCert;
  if (text == "verify-if-given") return ClientAuthType::VerifyClientCertIfGiven;
  if (text == "require-and-verify") return ClientAuthType::RequireAndVerifyClientCert;
  return ClientAuthType::NoClientCert;
}

Task<void> ServeTLSConn(std::shared_ptr<component::http::Server> server,
                        std::shared_ptr<component::tls::TlsConn> tls) {
  // The 30 seconds cover the handshake alone, so a client that connects and stays silent does not
  // hold its task forever. The context is cancelled as soon as the handshake ends and does not
  // limit the serving that follows.
  auto [ctx, cancel] = common::Context::WithTimeout(common::Context::Background(), kTLSHandshakeTimeout);
  auto hs = co_await tls->Handshake(ctx);
  cancel();
  if (!hs) {
    (void)tls->Close();
    co_return;
  }
  co_await server->ServeConn(tls);
}

// The TLS controller's accept loop on one shard of its listener.
Task<void> AcceptTLS(std::shared_ptr<component::http::Server> server, ListenerPtr listener,
                     component::tls::Config tls) {
  common::net::AcceptBackoff backoff("External controller tls " + listener->ListenAddr().String());
  std::string err;
  for (;;) {
    auto c = co_await listener->Accept();
    if (!c) {
      // An error other than ErrClosed is treated as temporary and retried after a wait. ErrClosed
      // is what ends the loop, and with it this shard.
      if (!c.error().Is(common::errors::ErrClosed)) {
        co_await backoff.Wait(c.error());
        continue;
      }
      err = c.error().Text();
      break;
    }
    backoff.Reset();
    if (tls.get_encrypted_client_hello_keys) {
      // Its handshake runs on the first read, bounded by the settings' handshake timeout.
      auto conn = component::ech::ServerConn(*c, tls);
      if (!conn) {
        (void)(*c)->Close();
        continue;
      }
      // Connections are spawned rather than awaited, so one slow client does not keep the shard
      // from accepting the next.
      common::Spawn(server->ServeConn(*conn));
      continue;
    }
    auto conn = component::tls::TlsConn::Server(*c, tls);
    if (!conn) {
      (void)(*c)->Close();
      continue;
    }
    common::Spawn(ServeTLSConn(server, *conn));
  }
  logging::Errorln("External controller tls serve error: {}", err);
}

Task<void> startTLS(Config cfg) {
  auto gen = Reset(kTLS);
  if (cfg.TLSAddr.empty()) co_return;
  // The key pair is loaded before listening, so a bad certificate or key ends the start without
  // opening the port.
  auto loader = component::tls::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (!loader) {
    logging::Errorln("External controller tls listen error: {}", loader.error().Text());
    co_return;
  }
  auto background = common::Context::Background();
  auto ln = co_await listener::serve::ListenContext(std::move(background), "tcp", cfg.TLSAddr);
  if (!ln) {
    logging::Errorln("External controller tls listen error: {}", ln.error().Text());
    co_return;
  }
  auto listener = *ln;
  logging::Infoln("RESTful API tls listening at: {}", listener->ListenAddr().String());
  component::tls::Config tls;
  tls.time = [] { return ntp::Now(); };
  tls.next_protos = {"h2", "http/1.1"};
  // The loader is captured by copy and asked during handshakes, when it decides which certificate
  // is served.
  tls.get_certificate = [l = *loader](const component::tls::ClientHelloInfo&) { return l(); };
  tls.client_auth = ParseClientAuth(cfg.ClientAuthType);
  using component::tls::ClientAuthType;
  // A client certificate setting without a mode means the strict one: an empty mode with a
  // certificate set becomes RequireAndVerifyClientCert, while an explicit "request" is left as it
  // is.
  if (tls.client_auth == ClientAuthType::NoClientCert && !cfg.ClientAuthCert.empty()) {
    tls.client_auth = ClientAuthType::RequireAndVerifyClientCert;
  }
  // Only these two modes check a client's certificate against authorities, so only they need the
  // pool; failing to load it ends the start instead of serving without the check.
  if (tls.client_auth == ClientAuthType::VerifyClientCertIfGiven ||
      tls.client_auth == ClientAuthType::RequireAndVerifyClientCert) {
    auto pool = component::tls::LoadCertificates(cfg.ClientAuthCert);
    if (!pool) {
      logging::Errorln("External controller tls listen error: {}", pool.error().Text());
      (void)listener->Close();
      co_return;
    }
    tls.client_cas = *pool;
  }
  if (!cfg.EchKey.empty()) {
    // With ECH keys the engine's TLS serves the controller; it opens the inner hello.
    if (auto ech = component::ech::LoadECHKey(cfg.EchKey, tls); !ech) {
      logging::Errorln("External controller tls serve error: {}", ech.error().Text());
      (void)listener->Close();
      co_return;
    }
    // Connections with ECH do not pass through ServeTLSConn, so the same limit has to travel in
    // the settings.
    tls.handshake_timeout = kTLSHandshakeTimeout;
  }
  WarnNoSecret(cfg, listener->ListenAddr().String());
  auto server =
      std::make_shared<component::http::Server>(NewRouter(cfg.IsDebug, cfg.Secret, cfg.DohServer, cfg.Cors));
  if (!Install(kTLS, gen, server, listener)) {
    (void)listener->Close();
    co_return;
  }
  // Each shard's loop gets its own copy of the settings and a share of the server. AcceptTLS takes
  // them by value, so its frame does not depend on this lambda.
  auto each = [server, tls](ListenerPtr shard) { return AcceptTLS(server, std::move(shard), tls); };
  co_await common::net::AcceptOnEach(listener, std::move(each));
}

// The generation must come from the Reset of the same slot kind, or Install compares it with the
// wrong counter.
Task<void> ServeLocal(SlotKind kind, uint64_t gen, Config cfg, ListenerPtr listener,
                      const char* serve_error) {
  // The socket file's permissions decide who may connect: no secret here.
  auto server =
      std::make_shared<component::http::Server>(NewRouter(cfg.IsDebug, "", cfg.DohServer, cfg.Cors));
  if (!Install(kind, gen, server, listener)) {
    (void)listener->Close();
    co_return;
  }
  auto r = co_await server->Serve(listener);
  // ErrClosed is the normal end after Reset closes the listener, so it is not logged as an error.
  if (!r && !r.error().Is(common::errors::ErrClosed)) logging::Errorln("{}{}", serve_error, r.error().Text());
}

Task<void> startUnix(Config cfg) {
  auto gen = Reset(kUnix);
  if (cfg.UnixAddr.empty()) co_return;
  auto path = constant::Path().Resolve(cfg.UnixAddr);
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  // Only a missing parent is created and given 0755, set explicitly because the umask can narrow
  // the mode at creation. A directory that already exists keeps its permissions.
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (!ec) std::filesystem::permissions(parent, std::filesystem::perms(0755), ec);
    if (ec) {
      logging::Errorln("External controller unix listen error: {}", ec.message());
      co_return;
    }
  }
  // A stale socket file is replaced; anything else at the path is refused rather than deleted.
  auto ln = co_await listener::serve::ListenNamedPipe(path);
  if (!ln) {
    logging::Errorln("External controller unix listen error: {}", ln.error().Text());
    co_return;
  }
  (void)::chmod(path.c_str(), 0666);
  logging::Infoln("RESTful API unix listening at: {}", (*ln)->ListenAddr().String());
  co_await ServeLocal(kUnix, gen, cfg, *ln, "External controller unix serve error: ");
}

Task<void> startPipe(Config cfg) {
  auto gen = Reset(kPipe);
  if (cfg.PipeAddr.empty()) co_return;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. For
  // a pipe named "ctl" the prefix is then cut off and "ctl" becomes the file name.
  if (cfg.PipeAddr.rfind(kPipePrefix, 0) != 0) {
    logging::Errorln("External controller pipe listen error: windows namedpipe must start with \"{}\"",
                     kPipePrefix);
    co_return;
  }
  // The local channel is a socket file named after the pipe, under the home directory.
  auto path = constant::Path().Resolve(cfg.PipeAddr.substr(kPipePrefix.size()));
  auto ln = co_await listener::serve::ListenNamedPipe(path);
  if (!ln) {
    logging::Errorln("External controller pipe listen error: {}", ln.error().Text());
    co_return;
  }
  logging::Infoln("RESTful API pipe listening at: {}", (*ln)->ListenAddr().String());
  co_await ServeLocal(kPipe, gen, cfg, *ln, "External controller pipe serve error: ");
}

}  // namespace

// The starts are spawned, not awaited: the caller gets no result, and a failed endpoint shows up
// in the log without stopping the other three.
void ReCreateServer(Config cfg) {
  common::Spawn(start(cfg));
  common::Spawn(startTLS(cfg));
  common::Spawn(startUnix(cfg));
  common::Spawn(startPipe(cfg));
}

// The four addresses are read under one lock, in the order TCP, TLS, Unix, pipe; an endpoint with
// nothing installed gives an empty string.
Endpoints ServingEndpoints() {
  std::lock_guard lock(slots_mu);
  return {slots[kTCP].addr, slots[kTLS].addr, slots[kUnix].addr, slots[kPipe].addr};
}

}  // namespace hub::route
