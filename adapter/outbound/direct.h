// The outbounds that carry no protocol: DIRECT dials the destination itself, guarded against dialling
// back into the engine's own listeners; COMPATIBLE is a direct outbound under its own kind.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.h"

namespace component::loopback {
class Detector;
}

namespace adapter::outbound {

struct DirectOption : BasicOption {
  std::string Name = {};
  static void Describe(common::structure::Fields<DirectOption>& f);
};

class Direct final : public Base {
 public:
  Direct(BaseOption opt, std::shared_ptr<component::loopback::Detector> detector);

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  // With a direct resolver of its own, names are resolved again by it.
  Task<Result<void>> ResolveUDP(Context ctx, Metadata& metadata) override;
  bool IsL3Protocol(const Metadata&) const override { return true; }

 private:
  std::shared_ptr<component::loopback::Detector> loop_back_;
};

// The detector is given explicitly in tests; otherwise a new one unless detection is switched off.
std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);
std::shared_ptr<Direct> NewDirectWithDetector(std::string name,
                                              std::shared_ptr<component::loopback::Detector> detector);

}  // namespace adapter::outbound
