/*
 * Builds Mux.Cool frames at the end of a caller's buffer and cuts them from the front of a
 * received span. The writers that can fail check sizes and gather the metadata aside first, so a
 * refusal leaves the buffer as it was and frames already in it stay usable. On the reading side
 * ParseHead bounds the metadata length, and DecodeFrame relies on that bound before it looks for a
 * target and data. No state is kept between calls: after a short result the caller passes the same
 * bytes again with more behind them.
 */
#include "transport/muxcool/codec.h"

#include <cstring>

namespace transport::muxcool {

using common::Result;
using common::net::Socksaddr;

const common::Error ErrInvalidMetaLen = common::Error::Sentinel("invalid metalen");
const common::Error ErrBadFrame = common::Error::Sentinel("mux.cool: bad frame");

namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void AppendData(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
  Put16(out, static_cast<uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

// Network, port and address, as New frames carry them.
Result<void> AppendTarget(std::vector<uint8_t>& meta, uint8_t network, const Socksaddr& target) {
  if (!target.IsValid()) return common::Fail("mux.cool: no target");
  if (target.IsFqdn() && target.fqdn.size() > 255) return common::Fail("mux.cool: target name too long");
  meta.push_back(network);
  Put16(meta, target.port);
  if (target.IsFqdn()) {
    meta.push_back(kAddrDomain);
    meta.push_back(static_cast<uint8_t>(target.fqdn.size()));
    meta.insert(meta.end(), target.fqdn.begin(), target.fqdn.end());
  } else {
    common::IP ip = target.addr.Unmap();
    meta.push_back(ip.Is4() ? kAddrIPv4 : kAddrIPv6);
    std::string_view b = ip.Bytes();
    meta.insert(meta.end(), b.begin(), b.end());
  }
  return {};
}

const common::Error ErrDataTooLong = common::Error::Sentinel("mux.cool: data too long");

}  // namespace

std::optional<Socksaddr> ParseTarget(std::span<const uint8_t> m, uint8_t& network) {
  // Network, two port bytes and the address type must be there before any is read. The network is
  // stored before the address is checked, so it means something only when a target is returned.
  if (m.size() < 4) return std::nullopt;
  network = m[0];
  uint16_t port = Get16(&m[1]);
  uint8_t type = m[3];
  m = m.subspan(4);
  switch (type) {
    case kAddrIPv4:
    case kAddrIPv6: {
      size_t n = type == kAddrIPv4 ? 4 : 16;
      if (m.size() < n) return std::nullopt;
      auto ip = common::IP::FromBytes(std::string_view(reinterpret_cast<const char*>(m.data()), n));
      return Socksaddr{ip, {}, port};
    }
    case kAddrDomain: {
      // The name's length byte counts itself out: "a.io" needs 1 + 4 bytes. An empty name is
      // malformed, and bytes after the name are ignored.
      if (m.empty() || m[0] == 0 || m.size() < 1u + m[0]) return std::nullopt;
      return Socksaddr::FromFqdn(std::string(reinterpret_cast<const char*>(m.data() + 1), m[0]), port);
    }
    default:
      return std::nullopt;
  }
}

Result<void> AppendNew(std::vector<uint8_t>& out, uint16_t id, uint8_t network, const Socksaddr& target,
                       std::span<const uint8_t> data) {
  if (data.size() > kMaxFrameData) return common::Fail(ErrDataTooLong);
  // The metadata length goes in front of the metadata but is known only once the target is
  // written, hence the separate buffer.
  std::vector<uint8_t> meta;
  Put16(meta, id);
  meta.push_back(kStatusNew);
  meta.push_back(data.empty() ? 0 : kOptData);
  if (auto r = AppendTarget(meta, network, target); !r) return r;
  Put16(out, static_cast<uint16_t>(meta.size()));
  out.insert(out.end(), meta.begin(), meta.end());
  if (!data.empty()) AppendData(out, data);
  return {};
}

void AppendKeep(std::vector<uint8_t>& out, uint16_t id, std::span<const uint8_t> data) {
  // Four bytes of metadata: two of ID, one of status, one of option.
  Put16(out, 4);
  Put16(out, id);
  out.push_back(kStatusKeep);
  out.push_back(kOptData);
  AppendData(out, data);
}

Result<void> AppendDatagram(std::vector<uint8_t>& out, uint16_t id, const Socksaddr* addr,
                            std::span<const uint8_t> data) {
  if (data.size() > kMaxFrameData) return common::Fail(ErrDataTooLong);
  if (!addr) {
    AppendKeep(out, id, data);
    return {};
  }
  std::vector<uint8_t> meta;
  Put16(meta, id);
  meta.push_back(kStatusKeep);
  meta.push_back(kOptData);
  if (auto r = AppendTarget(meta, kNetworkUDP, *addr); !r) return r;
  Put16(out, static_cast<uint16_t>(meta.size()));
  out.insert(out.end(), meta.begin(), meta.end());
  AppendData(out, data);
  return {};
}

void AppendEnd(std::vector<uint8_t>& out, uint16_t id) {
  Put16(out, 4);
  Put16(out, id);
  out.push_back(kStatusEnd);
  out.push_back(0);
}

void AppendKeepAlive(std::vector<uint8_t>& out) {
  Put16(out, 4);
  Put16(out, 0);
  out.push_back(kStatusKeepAlive);
  out.push_back(0);
}

Result<FrameHead> ParseHead(std::span<const uint8_t, 6> in) {
  FrameHead h;
  h.meta_len = Get16(in.data());
  // The lower bound also protects DecodeFrame, whose end - 6 would wrap around for a length under
  // 4.
  if (h.meta_len > kMaxMetaLen || h.meta_len < 4) return common::Fail(ErrInvalidMetaLen);
  h.id = Get16(in.data() + 2);
  h.status = in[4];
  h.option = in[5];
  return h;
}

Result<std::optional<Frame>> DecodeFrame(std::span<const uint8_t> in) {
  if (in.size() < 6) return std::nullopt;
  auto head = ParseHead(in.first<6>());
  if (!head) return common::Fail(head.error());
  Frame f;
  f.head = *head;
  // The length field does not count its own two bytes. For 0 4 0 1 2 1 0 2 h i, end is 6, the data
  // length 2 is read there, the data starts at 8 and the frame size is 10.
  size_t end = 2 + size_t{head->meta_len};
  if (in.size() < end) return std::nullopt;
  const auto rest = in.subspan(6, end - 6);
  // In a Keep frame the address is optional, so its first extra byte decides; other extra metadata
  // is stepped over.
  if (head->status == kStatusNew ||
      (head->status == kStatusKeep && !rest.empty() && rest[0] == kNetworkUDP)) {
    f.target = ParseTarget(rest, f.network);
    if (!f.target) return common::Fail(ErrBadFrame);
  }
  if (head->HasData()) {
    if (in.size() < end + 2) return std::nullopt;
    size_t len = Get16(in.data() + end);
    end += 2;
    if (in.size() < end + len) return std::nullopt;
    f.data = in.subspan(end, len);
    end += len;
  }
  f.size = end;
  return f;
}

}  // namespace transport::muxcool
