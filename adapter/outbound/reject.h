// REJECT answers every connection with one that carries nothing; REJECT-DROP keeps the client's reads
// waiting for a minute first, discarding what it writes; PASS is a REJECT under its own kind.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "adapter/outbound/base.h"

namespace adapter::outbound {

// How long a REJECT-DROP stream keeps its reader waiting.
inline constexpr std::chrono::seconds kDropWait{60};

// Waits `d` or until `ctx` ends (the connection closed). Tests replace it with a controllable clock.
using SleepFunc = std::function<Task<void>(Context ctx, std::chrono::steady_clock::duration d)>;
// The real clock.
SleepFunc TimerSleep();

struct RejectOption : BasicOption {
  std::string Name = {};
  static void Describe(common::structure::Fields<RejectOption>& f);
};

class Reject final : public Base {
 public:
  Reject(BaseOption opt, bool drop, SleepFunc sleep);

  Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<void>> ResolveUDP(Context ctx, Metadata& metadata) override;

 private:
  bool drop_;
  SleepFunc sleep_;
};

std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop(SleepFunc sleep = TimerSleep());
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option);

}  // namespace adapter::outbound
