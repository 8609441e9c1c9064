// LruCache: a bounded key-value cache kept in order of last use, whose entries expire lazily after a
// maximum age in whole seconds. Nothing runs in the background: expired entries are dropped when a
// lookup meets them or when they reach the old end of the order. One mutex guards each cache; the
// constructor of GetOrStore and the function of Compute run under it and must not use the same cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace common::lru {

// Options, applied in order.
struct WithAge {
  int64_t seconds;  // 0 or less: entries never expire
};
// The bound a size of 0 or less stands for, so that a configured size never leaves a cache unbounded.
inline constexpr int64_t DefaultSize = 4096;
// Without this option a cache has no size bound (its entries should then expire by age).
struct WithSize {
  int64_t size;  // 0 or less: DefaultSize
};
struct WithStale {
  bool stale;  // expired entries are neither dropped nor hidden
};
struct WithUpdateAgeOnGet {};
// Called for every entry that leaves one by one (Delete, expiry, size bound, deleting Compute).
template <typename F>
struct WithEvict {
  F fn;
};
template <typename F>
WithEvict(F) -> WithEvict<F>;
// The clock, in whole seconds since the Unix epoch; the wall clock by default.
struct WithClock {
  std::function<int64_t()> now;
};

template <typename K, typename V, typename Hash = std::hash<K>>
class LruCache {
 public:
  using EvictCallback = std::function<void(const K&, const V&)>;
  using TimePoint = std::chrono::system_clock::time_point;

  template <typename... Options>
  explicit LruCache(Options&&... options) {
    (apply(std::forward<Options>(options)), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  template <typename... Options>
  static std::shared_ptr<LruCache> New(Options&&... options) {
    return std::make_shared<LruCache>(std::forward<Options>(options)...);
  }

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lock(mu_);
    entry* e = get(key);
    if (e == nullptr) return {V{}, false};
    return {e->value, true};
  }

  // The value, its expiry (whole seconds) and whether it was found.
  std::tuple<V, TimePoint, bool> GetWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    entry* e = get(key);
    if (e == nullptr) return {V{}, TimePoint{}, false};
    return {e->value, ToTime(e->expires), true};
  }

  bool Exist(const K& key) {
    std::lock_guard lock(mu_);
    return cache_.contains(key);
  }

  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    set(key, std::move(value));
  }

  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lock(mu_);
    setWithExpire(key, std::move(value),
                  std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count());
  }

  // The held value and true, or the constructor's value (now stored) and false.
  template <typename F>
  std::pair<V, bool> GetOrStore(const K& key, F&& constructor) {
    std::lock_guard lock(mu_);
    if (entry* e = get(key)) return {e->value, true};
    V value = constructor();
    set(key, value);
    return {std::move(value), false};
  }

  // fn(old value, found) -> (new value, delete); returns the value now held and whether one is.
  template <typename F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    std::lock_guard lock(mu_);
    entry* e = get(key);
    auto [value, remove] = e != nullptr ? fn(e->value, true) : fn(V{}, false);
    if (remove) {
      if (e != nullptr) deleteElement(cache_.find(key)->second);
      return {V{}, false};
    }
    set(key, value);
    return {std::move(value), true};
  }

  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) deleteElement(it->second);
  }

  void Clear() {
    std::lock_guard lock(mu_);
    cache_.clear();
    lru_.clear();
  }

  // Replaces the other cache's entries by copies of this one's, keeping the order of use; the other
  // cache keeps its options and no callback is made.
  void CloneTo(LruCache& other) {
    if (&other == this) return;
    std::lock_guard lock(mu_);
    std::lock_guard other_lock(other.mu_);
    other.cache_.clear();
    other.lru_.clear();
    for (const entry& e : lru_) {
      other.lru_.push_back(e);
      other.cache_.emplace(e.key, std::prev(other.lru_.end()));
    }
  }

  size_t Len() {
    std::lock_guard lock(mu_);
    return lru_.size();
  }

 private:
  struct entry {
    K key;
    V value;
    int64_t expires;
  };
  using List = std::list<entry>;  // front: least recently used

  void apply(const WithAge& o) { maxAge_ = o.seconds; }
  void apply(const WithSize& o) { maxSize_ = o.size > 0 ? o.size : DefaultSize; }
  void apply(const WithStale& o) { staleReturn_ = o.stale; }
  void apply(const WithUpdateAgeOnGet&) { updateAgeOnGet_ = true; }
  void apply(WithClock o) { now_ = std::move(o.now); }
  template <typename F>
  void apply(WithEvict<F> o) {
    onEvict_ = std::move(o.fn);
  }

  static TimePoint ToTime(int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

  int64_t now() const {
    if (now_) return now_();
    return static_cast<int64_t>(std::time(nullptr));
  }

  bool expiring() const { return maxAge_ > 0 && !staleReturn_; }

  void deleteElement(typename List::iterator it) {
    entry e = std::move(*it);
    cache_.erase(e.key);
    lru_.erase(it);
    if (onEvict_) onEvict_(e.key, e.value);
  }

  void maybeDeleteOldest() {
    if (!expiring()) return;
    int64_t t = now();
    while (!lru_.empty() && t >= lru_.front().expires) deleteElement(lru_.begin());
  }

  entry* get(const K& key) {
    auto found = cache_.find(key);
    if (found == cache_.end()) return nullptr;
    auto it = found->second;
    if (expiring() && now() >= it->expires) {
      deleteElement(it);
      maybeDeleteOldest();
      return nullptr;
    }
    lru_.splice(lru_.end(), lru_, it);
    if (maxAge_ > 0 && updateAgeOnGet_) it->expires = now() + maxAge_;
    return &*it;
  }

  void setWithExpire(const K& key, V value, int64_t expires) {
    if (auto found = cache_.find(key); found != cache_.end()) {
      auto it = found->second;
      lru_.splice(lru_.end(), lru_, it);
      it->value = std::move(value);
      it->expires = expires;
    } else {
      lru_.push_back(entry{key, std::move(value), expires});
      cache_.emplace(key, std::prev(lru_.end()));
      if (maxSize_ > 0 && static_cast<int64_t>(lru_.size()) > maxSize_) deleteElement(lru_.begin());
    }
    maybeDeleteOldest();
  }

  void set(const K& key, V value) {
    int64_t expires = maxAge_ > 0 ? now() + maxAge_ : 0;
    setWithExpire(key, std::move(value), expires);
  }

  int64_t maxAge_ = 0;
  int64_t maxSize_ = 0;
  std::mutex mu_;
  std::unordered_map<K, typename List::iterator, Hash> cache_;
  List lru_;
  bool updateAgeOnGet_ = false;
  bool staleReturn_ = false;
  EvictCallback onEvict_;
  std::function<int64_t()> now_;
};

}  // namespace common::lru
