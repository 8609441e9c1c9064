/*
 * Adapts a component sniffer dispatcher to the interface the tunnel calls, so the tunnel does not
 * depend on the component's type. NewSniffer builds the adapter, which forwards each call
 * unchanged.
 */
#include "tunnel/sniffer.h"

#include <utility>

#include "component/sniffer/dispatcher.h"

namespace tunnel {

namespace {

class sniffer final : public SnifferDispatcher {
 public:
  explicit sniffer(component::sniffer::DispatcherPtr d) : d_(std::move(d)) {}
  bool Enable() const override { return d_->Enable(); }
  common::net::Task<bool> TCPSniff(common::net::BufferedConnPtr conn,
                                   constant::MetadataPtr metadata) override {
    return d_->TCPSniff(std::move(conn), std::move(metadata));
  }
  constant::PacketSenderPtr UDPSniff(constant::PacketAdapter& packet,
                                     constant::PacketSenderPtr sender) override {
    return d_->UDPSniff(packet, std::move(sender));
  }

 private:
  component::sniffer::DispatcherPtr d_;
};

}  // namespace

SnifferDispatcherPtr NewSniffer(std::shared_ptr<component::sniffer::Dispatcher> dispatcher) {
  // Null stays null, so a caller can test for a missing sniffer, and the adapter's methods can use
  // d_ unchecked.
  if (!dispatcher) return nullptr;
  return std::make_shared<sniffer>(std::move(dispatcher));
}

}  // namespace tunnel
