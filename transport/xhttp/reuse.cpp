/*
 * Shares HTTP transports between connections and counts their use against the limits of
 * ReuseConfig. GetTransport sweeps the pool, picks the least used entry that still fits or makes a
 * new one, and returns a hand-out that owns a share of the entry. Releasing the hand-out lowers
 * the open count and closes a used-up entry when it was the last user; the next sweep then drops
 * it from the pool. The pool is guarded by the manager's mutex, while the entry's counters are
 * atomic because a release does not take that mutex.
 */
#include "transport/xhttp/reuse.h"

#include "component/http/net_addr.h"

namespace transport::xhttp {

using common::Result;

const common::Error ErrNoAvailableConnection("manager: no available connection");

struct ReuseTransport::Entry {
  std::shared_ptr<component::http::Transport> transport;
  std::atomic<int32_t> open_usage{0};
  std::atomic<int32_t> left_requests{0};
  std::atomic<int32_t> reuse_count{0};
  int32_t max_reuse_times = 0;
  std::chrono::steady_clock::time_point unreusable_at{};  // zero: never
  std::atomic<bool> closed{false};

  // A release, a sweep and the manager's Close can all get here for one entry; the exchange lets a
  // single caller close the transport.
  void CloseOnce() {
    bool expected = false;
    if (closed.compare_exchange_strong(expected, true)) component::http::CloseTransport(*transport);
  }
  bool Exhausted() const { return max_reuse_times > 0 && reuse_count.load() >= max_reuse_times; }
  bool Expired(std::chrono::steady_clock::time_point now) const {
    return unreusable_at != std::chrono::steady_clock::time_point{} && now >= unreusable_at;
  }
};

component::http::Transport& ReuseTransport::Get() const { return *entry_->transport; }

void ReuseTransport::Close() {
  // An explicit Close is followed by the destructor's, so the flag keeps one hand-out from being
  // subtracted twice.
  if (removed_.exchange(true)) return;
  int32_t left = entry_->open_usage.fetch_sub(1) - 1;
  if (left < 0) {
    entry_->open_usage.store(0);
    left = 0;
  }
  if (left > 0) return;
  auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  // Runs for the last user. An entry with uses left stays open and idle in the pool for the next
  // GetTransport.
  if (entry_->left_requests.load() <= 0 || entry_->Exhausted() || entry_->Expired(now)) entry_->CloseOnce();
}

Result<std::unique_ptr<ReuseManager>> ReuseManager::New(const ReuseConfig* config, TransportMaker maker,
                                                        common::SteadyClock clock) {
  if (!config) return std::unique_ptr<ReuseManager>();
  auto m = ReuseConfig::ResolveManagerConfig(config);
  if (!m) return common::Fail(m.error());
  auto e = ReuseConfig::ResolveEntryConfig(config);
  if (!e) return common::Fail(e.error());
  std::unique_ptr<ReuseManager> out(new ReuseManager());
  // The two manager limits are drawn once and hold for the manager's lifetime; the entry ranges
  // are kept as ranges and drawn anew for each transport.
  out->max_concurrency_ = m->max_concurrency.Rand();
  out->max_connections_ = m->max_connections.Rand();
  out->entry_ranges_ = *e;
  out->maker_ = std::move(maker);
  out->clock_ = std::move(clock);
  return out;
}

ReuseManager::~ReuseManager() { Close(); }

std::chrono::steady_clock::time_point ReuseManager::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// The caller must hold mu_. Entries in use are kept whatever their age, so they go on counting
// towards max_connections_.
void ReuseManager::CleanupLocked() {
  auto now = Now();
  std::vector<std::shared_ptr<ReuseTransport::Entry>> keep;
  for (auto& e : entries_) {
    if (e->closed.load()) continue;
    bool idle = e->open_usage.load() == 0;
    if (idle && (e->left_requests.load() <= 0 || e->Expired(now))) {
      e->CloseOnce();
      continue;
    }
    keep.push_back(e);
  }
  entries_.swap(keep);
}

Result<std::unique_ptr<ReuseTransport>> ReuseManager::GetTransport() {
  std::lock_guard l(mu_);
  CleanupLocked();
  std::shared_ptr<ReuseTransport::Entry> pick;
  for (auto& e : entries_) {
    if (e->closed.load() || e->left_requests.load() <= 0 || e->Exhausted()) continue;
    if (max_concurrency_ > 0 && e->open_usage.load() >= max_concurrency_) continue;
    // The strict comparison picks the lowest open count and, on a tie, the older entry: counts of
    // 2, 1 and 1 give the second.
    if (!pick || e->open_usage.load() < pick->open_usage.load()) pick = e;
  }
  if (pick) {
    // Only repeat hand-outs are counted, so a max_reuse_times of 1 allows two hand-outs in total.
    pick->reuse_count.fetch_add(1);
  } else {
    if (max_connections_ > 0 && entries_.size() >= static_cast<size_t>(max_connections_)) {
      return common::Fail(ErrNoAvailableConnection);
    }
    pick = std::make_shared<ReuseTransport::Entry>();
    // The maker runs with mu_ held and must not call back into this manager.
    pick->transport = maker_();
    // A range ending at 0 means no limit and is stored as a very large count.
    pick->left_requests.store(
        entry_ranges_.h_max_request_times.Max < 1 ? 1073741823 : entry_ranges_.h_max_request_times.Rand());
    if (entry_ranges_.h_max_reusable_secs.Max > 0) {
      pick->unreusable_at = Now() + std::chrono::seconds(entry_ranges_.h_max_reusable_secs.Rand());
    }
    if (entry_ranges_.c_max_reuse_times.Max > 0)
      pick->max_reuse_times = entry_ranges_.c_max_reuse_times.Rand();
    entries_.push_back(pick);
  }
  pick->open_usage.fetch_add(1);
  // One request is charged per hand-out, here and not when requests are sent.
  if (pick->left_requests.load() > 0) pick->left_requests.fetch_sub(1);
  return std::unique_ptr<ReuseTransport>(new ReuseTransport(pick, clock_));
}

void ReuseManager::Close() {
  std::lock_guard l(mu_);
  // This also closes transports that hand-outs still hold. Their entries stay alive through the
  // shared pointer, and a later release finds them already closed.
  for (auto& e : entries_) e->CloseOnce();
  entries_.clear();
}

// Includes entries that a release has closed but no sweep has removed yet.
size_t ReuseManager::Entries() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

}  // namespace transport::xhttp
