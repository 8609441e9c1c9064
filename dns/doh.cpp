/*
 * Sends DNS queries as HTTPS GET requests and turns the response bodies back into messages.
 * ExchangeContext takes the one shared client from getClient and hands it to exchangeHTTPS, which
 * packs the message, calls the transport's RoundTrip and checks the answer; a failure leads to
 * resetClient, which swaps in a new transport. The transport tries a pooled HTTP/2 connection
 * first and otherwise goes through the HTTP/1.1 client, whose TLS dial hook puts a connection that
 * agreed on "h2" into the pool and fails with ErrNegotiatedH2, so that RoundTrip goes round again
 * and finds it. clientMu_ guards the shared client and the pool's own mutex guards its
 * connections.
 */
#include "dns/doh.h"

#include <algorithm>

#include "common/netip.h"
#include "common/quote.h"
#include "component/ca/config.h"
#include "component/http/client.h"
#include "component/http/http2_client.h"
#include "component/http/url.h"
#include "component/tls/tls_conn.h"
#include "log/log.h"

namespace dns {

namespace lh = component::http;
using common::Error;
using common::net::ConnPtr;

const Error ErrNoHTTP12 = Error::Sentinel("HTTP1/1 and HTTP2 are not supported by this upstream");
// ExchangeContext retries only errors that report Timeout(), so this one has to count as a
// time-out for a stalled kept connection to be tried again.
const Error ErrClientTimeout =
    Error::Sentinel("net/http: request canceled (Client.Timeout exceeded while awaiting headers)", true);

namespace {

// The HTTP/3 transport comes with the engine's QUIC; until then a server that wants it gets HTTP/2.
const Error ErrNoHTTP3("HTTP3 is not available in this build");
// A TLS dial of the HTTP/1.1 client that agreed on HTTP/2: the connection went to the HTTP/2 pool.
const Error ErrNegotiatedH2 = Error::Sentinel("negotiated h2");

constexpr size_t kMaxHeaderBytes = 64 << 10;
// Used twice: as the HTTP/1.1 client's connection limit and as the size of the HTTP/2 pool.
constexpr size_t kMaxConnsPerHost = 2;
constexpr size_t kMaxIdleConns = 2;
constexpr std::chrono::seconds kIdleTimeout{300};
// Counted in raw bytes before quoting; the quoted text can be longer, as one escape byte becomes
// the four characters \x1b.
constexpr size_t kMaxQuotedBody = 256;

// Three bytes become four characters, and a tail of one or two bytes becomes two or three, without
// padding. The reserved size is exact: 4 bytes give (16 + 2) / 3 = 6 characters, 5 bytes give 22 /
// 3 = 7.
std::string Base64RawURL(std::span<const uint8_t> in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left: its 8 bits fill one character and the top 2 bits of a second, the rest being
  // zero. The byte 0xff gives the values 63 and 48, so "_w".
  if (i + 1 == in.size()) {
    uint32_t v = uint32_t{in[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    // Two bytes left: 16 bits make three characters, the last with two zero bits at the end. The
    // bytes 00 01 give the values 0, 0 and 4, so "AAE".
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool Has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// The round tripper of one HTTP client: HTTP/2 connections when TLS agreed on "h2", HTTP/1.1 ones
// otherwise, to the one server. Every dial holds one of the HTTP/1.1 client's two places, and an
// HTTP/2 connection is dialled only while none that can take a request exists. Idle connections are
// closed after 300 s.
class dohTransport {
 public:
  // The pool is passed to Options because the dial hook built there has to fill the same pool that
  // RoundTrip picks from.
  dohTransport(tunnel::DNSDialer dialer, std::optional<component::tls::Config> tls)
      : h2_(std::make_shared<H2Pool>()), h1_(Options(std::move(dialer), std::move(tls), h2_)) {}
  // Runs once the last ClientPtr is gone. Each exchange holds its own pointer, so replacing a
  // client doesn't cut off requests still running on the old one.
  ~dohTransport() { h2_->CloseAll(); }

  // The request is moved only on the HTTP/2 path, which returns straight after; the HTTP/1.1 path
  // passes a copy, as the next round may need the request again.
  Task<Result<lh::Response>> RoundTrip(Context ctx, lh::Request req) {
    for (int attempt = 0;; ++attempt) {
      if (auto cc = h2_->Pick()) {
        auto res = co_await cc->RoundTrip(ctx, std::move(req));
        if (!cc->CanTakeNewRequest()) h2_->Remove(cc);
        co_return res;
      }
      auto res = co_await h1_.Do(ctx, req);
      // Attempts 0 to 2 may go round again. On attempt 3 ErrNegotiatedH2 goes to the caller as an
      // ordinary failure, which bounds the loop.
      if (!res && res.error().Is(ErrNegotiatedH2) && attempt < kMaxH2Hops) continue;
      co_return res;
    }
  }

  void CloseIdleConnections() {
    h1_.CloseIdleConnections();
    h2_->CloseIdle();
  }

 private:
  // Rounds through the HTTP/1.1 client that ended on an HTTP/2 connection: each one either made it or
  // found one made meanwhile, which a concurrent failure may have removed again.
  static constexpr int kMaxH2Hops = 3;

  // Shared by the transport and its dial hook, which can run for several requests at once.
  // Connections are shut down only after the lock is released.
  struct H2Pool {
    std::mutex mu;
    std::vector<std::shared_ptr<lh::ClientConn>> conns;

    // Drops connections that take no more requests, then returns the one added last, or null when
    // none is left, which sends RoundTrip to the HTTP/1.1 client.
    std::shared_ptr<lh::ClientConn> Pick() {
      std::lock_guard lock(mu);
      std::erase_if(conns, [](const auto& c) { return !c->CanTakeNewRequest(); });
      return conns.empty() ? nullptr : conns.back();
    }
    bool Usable() {
      std::lock_guard lock(mu);
      return std::any_of(conns.begin(), conns.end(), [](const auto& c) { return c->CanTakeNewRequest(); });
    }
    // False when the pool is full; the caller then closes `cc`.
    bool Add(std::shared_ptr<lh::ClientConn> cc) {
      std::lock_guard lock(mu);
      std::erase_if(conns, [](const auto& c) { return !c->CanTakeNewRequest(); });
      // Checked after the erase, so that spent connections don't use up the two places.
      if (conns.size() >= kMaxConnsPerHost) return false;
      conns.push_back(std::move(cc));
      return true;
    }
    // Does nothing when another request's Pick or Remove has already dropped the connection.
    void Remove(const std::shared_ptr<lh::ClientConn>& cc) {
      std::lock_guard lock(mu);
      std::erase(conns, cc);
    }
    // Connections with open streams stay in the pool, so their requests can finish.
    void CloseIdle() {
      std::vector<std::shared_ptr<lh::ClientConn>> idle;
      {
        std::lock_guard lock(mu);
        for (auto it = conns.begin(); it != conns.end();) {
          if ((*it)->ActiveStreams() == 0) {
            idle.push_back(std::move(*it));
            it = conns.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& c : idle) c->Shutdown();
    }
    void CloseAll() {
      std::vector<std::shared_ptr<lh::ClientConn>> all;
      {
        std::lock_guard lock(mu);
        all.swap(conns);
      }
      for (auto& c : all) c->Shutdown();
    }
  };

  // Static, as it runs while h1_ is being initialised. The hooks capture copies and shared
  // pointers, not the transport itself.
  static lh::ClientOptions Options(tunnel::DNSDialer dialer, std::optional<component::tls::Config> tls,
                                   std::shared_ptr<H2Pool> h2) {
    lh::ClientOptions o;
    o.dial = [dialer](Context ctx, std::string network, std::string address) {
      return dialer.DialContext(std::move(ctx), std::move(network), std::move(address));
    };
    o.max_header_bytes = kMaxHeaderBytes;
    o.max_body_bytes = dnsOverHTTPS::kMaxBody;
    o.max_idle_per_host = kMaxIdleConns;
    o.max_idle_total = kMaxIdleConns;
    o.max_conns_per_host = kMaxConnsPerHost;
    o.idle_timeout = kIdleTimeout;
    // Without a TLS configuration, as for "http" URLs, the hook stays unset, the pool is never
    // filled and each request goes over HTTP/1.1.
    if (tls) {
      auto cfg = std::make_shared<const component::tls::Config>(std::move(*tls));
      o.dial_tls = [dialer, cfg, h2](Context ctx, std::string network,
                                     std::string address) -> Task<Result<ConnPtr>> {
        co_return co_await DialTLS(dialer, cfg, h2, std::move(ctx), std::move(network), std::move(address));
      };
    }
    return o;
  }

  // Returns a connection only when the server did not choose "h2". After a successful HTTP/2
  // set-up it still ends in an error, ErrNegotiatedH2, because the HTTP/1.1 client must not use
  // that connection.
  static Task<Result<ConnPtr>> DialTLS(tunnel::DNSDialer dialer,
                                       std::shared_ptr<const component::tls::Config> cfg,
                                       std::shared_ptr<H2Pool> h2, Context ctx, std::string network,
                                       std::string address) {
    // A request that waited for a place while another dial brought an HTTP/2 connection uses it.
    if (h2->Usable()) co_return common::Fail(ErrNegotiatedH2);
    auto tcp = co_await dialer.DialContext(ctx, network, address);
    if (!tcp) co_return tcp;
    // A copy for this dial, since the configuration is shared by all dials. A server name already
    // set is kept; otherwise the dialled host is used, so "dns.test:443" gives "dns.test".
    component::tls::Config settings = *cfg;
    if (auto hp = common::SplitHostPort(address); hp && settings.server_name.empty())
      settings.server_name = hp->first;
    auto tls = component::tls::TlsConn::Client(*tcp, settings);
    if (!tls) {
      (void)(*tcp)->Close();
      co_return common::Fail(tls.error());
    }
    auto hs = co_await (*tls)->Handshake(ctx);
    if (!hs) {
      (void)(*tls)->Close();
      co_return common::Fail(hs.error());
    }
    if ((*tls)->NegotiatedProtocol() != "h2") co_return ConnPtr(*tls);
    // The HTTP/1.1 client's options don't reach this connection, so the header, body and idle
    // limits are set here again.
    lh::Http2Options o;
    o.read_idle_timeout = std::chrono::seconds(30);
    o.idle_timeout = kIdleTimeout;
    o.max_header_bytes = kMaxHeaderBytes;
    o.max_body_bytes = dnsOverHTTPS::kMaxBody;
    auto cc = co_await lh::ClientConn::New(*tls, o);
    if (!cc) co_return common::Fail(cc.error());
    // With the pool full the new connection is dropped, but the result is the same: RoundTrip goes
    // round and picks one of those already there.
    if (!h2->Add(*cc)) (*cc)->Shutdown();
    co_return common::Fail(ErrNegotiatedH2);
  }

  // Must stay declared before h1_: members are initialised in this order, and Options needs the
  // pool to exist.
  std::shared_ptr<H2Pool> h2_;
  lh::Client h1_;
};

dnsOverHTTPS::dnsOverHTTPS(std::string url, std::vector<std::string> http_versions, tunnel::DNSDialer dialer,
                           bool skip_cert_verify)
    : addr_(std::move(url)),
      httpVersions_(std::move(http_versions)),
      dialer_(std::move(dialer)),
      skipCertVerify_(skip_cert_verify) {}

dnsOverHTTPS::~dnsOverHTTPS() { (void)Close(); }

// Closes idle connections but keeps client_, so a later query still works. Before the first query
// there is no client and nothing happens.
Result<void> dnsOverHTTPS::Close() {
  std::lock_guard lock(clientMu_);
  if (client_) client_->CloseIdleConnections();
  return {};
}

// Takes the client out under the lock and closes its idle connections outside it. The next query
// finds no client and makes one.
void dnsOverHTTPS::ResetConnection() {
  ClientPtr old;
  {
    std::lock_guard lock(clientMu_);
    old = std::move(client_);
  }
  if (old) old->CloseIdleConnections();
}

// Builds the transport without dialling, so errors here concern the URL, the certificates or the
// version list, not the server.
Result<dnsOverHTTPS::ClientPtr> dnsOverHTTPS::createClient() {
  auto fail = [this](const Error& e) {
    return common::Fail(common::Wrapf(e, "[{}] initializing http transport: {}", addr_, e));
  };
  auto url = lh::Url::Parse(addr_);
  if (!url) return fail(url.error());
  // The version list is not looked at for plain "http", so even a list of only "h3" works there.
  if (url->scheme == "http") return std::make_shared<dohTransport>(dialer_, std::nullopt);

  auto base = std::make_shared<component::tls::Config>();
  base->insecure_skip_verify = skipCertVerify_;
  base->min_version = component::tls::VersionTLS12;
  base->next_protos = httpVersions_;
  auto cfg = component::ca::GetTLSConfig({.TLSConfig = base});
  if (!cfg) return fail(cfg.error());
  std::optional<Error> h3_err;
  if (Has(httpVersions_, "h3")) h3_err = ErrNoHTTP3;
  logging::Debugln("[{}] using HTTP/2 for this upstream: {}", addr_, h3_err ? h3_err->Text() : "<nil>");
  // "h3" alone fails here, while "h3" beside "h2" or "http/1.1" only shows up in the log line
  // above.
  if (!Has(httpVersions_, "http/1.1") && !Has(httpVersions_, "h2")) return fail(ErrNoHTTP12);
  return std::make_shared<dohTransport>(dialer_, **cfg);
}

// The flag tells whether the client existed before this call; ExchangeContext retries time-outs
// only then. The lock is held during creation, so that concurrent first queries share one client.
// A failed creation stores nothing, and the next query tries again.
Result<std::pair<dnsOverHTTPS::ClientPtr, bool>> dnsOverHTTPS::getClient() {
  std::lock_guard lock(clientMu_);
  if (client_) return std::pair{client_, true};
  logging::Debugln("creating a new http client");
  auto made = createClient();
  if (!made) return common::Fail(made.error());
  client_ = *made;
  return std::pair{client_, false};
}

// The old client is let go before the new one is made, so if creation fails client_ stays null and
// the next getClient starts afresh.
Result<dnsOverHTTPS::ClientPtr> dnsOverHTTPS::resetClient(const Error& cause) {
  std::lock_guard lock(clientMu_);
  if (client_) client_->CloseIdleConnections();
  client_.reset();
  logging::Debugln("re-creating the http client due to {}", cause.Text());
  auto made = createClient();
  if (!made) return common::Fail(made.error());
  client_ = *made;
  return client_;
}

// `m` is a reference into the caller's coroutine frame, so the caller has to keep the message
// alive until this task is done.
Task<Result<Msg>> dnsOverHTTPS::exchangeHTTPS(Context ctx, ClientPtr client, const Msg& m) const {
  auto wire = m.Pack();
  if (!wire) co_return common::Fail(common::Wrapf(wire.error(), "packing message: {}", wire.error()));
  lh::Request req;
  req.method = "GET";
  // Replaces any query string of the configured URL: ".../dns-query?x=1" becomes
  // ".../dns-query?dns=...". Without a '?', find returns npos and the whole URL is kept.
  req.url = addr_.substr(0, addr_.find('?')) + "?dns=" + Base64RawURL(*wire);
  req.header.Set("Accept", "application/dns-message");

  auto [rctx, cancel] = Context::WithTimeout(ctx, requestTimeout_);
  auto res = co_await client->RoundTrip(rctx, std::move(req));
  // Must be read before cancel(), which ends rctx as well. True only if the request's limit ran
  // out while the caller's context was still live.
  const bool own_timeout = rctx.Err() && !ctx.Err();
  cancel();
  if (!res) {
    // The substitution keeps our own limit apart from the caller's deadline, after which
    // ExchangeContext would leave the client in place.
    const Error& e = own_timeout ? ErrClientTimeout : res.error();
    co_return common::Fail(common::Wrapf(e, "requesting {}: {}", addr_, e));
  }
  if (res->status != 200)
    co_return common::Fail(common::Errorf("expected status {}, got {} from {}", 200, res->status, addr_));
  const auto* body = reinterpret_cast<const uint8_t*>(res->body.data());
  auto answer = Msg::Unpack(std::span<const uint8_t>(body, res->body.size()));
  if (!answer) {
    // The body is the server's: quoted and cut, so that no control byte reaches a log line.
    std::string shown = common::Quote(std::string_view(res->body).substr(0, kMaxQuotedBody));
    co_return common::Fail(common::Wrapf(answer.error(), "unpacking response from {}: body is {}: {}", addr_,
                                         shown, answer.error()));
  }
  // ExchangeContext sends ID 0, so the answer must carry 0 too.
  if (answer->id != m.id) co_return common::Fail(ErrIdMismatch);
  co_return answer;
}

Task<Result<Msg>> dnsOverHTTPS::ExchangeContext(Context ctx, Msg query) {
  const uint16_t id = query.id;
  // With a zero ID equal questions give equal URLs, which lets HTTP caches answer them. The
  // caller's ID is put back on success.
  query.id = 0;
  auto got = getClient();
  if (!got) {
    co_return common::Fail(common::Wrapf(got.error(), "failed to init http client: {}", got.error()));
  }
  auto [client, existed] = *got;
  auto r = co_await exchangeHTTPS(ctx, client, query);
  // A kept connection may have died unnoticed, so a time-out on it says little about the server.
  // With two retries there are at most three requests, about 15 s at the default limit. A client
  // made for this very query gets no retry.
  for (int retries = 0; !r && existed && retries < 2 && r.error().Timeout() && !ctx.Err(); ++retries) {
    auto fresh = resetClient(r.error());
    if (!fresh) {
      co_return common::Fail(common::Wrapf(fresh.error(), "failed to reset http client: {}", fresh.error()));
    }
    r = co_await exchangeHTTPS(ctx, *fresh, query);
  }
  // The caller giving up says nothing about the connection, so those two errors keep the client;
  // other failures replace it for the next query.
  if (!r && !r.error().Is(common::errors::ErrCanceled) &&
      !r.error().Is(common::errors::ErrDeadlineExceeded)) {
    auto reset = resetClient(r.error());
    const std::string res_err = reset ? "<nil>" : reset.error().Text();
    co_return common::Fail(common::Wrapf(r.error(), "{} (resErr:{})", r.error(), res_err));
  }
  if (r) r->id = id;
  co_return r;
}

std::shared_ptr<dnsOverHTTPS> newDoHClient(const std::string& url, component::resolver::ResolverPtr r,
                                           bool prefer_h3, const Params& params,
                                           constant::ProxyAdapterPtr proxy_adapter,
                                           const std::string& proxy_name) {
  std::vector<std::string> versions = {"http/1.1", "h2"};
  if (prefer_h3) versions.push_back("h3");
  // Overrides prefer_h3: the list is replaced, not extended.
  if (ParamIsTrue(params, "h3")) versions = {"h3"};
  return std::make_shared<dnsOverHTTPS>(
      url, std::move(versions), tunnel::NewDNSDialer(std::move(r), std::move(proxy_adapter), proxy_name),
      ParamIsTrue(params, "skip-cert-verify"));
}

}  // namespace dns
