// ARC: an adaptive replacement cache. Entries requested once sit in t1, entries requested again in t2;
// the keys of entries dropped from each are remembered as ghosts (b1, b2), and a request for a ghost
// moves the target share p of t1 towards the side that was asked for. Entries carry an expiry in whole
// seconds that the cache reports but never enforces. One mutex guards each cache. A capacity of 0 or
// less (or none given) is DefaultSize, so every cache is bounded.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace common::arc {

inline constexpr int64_t DefaultSize = 4096;

struct WithSize {
  int64_t size;  // 0 or less: DefaultSize
};

template <typename K, typename V, typename Hash = std::hash<K>>
class ARC {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  template <typename... Options>
  explicit ARC(Options&&... options) {
    (apply(std::forward<Options>(options)), ...);
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  template <typename... Options>
  static std::shared_ptr<ARC> New(Options&&... options) {
    return std::make_shared<ARC>(std::forward<Options>(options)...);
  }

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lock(mutex_);
    entry* e = get(key);
    if (e == nullptr) return {V{}, false};
    return {e->value, true};
  }

  std::tuple<V, TimePoint, bool> GetWithExpire(const K& key) {
    std::lock_guard lock(mutex_);
    entry* e = get(key);
    if (e == nullptr) return {V{}, TimePoint{}, false};
    return {e->value, TimePoint(std::chrono::seconds(e->expires)), true};
  }

  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lock(mutex_);
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
    if (auto it = cache_.find(key); it != cache_.end()) {
      entry& e = *it->second;
      e.value = std::move(value);
      e.expires = secs;
      if (e.ghost) ++len_;
      e.ghost = false;
      req(&e);
      return;
    }
    auto e = std::make_unique<entry>(entry{key, std::move(value), nullptr, {}, false, secs});
    ++len_;
    entry* raw = e.get();
    cache_.emplace(key, std::move(e));
    req(raw);
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    clear();
  }

  int64_t Len() {
    std::lock_guard lock(mutex_);
    return len_;
  }

  // The target size of t1 (inspection).
  int64_t P() {
    std::lock_guard lock(mutex_);
    return p_;
  }

 private:
  struct entry;
  using List = std::list<entry*>;  // front: most recently requested

  struct entry {
    K key;
    V value;
    List* ll;
    typename List::iterator el;
    bool ghost;
    int64_t expires;
  };

  void apply(const WithSize& o) { c_ = o.size > 0 ? o.size : DefaultSize; }

  static int64_t size(const List& l) { return static_cast<int64_t>(l.size()); }

  void clear() {
    p_ = 0;
    t1_.clear();
    b1_.clear();
    t2_.clear();
    b2_.clear();
    len_ = 0;
    cache_.clear();
  }

  void setMRU(entry* e, List& list) {
    if (e->ll != nullptr) e->ll->erase(e->el);
    list.push_front(e);
    e->ll = &list;
    e->el = list.begin();
  }

  // Forgets the oldest entry of `list`; nothing to do on an empty list.
  void delLRU(List& list) {
    if (list.empty()) return;
    entry* e = list.back();
    list.pop_back();
    if (!e->ghost) --len_;
    // By iterator: the key lives in the node being erased.
    cache_.erase(cache_.find(e->key));
  }

  void ghostLRU(List& from, List& to) {
    if (from.empty()) return;
    entry* e = from.back();
    if (!e->ghost) --len_;
    e->ghost = true;
    e->value = V{};
    setMRU(e, to);
  }

  void replace(entry* e) {
    if (size(t1_) > 0 && (size(t1_) > p_ || (e->ll == &b2_ && size(t1_) == p_))) {
      ghostLRU(t1_, b1_);
    } else {
      ghostLRU(t2_, b2_);
    }
  }

  void req(entry* e) {
    if (e->ll == &t1_ || e->ll == &t2_) {
      setMRU(e, t2_);
    } else if (e->ll == &b1_) {
      int64_t d = size(b2_) > size(b1_) ? size(b2_) / size(b1_) : 1;
      p_ = std::min(p_ + d, c_);
      replace(e);
      setMRU(e, t2_);
    } else if (e->ll == &b2_) {
      int64_t d = size(b1_) > size(b2_) ? size(b1_) / size(b2_) : 1;
      p_ = std::max<int64_t>(p_ - d, 0);
      replace(e);
      setMRU(e, t2_);
    } else {
      int64_t l1 = size(t1_) + size(b1_);
      if (l1 == c_) {
        if (size(t1_) < c_) {
          delLRU(b1_);
          replace(e);
        } else {
          delLRU(t1_);
        }
      } else if (l1 < c_) {
        int64_t total = l1 + size(t2_) + size(b2_);
        if (total >= c_) {
          if (total == 2 * c_) delLRU(b2_);
          replace(e);
        }
      }
      setMRU(e, t1_);
    }
  }

  entry* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    entry* e = it->second.get();
    req(e);
    return e->ghost ? nullptr : e;
  }

  int64_t p_ = 0;
  int64_t c_ = DefaultSize;
  List t1_, b1_, t2_, b2_;
  std::mutex mutex_;
  int64_t len_ = 0;
  std::unordered_map<K, std::unique_ptr<entry>, Hash> cache_;
};

}  // namespace common::arc
