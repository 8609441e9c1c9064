// The QUIC sniffer: the server name of a QUIC flow, taken from the ClientHello in the client's Initial
// packets. It works as a wrapper around the flow's sender, since the ClientHello may span datagrams.
#pragma once

#include <chrono>

#include "component/sniffer/sniffer.h"

namespace component::sniffer {

// How long DoSniff waits for the name before the flow is routed by its address.
inline constexpr std::chrono::milliseconds kQuicSniffWait{3000};

class QuicSniffer final : public BaseSniffer, public MultiPacketSniffer {
 public:
  explicit QuicSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::UDP) {}
  std::string Protocol() const override { return "quic"; }
  // Always fails with "unsupported sniffer": the name comes through WrapperSender.
  common::Result<std::string> SniffData(std::span<const uint8_t>) const override {
    return common::Fail(ErrUnsupported);
  }
  constant::NetWork SupportNetwork() const override { return constant::NetWork::UDP; }
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender,
                                          ReplaceDomain replace_domain) const override;
};

// The wrapper itself, with the wait of DoSniff chosen by the caller.
constant::PacketSenderPtr NewQuicPacketSender(constant::PacketSenderPtr sender, ReplaceDomain replace_domain,
                                              std::chrono::steady_clock::duration wait = kQuicSniffWait);

}  // namespace component::sniffer
