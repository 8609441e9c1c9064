/*
 * Opens TCP tunnels through an HTTP proxy. NewHttp checks the configured headers and builds the
 * TLS settings once, then each DialContext connects to the proxy and passes the stream to
 * StreamConnContext, which adds TLS if configured and runs the CONNECT exchange. Callers must go
 * on with the stream that exchange returns, since it replaces the one passed in.
 */
#include "adapter/outbound/http.h"

#include <utility>

#include "adapter/outbound/util.h"
#include "common/net/conn_wrappers.h"
#include "common/quote.h"
#include "common/structure/decoder.h"
#include "component/tls/tls_conn.h"
#include "transport/http/client.h"

namespace adapter::outbound {

namespace net = common::net;

void HttpOption::Describe(common::structure::Fields<HttpOption>& f) {
  f.Base<BasicOption>("BasicOption")
      .Field("Name", &HttpOption::Name, R"(proxy:"name")")
      .Field("Server", &HttpOption::Server, R"(proxy:"server")")
      .Field("Port", &HttpOption::Port, R"(proxy:"port")")
      .Field("UserName", &HttpOption::UserName, R"(proxy:"username,omitempty")")
      .Field("Password", &HttpOption::Password, R"(proxy:"password,omitempty")")
      .Field("TLS", &HttpOption::TLS, R"(proxy:"tls,omitempty")")
      .Field("SNI", &HttpOption::SNI, R"(proxy:"sni,omitempty")")
      .Field("SkipCertVerify", &HttpOption::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")")
      .Field("Fingerprint", &HttpOption::Fingerprint, R"(proxy:"fingerprint,omitempty")")
      .Field("Certificate", &HttpOption::Certificate, R"(proxy:"certificate,omitempty")")
      .Field("PrivateKey", &HttpOption::PrivateKey, R"(proxy:"private-key,omitempty")")
      .Field("Headers", &HttpOption::Headers, R"(proxy:"headers,omitempty")");
}

// The login is copied before option is moved, which relies on user_ and pass_ being declared ahead
// of option_ in the class.
Http::Http(BaseOption base, HttpOption option, component::tls::ConfigPtr tls)
    : Base(std::move(base)),
      user_(option.UserName),
      pass_(option.Password),
      tls_config_(std::move(tls)),
      option_(std::move(option)) {
  // Built from the member, because the parameter has been moved from by now.
  dialer_ = option_.NewDialer(DialOptions());
}

constant::ProxyInfo Http::ProxyInfo() const {
  constant::ProxyInfo info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<Result<ConnPtr>> Http::DialContext(Context ctx, MetadataPtr metadata) {
  std::string server = Addr();
  auto c = co_await dialer_->DialContext(ctx, "tcp", std::move(server));
  if (!c) co_return common::Fail(common::Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
  auto s = co_await StreamConnContext(ctx, *c, *metadata);
  // StreamConnContext leaves the stream open when it fails, so the connection to the proxy is
  // closed here.
  if (!s) {
    (void)(*c)->Close();
    co_return common::Fail(s.error());
  }
  co_return NewConn(std::move(*s), *this);
}

Task<Result<net::ConnPtr>> Http::StreamConnContext(Context ctx, net::ConnPtr conn, const Metadata& metadata) {
  if (tls_config_) {
    auto tc = component::tls::TlsConn::Client(conn, *tls_config_);
    if (!tc) co_return common::Fail(common::Wrapf(tc.error(), "{} connect error: {}", Addr(), tc.error()));
    auto hs = co_await (*tc)->Handshake(ctx);
    if (!hs) co_return common::Fail(common::Wrapf(hs.error(), "{} connect error: {}", Addr(), hs.error()));
    // From here on the context watch and the CONNECT request use the encrypted stream.
    conn = *tc;
  }
  // The TLS handshake takes the context itself, but shakeHand ignores its own, so this watch is
  // what ends a CONNECT exchange with a silent proxy.
  auto stop = net::SetupContextForConn(ctx, conn);
  auto r = co_await shakeHand(ctx, conn, metadata);
  // The watch puts the context's error in place of the outcome when it closed the stream.
  common::Error err = r ? common::Error("") : r.error();
  stop(&err);
  // An exchange that succeeded still counts as failed if the context ended before the watch was
  // stopped, as the stream may already be closed.
  if (!r || !err.Text().empty()) co_return common::Fail(err);
  co_return r;
}

Task<Result<net::ConnPtr>> Http::shakeHand(Context, net::ConnPtr conn, const Metadata& metadata) {
  transport::http::ConnectRequest request;
  // Host and port in one string, with an IPv6 address in brackets, such as [::1]:443.
  request.target = metadata.RemoteAddress();
  request.headers = option_.Headers;
  request.username = user_;
  request.password = pass_;
  co_return co_await transport::http::ClientHandshake(std::move(conn), std::move(request));
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option) {
  // A line break in a name or value would add lines to the request, so it is refused before any
  // dial. The error quotes the name and leaves out the value.
  for (const auto& [name, value] : option.Headers) {
    if (transport::http::BreaksHeaderLine(name) || transport::http::BreaksHeaderLine(value)) {
      return common::Fail(common::Errorf("invalid header field {}", common::Quote(name)));
    }
  }
  component::tls::ConfigPtr tls;
  if (option.TLS) {
    // Without an SNI setting the server's own name is used. Unusable certificate settings fail
    // here and not on the first dial.
    auto done = NewClientTLSConfig(option.SNI.empty() ? option.Server : option.SNI, option.SkipCertVerify,
                                   option.Fingerprint, option.Certificate, option.PrivateKey);
    if (!done) return common::Fail(done.error());
    tls = *done;
  }
  BaseOption b;
  b.Name = option.Name;
  b.Addr = ServerAddr(option.Server, option.Port);
  b.Type = AdapterType::Http;
  b.ProviderName = option.ProviderName;
  b.UDP = false;
  b.TFO = option.TFO;
  b.MPTCP = option.MPTCP;
  b.Interface = option.Interface;
  b.RoutingMark = option.RoutingMark;
  b.Prefer = option.IPVersion;
  return std::make_shared<Http>(std::move(b), option, std::move(tls));
}

}  // namespace adapter::outbound
