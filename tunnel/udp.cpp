// The UDP road: worker queues, the NAT table's flows, the sender and the return path.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "common/utils/maphash.h"
#include "log/log.h"
#include "tunnel/packet_sender.h"
#include "tunnel/texts.h"
#include "tunnel/tunnel.h"
#include "tunnel/udp_queues.h"

namespace tunnel {

namespace asio = boost::asio;
using constant::PacketAdapterPtr;
using Channel = PacketChannel;

struct packetSender::Queue {
  Channel ch{common::CurrentLoop().get_executor(), kSenderQueueSize};
};

namespace {

// The first datagram's reply operation.
class packetWriteBack final : public constant::WriteBackIface {
 public:
  // The adapter is kept for as long as replies may use it, which goes past the packet's Drop in
  // Process; its WriteBack must therefore still work on a dropped packet.
  explicit packetWriteBack(PacketAdapterPtr p) : p_(std::move(p)) {}
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> data, const common::net::Addr& from) override {
    return p_->WriteBack(data, from);
  }

 private:
  PacketAdapterPtr p_;
};

}  // namespace

packetSender::packetSender(SteadyClock now)
    : packetSender(Context::WithCancel(Context::Background()), std::move(now)) {}

packetSender::packetSender(std::pair<Context, common::CancelFunc> ctx, SteadyClock now)
    : ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)),
      now_(std::move(now)),
      ch_(std::make_unique<Queue>()) {}

packetSender::~packetSender() { Close(); }

// Does not wait for room, and takes charge of the packet: it is dropped here, by Drain or by
// Process.
void packetSender::Send(PacketAdapterPtr packet) {
  if (ctx_.Done()) {
    packet->Drop();
    return;
  }
  // Counted before the send, because the receiver may take the packet at once and its decrement
  // must not come first.
  queued_.fetch_add(1);
  if (!ch_->ch.try_send(boost::system::error_code{}, packet)) {
    queued_.fetch_sub(1);
    packet->Drop();
    return;
  }
  // A Close that ran meanwhile drains again.
  if (ctx_.Done()) Drain();
}

void packetSender::Drain() {
  for (;;) {
    PacketAdapterPtr p;
    bool got = ch_->ch.try_receive([&](boost::system::error_code, PacketAdapterPtr v) { p = std::move(v); });
    if (!got) break;
    queued_.fetch_sub(1);
    if (p) p->Drop();
  }
}

void packetSender::Close() {
  // The cancel comes before the drain. A racing Send has either queued its packet in time for this
  // drain, or sees the cancelled context afterwards and drains itself. The channel's cancel then
  // wakes a Process that is waiting for a packet.
  cancel_();
  Drain();
  ch_->ch.cancel();
}

Task<void> packetSender::Process(constant::PacketConnPtr conn,
                                 std::shared_ptr<constant::WriteBackProxy> proxy) {
  while (!ctx_.Done()) {
    auto [ec, packet] = co_await ch_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !packet) break;
    queued_.fetch_sub(1);
    // Set before the datagram goes out, so that even a prompt reply uses the newest packet's way
    // back to the client.
    if (proxy) proxy->UpdateWriteBack(std::make_shared<packetWriteBack>(packet));
    co_await processPacket(conn, packet);
    // processPacket reads Data() until its write is done, so the release waits for it. It is
    // reached whether or not the datagram was sent.
    packet->Drop();
  }
}

Task<void> packetSender::processPacket(const constant::PacketConnPtr& conn, const PacketAdapterPtr& packet) {
  auto m = packet->Metadata();
  std::optional<common::AddrPort> target;
  {
    // The lock ends with this block, before the first co_await: a coroutine can resume on another
    // thread, and a mutex must be released by the thread that took it.
    std::shared_lock lock(mapping_mutex_);
    auto it = origin_to_target_.find(m->String());
    if (it != origin_to_target_.end() && it->second.IsValid())
      target = common::AddrPort(it->second, m->DstPort);
  }
  if (!target) {
    // The work is done on a copy, because the packet's own record must keep the client's
    // destination, which AddMapping takes as the origin.
    auto copy = m->Clone();
    (void)Tunnel::preHandleMetadata(*copy);
    auto pure = copy->Pure();
    if (!pure->Host.empty()) {
      auto r = co_await conn->ResolveUDP(ctx_, *pure);
      if (!r) {
        logging::Warnln("[UDP] Resolve Ip error: {}", r.error().Text());
        co_return;
      }
    }
    if (!pure->DstIP.IsValid()) {
      logging::Warnln("[UDP] Destination ip not valid: {}", m->GoString());
      co_return;
    }
    AddMapping(*m, *pure);
    target = common::AddrPort(pure->DstIP.Unmap(), pure->DstPort);
  }
  const auto to = common::net::Socksaddr::From(*target);
  auto w = co_await conn->WriteTo(packet->Data(), to);
  // A sent datagram moves the idle deadline of the reading side, a failed one does not. With a 60
  // s timeout, a write at 30 s lets the flow live until 90 s.
  if (w) (void)conn->SetReadDeadline(now_() + kUDPTimeout);
}

void packetSender::AddMapping(const constant::Metadata& origin, const constant::Metadata& resolved) {
  std::unique_lock lock(mapping_mutex_);
  // A flow that sprays datagrams at ever new destinations stops growing its tables; such datagrams are
  // still resolved and sent, one lookup each.
  if (origin_to_target_.size() >= kMaxFlowMappings && !origin_to_target_.contains(origin.String())) return;
  // A new key starts with an invalid address, and a valid one already there stays. A client that
  // named a host has no origin address, so o remains invalid and RestoreReadFrom returns the real
  // source.
  auto& t = origin_to_target_[origin.String()];
  if (!t.IsValid()) t = resolved.DstIP;
  auto& o = target_to_origin_[resolved.DstIP];
  if (!o.IsValid()) o = origin.DstIP;
}

common::IP packetSender::RestoreReadFrom(const common::IP& from) const {
  std::shared_lock lock(mapping_mutex_);
  auto it = target_to_origin_.find(from);
  if (it != target_to_origin_.end() && it->second.IsValid()) return it->second;
  return from;
}

std::chrono::steady_clock::time_point Tunnel::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void Tunnel::initUDP() {
  // The workers start after udp_ is set, because udpWorker looks its queue up there.
  std::call_once(udp_once_, [this] {
    int n =
        options_.udp_queues > 0 ? options_.udp_queues : UDPQueueCount(static_cast<int>(common::Processors()));
    auto q = std::make_unique<UDPQueues>();
    for (int i = 0; i < n; ++i)
      q->queues.push_back(std::make_unique<Channel>(common::CurrentLoop().get_executor(), kUDPQueueSize));
    udp_ = std::move(q);
    if (options_.start_udp_workers) {
      for (size_t i = 0; i < udp_->queues.size(); ++i) common::Spawn(udpWorker(i));
    }
  });
}

void Tunnel::HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
  initUDP();
  auto adapter = constant::NewPacketAdapter(std::move(packet), std::move(metadata));
  // Packets of one key land in one queue with one worker, which keeps their order. A hash of 10
  // over 4 queues gives queue 2. A full queue drops the packet rather than hold up the caller.
  const uint64_t h = common::utils::MapHash(adapter->Key());
  auto& q = *udp_->queues[h % udp_->queues.size()];
  if (!q.try_send(boost::system::error_code{}, adapter)) adapter->Drop();
}

Task<void> Tunnel::udpWorker(size_t index) {
  auto& q = *udp_->queues[index];
  for (;;) {
    auto [ec, packet] = co_await q.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await handleUDPConn(std::move(packet));
  }
}

Task<void> Tunnel::handleUDPConn(PacketAdapterPtr packet) {
  auto m = packet->Metadata();
  if (!statusGate(*m)) {
    packet->Drop();
    co_return;
  }
  if (!m->Valid()) {
    packet->Drop();
    logging::Warnln(texts::kMetadataNotValid, m->GoString());
    co_return;
  }
  fixMetadata(*m);
  {
    // A trial run on a copy: the packet's record has to stay as the client sent it for the
    // sender's mapping, and udpFlow repeats the step on its own copy.
    auto check = m->Clone();
    if (auto r = preHandleMetadata(*check); !r) {
      packet->Drop();
      logging::Debugln(texts::kPreHandleError, r.error().Text());
      co_return;
    }
  }
  // The callback builds a sender if the key has none, and just the packet that created the entry
  // starts a flow. Its datagram is queued like later ones and waits until udpFlow has opened the
  // outbound.
  auto [sender, loaded] = nat_->GetOrCreate(packet->Key(), [this, &packet]() -> constant::PacketSenderPtr {
    constant::PacketSenderPtr s = std::make_shared<packetSender>([this] { return Now(); });
    if (auto sniffer = sniffer_.load(); sniffing_.load() && sniffer && sniffer->Enable()) {
      return sniffer->UDPSniff(*packet, s);
    }
    return s;
  });
  if (!loaded) common::Spawn(udpFlow(packet, sender));
  sender->Send(std::move(packet));
}

Task<void> Tunnel::udpFlow(PacketAdapterPtr first, constant::PacketSenderPtr sender) {
  const std::string key = first->Key();
  // Closing drops what was queued meanwhile; deleting the entry lets the next datagram with this
  // key start afresh.
  auto fail = [&] {
    sender->Close();
    nat_->Delete(key);
  };
  auto m = first->Metadata()->Clone();
  if (auto r = co_await sender->DoSniff(m); !r) {
    logging::Warnln("[UDP] DoSniff error: {}", r.error().Text());
    fail();
    co_return;
  }
  (void)preHandleMetadata(*m);
  auto resolved = co_await resolveMetadata(m);
  if (!resolved) {
    logging::Warnln("[UDP] Parse metadata failed: {}", resolved.error().Text());
    fail();
    co_return;
  }
  const constant::ProxyPtr proxy = resolved->proxy;
  const constant::RulePtr rule = resolved->rule;
  auto dial_metadata = m->Pure();

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDialTimeout);
  std::function<Task<Result<constant::PacketConnPtr>>(Context)> attempt = [&](Context actx) {
    return proxy->ListenPacketContext(actx, dial_metadata);
  };
  std::function<void(const common::Error&)> on_error = [&](const common::Error& e) {
    logMetadataErr(*m, rule, *proxy, e);
  };
  auto pc = co_await retry<constant::PacketConnPtr>(ctx, attempt, on_error);
  cancel();
  if (!pc) {
    fail();
    co_return;
  }
  logMetadata(*m, rule, **pc);
  constant::PacketConnPtr tracker = statistic::NewUDPTracker(*pc, manager_, m, rule, 0, 0, true);
  // The first destination is already resolved, and recording it spares processPacket a second
  // lookup. If the dialled record has a name but no address, the entry stays invalid and the
  // sender resolves for itself.
  sender->AddMapping(*first->Metadata(), *dial_metadata);
  auto fallback =
      common::net::Socksaddr::From(common::AddrPort(dial_metadata->DstIP.Unmap(), dial_metadata->DstPort));
  auto wb = component::nat::NewWriteBackProxy(std::make_shared<packetWriteBack>(first));
  first.reset();
  // Two coroutines share the flow from here: this one sends, the spawned one reads replies. When
  // the reader ends it closes the sender, which makes Process return.
  common::Spawn(handleUDPToLocal(wb, tracker, sender, key, fallback));
  co_await sender->Process(tracker, wb);
}

Task<void> Tunnel::handleUDPToLocal(std::shared_ptr<constant::WriteBackProxy> wb,
                                    constant::PacketConnPtr conn, constant::PacketSenderPtr sender,
                                    std::string key, common::net::Socksaddr fallback) {
  for (;;) {
    (void)conn->SetReadDeadline(Now() + kUDPTimeout);
    // The error that ends the loop may be the idle timeout: the deadline was renewed just above,
    // and the sender pushes it on after its own writes.
    auto r = co_await conn->WaitReadFrom();
    if (!r) break;
    common::net::Socksaddr from = r->from;
    if (!from.IsIP()) {
      if (from.IsFqdn()) {
        logging::Warnln(
            "[UDP] reply from a non-UDP address {}, using {} instead; the server may be implemented wrongly",
            from.String(), fallback.String());
      } else {
        logging::Warnln(
            "[UDP] reply from an empty address, using {} instead; the server may be implemented wrongly",
            fallback.String());
      }
      from = fallback;
    }
    // The address is mapped back while the port stays as reported. If the client sent to address A
    // and that became B, a reply from B port 53 is shown as A port 53.
    common::IP ip = sender->RestoreReadFrom(from.addr.Unmap()).Unmap();
    const auto to = common::net::Addr::Udp(common::AddrPort(ip, from.port));
    auto w = co_await wb->WriteBack(r->data, to);
    // The release follows the write back, because r->data may point into the buffer that it frees.
    if (r->release) r->release();
    if (!w) break;
  }
  sender->Close();
  (void)conn->Close();
  nat_->Delete(key);
}

Tunnel::~Tunnel() {
  if (udp_) {
    for (auto& q : udp_->queues) q->close();
  }
}

}  // namespace tunnel
