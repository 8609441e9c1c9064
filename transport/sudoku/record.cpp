/*
 * Seals plaintext into numbered records and opens them again in order. On the wire a record is a
 * 2-byte length, a 4-byte epoch, an 8-byte sequence number, then ciphertext and tag. Sender and
 * receiver each cache the cipher of one epoch and build it through NewRecordAead when the epoch
 * changes. The sender's Create and Rekey both go through Reset, which draws the start position;
 * the receiver learns that position from the first record it opens. Feed and OpenRecord are two
 * ways into OpenInto, which holds the order rules, and both remember the first failure.
 */
#include "transport/sudoku/record.h"

#include <algorithm>

#include "lib/crypto/sha256.h"
#include "lib/crypto/system_random.h"

namespace transport::sudoku {
namespace {

// Applies to both ciphers, even though AES-128 uses just 16 bytes, because the base key feeds the
// derivation and is not the cipher key itself.
constexpr size_t kMinKey = 32;

common::Result<void> CheckKey(std::string_view method, std::span<const uint8_t> key, const char* which) {
  // "none" takes a key of any length, even an empty one.
  if (method == "none" || key.size() >= kMinKey) return {};
  auto inner = common::Errorf("need at least 32 bytes, got {}", key.size());
  return std::unexpected(
      common::Error::Wrap(fmt::format("invalid {} base key: {}", which, inner.Text()), inner));
}

// The resolved name also goes into the key derivation, so a side created with "" derives the same
// keys as one created with "chacha20-poly1305".
std::string MethodOf(std::string_view method) {
  return method.empty() ? "chacha20-poly1305" : std::string(method);
}

template <typename T>
common::Result<T> RandomNonZero() {
  for (;;) {
    std::array<uint8_t, sizeof(T)> b{};
    if (!lib::crypto::SystemRandom(b)) return std::unexpected(common::Error("random source failed"));
    T v = 0;
    for (uint8_t x : b) v = static_cast<T>((v << 8) | x);
    // Zero and all ones are drawn again. Starting at all ones, the very next increment would wrap
    // to zero.
    if (v != 0 && v != static_cast<T>(~T{0})) return v;
  }
}

void PutBe(uint8_t* p, uint64_t v, int n) {
  // Writes the low `n` bytes with the highest first: 65535 in 2 bytes becomes ff ff. Higher bits
  // are dropped, so the value has to fit.
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t GetBe(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::array<uint8_t, 32> DeriveEpochKey(std::span<const uint8_t> base, uint32_t epoch,
                                       std::string_view method) {
  static constexpr std::string_view kLabel = "sudoku-record:";
  uint8_t e[4];
  PutBe(e, epoch, 4);
  return lib::crypto::HmacSha256(base,
                                 {std::span(reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()),
                                  std::span(reinterpret_cast<const uint8_t*>(method.data()), method.size()),
                                  std::span<const uint8_t>(e)});
}

common::Result<lib::crypto::AeadPtr> NewRecordAead(std::string_view method, std::span<const uint8_t> base,
                                                   uint32_t epoch) {
  auto key = DeriveEpochKey(base, epoch, method);
  if (method == "aes-128-gcm") return lib::crypto::NewAead("aes-128-gcm", std::span(key).first(16));
  if (method == "chacha20-poly1305") return lib::crypto::NewAead("chacha20-ietf-poly1305", key);
  // This is the only place an unknown method is caught. Create accepts such a name, and the error
  // appears with the first record.
  return std::unexpected(common::Errorf("unsupported cipher: {}", method));
}

common::Result<RecordSender> RecordSender::Create(std::string_view method,
                                                  std::span<const uint8_t> base_key) {
  RecordSender s;
  s.method_ = MethodOf(method);
  if (auto r = CheckKey(s.method_, base_key, "send"); !r) return std::unexpected(r.error());
  s.base_.assign(base_key.begin(), base_key.end());
  if (auto r = s.Reset(); !r) return std::unexpected(r.error());
  return s;
}

common::Result<void> RecordSender::Reset() {
  auto epoch = RandomNonZero<uint32_t>();
  auto seq = RandomNonZero<uint64_t>();
  // Both numbers are drawn before the counters are touched, so a failed draw leaves the old
  // position in place.
  if (!epoch || !seq) {
    return std::unexpected(common::Error::Wrap("initialize record counters: random source failed",
                                               epoch ? seq.error() : epoch.error()));
  }
  epoch_ = *epoch;
  seq_ = *seq;
  bytes_ = 0;
  epoch_updates_ = 0;
  // The cache is matched by epoch number alone. Were it kept after a Rekey, a new epoch equal to
  // the old one would go on using the old key.
  aead_.reset();
  aead_epoch_ = 0;
  return {};
}

common::Result<void> RecordSender::Rekey(std::span<const uint8_t> base_key) {
  // The length is checked first, so a key that is too short leaves the sender working with its old
  // one.
  if (auto r = CheckKey(method_, base_key, "send"); !r) return r;
  base_.assign(base_key.begin(), base_key.end());
  return Reset();
}

template <typename Out>
common::Result<void> RecordSender::Seal(std::span<const uint8_t> plain, Out& out) {
  if (PassThrough()) {
    out.insert(out.end(), plain.begin(), plain.end());
    return {};
  }
  while (!plain.empty()) {
    // Also covers a position moved by SetPosition, as the cipher is compared with the current
    // epoch before every record.
    if (!aead_ || aead_epoch_ != epoch_) {
      auto a = NewRecordAead(method_, base_, epoch_);
      if (!a) return std::unexpected(a.error());
      aead_ = std::move(*a);
      aead_epoch_ = epoch_;
    }
    const size_t tag = aead_->TagSize();
    // With a 16-byte tag a record holds at most 65535 - 12 - 16 = 65507 bytes of plaintext. 65508
    // bytes therefore become two records, with lengths 65535 and 29.
    const size_t chunk = std::min(plain.size(), kRecordMaxLength - kRecordHeaderSize - tag);
    const size_t at = out.size();
    out.resize(at + 2 + kRecordHeaderSize + chunk + tag);
    // Taken anew for each record, since the resize may have moved the buffer.
    uint8_t* p = out.data() + at;
    // The length counts header, ciphertext and tag but not its own two bytes, so the largest
    // record still fits in 16 bits.
    PutBe(p, kRecordHeaderSize + chunk + tag, 2);
    PutBe(p + 2, epoch_, 4);
    PutBe(p + 6, seq_, 8);
    // Moves on before sealing, so a number is not used again even if the seal fails.
    ++seq_;
    const std::span<const uint8_t> header(p + 2, kRecordHeaderSize);
    auto sealed = aead_->Seal(header, header, plain.first(chunk), std::span(p + 14, chunk + tag));
    if (!sealed) return std::unexpected(sealed.error());
    plain = plain.subspan(chunk);
    bytes_ += chunk;
    // `bytes_` counts plaintext since the last Reset and is not cleared at a rotation, so the
    // threshold grows with it: 32 MiB for the first, 64 MiB for the second. The record that
    // crosses the line is still sealed under the old epoch.
    if (bytes_ >= kRekeyBytes * (uint64_t{epoch_updates_} + 1)) {
      ++epoch_;
      ++epoch_updates_;
      // A fresh start is possible because the receiver accepts any sequence number in a newer
      // epoch.
      auto seq = RandomNonZero<uint64_t>();
      if (!seq)
        return std::unexpected(common::Error::Wrap("rotate record seq: random source failed", seq.error()));
      seq_ = *seq;
    }
  }
  return {};
}

common::Result<RecordReceiver> RecordReceiver::Create(std::string_view method,
                                                      std::span<const uint8_t> base_key) {
  RecordReceiver r;
  r.method_ = MethodOf(method);
  if (auto c = CheckKey(r.method_, base_key, "recv"); !c) return std::unexpected(c.error());
  r.base_.assign(base_key.begin(), base_key.end());
  return r;
}

common::Result<void> RecordReceiver::Rekey(std::span<const uint8_t> base_key) {
  if (auto c = CheckKey(method_, base_key, "recv"); !c) return c;
  base_.assign(base_key.begin(), base_key.end());
  // Clearing `initialized_` lets the next record set a new position. An earlier failure is not
  // cleared, so a failed receiver stays failed after a Rekey.
  aead_.reset();
  aead_epoch_ = 0;
  epoch_ = 0;
  seq_ = 0;
  initialized_ = false;
  return {};
}

template <typename Out>
common::Result<void> RecordReceiver::Feed(std::span<const uint8_t> wire, Out& out) {
  if (failed_) return std::unexpected(*failed_);
  if (method_ == "none") {
    out.insert(out.end(), wire.begin(), wire.end());
    return {};
  }
  // Whole records are opened where they lie; only a partial one is kept.
  const bool held = !pending_.empty();
  if (held) pending_.insert(pending_.end(), wire.begin(), wire.end());
  // `in` may point into `pending_`, so that buffer must not change until the loop is done.
  const std::span<const uint8_t> in = held ? std::span<const uint8_t>(pending_) : wire;
  size_t off = 0;
  common::Result<void> result;
  while (in.size() - off >= 2) {
    const size_t len = GetBe(in.data() + off, 2);
    // Refused as soon as the two length bytes are in, without waiting for the rest.
    if (len < kRecordHeaderSize) {
      result = std::unexpected(common::Error("frame too short"));
      break;
    }
    if (in.size() - off - 2 < len) break;
    result = Open(in.subspan(off + 2, len), out);
    if (!result) break;
    // Moves only past opened records, so whatever is kept below starts at a record boundary.
    off += 2 + len;
  }
  if (held) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(off));
  } else {
    pending_.assign(wire.begin() + static_cast<std::ptrdiff_t>(off), wire.end());
  }
  if (!result) failed_ = result.error();
  return result;
}

common::Result<size_t> RecordReceiver::WholeRecord(std::span<const uint8_t> wire) {
  if (failed_) return std::unexpected(*failed_);
  if (wire.size() < 2) return size_t{0};
  const size_t len = GetBe(wire.data(), 2);
  if (len < kRecordHeaderSize) {
    failed_ = common::Error("frame too short");
    return std::unexpected(*failed_);
  }
  // A length field of 29 gives 31 once 31 bytes are there, and 0 before that. Nothing is consumed
  // or opened.
  return wire.size() - 2 < len ? 0 : 2 + len;
}

namespace {

// The plaintext size of a record of `sealed` bytes after its length field.
size_t PlainOf(size_t sealed) {
  // A record too small for header and tag gives 0 instead of wrapping round; OpenInto then reports
  // it as short.
  return sealed < kRecordHeaderSize + kRecordTagSize ? 0 : sealed - kRecordHeaderSize - kRecordTagSize;
}

}  // namespace

size_t RecordReceiver::PlainSize(std::span<const uint8_t> record) {
  return record.size() < 2 ? 0 : PlainOf(record.size() - 2);
}

common::Result<size_t> RecordReceiver::OpenRecord(std::span<const uint8_t> record, std::span<uint8_t> out) {
  if (failed_) return std::unexpected(*failed_);
  // Skips the length field without checking it, so `record` must be exactly what WholeRecord
  // measured.
  auto n = OpenInto(record.subspan(2), out);
  if (!n) failed_ = n.error();
  return n;
}

template <typename Out>
common::Result<void> RecordReceiver::Open(std::span<const uint8_t> record, Out& out) {
  const size_t at = out.size();
  out.resize(at + PlainOf(record.size()));
  auto n = OpenInto(record, std::span<uint8_t>(out.data() + at, out.size() - at));
  // Cut back to the real length, or to the old size on failure, so no output of a rejected record
  // reaches the caller.
  out.resize(at + (n ? *n : 0));
  if (!n) return std::unexpected(n.error());
  return {};
}

// `record` without its length field.
common::Result<size_t> RecordReceiver::OpenInto(std::span<const uint8_t> record, std::span<uint8_t> out) {
  // Needs at least 12 bytes; Feed and WholeRecord refuse shorter lengths beforehand.
  const auto header = record.first(kRecordHeaderSize);
  const uint32_t epoch = static_cast<uint32_t>(GetBe(header.data(), 4));
  const uint64_t seq = GetBe(header.data() + 4, 8);
  if (initialized_) {
    if (epoch < epoch_)
      return std::unexpected(common::Errorf("replayed epoch: got {} want >={}", epoch, epoch_));
    // The exact sequence number is demanded only within the same epoch; a newer epoch may start
    // anywhere.
    if (epoch == epoch_ && seq != seq_) {
      return std::unexpected(common::Errorf("out of order: epoch={} got={} want={}", epoch, seq, seq_));
    }
    // The epoch is not below `epoch_` here, so the subtraction cannot wrap. From epoch 100, 108 is
    // accepted and 109 is refused.
    if (epoch - epoch_ > kMaxEpochJump) {
      return std::unexpected(
          common::Errorf("epoch jump too large: got={} want<={}", epoch - epoch_, kMaxEpochJump));
    }
  }
  if (!aead_ || aead_epoch_ != epoch) {
    auto a = NewRecordAead(method_, base_, epoch);
    if (!a) return std::unexpected(a.error());
    aead_ = std::move(*a);
    aead_epoch_ = epoch;
  }
  const auto sealed = record.subspan(kRecordHeaderSize);
  // Keeps the subtraction in the Open call below from wrapping.
  if (sealed.size() < aead_->TagSize()) {
    return std::unexpected(
        common::Errorf("decryption failed: epoch={} seq={}: {}", epoch, seq, "short record"));
  }
  auto n = aead_->Open(header, header, sealed, out.first(sealed.size() - aead_->TagSize()));
  if (!n) {
    return std::unexpected(common::Error::Wrap(
        fmt::format("decryption failed: epoch={} seq={}: {}", epoch, seq, n.error().Text()), n.error()));
  }
  // The position moves only once the tag has verified, so a forged header cannot shift it.
  epoch_ = epoch;
  seq_ = seq + 1;
  initialized_ = true;
  return *n;
}

// The template bodies live in this file, so these are the output types other files can link
// against; a new one needs its own line here.
template common::Result<void> RecordSender::Seal(std::span<const uint8_t>, std::vector<uint8_t>&);
template common::Result<void> RecordSender::Seal(std::span<const uint8_t>, Bytes&);
template common::Result<void> RecordReceiver::Feed(std::span<const uint8_t>, std::vector<uint8_t>&);
template common::Result<void> RecordReceiver::Feed(std::span<const uint8_t>, Bytes&);

}  // namespace transport::sudoku
