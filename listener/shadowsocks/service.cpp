/*
 * Turns Shadowsocks clients into streams and packet connections for the inbound handler. A TCP
 * stream passes the method's handshake under a deadline and then goes to the handler. A datagram
 * is opened by a SessionTable, matched to a Session by key and queued there for the handler's task
 * to read, while replies are sealed and sent through the shared socket. Table and sessions refer
 * to each other weakly, so a session lives only as long as the code serving it holds it.
 */
#include "listener/shadowsocks/service.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/buf/buffer.h"
#include "common/net/bufio.h"
#include "common/runtime.h"

namespace listener::shadowsocks {

namespace {

namespace asio = boost::asio;
using common::Context;
using common::Result;
using common::net::ConnPtr;
using common::net::PacketConnPtr;
using common::net::Socksaddr;
using common::net::Task;
using inbound_handler::ConnMetadata;
using transport::shadowsocks::method::PacketServer;
using Clock = std::chrono::steady_clock;

// Bytes a sealed reply adds to its payload: salt or headers, the source address, tags, padding.
constexpr size_t kReplyOverhead = 1024;
// Datagrams a session holds for its reader; more are dropped.
constexpr size_t kSessionQueue = 256;
// Bytes of the multiplexed carrier's preface the handshake time-out waits for.
constexpr size_t kPrefaceSize = 2;

// Reads and drops what a refused client sends until it leaves or the read deadline passes.
Task<void> Ignore(common::net::Conn& conn) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await conn.Read(buf);
    if (!n) co_return;
  }
}

class SessionTable;

// One client's datagrams as a packet connection: reads take what the socket's receive task queued,
// writes seal a reply and send it to the client's latest address. It lives on the socket's loop.
class Session final : public common::net::PacketConn {
 public:
  Session(std::weak_ptr<SessionTable> table, std::string key, PacketConnPtr socket,
          std::shared_ptr<PacketServer> server, std::shared_ptr<void> session, Socksaddr client,
          const asio::any_io_executor& ex, std::chrono::milliseconds idle)
      : table_(std::move(table)),
        key_(std::move(key)),
        socket_(std::move(socket)),
        server_(std::move(server)),
        session_(std::move(session)),
        client_(std::move(client)),
        idle_(idle),
        wake_(ex),
        last_(Clock::now().time_since_epoch().count()) {}
  ~Session() override { Drain(); }

  // data is only a view of the socket's buffer, so release, when set, must run once and only after
  // the last use of data.
  struct Item {
    std::span<uint8_t> data;
    std::function<void()> release;
    Socksaddr destination;
  };

  // Address and time are updated even for a datagram that is then dropped, so a full queue neither
  // lets the session idle out nor keeps replies going to an old address.
  void Push(Item item, const Socksaddr& from) {
    {
      std::lock_guard lock(client_mu_);
      client_ = from;
    }
    Touch();
    if (closed_ || queue_.size() >= kSessionQueue) {
      if (item.release) item.release();
      return;
    }
    queue_.push_back(std::move(item));
    // Ends the wait in Next, which then finds the item. With nobody waiting it does nothing, and
    // the following call looks at the queue before it sleeps.
    wake_.cancel();
  }

  Task<Result<WaitReadResult>> WaitReadFrom() override {
    auto item = co_await Next();
    if (!item) co_return common::Fail(item.error());
    co_return WaitReadResult{item->data, std::move(item->release), std::move(item->destination)};
  }

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto item = co_await Next();
    if (!item) co_return common::Fail(item.error());
    // A datagram longer than buf is cut: with 1500 bytes queued and a buf of 1000, 1000 are
    // returned and the rest is lost. The copy must come before release, which gives the source
    // bytes back.
    const size_t n = std::min(buf.size(), item->data.size());
    std::memcpy(buf.data(), item->data.data(), n);
    if (item->release) item->release();
    co_return ReadResult{n, std::move(item->destination)};
  }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> payload, const Socksaddr& to) override {
    if (closed_) co_return common::Fail(common::errors::ErrClosed);
    auto buf = common::buf::Buffer::New(payload.size() + kReplyOverhead);
    auto sealed =
        server_->Seal(session_, std::span(buf.Data(), payload.size() + kReplyOverhead), payload, to);
    if (!sealed) co_return common::Fail(sealed.error());
    Touch();
    // Copied out so that the lock is not held across the co_await below; Push would otherwise
    // block the socket's loop while the send is pending.
    Socksaddr client;
    {
      std::lock_guard lock(client_mu_);
      client = client_;
    }
    auto sent = co_await socket_->WriteTo(*sealed, client);
    if (!sent) co_return common::Fail(sent.error());
    co_return payload.size();
  }

  Result<void> Close() override;
  common::net::Addr LocalAddr() const override { return socket_->LocalAddr(); }
  Result<void> SetDeadline(common::net::Deadline t) override { return SetReadDeadline(t); }
  Result<void> SetReadDeadline(common::net::Deadline t) override {
    read_deadline_ = t;
    // Wakes a pending Next to recompute its limit; otherwise an earlier deadline would go
    // unnoticed until the old timer ran out.
    wake_.cancel();
    return {};
  }
  Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }

 private:
  // The next queued datagram; a time-out after the idle time without traffic or at the read deadline.
  Task<Result<Item>> Next() {
    // Timer expiry and cancel both just lead to a fresh look at the state, so ec is not examined.
    // The queue comes before the time check: a waiting datagram is delivered even past the
    // deadline.
    for (;;) {
      if (closed_) co_return common::Fail(common::errors::ErrClosed);
      if (!queue_.empty()) {
        Item item = std::move(queue_.front());
        queue_.pop_front();
        co_return item;
      }
      const auto now = Clock::now();
      // With idle_ at 300 s and the last traffic at 100 s the limit is 400 s; a read deadline of
      // 250 s would lower it to 250 s. Without one, a reply sent at 380 s moves last_ but not the
      // timer, which still fires at 400 s; this line then gives 680 s and the wait goes on.
      auto until = Clock::time_point(Clock::duration(last_.load())) + idle_;
      if (read_deadline_ != common::net::Deadline{}) until = std::min(until, read_deadline_);
      if (until <= now) co_return common::Fail(common::errors::ErrTimeout);
      wake_.expires_at(until);
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void Drain() {
    for (auto& item : queue_) {
      if (item.release) item.release();
    }
    queue_.clear();
  }

  std::weak_ptr<SessionTable> table_;
  const std::string key_;
  PacketConnPtr socket_;
  std::shared_ptr<PacketServer> server_;
  // Handed back to Seal for each reply. Holding it also keeps its address from being reused while
  // the table's key is made from that pointer.
  std::shared_ptr<void> session_;
  void Touch() { last_ = Clock::now().time_since_epoch().count(); }

  // Replies may come from the dispatcher's task on another loop: the client address and the time of
  // the last traffic are shared with it; the queue and the timer stay on the session's loop.
  std::mutex client_mu_;
  Socksaddr client_;
  const std::chrono::milliseconds idle_;
  asio::steady_timer wake_;
  std::atomic<Clock::rep> last_;
  common::net::Deadline read_deadline_{};
  std::deque<Item> queue_;
  std::atomic<bool> closed_{false};
};

Task<void> ServeSession(inbound_handler::ListenerHandlerPtr handler, Context ctx, PacketConnPtr session,
                        ConnMetadata m) {
  auto r = co_await handler->NewPacketConnection(ctx, std::move(session), std::move(m));
  if (!r) handler->NewError(ctx, r.error());
}

class SessionTable final : public PacketService, public std::enable_shared_from_this<SessionTable> {
 public:
  SessionTable(PacketConnPtr socket, std::unique_ptr<PacketServer> server,
               inbound_handler::ListenerHandlerPtr handler, asio::any_io_executor ex, ServiceOptions options)
      : socket_(std::move(socket)),
        server_(std::move(server)),
        handler_(std::move(handler)),
        ex_(std::move(ex)),
        options_(options) {}

  void NewPacket(Context ctx, std::span<uint8_t> data, std::function<void()> release,
                 Socksaddr from) override {
    auto opened = server_->Open(data, from);
    if (!opened || closed_) {
      if (release) release();
      return;
    }
    // The 2022 methods name their sessions; the others have one per client address.
    const std::string key = opened->session
                                ? fmt::format("s{}", static_cast<const void*>(opened->session.get()))
                                : "a" + from.String();
    Session::Item item{opened->payload, std::move(release), opened->destination};
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      if (auto s = it->second.lock()) {
        s->Push(std::move(item), from);
        return;
      }
    }
    if (sessions_.size() >= options_.max_sessions) {
      if (item.release) item.release();
      return;
    }
    auto s = std::make_shared<Session>(weak_from_this(), key, socket_, server_, std::move(opened->session),
                                       from, ex_, options_.udp_timeout);
    sessions_[key] = s;
    // Queued before the task starts, so its first read finds the datagram that opened the session.
    s->Push(std::move(item), from);
    ConnMetadata m{std::string(kProtocol), from, opened->destination};
    common::SpawnOn(ex_, ServeSession(handler_, std::move(ctx), s, std::move(m)));
  }

  void Close() override {
    // Set first, so that later datagrams are released in NewPacket. The map is moved aside because
    // each session's Close calls Forget, which would otherwise erase entries from the map being
    // iterated.
    closed_ = true;
    auto all = std::move(sessions_);
    sessions_.clear();
    for (auto& [key, weak] : all) {
      if (auto s = weak.lock()) (void)s->Close();
    }
  }

  size_t Sessions() const override { return sessions_.size(); }

  // Erases the entry if it is dead or the caller's own; a newer session living under the same key
  // stays.
  void Forget(const std::string& key, const Session* s) {
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    auto held = it->second.lock();
    if (!held || held.get() == s) sessions_.erase(it);
  }

 private:
  PacketConnPtr socket_;
  std::shared_ptr<PacketServer> server_;
  inbound_handler::ListenerHandlerPtr handler_;
  asio::any_io_executor ex_;
  ServiceOptions options_;
  std::unordered_map<std::string, std::weak_ptr<Session>> sessions_;
  bool closed_ = false;
};

// Only the first call does the work. The flag is set before the cancel, so that a woken Next finds
// it and returns ErrClosed. The table may already be gone, and then there is no entry to remove.
Result<void> Session::Close() {
  if (closed_.exchange(true)) return {};
  Drain();
  wake_.cancel();
  if (auto t = table_.lock()) t->Forget(key_, this);
  return {};
}

}  // namespace

Service::Service(transport::shadowsocks::method::MethodPtr method,
                 inbound_handler::ListenerHandlerPtr handler, ServiceOptions options)
    : method_(std::move(method)), handler_(std::move(handler)), options_(options) {}

Task<Result<void>> Service::NewConnection(Context ctx, ConnPtr conn, ConnMetadata m) const {
  (void)conn->SetReadDeadline(Clock::now() + options_.handshake_timeout);
  auto req = co_await method_->AcceptConn(conn);
  if (!req) {
    // The handshake deadline set above is still in force and ends this wait for a client that
    // stays connected.
    co_await Ignore(*conn);
    co_return common::Fail(req.error());
  }
  ConnPtr stream = req->conn;
  if (req->destination.IsFqdn() && req->destination.fqdn == inbound_handler::kMultiplexMarker) {
    auto buffered = common::net::NewBufferedConn(std::move(stream));
    // Peek leaves the two bytes in the buffered connection, so the handler still reads the preface
    // from its start. This wait counts against the handshake deadline, which is lifted only
    // afterwards.
    auto preface = co_await buffered->Peek(kPrefaceSize);
    if (preface.err) co_return common::Fail(*preface.err);
    stream = std::move(buffered);
  }
  (void)conn->SetReadDeadline({});
  m.Protocol = std::string(kProtocol);
  m.Destination = std::move(req->destination);
  auto r = co_await handler_->NewConnection(std::move(ctx), std::move(stream), std::move(m));
  co_return r;
}

std::shared_ptr<PacketService> Service::NewPacketService(PacketConnPtr socket,
                                                         const asio::any_io_executor& ex) const {
  return std::make_shared<SessionTable>(std::move(socket), method_->NewPacketServer(), handler_, ex,
                                        options_);
}

}  // namespace listener::shadowsocks
