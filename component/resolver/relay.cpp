#include "component/resolver/relay.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "common/buf/allocator.h"
#include "component/resolver/resolver.h"
#include "log/log.h"

namespace component::resolver {

using common::Context;
using common::Fail;
using common::Result;
using lib::dns::Msg;

namespace {

std::atomic<bool> ip4p_enabled{false};

std::mutex blacklist_mu;
std::set<std::string, std::less<>>& Blacklist() {
  static std::set<std::string, std::less<>> set;
  return set;
}

Task<Result<void>> ReadFull(common::net::Conn& conn, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await conn.Read(buf.subspan(got));
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return Result<void>{};
}

// Returns a pool block on every way out of the relay.
struct PooledBlock {
  common::buf::Block block;
  explicit PooledBlock(size_t n) : block(common::buf::Get(static_cast<int64_t>(n))) {}
  ~PooledBlock() { (void)common::buf::Put(block); }
  PooledBlock(const PooledBlock&) = delete;
  PooledBlock& operator=(const PooledBlock&) = delete;
};

namespace asio = boost::asio;

constexpr int kDatagramBatch = 32;
// Idle slots kept for reuse.
constexpr size_t kMaxFreeSlots = 2 * kDatagramBatch;

// One datagram query and its answer; it stays taken until the answer has left.
struct DatagramSlot {
  std::array<uint8_t, DnsPacketSizeLimit> query;
  std::array<uint8_t, DnsPacketSizeLimit> answer;
  size_t query_len = 0;
  sockaddr_storage from{};
  socklen_t from_len = 0;
  std::optional<Msg::Packed> packed;
};

// What the serving loop shares with its answer tasks; a task that outlives the loop keeps it alive but
// no longer touches the socket.
struct DatagramServer {
  explicit DatagramServer(DnsPacketSocket& s) : socket(&s) {}
  DnsPacketSocket* socket;
  bool done = false;
  std::vector<std::unique_ptr<DatagramSlot>> free;
  uint64_t batch = 0;                // the batch being served
  std::vector<DatagramSlot*> ready;  // answers of this batch, sent together at its end

  size_t in_flight = 0;  // slots handed to answer tasks
  bool waiting = false;  // the loop waits on `wake` for answers to leave
  std::optional<asio::steady_timer> wake;

  DatagramSlot* Take() {
    if (free.empty()) return new DatagramSlot;
    DatagramSlot* s = free.back().release();
    free.pop_back();
    return s;
  }
  void Give(DatagramSlot* s) {
    if (free.size() < kMaxFreeSlots) {
      s->packed.reset();
      free.emplace_back(s);
    } else {
      delete s;
    }
  }
  // An answer task is done with its slot.
  void Finish(DatagramSlot* s) {
    Give(s);
    --in_flight;
    if (waiting) wake->cancel();
  }
};

// The reply to `request` made of `answer`: the request's id, opcode, flags and question, compressed, and
// truncated when longer than a size limit other than 0.
Result<Msg::Packed> PackReply(Msg& answer, const Msg& request, std::span<uint8_t> target, size_t size_limit) {
  answer.SetReply(request);
  answer.compress = true;
  auto packed = answer.PackBuffer(target);
  // Most answers fit: pack once, and truncate (which packs again) only when needed.
  if (size_limit > 0 && (!packed || packed->Wire().size() > size_limit)) {
    answer.Truncate(size_limit);
    packed = answer.PackBuffer(target);
  }
  return packed;
}

// The answer to a datagram query when the service has it without waiting; nothing when the query must
// take the service's own road (which also reports a query that does not decode).
std::optional<Result<Msg::Packed>> RelayDnsPacketNow(std::span<const uint8_t> query,
                                                     std::span<uint8_t> target) {
  auto q = Msg::Unpack(query);
  if (!q || q->question.empty()) return std::nullopt;
  auto service = DefaultService.load();
  if (!service) return std::nullopt;
  auto answer = service->ServeCachedMsg(*q);
  if (!answer) return std::nullopt;
  return PackReply(*answer, *q, target, DnsPacketSizeLimit);
}

Task<void> AnswerDatagram(Context ctx, std::shared_ptr<DatagramServer> server, DatagramSlot* slot,
                          uint64_t batch) {
  auto packed =
      co_await RelayDnsPacket(std::move(ctx), std::span(slot->query.data(), slot->query_len), slot->answer);
  if (!packed || server->done) {
    server->Finish(slot);
    co_return;
  }
  slot->packed = std::move(*packed);
  if (server->batch == batch) {
    server->ready.push_back(slot);
    co_return;
  }
  // The batch has left without this answer: send it alone.
  auto wire = slot->packed->Wire();
  asio::ip::udp::endpoint to;
  size_t from_len = std::min<size_t>(slot->from_len, to.capacity());
  std::memcpy(to.data(), &slot->from, from_len);
  to.resize(from_len);
  co_await server->socket->async_send_to(asio::buffer(wire.data(), wire.size()), to,
                                         asio::as_tuple(asio::use_awaitable));
  server->Finish(slot);
}

void SendReady(DatagramServer& server) {
  std::array<mmsghdr, kDatagramBatch> msgs{};
  std::array<iovec, kDatagramBatch> iov{};
  size_t n = server.ready.size();
  for (size_t done = 0; done < n;) {
    size_t k = std::min<size_t>(n - done, kDatagramBatch);
    for (size_t i = 0; i < k; ++i) {
      DatagramSlot* s = server.ready[done + i];
      auto wire = s->packed->Wire();
      iov[i] = {const_cast<uint8_t*>(wire.data()), wire.size()};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &s->from;
      msgs[i].msg_hdr.msg_namelen = s->from_len;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = ::sendmmsg(server.socket->native_handle(), msgs.data(), static_cast<unsigned>(k), 0);
    if (sent < 0 && errno == EINTR) continue;
    // A datagram the kernel refuses (a full buffer, an unreachable sender) is dropped, as UDP would.
    done += sent > 0 ? static_cast<size_t>(sent) : 1;
  }
  for (DatagramSlot* s : server.ready) server.Finish(s);
  server.ready.clear();
}

}  // namespace

Task<Result<void>> ServeDnsPacketSocket(Context ctx, DnsPacketSocket& socket) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  auto ex = co_await asio::this_coro::executor;
  auto server = std::make_shared<DatagramServer>(socket);
  std::weak_ptr<DatagramServer> weak = server;
  // An end of the context stops the wait for datagrams.
  server->wake.emplace(ex);
  auto stop = [ex, weak] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock(); s && !s->done) {
        boost::system::error_code ignored;  // the socket may be closed already
        s->socket->cancel(ignored);
        s->wake->cancel();
      }
    });
  };
  common::CancelRegistration reg = ctx.OnCancel([stop](const common::Error&) { stop(); });
  asio::steady_timer deadline(ex);
  if (auto d = ctx.Deadline()) {
    deadline.expires_at(*d);
    deadline.async_wait([stop](const boost::system::error_code& ec) {
      if (!ec) stop();
    });
  }

  std::array<DatagramSlot*, kDatagramBatch> slots{};
  std::array<mmsghdr, kDatagramBatch> msgs{};
  std::array<iovec, kDatagramBatch> iov{};
  Result<void> result;
  for (;;) {
    if (auto e = ctx.Err()) {
      result = Fail(*e);
      break;
    }
    size_t room = std::min<size_t>(kDatagramBatch, DnsMaxDatagramsInFlight - server->in_flight);
    if (room == 0) {
      server->waiting = true;
      server->wake->expires_at(asio::steady_timer::time_point::max());
      co_await server->wake->async_wait(asio::as_tuple(asio::use_awaitable));
      server->waiting = false;
      continue;
    }
    for (int i = 0; i < kDatagramBatch; ++i) {
      if (!slots[i]) slots[i] = server->Take();
      iov[i] = {slots[i]->query.data(), slots[i]->query.size()};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &slots[i]->from;
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n =
        ::recvmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) {
        if (errno != EINTR && errno != ECONNREFUSED) {
          auto [ec] =
              co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
          if (ec) {
            if (auto e = ctx.Err()) result = Fail(*e);
            break;
          }
        }
        continue;
      }
      if (errno == EBADF) break;  // closed
      result = Fail(common::Errorf("dns relay: receive: {}", std::strerror(errno)));
      break;
    }
    uint64_t batch = server->batch;
    for (int i = 0; i < n; ++i) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // longer than any query we answer
      DatagramSlot* slot = std::exchange(slots[i], nullptr);
      slot->query_len = msgs[i].msg_len;
      slot->from_len = msgs[i].msg_hdr.msg_namelen;
      ++server->in_flight;
      // An answer held in memory joins this batch at once; the others take a task of their own.
      if (auto now = RelayDnsPacketNow(std::span(slot->query.data(), slot->query_len), slot->answer)) {
        if (*now) {
          slot->packed = std::move(**now);
          server->ready.push_back(slot);
        } else {
          server->Finish(slot);
        }
        continue;
      }
      // On the serving loop's strand: the answers share its slots and counters.
      asio::co_spawn(ex, AnswerDatagram(ctx, server, slot, batch), asio::detached);
    }
    // Answers that need no waiting are ready once the tasks started above have had their turn.
    co_await asio::post(ex, asio::use_awaitable);
    ++server->batch;
    if (!server->ready.empty()) SendReady(*server);
  }
  server->done = true;
  for (DatagramSlot*& s : slots) {
    if (s) server->Give(s);
  }
  server->wake->cancel();
  deadline.cancel();
  co_return result;
}

Task<Result<Msg::Packed>> relayDnsPacket(Context ctx, std::span<const uint8_t> query,
                                         std::span<uint8_t> target, size_t size_limit) {
  auto q = Msg::Unpack(query);
  if (!q) co_return Fail(q.error());
  // What the reply takes from the query; the query itself goes to the service.
  Msg request;
  request.id = q->id;
  request.opcode = q->opcode;
  request.recursion_desired = q->recursion_desired;
  request.checking_disabled = q->checking_disabled;
  if (!q->question.empty()) request.question.push_back(q->question.front());

  // The service answers under the context, as every blocking operation does.
  auto answer = co_await ServeMsg(std::move(ctx), std::move(*q));
  if (!answer) {
    Msg fail;
    fail.SetRcode(request, lib::dns::RcodeServerFailure);
    co_return fail.PackBuffer(target);
  }
  co_return PackReply(*answer, request, target, size_limit);
}

Task<Result<Msg::Packed>> RelayDnsPacket(Context ctx, std::span<const uint8_t> query,
                                         std::span<uint8_t> target) {
  return relayDnsPacket(std::move(ctx), query, target, DnsPacketSizeLimit);
}

Task<Result<void>> RelayDnsConn(Context ctx, common::net::ConnPtr conn,
                                std::chrono::nanoseconds read_timeout) {
  PooledBlock buf(DnsRelayBufferSize);
  std::span<uint8_t> mem(buf.block.data, DnsRelayBufferSize);
  Result<void> result;
  for (;;) {
    if (read_timeout.count() > 0) {
      (void)conn->SetReadDeadline(
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(read_timeout));
    }
    if (!co_await ReadFull(*conn, mem.first(2))) break;
    size_t len = size_t{mem[0]} << 8 | mem[1];
    if (len > DnsRelayBufferSize) break;
    if (!co_await ReadFull(*conn, mem.first(len))) break;

    auto [answer_ctx, cancel] = Context::WithTimeout(ctx, DnsStreamAnswerTimeout);
    // A stream answer carries a 16-bit length: anything longer is cut to 65535 bytes with TC set
    // rather than sent with a length that wrapped.
    auto packed = co_await relayDnsPacket(answer_ctx, mem.first(len), mem.subspan(2), lib::dns::MaxMsgSize);
    cancel();
    if (!packed) {
      result = Fail(packed.error());
      break;
    }
    size_t n = packed->Wire().size();
    Result<size_t> written;
    if (packed->InTarget()) {
      mem[0] = static_cast<uint8_t>(n >> 8);
      mem[1] = static_cast<uint8_t>(n);
      written = co_await conn->Write(mem.first(n + 2));
    } else {
      PooledBlock out(n + 2);
      out.block.data[0] = static_cast<uint8_t>(n >> 8);
      out.block.data[1] = static_cast<uint8_t>(n);
      std::memcpy(out.block.data + 2, packed->Wire().data(), n);
      written = co_await conn->Write(std::span<const uint8_t>(out.block.data, n + 2));
    }
    if (!written) {
      result = Fail(written.error());
      break;
    }
  }
  (void)conn->Close();
  co_return result;
}

std::pair<common::IP, std::string> LookupIP4P(const common::IP& ip, std::string port) {
  if (!ip4p_enabled.load(std::memory_order_relaxed)) return {ip, std::move(port)};
  if (ip.Is6()) {
    const auto& b = ip.Raw16();
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
      common::IP v4 = common::IP::V4(b[12], b[13], b[14], b[15]);
      std::string new_port = std::to_string(uint16_t(b[10] << 8 | b[11]));
      logging::Debugln("Convert IP4P address {} to {}", ip.String(),
                       common::JoinHostPort(v4.String(), new_port));
      return {v4, new_port};
    }
  }
  return {ip, std::move(port)};
}

void SetIP4PEnable(bool enable) { ip4p_enabled.store(enable, std::memory_order_relaxed); }

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lock(blacklist_mu);
  for (const auto& a : addrs) Blacklist().insert(a);
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lock(blacklist_mu);
  for (const auto& a : addrs) Blacklist().erase(a);
}

bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
  std::lock_guard lock(blacklist_mu);
  for (const auto& a : addrs)
    if (Blacklist().contains(a)) return true;
  return false;
}

}  // namespace component::resolver
