// A user-space WireGuard device (and its AmneziaWG form): peers configured by the key=value text,
// handshakes, sessions with their replay windows, the timers of the protocol and cryptokey routing.
// Its UDP side is a Bind; its IP side is a packet source for a user-space stack (TunRead, TunWrite).
//
// A device runs on the one executor it is given: the receive, send and timer tasks, the IP side and
// IpcSetNow are used there only. IpcSet and Close may be called from anywhere.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/net/conn.h"
#include "common/netip.h"

namespace transport::wireguard {

using common::Result;
using common::net::Task;

// The device's UDP side. Receive fails while no socket is open; the device starts receiving after
// its first successful Send and again after each Send that follows a failed Receive.
class Bind {
 public:
  // Receive's error while no socket is open; the device does not report it.
  static const common::Error& ErrNotOpen();

  virtual ~Bind() = default;
  struct Received {
    size_t n = 0;
    common::AddrPort from;
  };
  virtual Task<Result<Received>> Receive(std::span<uint8_t> buf) = 0;
  // `msg` may be rewritten (reserved header bytes) before it leaves.
  virtual Task<Result<void>> Send(std::vector<uint8_t> msg, common::AddrPort to) = 0;
  virtual void Close() = 0;
};

// The protocol's times (whitepaper section 6).
struct Timings {
  std::chrono::milliseconds rekey_after_time{120'000};
  std::chrono::milliseconds reject_after_time{180'000};
  std::chrono::milliseconds rekey_attempt_time{90'000};
  std::chrono::milliseconds rekey_timeout{5'000};
  std::chrono::milliseconds keepalive_timeout{10'000};
  std::chrono::milliseconds cookie_refresh_time{120'000};
};

struct DeviceOptions {
  boost::asio::any_io_executor executor;
  std::shared_ptr<Bind> bind;
  size_t mtu = 1420;
  bool amnezia = false;       // takes the AmneziaWG keys and framing
  common::SteadyClock clock;  // timers; empty means the real clock
  common::SystemClock wall;   // handshake timestamps; empty means the real clock
  // False leaves the timers to RunTimers calls (tests on a manual clock).
  bool run_timers = true;
  // Handshake messages per second above which a valid mac2 (a cookie) is demanded.
  size_t handshake_load_limit = 16;
  Timings timings;
  std::function<void(std::string_view)> log_verbose;
  std::function<void(std::string_view)> log_error;
  // Failures of the UDP side.
  std::function<void(const common::Error&)> bind_error;
};

struct PeerStatus {
  std::string public_key_hex;
  std::string endpoint;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  std::chrono::system_clock::time_point last_handshake{};
  uint64_t handshakes = 0;
};

class Device {
 public:
  struct State;

  explicit Device(DeviceOptions options);
  ~Device();  // closes
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a configuration text on the device's executor.
  Task<Result<void>> IpcSet(std::string text);
  // The same, on the device's executor.
  Result<void> IpcSetNow(std::string_view text);

  // The IP side: a decrypted packet for the stack, and a packet from the stack to send.
  Task<Result<size_t>> TunRead(std::span<uint8_t> buf);
  void TunWrite(std::span<const uint8_t> packet);

  // Runs the timers due at the clock's time. On the executor.
  void RunTimers();
  std::vector<PeerStatus> Peers() const;

  // Ends every task and wipes every key; pending reads fail with the closed error.
  void Close();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace transport::wireguard
