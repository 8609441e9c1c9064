// The traffic manager: the live tracked connections and the engine's byte counters, overall and for
// proxied connections only, with per-second rates moved by a one-second ticker.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/xsync/map.h"
#include "tunnel/statistic/tracker.h"

namespace tunnel::statistic {

struct Snapshot {
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
  std::vector<TrackerPtr> Connections;  // kept alive for their Info
  uint64_t Memory = 0;

  // {"downloadTotal", "uploadTotal", "connections" (null when empty), "memory"}
  nlohmann::ordered_json ToJSON() const;
};

class Manager {
 public:
  Manager();

  void Join(TrackerPtr tracker);
  void Leave(const Tracker& tracker);
  TrackerPtr Get(const std::string& id) const;
  void Range(const std::function<bool(const TrackerPtr&)>& visit) const;
  statistic::Snapshot Snapshot() const;
  // Measures the own process; keeps the previous figure when that fails.
  uint64_t Memory();
  void ResetStatistic();

  std::pair<int64_t, int64_t> Now() const { return {upload_blip_.load(), download_blip_.load()}; }
  std::pair<int64_t, int64_t> ProxyNow() const {
    return {proxy_upload_blip_.load(), proxy_download_blip_.load()};
  }
  std::pair<int64_t, int64_t> Total() const { return {upload_total_.load(), download_total_.load()}; }
  std::pair<int64_t, int64_t> ProxyTotal() const {
    return {proxy_upload_total_.load(), proxy_download_total_.load()};
  }

  void PushUploaded(int64_t n, bool proxied);
  void PushDownloaded(int64_t n, bool proxied);

  // One ticker step: each temp counter becomes the matching blip and restarts from 0.
  void Tick();
  // Runs Tick every second for the life of the process.
  void StartTicker();

 private:
  common::xsync::Map<std::string, TrackerPtr> connections_;
  std::atomic<int64_t> upload_temp_{0}, download_temp_{0}, upload_blip_{0}, download_blip_{0},
      upload_total_{0}, download_total_{0};
  std::atomic<int64_t> proxy_upload_temp_{0}, proxy_download_temp_{0}, proxy_upload_blip_{0},
      proxy_download_blip_{0}, proxy_upload_total_{0}, proxy_download_total_{0};
  int32_t pid_;
  std::atomic<uint64_t> memory_{0};
  // Orders Tick against ResetStatistic, so a tick cannot store a rate taken before a reset after it.
  std::mutex tick_mu_;
};

// The process-wide manager, its ticker started on first use.
Manager& DefaultManager();

}  // namespace tunnel::statistic
