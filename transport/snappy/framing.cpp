/*
 * Turns plain bytes into framing chunks and back. AppendChunks cuts data into blocks and stores
 * each one compressed or raw; Feed gathers a chunk in pending_ however the input is split, and
 * Chunk checks and decodes it once it is complete. Lengths are checked as soon as the header is
 * in, before a body is buffered. Callers stop feeding after an error, since a refused header stays
 * in pending_.
 */
#include "transport/snappy/framing.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>

#include "transport/snappy/crc32c.h"

namespace transport::snappy {

const common::Error ErrCorrupt = common::Error::Sentinel("snappy: corrupt input");
const common::Error ErrUnsupported = common::Error::Sentinel("snappy: unsupported input");

namespace {

constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkUncompressed = 0x01;
constexpr uint8_t kChunkCompressedNoCrc = 0x02;
constexpr uint8_t kChunkUncompressedNoCrc = 0x03;
constexpr uint8_t kChunkPadding = 0xFE;
constexpr uint8_t kChunkIdentifier = 0xFF;
constexpr uint8_t kIdentifierBody[] = {'s', 'N', 'a', 'P', 'p', 'Y'};
constexpr size_t kChecksumSize = 4;

// The length takes three bytes, lowest first, and counts the body with its checksum but not the
// header: 65540 becomes 04 00 01.
void PutHeader(std::vector<uint8_t>& out, uint8_t type, size_t len) {
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(len));
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len >> 16));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The largest chunk body the decoder buffers: a compressed block of kMaxBlockSize bytes at worst.
size_t MaxBodySize() {
  static const size_t n = kChecksumSize + ::snappy::MaxCompressedLength(kMaxBlockSize);
  return n;
}

}  // namespace

void AppendStreamIdentifier(std::vector<uint8_t>& out) {
  PutHeader(out, kChunkIdentifier, sizeof kIdentifierBody);
  out.insert(out.end(), std::begin(kIdentifierBody), std::end(kIdentifierBody));
}

void AppendChunks(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
  std::string compressed;
  for (size_t off = 0; off < data.size(); off += kMaxBlockSize) {
    auto block = data.subspan(off, std::min(kMaxBlockSize, data.size() - off));
    // Taken over the plain bytes, so the reader can verify it only after decompressing.
    uint32_t crc = MaskCrc(Crc32c(block));
    ::snappy::Compress(reinterpret_cast<const char*>(block.data()), block.size(), &compressed);
    // Compression that saves less than an eighth is not worth the reader's time.
    if (compressed.size() < block.size() - block.size() / 8) {
      // A full block of 65536 bytes comes here when it compresses to 57343 bytes or fewer; at
      // 57344 it is stored raw.
      PutHeader(out, kChunkCompressed, kChecksumSize + compressed.size());
      Put32(out, crc);
      out.insert(out.end(), compressed.begin(), compressed.end());
    } else {
      PutHeader(out, kChunkUncompressed, kChecksumSize + block.size());
      Put32(out, crc);
      out.insert(out.end(), block.begin(), block.end());
    }
  }
}

common::Result<void> Decoder::Chunk(uint8_t type, std::span<const uint8_t> body, std::vector<uint8_t>& out) {
  if (type == kChunkIdentifier) {
    if (body.size() != sizeof kIdentifierBody || std::memcmp(body.data(), kIdentifierBody, body.size()) != 0)
      return common::Fail(ErrCorrupt);
    seen_identifier_ = true;
    return {};
  }
  if (!seen_identifier_) return common::Fail(ErrCorrupt);
  const bool checked = type == kChunkCompressed || type == kChunkUncompressed;
  if (checked && body.size() < kChecksumSize) return common::Fail(ErrCorrupt);
  uint32_t want = checked ? Get32(body.data()) : 0;
  auto payload = checked ? body.subspan(kChecksumSize) : body;
  // `out` may already hold data from earlier chunks. Failures below cut it back to this point, so
  // a bad chunk leaves none of its bytes behind.
  size_t start = out.size();
  if (type == kChunkUncompressed || type == kChunkUncompressedNoCrc) {
    // The header check allows bodies as long as the worst compressed block, so a raw payload of
    // 65537 bytes gets past it and is refused here.
    if (payload.size() > kMaxBlockSize) return common::Fail(ErrCorrupt);
    out.insert(out.end(), payload.begin(), payload.end());
  } else {
    const char* src = reinterpret_cast<const char*>(payload.data());
    size_t n = 0;
    // The claimed size is checked before `out` grows, so a few input bytes cannot demand more than
    // one block of memory. RawUncompress needs that space in place.
    if (!::snappy::GetUncompressedLength(src, payload.size(), &n) || n > kMaxBlockSize)
      return common::Fail(ErrCorrupt);
    out.resize(start + n);
    if (!::snappy::RawUncompress(src, payload.size(), reinterpret_cast<char*>(out.data() + start))) {
      out.resize(start);
      return common::Fail(ErrCorrupt);
    }
  }
  if (checked && MaskCrc(Crc32c(std::span(out).subspan(start))) != want) {
    out.resize(start);
    return common::Fail(ErrCorrupt);
  }
  return {};
}

common::Result<void> Decoder::Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  while (!in.empty()) {
    if (skip_ > 0) {
      size_t n = std::min(skip_, in.size());
      skip_ -= n;
      in = in.subspan(n);
      continue;
    }
    // Gather the 4-byte header, then the body, in pending_.
    size_t need = 4;
    // With the header complete, the target becomes header plus body: 01 05 00 00 gives 4 + 5 = 9
    // bytes.
    if (pending_.size() >= 4)
      need += size_t{pending_[1]} | size_t{pending_[2]} << 8 | size_t{pending_[3]} << 16;
    size_t take = std::min(need - pending_.size(), in.size());
    pending_.insert(pending_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    in = in.subspan(take);
    // The size is exactly 4 only once per chunk, right after its header is completed, because a
    // later round adds at least one body byte.
    if (pending_.size() == 4) {
      uint8_t type = pending_[0];
      size_t len = size_t{pending_[1]} | size_t{pending_[2]} << 8 | size_t{pending_[3]} << 16;
      if (type > kChunkUncompressedNoCrc && type <= 0x7F) return common::Fail(ErrUnsupported);
      // Padding and skippable chunks are counted down in skip_ instead of being buffered, so their
      // length needs no limit.
      if (type >= 0x80 && type <= kChunkPadding) {
        if (!seen_identifier_) return common::Fail(ErrCorrupt);
        pending_.clear();
        skip_ = len;
        continue;
      }
      if (type == kChunkIdentifier ? len != sizeof kIdentifierBody : len > MaxBodySize())
        return common::Fail(ErrCorrupt);
      // A chunk without a body has to go on to Chunk now. Waiting for another round would leave it
      // pending if the input ended here.
      if (len > 0) continue;
    }
    if (pending_.size() < 4) continue;
    size_t len = size_t{pending_[1]} | size_t{pending_[2]} << 8 | size_t{pending_[3]} << 16;
    if (pending_.size() < 4 + len) continue;
    auto r = Chunk(pending_[0], std::span(pending_).subspan(4), out);
    // The body passed to Chunk is a view into pending_, so this can be cleared only after the
    // call.
    pending_.clear();
    if (!r) return r;
  }
  return {};
}

}  // namespace transport::snappy
