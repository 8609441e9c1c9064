/*
 * Turns sealed records from a stream into plaintext, using one buffer block. The caller repeats
 * Deliver; when that yields 0 for want of raw bytes, it asks Space for room, reads into it, calls
 * Commit and tries again. Decrypted leftovers lie in front of the raw bytes, and the methods keep
 * plain_ <= plain_end_ <= raw_ <= raw_end_. A peer cipher has to be set before Deliver meets
 * padding or a complete record.
 */
#include "transport/vless/encryption/record_reader.h"

#include <algorithm>
#include <cstring>

namespace transport::vless::encryption {

using common::Fail;
using common::Result;

namespace {

// Room for the largest record and a few more read ahead.
constexpr size_t kReadBuffer = 32 * 1024;

}  // namespace

RecordReader::RecordReader(std::optional<AEAD> peer, size_t padding, std::vector<uint8_t> united_key,
                           bool use_aes)
    : peer_(std::move(peer)), padding_(padding), united_key_(std::move(united_key)), use_aes_(use_aes) {}

RecordReader::~RecordReader() {
  if (block_.data) (void)common::buf::Put(block_);
}

std::span<uint8_t> RecordReader::Space(size_t n) {
  const size_t plain = PlainSize(), raw = RawSize();
  if (block_.data && block_.capacity - raw_end_ >= n)
    return {block_.data + raw_end_, block_.capacity - raw_end_};
  // Move what is kept to the front, into a larger region when it does not fit.
  const size_t want = std::max(kReadBuffer, plain + raw + n);
  const common::buf::Block dst =
      block_.data && block_.capacity >= want ? block_ : common::buf::Get(static_cast<int64_t>(want));
  // The plaintext goes first: it lies before the raw bytes, so moving it to the front cannot
  // overwrite them even within the same block. Source and target may overlap, hence memmove.
  if (plain) std::memmove(dst.data, block_.data + plain_, plain);
  if (raw) std::memmove(dst.data + plain, block_.data + raw_, raw);
  if (block_.data && dst.data != block_.data) (void)common::buf::Put(block_);
  block_ = dst;
  block_.size = block_.capacity;
  plain_ = 0;
  plain_end_ = plain;
  raw_ = plain;
  raw_end_ = plain + raw;
  return {block_.data + raw_end_, block_.capacity - raw_end_};
}

Result<void> RecordReader::Renew(std::span<const uint8_t> record) {
  auto next = AEAD::New(record, united_key_, use_aes_);
  if (!next) return Fail(next.error());
  peer_ = std::move(*next);
  return {};
}

Result<size_t> RecordReader::Deliver(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  // The stored error is not cleared, so each later call with a non-empty buffer fails with it too.
  if (pending_error_) return Fail(*pending_error_);
  if (padding_ > 0) {
    if (RawSize() < padding_) {
      need_ = padding_;
      return size_t{0};
    }
    // The padding is opened over its own bytes and then skipped; its content never reaches the
    // caller.
    auto opened = peer_->Open(RawBytes().first(padding_), {}, RawBytes());
    if (!opened) return Fail(opened.error());
    raw_ += padding_;
    padding_ = 0;
  }
  if (PlainSize() > 0) {
    const size_t n = std::min(out.size(), PlainSize());
    std::memcpy(out.data(), block_.data + plain_, n);
    plain_ += n;
    return n;
  }
  size_t delivered = 0;
  while (delivered < out.size()) {
    if (RawSize() < kHeaderSize) {
      need_ = kHeaderSize;
      break;
    }
    auto raw = RawBytes();
    auto l = DecodeHeader(raw.first<kHeaderSize>());
    if (!l) {
      if (delivered) break;  // reported on the next call
      return Fail(l.error());
    }
    saw_record_ = true;
    const size_t body = *l, plain_len = body - kTagSize;
    if (raw.size() < kHeaderSize + body) {
      need_ = kHeaderSize + body;
      break;
    }
    const auto header = raw.first<kHeaderSize>();
    const auto sealed = raw.subspan(kHeaderSize, body);
    const bool fits = out.size() - delivered >= plain_len;
    // With room for 100 bytes and records of 60 and 50, the first is opened into the caller's
    // buffer and the second stays sealed for the next call, so this one returns 60. With room for
    // only 20, the 60-byte record is opened in place, 20 bytes are copied out and 40 are kept.
    if (!fits && delivered) break;
    // The renewed key depends on the sealed record, which opening in place overwrites.
    std::vector<uint8_t> record;
    const bool renew = peer_->CounterExhausted();
    if (renew) record.assign(raw.begin(), raw.begin() + static_cast<ptrdiff_t>(kHeaderSize + body));
    auto opened =
        fits ? peer_->Open(sealed, header, out.subspan(delivered)) : peer_->Open(sealed, header, sealed);
    if (renew) {
      // The record itself was opened with the old cipher; the new one serves the next record. A
      // renewal error only replaces a success, so a failed open keeps its own error.
      if (auto r = Renew(record); !r && opened) opened = Fail(r.error());
    }
    if (!opened) {
      if (!delivered) return Fail(opened.error());
      pending_error_ = opened.error();
      break;
    }
    raw_ += kHeaderSize + body;
    if (fits) {
      delivered += plain_len;
      continue;
    }
    // Keep the rest of this record's plaintext for the next calls.
    const size_t start = static_cast<size_t>(sealed.data() - block_.data);
    std::memcpy(out.data(), sealed.data(), out.size());
    plain_ = start + out.size();
    plain_end_ = start + plain_len;
    return out.size();
  }
  return delivered;
}

std::vector<uint8_t> RecordReader::TakePlain() {
  std::vector<uint8_t> v(block_.data + plain_, block_.data + plain_end_);
  plain_ = plain_end_ = raw_;
  return v;
}

std::vector<uint8_t> RecordReader::TakeRaw() {
  std::vector<uint8_t> v(block_.data + raw_, block_.data + raw_end_);
  raw_ = raw_end_;
  return v;
}

// Spans handed out by Space point into the block and must not be used after it is given back.
void RecordReader::ReleaseIfEmpty() {
  if (!block_.data || PlainSize() || RawSize()) return;
  (void)common::buf::Put(block_);
  block_ = {};
  plain_ = plain_end_ = raw_ = raw_end_ = 0;
}

}  // namespace transport::vless::encryption
