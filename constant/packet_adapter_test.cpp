/*
 * Builds an adapter over a fake packet with a changeable address and a drop counter, then checks
 * which answers are stored and which reach the packet.
 */
#include <gtest/gtest.h>

#include "constant/inbound_iface.h"

namespace constant {
namespace {

class FakePacket final : public UDPPacket {
 public:
  std::span<uint8_t> Data() override { return payload; }
  void Drop() override { drops++; }
  common::net::Addr LocalAddr() const override { return addr; }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> data, const common::net::Addr&) override {
    co_return data.size();
  }
  std::vector<uint8_t> payload{1, 2, 3};
  common::net::Addr addr = common::net::Addr::Udp(*common::AddrPort::Parse("10.0.0.2:5353"));
  int drops = 0;
};

TEST(NewPacketAdapter, KeyIsFixedAtCreationAndCallsForward) {
  auto p = std::make_shared<FakePacket>();
  auto md = std::make_shared<Metadata>();
  auto a = NewPacketAdapter(p, md);
  EXPECT_EQ(a->Key(), "10.0.0.2:5353");
  // Changing the address after creation tells the two apart: Key() still gives the stored text,
  // while LocalAddr() asks the packet again.
  p->addr = common::net::Addr::Udp(*common::AddrPort::Parse("10.0.0.9:1"));
  EXPECT_EQ(a->Key(), "10.0.0.2:5353");
  EXPECT_EQ(a->LocalAddr(), p->addr);
  EXPECT_EQ(a->Metadata().get(), md.get());
  EXPECT_EQ(a->Data().size(), 3u);
  a->Drop();
  EXPECT_EQ(p->drops, 1);
}

}  // namespace
}  // namespace constant
