#include "component/resolver/relay.h"

#include <atomic>
#include <cstring>
#include <mutex>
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

}  // namespace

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
  answer->SetReply(request);
  answer->compress = true;
  auto packed = answer->PackBuffer(target);
  // Most answers fit: pack once, and truncate (which packs again) only when needed.
  if (size_limit > 0 && (!packed || packed->Wire().size() > size_limit)) {
    answer->Truncate(size_limit);
    packed = answer->PackBuffer(target);
  }
  co_return packed;
}

Task<Result<Msg::Packed>> RelayDnsPacket(Context ctx, std::span<const uint8_t> query,
                                         std::span<uint8_t> target) {
  co_return co_await relayDnsPacket(std::move(ctx), query, target, DnsPacketSizeLimit);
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
