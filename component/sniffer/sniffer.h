// The sniffer vocabulary: the protocol types, the face every sniffer offers, and the port and network
// part they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/utils/ranges.h"
#include "component/sniffer/errors.h"
#include "constant/inbound_iface.h"
#include "constant/metadata.h"

namespace component::sniffer {

enum class Type : int { TLS = 0, HTTP = 1, QUIC = 2 };

// "TLS", "HTTP", "QUIC"; "Unknown" for any other value.
std::string_view String(Type t);

using PortRanges = common::utils::IntRanges<uint16_t>;

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual std::string Protocol() const = 0;
  // The host name the bytes announce.
  virtual common::Result<std::string> SniffData(std::span<const uint8_t> data) const = 0;
  virtual constant::NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<Sniffer>;

// Applies a sniffed name to a record (the acceptance rules of the dispatcher included).
using ReplaceDomain = std::function<void(constant::Metadata& metadata, const std::string& host)>;

// A UDP sniffer that needs more than one datagram: it watches the flow through a wrapped sender.
class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  virtual constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender,
                                                  ReplaceDomain replace_domain) const = 0;
};

class BaseSniffer : public Sniffer {
 public:
  BaseSniffer(PortRanges ports, constant::NetWork network)
      : ports_(std::move(ports)), supportNetworkType_(network) {}

  std::string Protocol() const override { return "unknown"; }
  common::Result<std::string> SniffData(std::span<const uint8_t>) const override {
    return common::Fail("TODO");
  }
  constant::NetWork SupportNetwork() const override { return supportNetworkType_; }
  // True for every port when no range is configured.
  bool SupportPort(uint16_t port) const final { return ports_.Check(port); }

 private:
  PortRanges ports_;
  constant::NetWork supportNetworkType_;
};

struct SnifferConfig {
  bool OverrideDest = false;
  PortRanges Ports;
};

}  // namespace component::sniffer
