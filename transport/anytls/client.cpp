/*
 * Opens proxied streams to one server over pooled TLS sessions. CreateProxy takes a stream from
 * the pool and writes the destination as its first bytes; when the pool needs a new connection it
 * calls back into CreateOutConnection, which dials, runs TLS and sends the preamble. The client
 * and the pool share one padding holder, so a scheme stored there is seen by both.
 */
#include "transport/anytls/client.h"

#include "lib/crypto/sha256.h"
#include "transport/socks5/addr.h"

namespace transport::anytls {

using common::Fail;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

std::shared_ptr<Client> Client::NewClient(common::Context ctx, ClientConfig config,
                                          const boost::asio::any_io_executor& ex, common::SteadyClock clock) {
  std::shared_ptr<Client> c(new Client());
  const std::string& pw = config.password;
  const auto digest = lib::crypto::Sha256(std::span(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()));
  std::copy(digest.begin(), digest.end(), c->password_sha256_.begin());
  c->padding_ = std::make_shared<padding::Holder>();
  padding::UpdatePaddingScheme(padding::kDefaultPaddingScheme, *c->padding_);
  // The pool lives inside the client, so the opener may hold the client by a plain pointer.
  Client* self = c.get();
  c->pool_ = session::Client::NewClient(
      ctx, [self](common::Context ctx) { return self->CreateOutConnection(std::move(ctx)); }, c->padding_,
      config.idle_session_check_interval, config.idle_session_timeout, config.min_idle_session, ex,
      std::move(clock));
  // The opener reads the dialer, server and TLS settings from config_, so this must be filled
  // before the first session is opened.
  c->config_ = std::move(config);
  return c;
}

Task<Result<ConnPtr>> Client::CreateOutConnection(common::Context ctx) {
  auto conn = co_await config_.dialer(ctx, "tcp", config_.server);
  if (!conn) co_return Fail(conn.error());
  // The scheme is loaded once per dial; a later update changes only the preambles of later
  // connections.
  const std::vector<uint8_t> preamble = BuildPreamble(password_sha256_, *padding_->Load());
  auto tls = co_await vmess::StreamTLSConn(ctx, *conn, config_.tls_config);
  // A failed handshake yields no TLS connection to close, so the raw one is closed here.
  if (!tls) {
    (void)(*conn)->Close();
    co_return Fail(tls.error());
  }
  auto w = co_await (*tls)->Write(preamble);
  if (!w) {
    (void)(*tls)->Close();
    co_return Fail(w.error());
  }
  co_return std::move(*tls);
}

Task<Result<ConnPtr>> Client::CreateProxy(common::Context ctx, common::net::Socksaddr destination) {
  auto addr = socks5::ParseAddr(destination.String());
  // A bad destination fails before the pool is asked, so it costs no session.
  if (!addr) co_return Fail(socks5::ErrAddressInvalid);
  auto stream = co_await pool_->CreateStream(std::move(ctx));
  if (!stream) co_return Fail(stream.error());
  auto w = co_await (*stream)->Write(addr->Bytes());
  if (!w) {
    (void)(*stream)->Close();
    co_return Fail(w.error());
  }
  co_return ConnPtr(std::move(*stream));
}

Result<void> Client::Close() { return pool_->Close(); }

}  // namespace transport::anytls
