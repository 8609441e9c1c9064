/*
 * Sends one DNS query to one server through a dialer and returns the answer with the same id,
 * using plain datagrams for UDP and length-prefixed messages for TCP. ExchangeContext dials, hands
 * the exchange to a spawned task and waits for its result or the end of the context, whichever
 * comes first. The two sides share a channel with one slot, so the task can finish after the
 * caller has left. A truncated UDP answer makes the task ask the same server again over TCP.
 */
#include "dns/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "common/context_asio.h"
#include "common/netip.h"
#include "common/runtime.h"
#include "dns/util.h"
#include "log/log.h"

namespace dns {

namespace asio = boost::asio;
namespace ld = lib::dns;
using common::net::ConnPtr;

const common::Error ErrIdMismatch = common::Error::Sentinel("dns: id mismatch");

namespace {

using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<Msg>)>;

// Fills the whole buffer or fails. A stream that ends before the first byte keeps ErrEOF, while
// one that ends after, say, 1 of 2 length bytes gives ErrUnexpectedEOF. An empty buffer succeeds
// without reading.
Task<Result<void>> ReadFull(common::net::Conn& conn, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await conn.Read(buf.subspan(got));
    if (!n) {
      if (got > 0 && n.error().Is(common::errors::ErrEOF))
        co_return common::Fail(common::errors::ErrUnexpectedEOF);
      co_return common::Fail(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

// Steps after the dial: the exchange, and the TCP retry of a truncated UDP answer. The result goes into
// `ch`, which has room for it whether or not the caller still waits.
Task<void> ExchangeTask(std::shared_ptr<ResultChannel> ch, ConnPtr conn, Msg query, bool udp, Context ctx,
                        tunnel::DNSDialer dialer, std::string host, std::string port) {
  auto r = co_await ExchangeConn(conn, query, udp);
  if (r && r->truncated && udp) {
    logging::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", host, port,
                     query.question.empty() ? std::string() : QuestionString(query.question[0]));
    std::string address = common::JoinHostPort(host, port);
    auto tcp = co_await dialer.DialContext(ctx, "tcp", std::move(address));
    if (!tcp) {
      // The truncated answer travels with the dial error as a detail, so a caller can still get at
      // the partial records.
      ch->try_send(boost::system::error_code(),
                   Result<Msg>(common::Fail(common::Error::AddDetail(tcp.error(), TruncatedAnswer{*r}))));
      co_return;
    }
    // This call sets a new deadline, so the retry has a full timeout of its own.
    auto again = co_await ExchangeConn(*tcp, query, false);
    // try_send does not wait for a receiver. The TCP connection is closed here because the caller
    // only knows about the first one.
    ch->try_send(boost::system::error_code(), std::move(again));
    (void)(*tcp)->Close();
    co_return;
  }
  ch->try_send(boost::system::error_code(), std::move(r));
}

}  // namespace

// An advertised size of 1232 gives a buffer of 1232 bytes; with no EDNS0 record, or a size below
// 512, the default applies.
size_t DatagramReceiveSize(const Msg& query) {
  if (const ld::RR* opt = query.IsEdns0(); opt && opt->UDPSize() > 511) return opt->UDPSize();
  return kDatagramReceiveSize;
}

// One deadline covers the whole exchange, so skipped datagrams do not extend it. The connection is
// left open for the caller to close.
Task<Result<Msg>> ExchangeConn(ConnPtr conn, const Msg& query, bool datagram) {
  const auto deadline = std::chrono::steady_clock::now() + kExchangeTimeout;
  (void)conn->SetWriteDeadline(deadline);
  (void)conn->SetReadDeadline(deadline);
  auto wire = query.Pack();
  if (!wire) co_return common::Fail(wire.error());
  if (datagram) {
    if (auto w = co_await conn->Write(*wire); !w) co_return common::Fail(w.error());
    std::vector<uint8_t> buf(DatagramReceiveSize(query));
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) co_return common::Fail(n.error());
      auto m = Msg::Unpack(std::span<const uint8_t>(buf.data(), *n));
      if (!m) co_return common::Fail(m.error());
      if (m->id == query.id) co_return m;
      // An answer to another query (a late one, or a forgery): wait for ours until the deadline.
    }
  }
  // The length prefix has two bytes and cannot express more than 65535.
  if (wire->size() > ld::MaxMsgSize) co_return common::Fail(common::Error("dns: message too large"));
  std::vector<uint8_t> frame(2 + wire->size());
  // The length goes high byte first: 300 bytes become 0x01 0x2C. Prefix and message share one
  // buffer and go out in a single write.
  frame[0] = static_cast<uint8_t>(wire->size() >> 8);
  frame[1] = static_cast<uint8_t>(wire->size());
  std::copy(wire->begin(), wire->end(), frame.begin() + 2);
  if (auto w = co_await conn->Write(frame); !w) co_return common::Fail(w.error());
  uint8_t len_bytes[2];
  if (auto r = co_await ReadFull(*conn, len_bytes); !r) co_return common::Fail(r.error());
  const size_t len = (size_t{len_bytes[0]} << 8) | len_bytes[1];  // at most 65535 by its width
  std::vector<uint8_t> buf(len);
  if (auto r = co_await ReadFull(*conn, buf); !r) co_return common::Fail(r.error());
  auto m = Msg::Unpack(buf);
  if (!m) co_return common::Fail(m.error());
  // Unlike the datagram branch, a stream is read for one message only, so a foreign id is an error
  // and not a reason to wait.
  if (m->id != query.id) co_return common::Fail(ErrIdMismatch);
  co_return m;
}

client::client(std::string host, std::string port, tunnel::DNSDialer dialer, std::string schema)
    : port_(std::move(port)),
      host_(std::move(host)),
      dialer_(std::move(dialer)),
      schema_(std::move(schema)) {}

std::string client::Address() const { return schema_ + "://" + common::JoinHostPort(host_, port_); }

Task<Result<Msg>> client::ExchangeContext(Context ctx, Msg query) {
  using namespace asio::experimental::awaitable_operators;
  const bool udp = schema_ == "udp";
  const std::string network = udp ? "udp" : "tcp";
  std::string address = common::JoinHostPort(host_, port_);
  auto conn = co_await dialer_.DialContext(ctx, network, std::move(address));
  if (!conn) co_return common::Fail(conn.error());
  ConnPtr c = std::move(*conn);
  // Closes the connection on each way out from here, even while ExchangeTask still uses it. The
  // task holds its own reference, so the object itself stays valid.
  struct Closer {
    ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{c};
  auto ex = co_await asio::this_coro::executor;
  // One slot is enough because each path through ExchangeTask sends exactly once.
  auto ch = std::make_shared<ResultChannel>(ex, 1);
  common::Spawn(ExchangeTask(ch, c, std::move(query), udp, ctx, dialer_, host_, port_));
  // as_tuple delivers a channel error as a value, where plain use_awaitable would throw.
  auto receive = ch->async_receive(asio::as_tuple(asio::use_awaitable));
  auto done = common::Wait(ctx);
  // The first to finish wins and the other wait is cancelled: index 0 is the exchange's result,
  // index 1 the context's error.
  std::variant<std::tuple<boost::system::error_code, Result<Msg>>, common::Error> first =
      co_await (std::move(receive) || std::move(done));
  if (first.index() == 1) co_return common::Fail(std::get<1>(first));
  auto& [ec, r] = std::get<0>(first);
  if (ec) co_return common::Fail(common::errors::ErrClosed);
  co_return std::move(r);
}

// Splits at the last colon, so the colons inside a bracketed IPv6 host stay in the host.
// "[host]:53" gives "host" and "53"; without a colon the port is empty.
std::pair<std::string, std::string> SplitServerAddress(const std::string& addr) {
  std::string host = addr, port;
  if (auto colon = addr.rfind(':'); colon != std::string::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::move(host), std::move(port)};
}

// Only the exact text "true" counts; a missing key or "True" is false.
bool ParamIsTrue(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it != params.end() && it->second == "true";
}

std::shared_ptr<client> newClient(const std::string& addr, component::resolver::ResolverPtr r,
                                  const std::string& net, const Params&,
                                  constant::ProxyAdapterPtr proxy_adapter, const std::string& proxy_name) {
  auto [host, port] = SplitServerAddress(addr);
  // Any network starting with "tcp" becomes "tcp"; everything else, including an empty text,
  // becomes "udp".
  std::string schema = net.starts_with("tcp") ? "tcp" : "udp";
  return std::make_shared<client>(std::move(host), std::move(port),
                                  tunnel::NewDNSDialer(std::move(r), std::move(proxy_adapter), proxy_name),
                                  std::move(schema));
}

}  // namespace dns
