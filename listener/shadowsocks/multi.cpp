/*
 * Opens the UDP and TCP sockets for a list of addresses and runs the loops that feed them to the
 * hooks. Listen records each opened socket in a State shared by the returned MultiListener and the
 * loops. AcceptLoop spawns a task per connection, and ReceiveLoop passes datagrams to the Receiver
 * of its socket. Close sets the shared flag and closes the sockets, and the loops end when their
 * next failed call finds the flag set.
 */
#include "listener/shadowsocks/multi.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <vector>

#include "common/net/accept_backoff.h"
#include "common/net/sharded_listener.h"
#include "common/netip.h"
#include "common/runtime.h"
#include "listener/serve/listen_config.h"

namespace listener::shadowsocks::detail {

namespace {

using common::Result;
using common::net::ConnPtr;
using common::net::PacketConnPtr;
using common::net::Task;

// Tries of a port-0 address whose UDP port turned out taken for TCP.
constexpr int kPortAttempts = 8;

struct UdpSocket {
  PacketConnPtr socket;
  unsigned loop = 0;
  std::shared_ptr<Receiver> receiver;  // none for a carrier
};

// Held by shared pointer, since the loops can still be running after the listener object is gone.
// The flag is atomic because loops on other threads read it.
struct State {
  std::atomic<bool> closed{false};
  std::vector<common::net::ListenerPtr> tcp;
  std::vector<std::vector<UdpSocket>> udp;  // per address, a socket per loop
};

class MultiListener final : public constant::MultiAddrListener {
 public:
  MultiListener(std::shared_ptr<State> st, std::string config)
      : st_(std::move(st)), config_(std::move(config)) {}
  ~MultiListener() override { (void)Close(); }

  std::vector<common::net::Addr> AddrList() const override {
    std::vector<common::net::Addr> out;
    for (const auto& l : st_->tcp) out.push_back(l->ListenAddr());
    for (const auto& per_address : st_->udp) {
      if (!per_address.empty()) out.push_back(per_address.front().socket->LocalAddr());
    }
    return out;
  }

  Result<void> Close() override {
    // The exchange makes a second call, such as the one from the destructor, do nothing. The flag
    // is set before the sockets close, so a loop woken by the close sees it and ends instead of
    // trying again.
    if (st_->closed.exchange(true)) return {};
    Result<void> last;
    for (auto& l : st_->tcp) {
      // An error does not stop the closing of the others; the last one is returned.
      if (auto r = l->Close(); !r) last = r;
    }
    for (auto& per_address : st_->udp) {
      for (auto& u : per_address) {
        if (auto r = u.socket->Close(); !r) last = r;
        // A receiver is used on its socket's loop, so its Close is posted there and cannot run in
        // the middle of Packet. The task holds its own reference to keep the receiver alive until
        // then.
        if (auto receiver = u.receiver) common::PostTo(u.loop, [receiver] { receiver->Close(); });
      }
    }
    return last;
  }

  std::string Config() const override { return config_; }

 private:
  std::shared_ptr<State> st_;
  std::string config_;
};

// Empty parts are skipped and spaces are kept: "a:1,,b:2," gives "a:1" and "b:2".
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// `address` with the port replaced.
std::string WithPort(const std::string& address, uint16_t port) {
  auto hp = common::SplitHostPort(address);
  if (!hp) return address;
  const std::string& host = hp->first;
  // An IPv6 host needs its brackets back: host "::1" with port 5000 becomes "[::1]:5000".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Task<void> AcceptLoop(std::shared_ptr<State> st, common::net::ListenerPtr ln,
                      std::function<Task<void>(ConnPtr)> handle) {
  common::net::AcceptBackoff backoff("ShadowSocks listener " + ln->ListenAddr().String());
  for (;;) {
    auto conn = co_await ln->Accept();
    if (!conn) {
      if (st->closed.load()) co_return;
      co_await backoff.Wait(conn.error());
      continue;
    }
    backoff.Reset();
    // The connection runs on its own task, so a slow client does not hold up the next accept.
    common::Spawn(handle(std::move(*conn)));
  }
}

Task<void> ReceiveLoop(std::shared_ptr<State> st, PacketConnPtr face, std::shared_ptr<Receiver> receiver) {
  for (;;) {
    auto r = co_await face->WaitReadFrom();
    if (!r) {
      if (st->closed.load()) co_return;
      continue;
    }
    receiver->Packet(std::move(*r));
  }
}

}  // namespace

Task<Result<ListenerPtr>> Listen(std::string_view listen, Hooks hooks) {
  auto st = std::make_shared<State>();
  // The listener's destructor closes what was opened when a later step fails.
  auto listener = std::make_unique<MultiListener>(st, std::move(hooks.config));
  const bool carrier = static_cast<bool>(hooks.carrier);
  for (const std::string& address : Split(listen)) {
    // A port the UDP sockets got may be taken for TCP: with port 0 another one is tried.
    auto hp = common::SplitHostPort(address);
    // Another try can help only when the system picks the port. A fixed port would fail the same
    // way again, and TCP alone needs no matching port.
    const bool any_port = hooks.udp && !carrier && hp && hp->second == "0";
    for (int attempt = 0;; ++attempt) {
      std::vector<UdpSocket> sockets;
      std::string bound = address;
      if (hooks.udp || carrier) {
        auto background = common::Context::Background();
        auto pcs = co_await serve::ListenPacketPerLoop(std::move(background), "udp", address);
        if (!pcs) co_return common::Fail(pcs.error());
        // Entry k belongs to loop k; this index later decides where the receiver runs and is
        // closed.
        for (unsigned k = 0; k < pcs->size(); ++k) sockets.push_back({(*pcs)[k], k, nullptr});
        if (!sockets.empty()) {
          if (auto ap = sockets.front().socket->LocalAddr().ToAddrPort())
            bound = WithPort(address, ap->Port());
        }
      }
      if (carrier) {
        // The sockets are recorded before the carrier gets them, so Close reaches them too.
        st->udp.push_back(std::move(sockets));
        for (auto& u : st->udp.back()) hooks.carrier(u.socket, common::Loop(u.loop).get_executor());
        break;
      }
      auto background = common::Context::Background();
      auto ln = co_await serve::ListenContext(std::move(background), "tcp", bound);
      if (!ln) {
        // These sockets are not in the state yet, so the listener's destructor would miss them.
        // With kPortAttempts at 8, attempts 0 to 7 are followed by another and attempt 8 returns
        // the error, which makes nine binds at most.
        for (auto& u : sockets) (void)u.socket->Close();
        if (any_port && attempt < kPortAttempts) continue;
        co_return common::Fail(ln.error());
      }
      st->udp.push_back(std::move(sockets));
      for (auto& u : st->udp.back()) {
        PacketConnPtr face = hooks.read_face ? hooks.read_face(u.socket) : u.socket;
        u.receiver = hooks.receiver(u.socket, face, common::Loop(u.loop).get_executor());
        // Packet is called from this loop, the same one Close is posted to, so a receiver needs no
        // lock between the two.
        common::SpawnOnLoop(u.loop, ReceiveLoop(st, face, u.receiver));
      }
      // With UDP off the group is empty and is dropped.
      if (st->udp.back().empty()) st->udp.pop_back();
      st->tcp.push_back(*ln);
      auto each = [st, handle = hooks.conn](common::net::ListenerPtr shard) {
        return AcceptLoop(st, std::move(shard), handle);
      };
      common::Spawn(common::net::AcceptOnEach(*ln, std::move(each)));
      break;
    }
  }
  co_return ListenerPtr(std::move(listener));
}

}  // namespace listener::shadowsocks::detail
