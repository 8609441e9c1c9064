/*
 * Serves one carrier connection: it reads and checks the preface, wraps the connection in padding
 * if announced, starts the session of the named protocol and accepts streams until the session
 * ends. Each stream gets its own task, which reads a request, answers it and hands the stream to
 * the handler. A request for the reserved brutal host is answered here with a rate exchange and
 * never reaches the handler. Preface and requests are read in exact amounts, since the bytes that
 * follow belong to the next layer.
 */
#include "transport/mux/server.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "transport/mux/client.h"
#include "transport/mux/codec.h"
#include "transport/mux/conns.h"
#include "transport/mux/h2mux.h"
#include "transport/mux/pacing.h"
#include "transport/smux/session.h"
#include "transport/socks5/addr.h"
#include "transport/socks5/stream.h"
#include "transport/yamux/session.h"

namespace transport::mux {

using common::Result;
using common::net::ConnPtr;
using common::net::Task;

const common::Error ErrPaddingRequired = common::Error::Sentinel("mux: padding required");

namespace {

Task<Result<void>> WriteAll(common::net::Conn& c, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto n = co_await c.Write(b);
    if (!n) co_return common::Fail(n.error());
    b = b.subspan(*n);
  }
  co_return Result<void>();
}

Task<Result<StreamRequest>> ReadStreamRequest(common::net::Conn& c) {
  std::array<uint8_t, 1 + socks5::MaxAddrLen> b;
  // Three bytes cover the flags, the address type and the first address byte, which for a domain
  // name is its length; that is enough for AddrLen. An IPv4 address has length 7 with type and
  // port, so the request is 8 bytes and 5 are still to be read.
  auto h = co_await socks5::ReadFull(c, std::span(b).first(3));
  if (!h) co_return common::Fail(h.error());
  auto alen = socks5::AddrLen(b[1], b[2]);
  if (!alen) co_return common::Fail(ErrBadRequest);
  auto r = co_await socks5::ReadFull(c, std::span(b).subspan(3, 1 + *alen - 3));
  if (!r) co_return common::Fail(r.error());
  auto d = DecodeStreamRequest(std::span(b).first(1 + *alen));
  if (!d) co_return common::Fail(d.error());
  if (!*d) co_return common::Fail(ErrBadRequest);
  co_return (*d)->request;
}

// Answers the client's rate exchange; the agreed send rate caps the carrier's pacing before the answer
// goes out.
Task<void> ExchangeRates(ConnPtr stream, ConnPtr carrier, ServerOptions options) {
  std::array<uint8_t, 8> rate;
  auto r = co_await socks5::ReadFull(*stream, rate);
  if (!r) {
    (void)stream->Close();
    co_return;
  }
  const uint64_t client_receive = DecodeRate(rate);
  std::vector<uint8_t> reply;
  if (!options.Brutal) {
    reply = EncodeStreamResponse("brutal is not enabled by the server");
  } else if (client_receive < kBrutalMinBps) {
    reply = EncodeStreamResponse("brutal receive rate too low");
  } else {
    reply = EncodeStreamResponse(std::nullopt);
    // Only the success answer carries a rate: the status, then this side's receive rate, which
    // limits the client's sending.
    auto own = EncodeRate(options.brutal_receive_bps);
    reply.insert(reply.end(), own.begin(), own.end());
    (void)ApplyBrutalRate(*carrier, std::min(options.brutal_send_bps, client_receive));
  }
  (void)co_await WriteAll(*stream, reply);
  (void)stream->Close();
}

// `carrier`: the connection beneath the session, for the brutal pacing cap.
Task<void> ServeStream(ConnPtr stream, ConnPtr carrier, std::shared_ptr<Handler> handler,
                       ServerOptions options) {
  auto req = co_await ReadStreamRequest(*stream);
  if (!req) {
    (void)stream->Close();
    co_return;
  }
  // Checked before the plain success answer, because the exchange sends a status of its own.
  if (req->destination.IsFqdn() && req->destination.fqdn == kBrutalExchangeHost) {
    co_await ExchangeRates(std::move(stream), std::move(carrier), options);
    co_return;
  }
  const auto ok = EncodeStreamResponse(std::nullopt);
  // Sent before the handler runs, so the client's success says nothing about whether the
  // destination can be reached.
  auto w = co_await WriteAll(*stream, ok);
  if (!w) {
    (void)stream->Close();
    co_return;
  }
  if (req->udp) {
    if (!handler->packet) {
      (void)stream->Close();
      co_return;
    }
    auto pc = NewPacketStream(std::move(stream), false);
    auto served = handler->packet(std::move(pc), std::move(req->destination));
    co_await std::move(served);
    co_return;
  }
  auto served = handler->stream(std::move(stream), std::move(req->destination));
  co_await std::move(served);
}

}  // namespace

Task<Result<void>> Serve(ConnPtr conn, Handler handler, boost::asio::any_io_executor ex,
                         ServerOptions options) {
  std::array<uint8_t, kPrefaceHeadSize + 1> pre;
  auto h = co_await socks5::ReadFull(*conn, std::span(pre).first(kPrefaceHeadSize));
  if (!h) {
    (void)conn->Close();
    co_return common::Fail(h.error());
  }
  auto size = PrefaceSize(std::span(pre).first(kPrefaceHeadSize));
  if (!size) {
    (void)conn->Close();
    co_return common::Fail(size.error());
  }
  // A version 0 preface has no third byte; reading one here would take the first byte of the
  // session.
  if (*size > kPrefaceHeadSize) {
    auto r = co_await socks5::ReadFull(*conn, std::span(pre).subspan(kPrefaceHeadSize, 1));
    if (!r) {
      (void)conn->Close();
      co_return common::Fail(r.error());
    }
  }
  auto preface = DecodePreface(std::span(pre).first(*size));
  if (!preface) {
    (void)conn->Close();
    co_return common::Fail(preface.error());
  }
  if (options.Padding && !preface->padding) {
    (void)conn->Close();
    co_return common::Fail(ErrPaddingRequired);
  }
  // Kept because the brutal cap is set on the connection beneath the padding.
  ConnPtr raw = conn;
  ConnPtr carrier = preface->padding ? NewPaddingConn(std::move(conn)) : std::move(conn);
  auto session = co_await NewSession(preface->protocol, false, carrier, ex);
  if (!session) {
    (void)carrier->Close();
    co_return common::Fail(session.error());
  }
  // Shared with the stream tasks, which are detached and may outlive Serve; each holds the handler
  // until its coroutine is done.
  auto shared = std::make_shared<Handler>(std::move(handler));
  for (;;) {
    auto s = co_await (*session)->AcceptStream();
    if (!s) {
      (*session)->Close();
      // These errors mean the session was closed, which counts as a clean end; another error is
      // returned to the caller.
      if (s.error().Is(smux::ErrSessionClosed) || s.error().Is(yamux::ErrSessionClosed) ||
          s.error().Is(ErrH2muxSessionClosed))
        co_return Result<void>();
      co_return common::Fail(s.error());
    }
    boost::asio::co_spawn(ex, ServeStream(std::move(*s), raw, shared, options), boost::asio::detached);
  }
}

}  // namespace transport::mux
