// Pooling of XHTTP round trippers across proxied connections under the limits of ReuseConfig: a
// transport is handed out while it has requests left, has not been reused too often and is below the
// concurrency limit; an exhausted or expired one is closed once its last user releases it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "component/http/transport.h"
#include "transport/xhttp/config.h"

namespace transport::xhttp {

using TransportMaker = std::function<std::shared_ptr<component::http::Transport>()>;

extern const common::Error ErrNoAvailableConnection;  // "manager: no available connection"

class ReuseManager;

// A hand-out: the entry's transport until Close releases it (once).
class ReuseTransport {
 public:
  ~ReuseTransport() { Close(); }
  component::http::Transport& Get() const;
  void Close();

  struct Entry;

 private:
  friend class ReuseManager;
  ReuseTransport(std::shared_ptr<Entry> entry, common::SteadyClock clock)
      : entry_(std::move(entry)), clock_(std::move(clock)) {}
  std::shared_ptr<Entry> entry_;
  common::SteadyClock clock_;
  std::atomic<bool> removed_{false};
};

class ReuseManager {
 public:
  // Null config: no manager (a null result, no error).
  static common::Result<std::unique_ptr<ReuseManager>> New(const ReuseConfig* config, TransportMaker maker,
                                                           common::SteadyClock clock = {});
  ~ReuseManager();

  common::Result<std::unique_ptr<ReuseTransport>> GetTransport();
  void Close();
  size_t Entries() const;

 private:
  ReuseManager() = default;
  std::chrono::steady_clock::time_point Now() const;
  void CleanupLocked();

  int max_concurrency_ = 0;
  int max_connections_ = 0;
  ReuseConfig::Entry entry_ranges_;
  TransportMaker maker_;
  common::SteadyClock clock_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ReuseTransport::Entry>> entries_;
};

}  // namespace transport::xhttp
