#include "adapter/outbound/http.h"

#include <openssl/evp.h>

#include <charconv>
#include <utility>
#include <vector>

#include "adapter/outbound/util.h"
#include "common/net/conn_wrappers.h"
#include "common/quote.h"
#include "common/structure/decoder.h"
#include "component/tls/tls_conn.h"

namespace adapter::outbound {

namespace net = common::net;

const common::Error ErrHTTPNeedAuth = common::Error::Sentinel("HTTP need auth");
const common::Error ErrConnectNotAllowed = common::Error::Sentinel("CONNECT method not allowed by proxy");

namespace {

constexpr std::string_view kUserAgent = "korvex";
// The response head is read 4096 bytes at a time; a proxy that sends more than this before the blank
// line is not speaking HTTP.
constexpr size_t kReadChunk = 4096;
constexpr size_t kMaxResponseHead = 64 * 1024;

bool HasControl(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void SetField(std::vector<std::pair<std::string, std::string>>& fields, std::string name, std::string value) {
  for (auto& f : fields) {
    if (f.first == name) {
      f.second = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::move(name), std::move(value));
}

}  // namespace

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

Http::Http(BaseOption base, HttpOption option, component::tls::ConfigPtr tls)
    : Base(std::move(base)),
      user_(option.UserName),
      pass_(option.Password),
      tls_config_(std::move(tls)),
      option_(std::move(option)) {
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
    conn = *tc;
  }
  auto stop = net::SetupContextForConn(ctx, conn);
  auto r = co_await shakeHand(ctx, conn, metadata);
  // The watch puts the context's error in place of the outcome when it closed the stream.
  common::Error err = r ? common::Error("") : r.error();
  stop(&err);
  if (!r || !err.Text().empty()) co_return common::Fail(err);
  co_return r;
}

Task<Result<net::ConnPtr>> Http::shakeHand(Context, net::ConnPtr conn, const Metadata& metadata) {
  const std::string target = metadata.RemoteAddress();
  if (HasControl(target))
    co_return common::Fail(common::Errorf("invalid destination {}", common::Quote(target)));

  std::vector<std::pair<std::string, std::string>> fields = {
      {"Host", target}, {"User-Agent", std::string(kUserAgent)}, {"Proxy-Connection", "Keep-Alive"}};
  for (const auto& [name, value] : option_.Headers) SetField(fields, name, value);
  if (!user_.empty() && !pass_.empty())
    SetField(fields, "Proxy-Authorization", "Basic " + Base64(user_ + ":" + pass_));

  std::string req = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : fields) req += name + ": " + value + "\r\n";
  req += "\r\n";
  const std::span<const uint8_t> request(reinterpret_cast<const uint8_t*>(req.data()), req.size());
  auto w = co_await conn->Write(request);
  if (!w) co_return common::Fail(w.error());

  // The response head; whatever follows it belongs to the tunnel.
  std::vector<uint8_t> buf;
  size_t head_end = 0;
  for (;;) {
    const size_t old = buf.size();
    buf.resize(old + kReadChunk);
    auto n = co_await conn->Read(std::span<uint8_t>(buf).subspan(old));
    if (!n) {
      if (n.error().Is(common::errors::ErrEOF)) co_return common::Fail(common::errors::ErrUnexpectedEOF);
      co_return common::Fail(n.error());
    }
    buf.resize(old + *n);
    const std::string_view text(reinterpret_cast<const char*>(buf.data()), buf.size());
    const size_t from = old >= 3 ? old - 3 : 0;
    if (size_t pos = text.find("\r\n\r\n", from); pos != text.npos) {
      head_end = pos + 4;
      break;
    }
    if (buf.size() > kMaxResponseHead) co_return common::Fail("proxy response head too long");
  }

  const std::string_view head(reinterpret_cast<const char*>(buf.data()), head_end);
  const std::string_view line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.x NNN reason"
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
    co_return common::Fail(common::Errorf("malformed HTTP response {}", common::Quote(line)));
  }
  int code = 0;
  const std::string_view code_text = line.substr(9, 3);
  auto [end, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
  if (ec != std::errc() || end != code_text.data() + 3 || (line.size() > 12 && line[12] != ' ')) {
    co_return common::Fail(common::Errorf("malformed HTTP status code {}", common::Quote(code_text)));
  }

  if (code == 200) {
    if (head_end < buf.size()) {
      co_return net::NewCachedConn(
          conn, std::vector<uint8_t>(buf.begin() + static_cast<ptrdiff_t>(head_end), buf.end()));
    }
    co_return conn;
  }
  if (code == 407) co_return common::Fail(ErrHTTPNeedAuth);
  if (code == 405) co_return common::Fail(ErrConnectNotAllowed);
  if (code >= 500) co_return common::Fail(std::string(line.substr(9)));
  co_return common::Fail(common::Errorf("can not connect remote err code: {}", code));
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option) {
  for (const auto& [name, value] : option.Headers) {
    if (HasControl(name) || HasControl(value)) {
      return common::Fail(common::Errorf("invalid header field {}", common::Quote(name)));
    }
  }
  component::tls::ConfigPtr tls;
  if (option.TLS) {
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
