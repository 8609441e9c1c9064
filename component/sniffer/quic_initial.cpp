/*
 * Decrypts a client's QUIC Initial packet at the start of a datagram and collects the TLS
 * handshake bytes it carries. ReadQuicInitial checks the header, derives keys from the version's
 * salt and the destination connection ID, removes header protection, opens the payload and lets
 * walkFrames pass CRYPTO frames to the caller's sink. CryptoStream can gather those pieces: Add
 * takes them in any order, Complete tells when one whole message is there, and Release gives the
 * buffer back.
 */
#include "component/sniffer/quic_initial.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "component/sniffer/errors.h"
#include "lib/crypto/aes.h"
#include "lib/crypto/hkdf.h"

namespace component::sniffer {

namespace {

using common::Fail;
using common::Result;

constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                                  0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr size_t kMaskSize = 16;
// The sample starts 4 bytes past the start of the packet number, as if that number had its
// greatest length, because its true length is still masked.
constexpr size_t kSampleOffset = 4;

// A cursor over bytes; every read reports whether the bytes were there.
struct Cursor {
  std::span<const uint8_t> data;
  size_t pos = 0;

  size_t Left() const { return data.size() - pos; }
  bool Byte(uint8_t& out) {
    if (Left() < 1) return false;
    out = data[pos++];
    return true;
  }
  bool Skip(uint64_t n) {
    if (Left() < n) return false;
    pos += n;
    return true;
  }
  // The top two bits of the first byte give a length of 1, 2, 4 or 8 bytes, and the remaining bits
  // are big-endian: 0x41 0x02 is two bytes, 1 << 8 | 2 = 258. On failure pos does not move.
  bool Varint(uint64_t& out) {
    if (Left() < 1) return false;
    const size_t len = size_t{1} << (data[pos] >> 6);
    if (Left() < len) return false;
    out = data[pos] & 0x3f;
    for (size_t i = 1; i < len; ++i) out = out << 8 | data[pos + i];
    pos += len;
    return true;
  }
};

// A pooled scratch region, returned when the parse ends.
struct Scratch {
  common::buf::Block block = common::buf::Get(kQuicBufferSize);
  ~Scratch() { (void)common::buf::Put(block); }
};

Result<QuicPacket> walkFrames(std::span<const uint8_t> plain, const CryptoSink& sink) {
  const auto eof = [] { return Fail(common::errors::ErrUnexpectedEOF); };
  Cursor c{plain};
  while (c.Left() > 0) {
    uint8_t type = c.data[c.pos];
    if (type == 0) {
      while (c.Left() > 0 && c.data[c.pos] == 0) ++c.pos;  // PADDING
      continue;
    }
    ++c.pos;
    uint64_t v = 0;
    switch (type) {
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {  // ACK
        uint64_t ranges = 0;
        if (!c.Varint(v) || !c.Varint(v) || !c.Varint(ranges) || !c.Varint(v)) return eof();
        // A huge range count cannot spin for long, as each round consumes at least two bytes or
        // fails.
        for (uint64_t i = 0; i < ranges; ++i) {
          if (!c.Varint(v) || !c.Varint(v)) return eof();
        }
        if (type == 0x03 && (!c.Varint(v) || !c.Varint(v) || !c.Varint(v))) return eof();
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        uint64_t reason = 0;
        if (!c.Varint(v) || !c.Varint(v) || !c.Varint(reason) || !c.Skip(reason)) return eof();
        break;
      }
      case 0x06: {  // CRYPTO
        uint64_t offset = 0, length = 0;
        if (!c.Varint(offset) || !c.Varint(length)) return eof();
        if (c.Left() < length) return eof();
        // offset is below 2^62 and length is bounded by the bytes left, so the sum cannot wrap.
        // This limit also keeps CryptoStream::Add inside its buffer.
        if (offset + length > kQuicBufferSize) return Fail(common::errors::ErrShortBuffer);
        // The span points into the scratch block, which goes back to the pool when ReadQuicInitial
        // returns, so the sink has to copy what it keeps.
        auto more = sink(offset, c.data.subspan(c.pos, length));
        if (!more) return Fail(more.error());
        if (!*more) return QuicPacket::kStopped;
        c.pos += length;
        break;
      }
      default:
        return Fail(ErrNotQUICInitial);
    }
  }
  return QuicPacket::kDone;
}

}  // namespace

Result<QuicPacket> ReadQuicInitial(std::span<const uint8_t> datagram, const CryptoSink& sink) {
  Cursor c{datagram};
  uint8_t b0 = 0;
  if (!c.Byte(b0)) return Fail(ErrNotQUIC);
  if ((b0 & 0x80) == 0 || (b0 & 0x40) == 0) return Fail(ErrNotQUICInitial);

  if (c.Left() < 4) return Fail(ErrNotQUIC);
  const uint32_t version =
      static_cast<uint32_t>(datagram[1]) << 24 | datagram[2] << 16 | datagram[3] << 8 | datagram[4];
  c.pos += 4;
  std::span<const uint8_t> salt;
  if (version == kQuicVersion1) {
    salt = kSaltV1;
  } else if (version == kQuicVersionDraft29) {
    salt = kSaltDraft29;
  } else {
    return Fail(ErrNotQUIC);
  }

  uint8_t dcid_len = 0;
  if (!c.Byte(dcid_len) || dcid_len == 0 || c.Left() < dcid_len) return Fail(ErrNotQUIC);
  const auto dcid = datagram.subspan(c.pos, dcid_len);
  c.pos += dcid_len;

  // Other long-header types are reported rather than failed, so that they do not end the sniffing
  // of the flow.
  if ((b0 & 0x30) != 0) return QuicPacket::kNotInitial;

  uint8_t scid_len = 0;
  uint64_t token = 0, length = 0;
  if (!c.Byte(scid_len) || !c.Skip(scid_len) || !c.Varint(token) || token > datagram.size() ||
      !c.Skip(token) || !c.Varint(length)) {
    return Fail(ErrNotQUIC);
  }
  const size_t p = c.pos;

  auto initial = lib::crypto::HkdfExtractSha256(salt, dcid);
  auto secret = lib::crypto::HkdfExpandLabelSha256(initial, "client in", {}, 32);
  if (!secret) return Fail(secret.error());
  auto hp = lib::crypto::HkdfExpandLabelSha256(*secret, "quic hp", {}, 16);
  auto key = lib::crypto::HkdfExpandLabelSha256(*secret, "quic key", {}, 16);
  auto iv = lib::crypto::HkdfExpandLabelSha256(*secret, "quic iv", {}, 12);
  if (!hp || !key || !iv) return Fail(ErrNotQUIC);

  // The scratch block holds the mask and then the packet up to p + length. Bounding length here
  // also keeps the later sums from overflowing.
  if (kMaskSize + p + length > kQuicBufferSize) return Fail(ErrNotQUIC);
  if (datagram.size() < p + kSampleOffset + kMaskSize) return Fail(ErrNotQUIC);
  auto mask = lib::crypto::Aes128EncryptBlock(*hp, datagram.subspan(p + kSampleOffset, kMaskSize));
  if (!mask) return Fail(mask.error());

  Scratch scratch;
  uint8_t* out = scratch.block.data + kMaskSize;
  std::memcpy(scratch.block.data, mask->data(), kMaskSize);
  // Only the low four bits of this byte are masked. With b0 0xc5 and mask byte 0x36, first is 0xc5
  // ^ 0x06 = 0xc3, and the packet number takes 3 + 1 = 4 bytes.
  const uint8_t first = b0 ^ ((*mask)[0] & 0x0f);
  const size_t pn_len = (first & 3) + 1;
  if (datagram.size() < p + length || datagram.size() < p + pn_len || length < pn_len)
    return Fail(ErrNotQUIC);

  // Unmasking works on a copy, since the datagram is read-only here and the AEAD authenticates the
  // unmasked header. Bytes after p + length are left out.
  std::memcpy(out, datagram.data(), p + length);
  out[0] = first;
  for (size_t i = 0; i < pn_len; ++i) out[p + i] ^= (*mask)[1 + i];

  std::array<uint8_t, lib::crypto::kGcmNonceSize> nonce{};
  std::copy(iv->begin(), iv->end(), nonce.begin());
  // The packet number is XORed into the tail of the nonce: with 2 bytes and a 12-byte nonce,
  // positions 10 and 11 change.
  for (size_t i = 0; i < pn_len; ++i) nonce[nonce.size() - pn_len + i] ^= out[p + i];

  const size_t header = p + pn_len;
  std::span<uint8_t> sealed(out + header, p + length - header);
  auto plain_len = lib::crypto::Aes128GcmOpen(*key, nonce, {out, header}, sealed, sealed);
  if (!plain_len) return Fail(plain_len.error());
  return walkFrames(sealed.first(*plain_len), sink);
}

void CryptoStream::Add(uint64_t offset, std::span<const uint8_t> data) {
  if (buffer_.data == nullptr) buffer_ = common::buf::Get(kQuicBufferSize).Slice(0);
  const size_t end = offset + data.size();
  if (buffer_.size < end) {
    // Bytes of a hole are never read: Complete needs one range from 0 to the end.
    buffer_.size = end;
  }
  if (!data.empty()) std::memcpy(buffer_.data + offset, data.data(), data.size());
  // Insert in start order and join with the neighbours it touches, so that a flood of small frames
  // costs linear work per frame, not a sort.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), std::pair<uint64_t, uint64_t>(offset, end));
  it = ranges_.insert(it, {offset, end});
  // Ranges are half-open and touching ones join: with [0,100) and [200,300) held, adding [100,200)
  // first grows the left one to [0,200), then the loop below absorbs the right one into [0,300).
  if (it != ranges_.begin() && it->first <= std::prev(it)->second) {
    auto prev = std::prev(it);
    prev->second = std::max(prev->second, it->second);
    it = std::prev(ranges_.erase(it));
  }
  auto next = std::next(it);
  auto last = next;
  while (last != ranges_.end() && last->first <= it->second) {
    it->second = std::max(it->second, last->second);
    ++last;
  }
  ranges_.erase(next, last);
}

bool CryptoStream::Complete() const {
  if (ranges_.size() != 1 || ranges_[0].first != 0 || ranges_[0].second != buffer_.size) return false;
  if (buffer_.size <= 4) return false;
  // Bytes 2 and 3 give the length of the handshake body without its 4-byte header: 0x01 0xfc is
  // 508, so the message is complete at 512 bytes.
  const size_t announced = (static_cast<size_t>(buffer_.data[2]) << 8 | buffer_.data[3]) + 4;
  return announced % 65536 == buffer_.size;
}

void CryptoStream::Release() {
  if (buffer_.data != nullptr) (void)common::buf::Put(buffer_);
  // Cleared so that a second Release does not put the same block back twice.
  buffer_ = {};
  ranges_.clear();
}

}  // namespace component::sniffer
