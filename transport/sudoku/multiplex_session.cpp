/*
 * Carries many target connections over one underlying connection. A client session begins with a
 * KIP message written straight to the connection; the session then takes it over, and Dial turns a
 * target into the payload of a new stream. AcceptTCP reverses that, decoding the payload into the
 * target it hands out with the stream. Failures come back as error values, and both classes treat
 * a null session as unusable.
 */
#include "transport/sudoku/multiplex_session.h"

#include <boost/asio/this_coro.hpp>

#include "transport/sudoku/address.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/kip_stream.h"

namespace transport::sudoku {
namespace {

// The result is a view into the caller's characters, so it must not outlive them. For " a b " the
// first non-blank is at 1 and the last at 3, so substr(1, 3) keeps "a b".
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

}  // namespace

common::net::Task<common::Result<common::net::ConnPtr>> MultiplexClient::Dial(common::Context ctx,
                                                                              std::string target) {
  if (!sess_ || sess_->IsClosed()) co_return std::unexpected(common::Error("multiplex session is closed"));
  // Trim only decides emptiness; the target is encoded as given, outer blanks included.
  if (Trim(target).empty()) co_return std::unexpected(common::Error("target address cannot be empty"));
  auto addr = EncodeAddress(target);
  if (!addr) {
    co_return std::unexpected(
        common::Wrapf(addr.error(), "encode target address failed: {}", addr.error().Text()));
  }
  if (auto err = ctx.Err()) co_return std::unexpected(*err);
  co_return co_await sess_->OpenStream(*addr);
}

common::Result<void> MultiplexClient::Close() {
  if (sess_) sess_->Close();
  return {};
}

bool MultiplexClient::IsClosed() const { return !sess_ || sess_->IsClosed(); }

common::net::Task<common::Result<MultiplexServer::Accepted>> MultiplexServer::AcceptTCP() {
  if (!sess_) co_return std::unexpected(common::Error("nil session"));
  auto a = co_await sess_->AcceptStream();
  if (!a) co_return std::unexpected(a.error());
  auto decoded = DecodeAddress(a->payload);
  // The outer result carries a decode error, while an empty inner optional means no address came
  // out. Either way the stream is closed here, since the caller never receives its conn.
  if (!decoded || !*decoded) {
    (void)a->conn->Close();
    if (!decoded) co_return std::unexpected(decoded.error());
    co_return std::unexpected(common::errors::ErrUnexpectedEOF);
  }
  Accepted out;
  out.conn = std::move(a->conn);
  out.target = std::move((*decoded)->first);
  co_return out;
}

common::Result<void> MultiplexServer::Close() {
  if (sess_) sess_->Close();
  return {};
}

common::net::Task<common::Result<std::shared_ptr<MultiplexClient>>> StartMultiplexClient(
    common::net::ConnPtr conn) {
  if (!conn) co_return std::unexpected(common::Error("nil conn"));
  const std::span<const uint8_t> empty;
  // This has to be written before the session is built, because conn is moved into it below.
  auto w = co_await WriteKIPMessage(*conn, kKIPTypeStartMux, empty);
  if (!w) co_return std::unexpected(common::Wrapf(w.error(), "write mux start failed: {}", w.error().Text()));
  auto ex = co_await boost::asio::this_coro::executor;
  auto sess = multiplex::Session::NewClientSession(std::move(conn), ex);
  if (!sess) {
    co_return std::unexpected(
        common::Wrapf(sess.error(), "start multiplex session failed: {}", sess.error().Text()));
  }
  co_return std::make_shared<MultiplexClient>(std::move(*sess));
}

common::net::Task<common::Result<std::shared_ptr<MultiplexServer>>> AcceptMultiplexServer(
    common::net::ConnPtr conn) {
  if (!conn) co_return std::unexpected(common::Error("nil conn"));
  auto ex = co_await boost::asio::this_coro::executor;
  // Nothing is read from conn before this, so the caller must already have consumed the start
  // message.
  auto sess = multiplex::Session::NewServerSession(std::move(conn), ex);
  if (!sess) co_return std::unexpected(sess.error());
  co_return std::make_shared<MultiplexServer>(std::move(*sess));
}

}  // namespace transport::sudoku
