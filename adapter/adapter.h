// The health wrapper every outbound of the proxy table is held in: the outbound itself plus its alive
// flag, the delay history of its last URL tests (overall and per test URL), the URL test and the JSON
// form the control surface shows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/queue/queue.h"
#include "common/utils/ranges.h"
#include "common/xsync/map.h"
#include "constant/interfaces.h"

namespace adapter {

using common::Context;
using common::Result;
using common::net::Task;

// The `unified-delay` switch: a test then measures a second request on the kept-alive connection.
extern std::atomic<bool> UnifiedDelay;

// Called with (test URL, proxy name, delay; 0 for a failed test) after every URL test.
using DelayHookFunc = std::function<void(const std::string& url, const std::string& name, uint16_t delay)>;
void SetDelayHook(DelayHookFunc hook);

inline constexpr size_t kDelayHistoryLen = 10;
// The delay that stands for "no usable measurement".
inline constexpr uint16_t kNoDelay = 0xffff;

class Proxy final : public constant::Proxy {
 public:
  Proxy(constant::ProxyAdapterPtr adapter, common::SteadyClock clock);

  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
  bool AliveForTestUrl(const std::string& url) const override;
  std::vector<constant::DelayHistory> DelayHistory() const override { return history_.Copy(); }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  uint16_t LastDelayForTestUrl(const std::string& url) const override;
  // A delay longer than 65535 ms reads 65535; a successful test never records 0 (it reads as failure),
  // so one that took less than a millisecond records 1.
  Task<Result<uint16_t>> URLTest(Context ctx, std::string url,
                                 const common::utils::IntRanges<uint16_t>& expected) override;
  Result<std::string> MarshalJSON() const override;

  std::string Addr() const override { return adapter_->Addr(); }
  Result<void> Close() override { return adapter_->Close(); }
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override {
    return adapter_->DialContext(std::move(ctx), std::move(metadata));
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx,
                                                            constant::MetadataPtr metadata) override {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
  }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
    return adapter_->Unwrap(m, touch);
  }

 private:
  struct internalProxyState {
    std::atomic<bool> alive{true};
    common::queue::Queue<constant::DelayHistory> history{kDelayHistoryLen};
  };
  using StatePtr = std::shared_ptr<internalProxyState>;

  void Record(const std::string& url, bool ok, bool status_ok, uint16_t delay);

  constant::ProxyAdapterPtr adapter_;
  common::SteadyClock clock_;
  std::atomic<bool> alive_{true};
  common::queue::Queue<constant::DelayHistory> history_{kDelayHistoryLen};
  common::xsync::Map<std::string, StatePtr> extra_;
};

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter);
std::shared_ptr<Proxy> NewProxyWithClock(constant::ProxyAdapterPtr adapter, common::SteadyClock clock);

// The destination of a test URL: its host and explicit port, else 80 for http and 443 for https.
Result<constant::MetadataPtr> urlToMetadata(const std::string& url);

}  // namespace adapter
