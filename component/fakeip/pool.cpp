#include "component/fakeip/pool.h"

#include <algorithm>

#include "component/fakeip/cachefile_store.h"
#include "component/fakeip/memory_store.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/trie/text.h"
#include "log/log.h"

namespace component::fakeip {

using common::IP;
using common::Prefix;
using common::Result;
using profile::cachefile::CacheFile;

const common::Error ErrInvalidRange = common::Error::Sentinel("ipnet don't have valid ip");

namespace {

// The range's last address: the network address with every host bit set.
IP LastOf(const Prefix& p) {
  std::string bytes(p.Masked().Addr().Bytes());
  int host_bits = p.Addr().BitLen() - p.Bits();
  for (int i = static_cast<int>(bytes.size()) - 1; host_bits > 0; --i, host_bits -= 8) {
    uint8_t mask = host_bits >= 8 ? 0xff : static_cast<uint8_t>((1u << host_bits) - 1);
    bytes[i] = static_cast<char>(static_cast<uint8_t>(bytes[i]) | mask);
  }
  return IP::FromBytes(bytes);
}

}  // namespace

Result<PoolPtr> Pool::New(const Prefix& ipnet, int size, bool persistence) {
  return Make(ipnet, size, persistence ? &profile::cachefile::DefaultCacheFile() : nullptr);
}

Result<PoolPtr> Pool::NewOnCacheFile(const Prefix& ipnet, int size, CacheFile& file) {
  return Make(ipnet, size, &file);
}

Result<PoolPtr> Pool::Make(const Prefix& ipnet, int size, CacheFile* file) {
  if (!ipnet.IsValid()) return common::Fail(ErrInvalidRange);
  IP network = ipnet.Masked().Addr();
  IP gateway = network.Next();
  IP first = gateway.Next().Next().Next();
  IP last = LastOf(ipnet);
  if (!gateway.IsValid() || !first.IsValid() || !(first < last)) return common::Fail(ErrInvalidRange);

  PoolPtr p(new Pool());
  p->gateway_ = gateway;
  p->first_ = first;
  p->last_ = last;
  p->offset_ = first.Prev();
  p->ipnet_ = ipnet;
  if (file != nullptr && !file->HasDB()) {
    logging::Warnln("[FakeIP] cache file {} unavailable, fake-ip pairs of {} are kept in memory",
                    file->Path(), ipnet.String());
    file = nullptr;
  }
  if (file != nullptr) {
    const char* bucket =
        ipnet.Addr().Is4() ? profile::cachefile::BucketFakeip : profile::cachefile::BucketFakeip6;
    // Unsaved entries are kept for a name and an address each of the whole range, up to 65536 names
    // (a /16), and never for fewer names than the memory store would keep.
    int host_bits = ipnet.Addr().BitLen() - ipnet.Bits();
    size_t names = host_bits >= 16 ? size_t{1} << 16 : size_t{1} << host_bits;
    size_t keep = std::max(names, static_cast<size_t>(size > 0 ? size : common::lru::DefaultSize)) * 2;
    p->store_ = std::make_unique<CachefileStore>(*file, bucket, keep);
    p->persistent_ = true;
    p->restoreState();
  } else {
    p->store_ = std::make_unique<MemoryStore>(size);
  }
  return p;
}

void Pool::restoreState() {
  if (store_->GetByHost(CycleKey)) cycle_ = true;
  auto saved = store_->GetByHost(OffsetKey);
  // A position outside what this range hands out (a changed range, or a damaged file) starts over.
  bool usable = saved && ipnet_.Contains(*saved) && !(*saved < first_.Prev()) && *saved < last_;
  if (saved && usable) {
    offset_ = *saved;
    return;
  }
  // Deferred to the first use: a pool that replaces a running one over the same range takes its
  // position instead (CloneTo), and the pairs that one still hands out stay.
  if (saved || store_->Exist(first_)) flush_pending_ = true;
}

void Pool::Settle() {
  if (!flush_pending_) return;
  flush_pending_ = false;
  if (auto r = flush(); !r) {
    logging::Warnln("[FakeIP] flush fake-ip pool {} failed: {}", ipnet_.String(), r.error().Text());
  }
}

IP Pool::Lookup(std::string_view host) {
  std::string h = trie::ToLowerText(host);
  std::lock_guard lock(mux_);
  Settle();
  // A name the file cannot key by (empty, or spelt like a state key) gets a fresh address each time.
  if (persistent_ && (h.empty() || IsStateKey(h))) return get(h);
  if (auto ip = store_->GetByHost(h)) return *ip;
  IP ip = get(h);
  store_->PutByHost(h, ip);
  return ip;
}

IP Pool::get(const std::string& host) {
  offset_ = offset_.Next();
  if (!offset_.IsValid() || !(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  return offset_;
}

std::optional<std::string> Pool::LookBack(const IP& ip) {
  std::lock_guard lock(mux_);
  Settle();
  return store_->GetByIP(ip);
}

bool Pool::Exist(const IP& ip) {
  std::lock_guard lock(mux_);
  Settle();
  return store_->Exist(ip);
}

Result<void> Pool::flush() {
  flush_pending_ = false;
  auto r = store_->FlushFakeIP();
  if (!r) return r;
  cycle_ = false;
  offset_ = first_.Prev();
  return {};
}

Result<void> Pool::FlushFakeIP() {
  std::lock_guard lock(mux_);
  return flush();
}

void Pool::StoreState() {
  std::lock_guard lock(mux_);
  if (!persistent_) return;
  Settle();
  store_->PutByHost(OffsetKey, offset_);
  if (cycle_) store_->PutByHost(CycleKey, offset_);
  store_->Sync();
}

void Pool::CloneTo(Pool& other) {
  if (&other == this) return;
  std::scoped_lock lock(mux_, other.mux_);
  store_->CloneTo(*other.store_);
  // Over the same range the hand-out goes on where it was, so an address that clients may still
  // hold for one name is not given to another.
  if (first_ == other.first_ && last_ == other.last_) {
    other.offset_ = offset_;
    other.cycle_ = cycle_;
    // With the same kind of store the running pool's pairs are the new one's, so its verdict on a
    // pending flush stands.
    if (persistent_ == other.persistent_) other.flush_pending_ = flush_pending_;
  }
}

}  // namespace component::fakeip
