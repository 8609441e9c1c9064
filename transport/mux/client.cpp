/*
 * Opens streams and packet streams over shared carrier connections, reusing a carrier or dialling
 * a new one according to the load limits. A request is encoded first, then OpenRaw asks Choose for
 * a carrier, which either returns a listed one or runs Dial; the request is then written on a new
 * stream of that carrier. Dial sends the preface, adds padding if set, starts the multiplexing
 * session and, with Brutal on, agrees a send rate before listing the carrier. The carrier list and
 * the count of pending dials are shared between calls under one mutex, which is released before
 * anything is awaited.
 */
#include "transport/mux/client.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "transport/mux/conns.h"
#include "transport/mux/h2mux.h"
#include "transport/mux/pacing.h"
#include "transport/smux/session.h"
#include "transport/socks5/stream.h"
#include "transport/yamux/session.h"

namespace transport::mux {

using common::Result;
using common::net::ConnPtr;
using common::net::Task;

namespace {

constexpr auto kCarrierDialTimeout = std::chrono::seconds(5);

// Fits a smux session to the Session interface, so the client code stays the same for each
// protocol. Owns the wrapped session.
class SmuxSession final : public Session {
 public:
  explicit SmuxSession(std::unique_ptr<smux::Session> s) : s_(std::move(s)) {}
  Task<Result<ConnPtr>> OpenStream() override { co_return co_await s_->OpenStream(); }
  Task<Result<ConnPtr>> AcceptStream() override { co_return co_await s_->AcceptStream(); }
  void Close() override { (void)s_->Close(); }
  bool IsClosed() const override { return s_->IsClosed(); }
  size_t NumStreams() const override { return s_->NumStreams(); }

 private:
  std::unique_ptr<smux::Session> s_;
};

// A write may take only part of the buffer, so the rest is sent again: of 10 bytes with 4 taken, 6
// remain. After an error part of the data may already be out, so callers close the connection
// instead of retrying on it.
Task<Result<void>> WriteAll(common::net::Conn& c, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto n = co_await c.Write(b);
    if (!n) co_return common::Fail(n.error());
    b = b.subspan(*n);
  }
  co_return Result<void>();
}

class YamuxSession final : public Session {
 public:
  explicit YamuxSession(std::unique_ptr<yamux::Session> s) : s_(std::move(s)) {}
  Task<Result<ConnPtr>> OpenStream() override { co_return co_await s_->OpenStream(); }
  Task<Result<ConnPtr>> AcceptStream() override { co_return co_await s_->AcceptStream(); }
  void Close() override { (void)s_->Close(); }
  bool IsClosed() const override { return s_->IsClosed(); }
  size_t NumStreams() const override { return s_->NumStreams(); }

 private:
  std::unique_ptr<yamux::Session> s_;
};

}  // namespace

Task<Result<std::unique_ptr<Session>>> NewSession(Protocol p, bool client, ConnPtr conn,
                                                  boost::asio::any_io_executor ex) {
  switch (p) {
    case Protocol::kYamux: {
      auto y = client ? yamux::Client(std::move(conn), ex) : yamux::Server(std::move(conn), ex);
      co_return std::unique_ptr<Session>(std::make_unique<YamuxSession>(std::move(y)));
    }
    case Protocol::kH2mux: {
      if (!client) co_return NewH2muxServer(std::move(conn), ex);
      auto h = co_await NewH2muxClient(std::move(conn));
      co_return h;
    }
    // Leaves the switch for the code below; smux is the one whose construction returns a result to
    // check here.
    case Protocol::kSmux:
      break;
  }
  smux::Config cfg;
  auto s = client ? smux::Client(std::move(conn), cfg, ex) : smux::Server(std::move(conn), cfg, ex);
  if (!s) co_return common::Fail(s.error());
  co_return std::unique_ptr<Session>(std::make_unique<SmuxSession>(std::move(*s)));
}

std::optional<size_t> ChooseCarrier(std::span<const CarrierLoad> carriers, size_t pending,
                                    const ClientOptions& o) {
  // Brutal keeps to the first carrier whatever its load, and asks for a new one just when the list
  // is empty.
  if (o.Brutal.Enabled) {
    if (carriers.empty()) return std::nullopt;
    return 0;
  }
  std::optional<size_t> best;
  for (size_t i = 0; i < carriers.size(); ++i) {
    if (!carriers[i].usable) continue;
    // The strict comparison keeps the earliest carrier on a tie: loads 3, 1, 1 pick index 1.
    if (!best || carriers[i].streams < carriers[*best].streams) best = i;
  }
  if (!best) return std::nullopt;
  const size_t streams = carriers[*best].streams;
  // An idle carrier is reused before any limit is looked at.
  if (streams == 0) return best;
  if (o.MaxConnections > 0) {
    // With MaxConnections 4, MinStreams 4 and a least load of 5, two carriers and one pending dial
    // give 3 < 4, so a new one is opened; a second pending dial makes 4 and the stream shares the
    // least loaded. The clamp matters because a negative MinStreams would turn into a huge size_t
    // and stop new carriers until the load reached it.
    if (carriers.size() + pending >= static_cast<size_t>(o.MaxConnections) ||
        streams < static_cast<size_t>(std::max(o.MinStreams, 0))) {
      return best;
    }
    return std::nullopt;
  }
  // Reached without a connection limit: with MaxStreams 8, a least load of 7 is shared and 8 means
  // a new carrier. With MaxStreams 0 a busy carrier is not shared.
  if (o.MaxStreams > 0 && streams < static_cast<size_t>(o.MaxStreams)) return best;
  return std::nullopt;
}

Result<std::shared_ptr<Client>> Client::New(CarrierDialer dialer, ClientOptions options) {
  // NewSession treats any value it has no case for as smux, so unknown ones are refused here.
  if (options.protocol != Protocol::kSmux && options.protocol != Protocol::kYamux &&
      options.protocol != Protocol::kH2mux) {
    return common::Fail("unknown protocol: " + std::to_string(static_cast<int>(options.protocol)));
  }
  if (options.MaxStreams == 0 && options.MaxConnections == 0) options.MinStreams = 8;
  return std::make_shared<Client>(std::move(dialer), options);
}

Client::~Client() { Reset(); }

void Client::Reset() {
  std::vector<std::shared_ptr<Session>> all;
  {
    // The list is emptied under the lock but the sessions are closed outside it, so no Close runs
    // with mu_ held. The client stays usable; the next stream dials again.
    std::lock_guard lock(mu_);
    all.swap(carriers_);
  }
  for (auto& s : all) s->Close();
}

size_t Client::NumCarriers() const {
  std::lock_guard lock(mu_);
  // Closed carriers stay listed until the next Choose, so they are skipped here.
  return static_cast<size_t>(
      std::count_if(carriers_.begin(), carriers_.end(), [](const auto& s) { return !s->IsClosed(); }));
}

// Runs as an ordinary stream to a reserved host name: our receive rate follows the request in the
// same write, and the peer's 8-byte rate follows its stream response. The result is the smaller of
// our send rate and the peer's receive rate: 100 and 60 give 60.
Task<Result<uint64_t>> Client::ExchangeRates(Session& session) {
  auto st = co_await session.OpenStream();
  if (!st) co_return common::Fail(st.error());
  ConnPtr s = std::move(*st);
  const StreamRequest req{false, common::net::Socksaddr::FromFqdn(std::string(kBrutalExchangeHost), 0)};
  auto bytes = EncodeStreamRequest(req);
  auto rate = EncodeRate(options_.Brutal.receive_bps);
  bytes->insert(bytes->end(), rate.begin(), rate.end());
  auto w = co_await WriteAll(*s, *bytes);
  if (!w) {
    (void)s->Close();
    co_return common::Fail(w.error());
  }
  auto a = co_await ReadStreamResponse(*s);
  if (!a) {
    (void)s->Close();
    co_return common::Fail(a.error());
  }
  std::array<uint8_t, 8> peer;
  auto r = co_await socks5::ReadFull(*s, peer);
  (void)s->Close();
  if (!r) co_return common::Fail(r.error());
  const uint64_t server_receive = DecodeRate(peer);
  if (server_receive < kBrutalMinBps) co_return common::Fail("brutal receive rate too low");
  co_return std::min(options_.Brutal.send_bps, server_receive);
}

Task<Result<std::shared_ptr<Session>>> Client::Dial(common::Context ctx) {
  // The timeout covers the dialer alone, not the handshake steps after it.
  auto [dctx, cancel] = common::Context::WithTimeout(ctx, kCarrierDialTimeout);
  auto conn = co_await dialer_(dctx);
  cancel();
  {
    // Gives back the count Choose took, before any return, so a failed dial does not use up the
    // connection limit.
    std::lock_guard lock(mu_);
    --pending_;
  }
  if (!conn) co_return common::Fail(conn.error());
  // Written on the bare connection before the padding layer wraps it, so the preface itself is not
  // padded.
  const Preface preface{kVersion1, options_.protocol, options_.Padding};
  auto bytes = EncodePreface(preface);
  auto w = co_await WriteAll(**conn, bytes);
  if (!w) {
    (void)(*conn)->Close();
    co_return common::Fail(w.error());
  }
  // Kept because the rate is applied to the dialled connection, not to the padding wrapper.
  ConnPtr raw = *conn;
  ConnPtr carrier = options_.Padding ? NewPaddingConn(std::move(*conn)) : std::move(*conn);
  auto ex = co_await boost::asio::this_coro::executor;
  auto s = co_await NewSession(options_.protocol, true, carrier, ex);
  if (!s) {
    (void)carrier->Close();
    co_return common::Fail(s.error());
  }
  std::shared_ptr<Session> session = std::move(*s);
  if (options_.Brutal.Enabled) {
    auto x = co_await ExchangeRates(*session);
    if (!x) {
      session->Close();
      co_return common::Fail(common::Error::Wrap("brutal exchange: " + x.error().Text(), x.error()));
    }
    (void)ApplyBrutalRate(*raw, *x);
  }
  // Listed only once the handshake is complete, so no other stream can choose a half-built
  // carrier.
  std::lock_guard lock(mu_);
  carriers_.push_back(session);
  co_return session;
}

Task<Result<std::shared_ptr<Session>>> Client::Choose(common::Context ctx) {
  {
    std::lock_guard lock(mu_);
    // Closed carriers go first so they don't count towards MaxConnections. The same lock covers
    // the load snapshot and the choice, which keeps the returned index valid for carriers_.
    std::erase_if(carriers_, [](const auto& s) { return s->IsClosed(); });
    std::vector<CarrierLoad> loads;
    loads.reserve(carriers_.size());
    for (const auto& s : carriers_) loads.push_back({s->NumStreams(), !s->IsClosed()});
    if (auto i = ChooseCarrier(loads, pending_, options_)) co_return carriers_[*i];
    // Counted under the lock that made the choice, so concurrent callers see this dial. Dial locks
    // mu_ itself, hence the scope ends before it is awaited.
    ++pending_;
  }
  co_return co_await Dial(ctx);
}

Task<Result<ConnPtr>> Client::OpenRaw(common::Context ctx) {
  std::optional<common::Error> last;
  // A chosen carrier may fail before the stream opens, so one more choice is made, which drops it
  // if it has closed. A failed dial is returned at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = co_await Choose(ctx);
    if (!s) co_return common::Fail(s.error());
    auto st = co_await (*s)->OpenStream();
    if (st) co_return st;
    last = st.error();
  }
  co_return common::Fail(*last);
}

Task<Result<ConnPtr>> Client::DialContext(common::Context ctx, common::net::Socksaddr destination) {
  // Encoded before a carrier is chosen, so a destination that can't be encoded costs no dial or
  // stream. The call returns once the request is written, without waiting for the stream response.
  auto req = EncodeStreamRequest({false, destination});
  if (!req) co_return common::Fail(req.error());
  auto st = co_await OpenRaw(ctx);
  if (!st) co_return st;
  auto w = co_await WriteAll(**st, *req);
  if (!w) {
    (void)(*st)->Close();
    co_return common::Fail(w.error());
  }
  co_return NewClientStream(std::move(*st));
}

Task<Result<common::net::PacketConnPtr>> Client::ListenPacket(common::Context ctx,
                                                              common::net::Socksaddr destination) {
  // The true flag is what marks the request as a packet stream; DialContext sends false.
  auto req = EncodeStreamRequest({true, destination});
  if (!req) co_return common::Fail(req.error());
  auto st = co_await OpenRaw(ctx);
  if (!st) co_return common::Fail(st.error());
  auto w = co_await WriteAll(**st, *req);
  if (!w) {
    (void)(*st)->Close();
    co_return common::Fail(w.error());
  }
  co_return NewPacketStream(std::move(*st), true);
}

}  // namespace transport::mux
