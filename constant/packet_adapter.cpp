/*
 * Couples a UDP packet with its metadata and a text key, the packet's local address as it was when
 * the adapter was built. Other calls on the packet are forwarded to it each time.
 */
#include "constant/inbound_iface.h"

namespace constant {

namespace {

class packetAdapter final : public PacketAdapter {
 public:
  packetAdapter(UDPPacketPtr packet, MetadataPtr metadata)
      : packet_(std::move(packet)), metadata_(std::move(metadata)), key_(packet_->LocalAddr().String()) {}

  std::span<uint8_t> Data() override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  common::net::Addr LocalAddr() const override { return packet_->LocalAddr(); }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> data, const common::net::Addr& from) override {
    return packet_->WriteBack(data, from);
  }
  const std::string& Key() const override { return key_; }
  MetadataPtr Metadata() const override { return metadata_; }

 private:
  // Must stay declared before key_: members initialise in declaration order, and key_ reads
  // packet_ because the parameter has already been moved from.
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<packetAdapter>(std::move(packet), std::move(metadata));
}

}  // namespace constant
