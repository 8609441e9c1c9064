/*
 * Turns prefixes and single addresses into pairs of integers, one list per family, so that merging
 * and lookup are plain number comparisons. Adds only append and leave the lists unsorted; Merge
 * then sorts and joins them, which the binary search behind IsContain depends on. The binary
 * reader fills the same two lists without merging, so its input has to be in order already.
 */
#include "component/cidr/ipcidr_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

namespace component::cidr {

namespace {

using U128 = unsigned __int128;
using ReadFn = std::function<common::Result<size_t>(std::span<uint8_t>)>;

uint32_t V4Value(const common::IP& ip) {
  const auto& a = ip.Raw16();
  return (uint32_t{a[12]} << 24) | (uint32_t{a[13]} << 16) | (uint32_t{a[14]} << 8) | a[15];
}

U128 V6Value(const uint8_t* a) {
  U128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | a[i];
  return v;
}

common::IP V4Of(uint32_t v) {
  return common::IP::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
}

common::IP V6Of(U128 v) {
  std::array<uint8_t, 16> a;
  for (int i = 15; i >= 0; --i, v >>= 8) a[i] = static_cast<uint8_t>(v);
  return common::IP::V6(a);
}

// Sorts by start and joins ranges that overlap or touch.
template <typename T>
void MergeRanges(std::vector<std::pair<T, T>>& rr) {
  if (rr.empty()) return;
  std::sort(rr.begin(), rr.end());
  size_t out = 0;
  for (size_t i = 1; i < rr.size(); ++i) {
    auto& cur = rr[out];
    const auto& next = rr[i];
    if (cur.second == std::numeric_limits<T>::max() || next.first <= cur.second + 1) {
      cur.second = std::max(cur.second, next.second);
    } else {
      rr[++out] = next;
    }
  }
  rr.resize(out + 1);
  rr.shrink_to_fit();
}

// The last range whose start is not above v, and whether v lies inside it.
template <typename T>
bool Search(const std::vector<std::pair<T, T>>& rr, T v) {
  auto it =
      std::upper_bound(rr.begin(), rr.end(), v, [](T x, const std::pair<T, T>& r) { return x < r.first; });
  if (it == rr.begin()) return false;
  --it;
  return v >= it->first && v <= it->second;
}

// Loops because a read may return fewer bytes than asked. An end before the first byte of buf is
// ErrEOF, one after it ErrUnexpectedEOF.
common::Result<void> ReadFull(const ReadFn& read, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = read(buf.subspan(got));
    if (!n) return common::Fail(n.error());
    if (*n == 0) {
      return common::Fail(got == 0 ? common::errors::ErrEOF : common::errors::ErrUnexpectedEOF);
    }
    got += *n;
  }
  return {};
}

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsV4InV6(const uint8_t* a) { return std::memcmp(a, kV4InV6Prefix.data(), kV4InV6Prefix.size()) == 0; }

uint32_t V4Tail(const uint8_t* a) {
  return (uint32_t{a[12]} << 24) | (uint32_t{a[13]} << 16) | (uint32_t{a[14]} << 8) | a[15];
}

}  // namespace

common::Result<void> IpCidrSet::AddIpCidrForString(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    auto ip = common::IP::Parse(text);
    if (!ip) return common::Fail(ip.error());
    common::IP bare = ip->Zone().empty() ? *ip : ip->WithZone({});
    // Taken before the call, since arguments are evaluated in no fixed order and bare might
    // already be moved from.
    int bits = bare.BitLen();
    return AddIpCidr(common::Prefix(std::move(bare), bits));
  }
  auto prefix = common::Prefix::Parse(text);
  if (!prefix) return common::Fail(prefix.error());
  return AddIpCidr(*prefix);
}

common::Result<void> IpCidrSet::AddIpCidr(const common::Prefix& prefix) {
  if (!prefix.IsValid()) return common::Fail(fmt::format("not valid ipcidr range: {}", prefix.String()));
  common::Prefix masked = prefix.Masked();
  int host_bits = masked.Addr().BitLen() - masked.Bits();
  if (masked.Addr().Is4()) {
    uint32_t from = V4Value(masked.Addr());
    uint32_t span = host_bits == 32 ? std::numeric_limits<uint32_t>::max() : (uint32_t{1} << host_bits) - 1;
    v4_.emplace_back(from, from | span);
  } else {
    U128 from = V6Value(masked.Addr().Raw16().data());
    U128 span = host_bits == 128 ? ~U128{0} : (U128{1} << host_bits) - 1;
    v6_.emplace_back(from, from | span);
  }
  return {};
}

common::Result<void> IpCidrSet::Merge() {
  MergeRanges(v4_);
  MergeRanges(v6_);
  return {};
}

bool IpCidrSet::IsContain(const common::IP& ip) const {
  if (ip.Is4()) return Search(v4_, V4Value(ip));
  if (ip.Is6()) return Search(v6_, V6Value(ip.Raw16().data()));  // the zone is not part of the bytes
  return false;
}

std::vector<IpRange> IpCidrSet::Ranges() const {
  std::vector<IpRange> out;
  out.reserve(Size());
  for (const auto& [from, to] : v4_) out.push_back({V4Of(from), V4Of(to)});
  for (const auto& [from, to] : v6_) out.push_back({V6Of(from), V6Of(to)});
  return out;
}

common::Result<IpCidrSet> ReadIpCidrSet(const ReadFn& read) {
  uint8_t version;
  if (auto r = ReadFull(read, {&version, 1}); !r) return common::Fail(r.error());
  if (version != 1) return common::Fail(std::string(ErrVersionInvalid));

  uint8_t raw[8];
  if (auto r = ReadFull(read, raw); !r) return common::Fail(r.error());
  uint64_t v = 0;
  for (uint8_t b : raw) v = (v << 8) | b;
  // A count with the top bit set turns negative here and is refused together with zero.
  auto count = static_cast<int64_t>(v);
  if (count <= 0) return common::Fail(std::string(ErrLengthInvalid));

  // Room grows with the ranges actually read, so a count larger than the input ends at the first
  // missing address having taken no more than the input supplied.
  IpCidrSet set;
  uint8_t from[16], to[16];
  for (int64_t i = 0; i < count; ++i) {
    if (auto r = ReadFull(read, from); !r) return common::Fail(r.error());
    if (auto r = ReadFull(read, to); !r) return common::Fail(r.error());
    if (IsV4InV6(from)) {
      // A "to" of the other family is out of place in a merged list: the range then runs to the
      // family's end, which answers wrongly for a broken file but never fails.
      uint32_t end = IsV4InV6(to) ? V4Tail(to) : std::numeric_limits<uint32_t>::max();
      set.v4_.emplace_back(V4Tail(from), end);
    } else {
      U128 a = V6Value(from);
      set.v6_.emplace_back(a, IsV4InV6(to) ? a : V6Value(to));
    }
  }
  return set;
}

common::Result<IpCidrSet> ReadIpCidrSet(std::span<const uint8_t>& in) {
  // The span is captured by reference, so the caller's view moves on with each read, even if a
  // later one fails. Once it is empty n is 0, which ReadFull takes as the end.
  return ReadIpCidrSet([&in](std::span<uint8_t> buf) -> common::Result<size_t> {
    size_t n = std::min(buf.size(), in.size());
    if (n > 0) std::memcpy(buf.data(), in.data(), n);
    in = in.subspan(n);
    return n;
  });
}

}  // namespace component::cidr
