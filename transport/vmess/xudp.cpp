/*
 * Converts UDP datagrams to self-delimiting frames and back. A frame is a big-endian metadata
 * length, the metadata and, when the data option is set, a payload length and payload. DecodeFrame
 * keeps no state: its caller passes the unread bytes, drops the reported size after a frame, and
 * calls again with more input after an empty result.
 */
#include "transport/vmess/xudp.h"

namespace transport::vmess::xudp {

using common::Result;

const common::Error ErrBadFrame = common::Error::Sentinel("xudp: bad frame");

namespace {

// Keeps only the low 16 bits, so callers bound v first.
void Put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Does no bounds check; callers make sure that two bytes are there.
uint16_t Get16(std::span<const uint8_t> in) { return static_cast<uint16_t>(in[0] << 8 | in[1]); }

}  // namespace

Result<void> EncodeFrame(std::vector<uint8_t>& out, bool first, const common::net::Socksaddr& to,
                         const GlobalID& id, std::span<const uint8_t> payload) {
  if (!to.IsValid()) return common::Fail("xudp: empty destination");
  if (to.IsFqdn() && to.fqdn.size() > 255)
    return common::Fail("xudp: destination host longer than 255 bytes");
  if (payload.size() > 0xffff) return common::Fail("xudp: datagram too large");
  // The two leading zeros are session 0; the metadata length is written separately below.
  std::vector<uint8_t> meta = {0,
                               0,
                               first ? kStatusNew : kStatusKeep,
                               kOptData,
                               kNetworkUDP,
                               static_cast<uint8_t>(to.port >> 8),
                               static_cast<uint8_t>(to.port)};
  if (to.IsFqdn()) {
    meta.push_back(0x02);
    meta.push_back(static_cast<uint8_t>(to.fqdn.size()));
    meta.insert(meta.end(), to.fqdn.begin(), to.fqdn.end());
  } else {
    const common::IP ip = to.addr.Unmap();
    const auto b = ip.Bytes();
    meta.push_back(ip.Is4() ? 0x01 : 0x03);
    meta.insert(meta.end(), b.begin(), b.end());
  }
  if (first) meta.insert(meta.end(), id.begin(), id.end());
  Put16(out, meta.size());
  out.insert(out.end(), meta.begin(), meta.end());
  Put16(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

Result<std::optional<Frame>> DecodeFrame(std::span<const uint8_t> in) {
  if (in.size() < 2) return std::optional<Frame>{};
  const size_t meta_len = Get16(in);
  if (meta_len < 4) return common::Fail(ErrBadFrame);
  if (in.size() < 2 + meta_len) return std::optional<Frame>{};
  auto meta = in.subspan(2, meta_len);
  Frame f;
  f.session = Get16(meta);
  f.status = meta[2];
  f.option = meta[3];
  auto rest = meta.subspan(4);
  // A New or Keep frame with bare four-byte metadata is accepted and leaves addr empty.
  if ((f.status == kStatusNew || f.status == kStatusKeep) && !rest.empty()) {
    if (rest.size() < 4 || rest[0] != kNetworkUDP) return common::Fail(ErrBadFrame);
    const uint16_t port = Get16(rest.subspan(1));
    const uint8_t type = rest[3];
    rest = rest.subspan(4);
    size_t n = 0;
    if (type == 0x01) {
      n = 4;
    } else if (type == 0x03) {
      n = 16;
    } else if (type == 0x02) {
      if (rest.empty()) return common::Fail(ErrBadFrame);
      // Here n counts the length byte too: "a.b" gives 4, and 1 means an empty name.
      n = 1 + static_cast<size_t>(rest[0]);
      if (n == 1) return common::Fail(ErrBadFrame);
    } else {
      return common::Fail(ErrBadFrame);
    }
    if (rest.size() < n) return common::Fail(ErrBadFrame);
    if (type == 0x02) {
      f.addr = common::net::Socksaddr::FromFqdn(std::string(rest.begin() + 1, rest.begin() + n), port);
    } else {
      const std::string_view raw(reinterpret_cast<const char*>(rest.data()), n);
      f.addr = common::net::Socksaddr::From(common::AddrPort(common::IP::FromBytes(raw), port));
    }
    rest = rest.subspan(n);
    // The id is optional. One to seven leftover bytes are not taken as an id and fail the check
    // below.
    if (f.status == kStatusNew && rest.size() >= 8) {
      GlobalID id;
      std::copy(rest.begin(), rest.begin() + 8, id.begin());
      f.global_id = id;
      rest = rest.subspan(8);
    }
    if (!rest.empty()) return common::Fail(ErrBadFrame);
  }
  size_t size = 2 + meta_len;
  // This applies to any status, so size also covers data on an End frame.
  if (f.option & kOptData) {
    if (in.size() < size + 2) return std::optional<Frame>{};
    const size_t len = Get16(in.subspan(size));
    if (in.size() < size + 2 + len) return std::optional<Frame>{};
    f.payload = in.subspan(size + 2, len);
    size += 2 + len;
  }
  f.size = size;
  return std::optional<Frame>(f);
}

}  // namespace transport::vmess::xudp
