/*
 * Turns decoded xhttp options into a transport client with an upload side and, when download
 * settings are present, a separate download side. The Describe methods tie configuration keys to
 * fields; NewXHTTPClient then lays the download settings over the main ones and builds one
 * transport maker per side. Nothing is dialed here: a maker holds copies of the endpoint data and
 * passes a dial function to the transport it creates. Option conflicts surface in two ways, either
 * as a failed NewXHTTPClient or, for HTTP/3, through the transport.
 */
#include "adapter/outbound/xhttp_opts.h"

namespace adapter::outbound {

namespace net = common::net;
namespace xh = transport::xhttp;

const common::Error ErrXHTTPStreamOneWithDownload =
    common::Error::Sentinel("xhttp mode \"stream-one\" cannot be used with download-settings");
// Unlike the stream-one conflict, this error and the next do not fail NewXHTTPClient. MakerFor
// stores them and gives them to the RoundTripper it creates.
const common::Error ErrXHTTP3NeedsTLS = common::Error::Sentinel("xhttp HTTP/3 requires TLS");
const common::Error ErrXHTTP3NoReality = common::Error::Sentinel("xhttp HTTP/3 does not support reality");

// The name before the comma in each tag is the key users write, so changing one breaks existing
// configurations even if the field keeps its name.
void XHTTPReuseSettings::Describe(common::structure::Fields<XHTTPReuseSettings>& f) {
  f.Field("MaxConcurrency", &XHTTPReuseSettings::MaxConcurrency, R"(proxy:"max-concurrency,omitempty")")
      .Field("MaxConnections", &XHTTPReuseSettings::MaxConnections, R"(proxy:"max-connections,omitempty")")
      .Field("CMaxReuseTimes", &XHTTPReuseSettings::CMaxReuseTimes, R"(proxy:"c-max-reuse-times,omitempty")")
      .Field("HMaxRequestTimes", &XHTTPReuseSettings::HMaxRequestTimes,
             R"(proxy:"h-max-request-times,omitempty")")
      .Field("HMaxReusableSecs", &XHTTPReuseSettings::HMaxReusableSecs,
             R"(proxy:"h-max-reusable-secs,omitempty")")
      .Field("HKeepAlivePeriod", &XHTTPReuseSettings::HKeepAlivePeriod,
             R"(proxy:"h-keep-alive-period,omitempty")");
}

// There is no mode key here, as the download side takes its mode from the main options. Note that
// the server name key is "servername", without a dash.
void XHTTPDownloadSettings::Describe(common::structure::Fields<XHTTPDownloadSettings>& f) {
  using D = XHTTPDownloadSettings;
  f.Field("Path", &D::Path, R"(proxy:"path,omitempty")")
      .Field("Host", &D::Host, R"(proxy:"host,omitempty")")
      .Field("Headers", &D::Headers, R"(proxy:"headers,omitempty")")
      .Field("NoGRPCHeader", &D::NoGRPCHeader, R"(proxy:"no-grpc-header,omitempty")")
      .Field("XPaddingBytes", &D::XPaddingBytes, R"(proxy:"x-padding-bytes,omitempty")")
      .Field("ScMaxEachPostBytes", &D::ScMaxEachPostBytes, R"(proxy:"sc-max-each-post-bytes,omitempty")")
      .Field("ReuseSettings", &D::ReuseSettings, R"(proxy:"reuse-settings,omitempty")")
      .Field("Server", &D::Server, R"(proxy:"server,omitempty")")
      .Field("Port", &D::Port, R"(proxy:"port,omitempty")")
      .Field("TLS", &D::TLS, R"(proxy:"tls,omitempty")")
      .Field("ALPN", &D::ALPN, R"(proxy:"alpn,omitempty")")
      .Field("ECHOpts", &D::ECHOpts, R"(proxy:"ech-opts,omitempty")")
      .Field("RealityOpts", &D::RealityOpts, R"(proxy:"reality-opts,omitempty")")
      .Field("SkipCertVerify", &D::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")")
      .Field("Fingerprint", &D::Fingerprint, R"(proxy:"fingerprint,omitempty")")
      .Field("Certificate", &D::Certificate, R"(proxy:"certificate,omitempty")")
      .Field("PrivateKey", &D::PrivateKey, R"(proxy:"private-key,omitempty")")
      .Field("ServerName", &D::ServerName, R"(proxy:"servername,omitempty")")
      .Field("ClientFingerprint", &D::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
}

void XHTTPOptions::Describe(common::structure::Fields<XHTTPOptions>& f) {
  f.Field("Path", &XHTTPOptions::Path, R"(proxy:"path,omitempty")")
      .Field("Host", &XHTTPOptions::Host, R"(proxy:"host,omitempty")")
      .Field("Mode", &XHTTPOptions::Mode, R"(proxy:"mode,omitempty")")
      .Field("Headers", &XHTTPOptions::Headers, R"(proxy:"headers,omitempty")")
      .Field("NoGRPCHeader", &XHTTPOptions::NoGRPCHeader, R"(proxy:"no-grpc-header,omitempty")")
      .Field("XPaddingBytes", &XHTTPOptions::XPaddingBytes, R"(proxy:"x-padding-bytes,omitempty")")
      .Field("ScMaxEachPostBytes", &XHTTPOptions::ScMaxEachPostBytes,
             R"(proxy:"sc-max-each-post-bytes,omitempty")")
      .Field("ReuseSettings", &XHTTPOptions::ReuseSettings, R"(proxy:"reuse-settings,omitempty")")
      .Field("DownloadSettings", &XHTTPOptions::DownloadSettings, R"(proxy:"download-settings,omitempty")");
}

namespace {

// A colon marks an IPv6 literal, which needs brackets to keep the port apart: "::1" with 7 gives
// "[::1]:7", while "h" with 7 gives "h:7". The host must come in without brackets, or it would get
// a second pair.
std::string JoinHostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// TCP to the endpoint, then TLS offering "h2" when TLS is on.
net::Task<common::Result<net::ConnPtr>> DialEndpoint(std::shared_ptr<constant::Dialer> dialer,
                                                     std::string addr, bool tls,
                                                     transport::vmess::TLSConfig block, common::Context ctx) {
  // The parameters are taken by value because this coroutine can suspend here, and references to a
  // caller's temporaries might be gone when it resumes.
  auto c = co_await dialer->DialContext(ctx, "tcp", std::move(addr));
  if (!c) co_return common::Fail(c.error());
  if (!tls) co_return std::move(*c);
  // This changes the coroutine's own copy of the TLS settings, so the block held by the dial
  // function stays as it was.
  block.NextProtos = {"h2"};
  // The raw connection is passed without being moved, so it is still at hand to be closed if the
  // handshake fails. The result of that close is dropped in favour of the handshake error.
  auto secured = co_await transport::vmess::StreamTLSConn(ctx, *c, block);
  if (!secured) {
    (void)(*c)->Close();
    co_return common::Fail(secured.error());
  }
  co_return std::move(*secured);
}

// HKeepAlivePeriod is left out on purpose of this structure: callers read it separately and pass
// it to MakerFor.
std::shared_ptr<xh::ReuseConfig> ReuseOf(const XHTTPReuseSettings& r) {
  auto c = std::make_shared<xh::ReuseConfig>();
  c->MaxConcurrency = r.MaxConcurrency;
  c->MaxConnections = r.MaxConnections;
  c->CMaxReuseTimes = r.CMaxReuseTimes;
  c->HMaxRequestTimes = r.HMaxRequestTimes;
  c->HMaxReusableSecs = r.HMaxReusableSecs;
  return c;
}

xh::TransportMaker MakerFor(const XHTTPEndpoint& ep, int keep_alive_secs,
                            std::shared_ptr<constant::Dialer> dialer) {
  const std::string addr = JoinHostPort(ep.Server, ep.Port);
  // Everything is captured by value. The endpoint may be a local of NewXHTTPClient, as it is for
  // the download side, and the dial function outlives that call.
  xh::RoundTripper::Dial dial = [dialer, addr, tls = ep.TLS, block = ep.tls_block](common::Context ctx) {
    return DialEndpoint(dialer, addr, tls, block, std::move(ctx));
  };
  const auto keep_alive = std::chrono::seconds(keep_alive_secs);
  // HTTP/3 counts as chosen only when "h3" is the sole entry; a list such as h3 plus h2 skips both
  // refusals below.
  const bool h3 = ep.ALPN.size() == 1 && ep.ALPN.front() == "h3";
  std::optional<common::Error> refuse;
  if (h3 && !ep.TLS) refuse = ErrXHTTP3NeedsTLS;
  if (h3 && ep.TLS && ep.tls_block.Reality) refuse = ErrXHTTP3NoReality;
  const std::vector<std::string> alpn = ep.ALPN;
  // A stored refusal yields a RoundTripper carrying that error; otherwise NewTransport picks up
  // the ALPN list. Each call of the maker creates a new transport.
  return [dial, alpn, keep_alive, refuse]() -> std::shared_ptr<component::http::Transport> {
    if (refuse) return std::make_shared<xh::RoundTripper>(dial, keep_alive, refuse);
    return xh::NewTransport(dial, alpn, keep_alive);
  };
}

}  // namespace

common::Result<std::unique_ptr<xh::Client>> NewXHTTPClient(const XHTTPOptions& opts,
                                                           const XHTTPEndpoint& main,
                                                           const std::string& server_name,
                                                           std::shared_ptr<constant::Dialer> dialer) {
  xh::Config cfg;
  // The first non-empty value wins: the host option, then the server name, then the server
  // address. With no host, server name "a" and server "b", the result is "a".
  cfg.Host = !opts.Host.empty() ? opts.Host : !server_name.empty() ? server_name : main.Server;
  cfg.Path = opts.Path;
  cfg.Mode = opts.Mode;
  cfg.Headers = opts.Headers;
  cfg.NoGRPCHeader = opts.NoGRPCHeader;
  cfg.XPaddingBytes = opts.XPaddingBytes;
  cfg.ScMaxEachPostBytes = opts.ScMaxEachPostBytes;
  // Stays zero when there are no reuse settings, and cfg.Reuse is then left at its default.
  int keep_alive = 0;
  if (opts.ReuseSettings) {
    cfg.Reuse = ReuseOf(*opts.ReuseSettings);
    keep_alive = opts.ReuseSettings->HKeepAlivePeriod;
  }
  xh::TransportMaker upload = MakerFor(main, keep_alive, dialer);
  xh::TransportMaker download;
  if (const auto& ds = opts.DownloadSettings) {
    // The mode is checked only inside this branch, so stream-one is accepted when no download
    // settings are given.
    if (opts.Mode == "stream-one") return common::Fail(ErrXHTTPStreamOneWithDownload);
    // Starting from a copy of the main endpoint makes whatever is not overridden below carry over,
    // including ECH and Reality. An HTTP/3 download under a main endpoint with Reality is
    // therefore refused too.
    XHTTPEndpoint ep = main;
    ep.Server = ds->Server.value_or(main.Server);
    ep.Port = ds->Port.value_or(main.Port);
    ep.TLS = ds->TLS.value_or(main.TLS);
    ep.ALPN = ds->ALPN.value_or(main.ALPN);
    // value_or falls back only when the key is absent. An explicitly empty server name stays
    // empty, and the next line then uses the download server, not the main server name.
    const std::string name = ds->ServerName.value_or(server_name);
    ep.tls_block.Host = !name.empty() ? name : ep.Server;
    ep.tls_block.SkipCertVerify = ds->SkipCertVerify.value_or(main.tls_block.SkipCertVerify);
    ep.tls_block.FingerPrint = ds->Fingerprint.value_or(main.tls_block.FingerPrint);
    ep.tls_block.Certificate = ds->Certificate.value_or(main.tls_block.Certificate);
    ep.tls_block.PrivateKey = ds->PrivateKey.value_or(main.tls_block.PrivateKey);
    ep.tls_block.ClientFingerprint = ds->ClientFingerprint.value_or(main.tls_block.ClientFingerprint);
    if (ds->ECHOpts) {
      auto ech = ds->ECHOpts->Parse();
      if (!ech) return common::Fail(ech.error());
      ep.tls_block.ECH = *ech;
    }
    if (ds->RealityOpts) {
      auto reality = ds->RealityOpts->Parse();
      if (!reality) return common::Fail(reality.error());
      ep.tls_block.Reality = *reality;
    }
    auto dcfg = std::make_shared<xh::Config>();
    // An absent download host inherits the main host option, even if the download server differs.
    // Only when the outcome is empty do the TLS name and then the server address step in.
    const std::string host = ds->Host.value_or(opts.Host);
    dcfg->Host = !host.empty() ? host : !name.empty() ? name : ep.Server;
    dcfg->Path = ds->Path.value_or(opts.Path);
    dcfg->Mode = opts.Mode;
    dcfg->Headers = ds->Headers.value_or(opts.Headers);
    dcfg->NoGRPCHeader = ds->NoGRPCHeader.value_or(opts.NoGRPCHeader);
    dcfg->XPaddingBytes = ds->XPaddingBytes.value_or(opts.XPaddingBytes);
    dcfg->ScMaxEachPostBytes = ds->ScMaxEachPostBytes.value_or(opts.ScMaxEachPostBytes);
    int download_keep_alive = keep_alive;
    // Reuse settings are replaced as a whole, not merged field by field: a download block that
    // sets one limit does not inherit the others, nor the main keep-alive period.
    if (ds->ReuseSettings) {
      dcfg->Reuse = ReuseOf(*ds->ReuseSettings);
      download_keep_alive = ds->ReuseSettings->HKeepAlivePeriod;
    } else {
      // Must run before cfg is moved into the client at the end.
      dcfg->Reuse = cfg.Reuse;
    }
    cfg.DownloadConfig = std::move(dcfg);
    download = MakerFor(ep, download_keep_alive, dialer);
  }
  // Taken from the main endpoint alone; Reality set only in the download settings does not affect
  // this flag.
  const bool reality = main.tls_block.Reality != nullptr;
  return xh::Client::New(std::move(cfg), std::move(upload), std::move(download), reality);
}

}  // namespace adapter::outbound
