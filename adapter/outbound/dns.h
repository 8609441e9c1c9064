// The DNS outbound: whatever the destination, the queries a connection or flow carries are answered
// by the engine's own DNS service. Streams carry length-prefixed messages, datagrams one message each.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.h"

namespace adapter::outbound {

struct DnsOption : BasicOption {
  std::string Name = {};
  static void Describe(common::structure::Fields<DnsOption>& f);
};

// Datagrams above this are dropped; answers are truncated to it.
inline constexpr size_t kDnsPacketSize = 2048;
// Answer tasks a packet connection keeps at once; while that many wait for a reader, further queries
// are dropped.
inline constexpr size_t kDnsMaxWaitingAnswers = 1024;

class Dns final : public Base {
 public:
  explicit Dns(BaseOption opt);

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<void>> ResolveUDP(Context ctx, Metadata& metadata) override;
};

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option);

}  // namespace adapter::outbound
