/*
 * Keeps the live connections by id and the byte counters behind totals and rates. Trackers join
 * when created, may push their byte counts as data moves, and leave on close. Each push adds to a
 * total and to a temp counter; once a second Tick moves the temp value into the blip that readers
 * get as the rate. The counters are atomics, so pushes take no lock, while tick_mu_ orders Tick
 * against ResetStatistic.
 */
#include "tunnel/statistic/manager.h"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "common/runtime.h"
#include "component/memory/memory.h"

namespace tunnel::statistic {

namespace asio = boost::asio;

extern std::atomic<std::shared_ptr<RequestHookFunc>> request_hook;

nlohmann::ordered_json Snapshot::ToJSON() const {
  nlohmann::ordered_json j;
  j["downloadTotal"] = DownloadTotal;
  j["uploadTotal"] = UploadTotal;
  if (Connections.empty()) {
    j["connections"] = nullptr;
  } else {
    auto& list = j["connections"] = nlohmann::ordered_json::array();
    for (const auto& t : Connections) list.push_back(t->Info().ToJSON());
  }
  j["memory"] = Memory;
  return j;
}

Manager::Manager() : pid_(static_cast<int32_t>(::getpid())) {}

void Manager::Join(TrackerPtr tracker) {
  // The hook runs before the tracker is stored, so Get does not find it from inside the hook. The
  // loaded pointer keeps the hook alive if it is replaced meanwhile.
  if (auto hook = request_hook.load(); hook && *hook) (*hook)(tracker);
  std::string id = tracker->ID();
  connections_.Store(id, std::move(tracker));
}

void Manager::Leave(const Tracker& tracker) { connections_.LoadAndDelete(tracker.ID()); }

TrackerPtr Manager::Get(const std::string& id) const {
  auto [t, ok] = connections_.Load(id);
  return ok ? t : nullptr;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& visit) const {
  connections_.Range([&](const std::string&, const TrackerPtr& t) { return visit(t); });
}

Snapshot Manager::Snapshot() const {
  statistic::Snapshot s;
  Range([&](const TrackerPtr& t) {
    s.Connections.push_back(t);
    return true;
  });
  // The values are read one by one without a lock, so they may stem from slightly different
  // moments. Memory is the figure of the last Memory call, 0 before the first.
  s.UploadTotal = upload_total_.load();
  s.DownloadTotal = download_total_.load();
  s.Memory = memory_.load();
  return s;
}

uint64_t Manager::Memory() {
  if (auto m = component::memory::GetMemoryInfo(pid_)) memory_.store(m->RSS);
  return memory_.load();
}

void Manager::ResetStatistic() {
  std::lock_guard lock(tick_mu_);
  for (auto* c : {&upload_temp_, &download_temp_, &upload_blip_, &download_blip_, &upload_total_,
                  &download_total_, &proxy_upload_temp_, &proxy_download_temp_, &proxy_upload_blip_,
                  &proxy_download_blip_, &proxy_upload_total_, &proxy_download_total_}) {
    c->store(0);
  }
}

void Manager::PushUploaded(int64_t n, bool proxied) {
  // Proxied bytes count in both sets: 5 proxied and 3 direct bytes give a total of 8 and a proxy
  // total of 5.
  if (proxied) {
    proxy_upload_temp_.fetch_add(n, std::memory_order_relaxed);
    proxy_upload_total_.fetch_add(n, std::memory_order_relaxed);
  }
  upload_temp_.fetch_add(n, std::memory_order_relaxed);
  upload_total_.fetch_add(n, std::memory_order_relaxed);
}

void Manager::PushDownloaded(int64_t n, bool proxied) {
  if (proxied) {
    proxy_download_temp_.fetch_add(n, std::memory_order_relaxed);
    proxy_download_total_.fetch_add(n, std::memory_order_relaxed);
  }
  download_temp_.fetch_add(n, std::memory_order_relaxed);
  download_total_.fetch_add(n, std::memory_order_relaxed);
}

void Manager::Tick() {
  std::lock_guard lock(tick_mu_);
  // exchange reads and clears in one step, so bytes pushed meanwhile fall into this second or the
  // next and none are lost.
  upload_blip_.store(upload_temp_.exchange(0));
  download_blip_.store(download_temp_.exchange(0));
  proxy_upload_blip_.store(proxy_upload_temp_.exchange(0));
  proxy_download_blip_.store(proxy_download_temp_.exchange(0));
}

void Manager::StartTicker() {
  common::Spawn([this]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // The deadline advances from the previous one, not from the current time, so small delays do
      // not add up.
      next += std::chrono::seconds(1);
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
      Tick();
    }
  });
}

Manager& DefaultManager() {
  // Never deleted, because the ticker's coroutine holds a raw pointer to it.
  static Manager* m = [] {
    auto* mgr = new Manager();
    mgr->StartTicker();
    return mgr;
  }();
  return *m;
}

}  // namespace tunnel::statistic
