#include "component/fakeip/cachefile_store.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/runtime.h"
#include "component/profile/cachefile/cachefile.h"
#include "log/log.h"

namespace component::fakeip {

namespace asio = boost::asio;
using common::IP;
using common::Result;
using profile::cachefile::CacheFile;

namespace {

// One thread of its own runs every store's commit task, so that a caller may block on a commit from
// any engine thread without waiting for the engine's threads. It is never destroyed: a store released
// during static destruction may still need it.
class Committer {
 public:
  Committer() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) { thread_.detach(); }
  asio::io_context& Io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

asio::io_context& CommitterIo() {
  static Committer* committer = new Committer();
  return committer->Io();
}

// A write, or a point in the queue that a caller waits for: after the writes before it are committed
// (sync), or after the bucket is deleted (flush).
struct Op {
  enum Kind { Write, Sync, Flush } kind = Write;
  std::string key;
  std::optional<std::string> value;  // none: delete
  uint64_t seq = 0;
  std::shared_ptr<std::promise<Result<void>>> done;
};

}  // namespace

struct CachefileStore::State : std::enable_shared_from_this<State> {
  static constexpr std::chrono::milliseconds kMaxRetryAfter = std::chrono::seconds(30);

  struct Entry {
    std::optional<std::string> value;  // none: deleted
    uint64_t seq;                      // the write that set it
    bool unsaved = false;              // the file refused it: kept in memory and written again later
  };

  CacheFile* file;
  std::string bucket;
  size_t keep_unsaved;
  std::chrono::milliseconds first_retry;

  std::mutex mu;
  std::unordered_map<std::string, Entry> overlay;
  std::map<uint64_t, std::string> unsaved;  // seq -> key of the unsaved entries, oldest first
  std::vector<Op> queue;
  uint64_t next_seq = 0;
  bool draining = false;
  bool retry_pending = false;  // a retry is scheduled; new writes wait for it
  bool evict_logged = false;
  bool closed = false;
  std::chrono::milliseconds retry_after{0};

  std::optional<std::string> Get(const std::string& key) {
    {
      std::lock_guard lock(mu);
      if (auto it = overlay.find(key); it != overlay.end()) return it->second.value;
    }
    return file->Get(bucket, key);
  }

  // Called with `mu` held.
  void Enqueue(Op op) {
    queue.push_back(std::move(op));
    if (!draining) {
      draining = true;
      // Posted: on the committer's own thread a spawned task would start at once, under `mu`.
      asio::post(CommitterIo(),
                 [self = shared_from_this()] { asio::co_spawn(CommitterIo(), Drain(self), asio::detached); });
    }
  }

  // Called with `mu` held.
  void MarkUnsaved(Entry& e, const std::string& key) {
    if (e.unsaved) return;
    e.unsaved = true;
    unsaved.emplace(e.seq, key);
  }
  void ClearUnsaved(Entry& e) {
    if (!e.unsaved) return;
    unsaved.erase(e.seq);
    e.unsaved = false;
  }

  // Drops the oldest unsaved entries past the bound (called with `mu` held).
  void Trim() {
    if (unsaved.size() <= keep_unsaved) return;
    if (!evict_logged) {
      evict_logged = true;
      logging::Warnln("[FakeIP] too many pairs unsaved to cache file {}, dropping the oldest", file->Path());
    }
    while (unsaved.size() > keep_unsaved) {
      auto oldest = unsaved.begin();
      overlay.erase(oldest->second);
      unsaved.erase(oldest);
    }
  }

  void Write(std::string key, std::optional<std::string> value) {
    std::lock_guard lock(mu);
    uint64_t seq = ++next_seq;
    auto [it, fresh] = overlay.try_emplace(key, Entry{value, seq});
    if (!fresh) {
      ClearUnsaved(it->second);
      it->second = Entry{value, seq};
    }
    // The file keys nothing by an empty name: such an entry lives in memory only.
    if (key.empty()) return;
    if (retry_pending) {
      MarkUnsaved(it->second, key);
      Trim();
      return;
    }
    Enqueue(Op{Op::Write, std::move(key), std::move(value), seq, nullptr});
  }

  // Queues every unsaved entry for another write (called with `mu` held).
  void RequeueUnsaved() {
    for (const auto& [seq, key] : unsaved) {
      Enqueue(Op{Op::Write, key, overlay.at(key).value, seq, nullptr});
    }
  }

  Result<void> Wait(Op::Kind kind) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto fut = done->get_future();
    {
      std::lock_guard lock(mu);
      if (kind == Op::Sync) RequeueUnsaved();
      Enqueue(Op{kind, {}, {}, next_seq, std::move(done)});
    }
    return fut.get();
  }

  // Called with `mu` held, on the committer's thread.
  void ScheduleRetry() {
    if (retry_pending || closed || unsaved.empty()) return;
    retry_pending = true;
    retry_after = retry_after.count() == 0 ? first_retry : std::min(retry_after * 2, kMaxRetryAfter);
    auto timer = std::make_shared<asio::steady_timer>(CommitterIo(), retry_after);
    std::weak_ptr<State> weak = weak_from_this();
    timer->async_wait([timer, weak](const boost::system::error_code&) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mu);
      self->retry_pending = false;
      if (!self->closed) self->RequeueUnsaved();
    });
  }

  // Committed entries leave the overlay; refused ones stay in memory and are written again later. One
  // warning per run of failures: the run ends when nothing is left unsaved.
  void Settle(const std::vector<Op>& writes, const Result<void>& r) {
    std::lock_guard lock(mu);
    bool was_clean = unsaved.empty();
    for (const Op& op : writes) {
      auto it = overlay.find(op.key);
      if (it == overlay.end() || it->second.seq != op.seq) continue;
      if (r) {
        ClearUnsaved(it->second);
        overlay.erase(it);
      } else if (!it->second.value && !file->Get(bucket, op.key)) {
        overlay.erase(it);  // a deletion of what the file does not hold needs no memory
      } else {
        MarkUnsaved(it->second, op.key);
      }
    }
    if (!r && was_clean && !unsaved.empty()) {
      logging::Warnln("[CacheFile] write cache to {} failed: {}", file->Path(), r.error().Text());
    }
    if (unsaved.empty()) {
      retry_after = std::chrono::milliseconds(0);
      evict_logged = false;
      return;
    }
    Trim();
    if (!r) ScheduleRetry();
  }

  // After the bucket is gone, entries written before the flush are gone with it.
  void Flushed(uint64_t upto) {
    std::lock_guard lock(mu);
    std::erase_if(overlay, [upto](const auto& kv) { return kv.second.seq <= upto; });
    std::erase_if(unsaved, [upto](const auto& kv) { return kv.first <= upto; });
  }

  // Built outside the co_await: GCC 12 miscompiles capturing lambdas inside one.
  std::function<Result<void>(CacheFile::Txn&)> WriteWork(std::vector<Op> writes) const {
    return [b = bucket, writes = std::move(writes)](CacheFile::Txn& t) -> Result<void> {
      for (const Op& op : writes) {
        auto r = op.value ? t.Put(b, op.key, *op.value) : t.Delete(b, op.key);
        if (!r) return r;
      }
      return {};
    };
  }
  std::function<Result<void>(CacheFile::Txn&)> FlushWork() const {
    return [b = bucket](CacheFile::Txn& t) { return t.DeleteBucket(b); };
  }

  asio::awaitable<void> Commit(std::vector<Op> writes) {
    auto work = WriteWork(writes);
    auto r = co_await file->Update(std::move(work));
    Settle(writes, r);
  }

  // The only submitter of this store's writes, so they reach the file in queue order.
  static asio::awaitable<void> Drain(std::shared_ptr<State> self) {
    for (;;) {
      std::vector<Op> batch;
      {
        std::lock_guard lock(self->mu);
        if (self->queue.empty()) {
          self->draining = false;
          co_return;
        }
        batch = std::exchange(self->queue, {});
      }
      std::vector<Op> writes;
      for (Op& op : batch) {
        if (op.kind == Op::Write) {
          writes.push_back(std::move(op));
          continue;
        }
        if (!writes.empty()) {
          std::vector<Op> batch = std::exchange(writes, {});
          co_await self->Commit(std::move(batch));
        }
        Result<void> r;
        if (op.kind == Op::Flush) {
          auto work = self->FlushWork();
          r = co_await self->file->Update(std::move(work));
          if (r) self->Flushed(op.seq);
        }
        op.done->set_value(std::move(r));
      }
      if (!writes.empty()) co_await self->Commit(std::move(writes));
    }
  }
};

CachefileStore::CachefileStore(CacheFile& file, std::string bucket, size_t keep_unsaved,
                               std::chrono::milliseconds retry_after)
    : state_(std::make_shared<State>()) {
  state_->file = &file;
  state_->bucket = std::move(bucket);
  state_->keep_unsaved = keep_unsaved;
  state_->first_retry = retry_after;
}

// Writes still queued, and the unsaved ones once more, reach the file before the store goes, so no
// commit task outlives the file; a retry scheduled meanwhile finds the store closed.
CachefileStore::~CachefileStore() {
  bool idle;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    idle = state_->queue.empty() && !state_->draining && state_->unsaved.empty();
  }
  if (!idle) (void)state_->Wait(Op::Sync);
}

// The file holds every pair once the queued writes are in, which a store of the next configuration
// on the same bucket then reads.
void CachefileStore::CloneTo(Store&) { Sync(); }

void CachefileStore::DelByIP(const IP& ip) {
  std::string key = AddrKey(ip);
  if (auto host = state_->Get(key); host && !host->empty() && !IsStateKey(*host))
    state_->Write(*host, std::nullopt);
  state_->Write(std::move(key), std::nullopt);
}

bool CachefileStore::Exist(const IP& ip) { return GetByIP(ip).has_value(); }

Result<void> CachefileStore::FlushFakeIP() { return state_->Wait(Op::Flush); }

std::optional<IP> CachefileStore::GetByHost(const std::string& host) {
  auto v = state_->Get(host);
  if (!v || (v->size() != 4 && v->size() != 16)) return std::nullopt;
  return IP::FromBytes(*v);
}

std::optional<std::string> CachefileStore::GetByIP(const IP& ip) { return state_->Get(AddrKey(ip)); }

void CachefileStore::PutByHost(const std::string& host, const IP& ip) { state_->Write(host, AddrKey(ip)); }

void CachefileStore::PutByIP(const IP& ip, const std::string& host) { state_->Write(AddrKey(ip), host); }

void CachefileStore::Sync() { (void)state_->Wait(Op::Sync); }

}  // namespace component::fakeip
