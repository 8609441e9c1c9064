// The device's UDP side over a packet connection that a dialer opens: in connect mode every message
// goes to one connect address whatever the device asks, otherwise to the device's endpoint. With
// reserved bytes on, bytes 1 to 3 of every outgoing message carry the endpoint's three bytes (its
// entry in the table, else the default) and are zeroed in every incoming message longer than 3 bytes.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/xsync/map.h"
#include "transport/wireguard/device.h"

namespace transport::wireguard {

using Reserved = std::array<uint8_t, 3>;

struct DialerBindOptions {
  // Opens the socket for sending to `remote` (the connect address in connect mode).
  std::function<Task<Result<common::net::PacketConnPtr>>(common::AddrPort remote)> listen;
  bool connect_mode = false;
  std::optional<Reserved> default_reserved;
  bool rewrite_reserved = true;
};

class DialerBind final : public Bind, public std::enable_shared_from_this<DialerBind> {
 public:
  explicit DialerBind(DialerBindOptions options);

  Task<Result<Received>> Receive(std::span<uint8_t> buf) override;
  Task<Result<void>> Send(std::vector<uint8_t> msg, common::AddrPort to) override;
  void Close() override;

  // Safe from any thread while the device runs.
  void SetConnectAddr(common::AddrPort addr);
  std::optional<common::AddrPort> ConnectAddr() const;
  void SetReserved(const common::AddrPort& endpoint, Reserved bytes);
  void ClearReserved();

 private:
  Reserved ReservedFor(const common::AddrPort& endpoint) const;

  DialerBindOptions options_;
  common::xsync::Map<common::AddrPort, Reserved> reserved_;
  mutable std::mutex mu_;  // guards the fields below, held for a few instructions
  std::optional<common::AddrPort> connect_addr_;
  common::net::PacketConnPtr conn_;
  bool opening_ = false;
  bool closed_ = false;
};

}  // namespace transport::wireguard
