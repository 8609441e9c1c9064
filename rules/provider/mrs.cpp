// The binary rule-set form: one Zstandard stream whose content is the magic, the behaviour byte, the
// entry count, an ignored extra block and the body that the strategy reads as it stands.
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "rules/provider/parse.h"

namespace rules::provider {

namespace {

using common::Fail;
using common::Result;

// Decompresses on demand, so memory follows what the body's readers take, and stops with an error
// once the content passes kMaxMrsDecompressed.
class ZstdReader {
 public:
  // Keeps only a view of the content, which must outlive the reader.
  explicit ZstdReader(std::span<const uint8_t> content) : in_{content.data(), content.size(), 0} {}
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  // Must succeed before the first Read: it allocates the output buffer, without which the decoder
  // has nowhere to write.
  Result<void> Init() {
    if (!ds_) return Fail(std::string("zstd: out of memory"));
    // Limits the window a frame may demand, and with it the decoder's memory; a frame that needs a
    // larger one fails with an error.
    size_t r = ZSTD_DCtx_setParameter(ds_.get(), ZSTD_d_windowLogMax, kMrsWindowLogMax);
    if (ZSTD_isError(r)) return Fail(ZSTD_getErrorName(r));
    buf_.resize(ZSTD_DStreamOutSize());
    return {};
  }

  Result<size_t> Read(std::span<uint8_t> out) {
    // One decoder step may consume input, such as a frame header, and produce nothing, so this
    // repeats until there are bytes to hand out, the content ends or an error occurs.
    while (pos_ == end_) {
      // Returning 0 means a proper end, so it is allowed only between frames. Empty content ends
      // here on the first call.
      if (in_.pos == in_.size && !in_frame_) return size_t{0};
      size_t before = in_.pos;
      ZSTD_outBuffer o{buf_.data(), buf_.size(), 0};
      size_t r = ZSTD_decompressStream(ds_.get(), &o, &in_);
      if (ZSTD_isError(r)) return Fail(fmt::format("zstd: {}", ZSTD_getErrorName(r)));
      // The decoder returns 0 once a frame is complete and flushed; input left after that is read
      // as another frame.
      in_frame_ = r != 0;
      // No progress with the input used up: the content ends inside a frame.
      if (o.pos == 0 && in_.pos == before) return Fail(common::errors::ErrUnexpectedEOF);
      // Added up before any of the chunk is handed out, so the chunk that passes the limit never
      // reaches the caller.
      total_ += o.pos;
      if (total_ > kMaxMrsDecompressed) {
        return Fail(
            fmt::format("rule-set content is larger than {} bytes when decompressed", kMaxMrsDecompressed));
      }
      pos_ = 0;
      end_ = o.pos;
    }
    // Reads may be short: with 30 bytes buffered, a request for 100 gets 30.
    size_t n = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  struct Free {
    void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
  };
  std::unique_ptr<ZSTD_DStream, Free> ds_{ZSTD_createDStream()};
  ZSTD_inBuffer in_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  uint64_t total_ = 0;
  bool in_frame_ = false;
};

// Repeats short reads until buf is full. An end before the first byte is ErrEOF; an end after 3 of
// 4 bytes is ErrUnexpectedEOF.
Result<void> ReadFull(ZstdReader& z, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = z.Read(buf.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(got == 0 ? common::errors::ErrEOF : common::errors::ErrUnexpectedEOF);
    got += *n;
  }
  return {};
}

Result<int64_t> ReadInt64(ZstdReader& z) {
  uint8_t raw[8];
  if (auto r = ReadFull(z, raw); !r) return Fail(r.error());
  uint64_t v = 0;
  // Big-endian: six zero bytes followed by 01 02 give 258. The sum is unsigned so that shifting
  // into the top bit is well defined.
  for (uint8_t b : raw) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

}  // namespace

Result<StrategyPtr> RulesMrsParse(std::span<const uint8_t> content, StrategyPtr strategy) {
  // A strategy without a binary form, such as the classical one, is refused here before anything
  // is decompressed.
  auto* mrs = dynamic_cast<MrsRuleStrategy*>(strategy.get());
  if (mrs == nullptr) return Fail(std::string(ErrInvalidFormat));

  ZstdReader z(content);
  if (auto r = z.Init(); !r) return Fail(r.error());

  uint8_t magic[4];
  if (auto r = ReadFull(z, magic); !r) return Fail(r.error());
  if (std::memcmp(magic, kMrsMagic, sizeof magic) != 0) return Fail(std::string(ErrInvalidMrsMagic));

  uint8_t behavior;
  if (auto r = ReadFull(z, {&behavior, 1}); !r) return Fail(r.error());
  // Keeps a body written for one behaviour from being read by another strategy's reader.
  if (behavior != constant::Byte(strategy->Behavior())) return Fail(std::string(ErrInvalidBehavior));

  auto count = ReadInt64(z);
  if (!count) return Fail(count.error());
  auto extra = ReadInt64(z);
  if (!extra) return Fail(extra.error());
  if (*extra < 0) return Fail(std::string(ErrLengthInvalid));
  uint8_t skip[4096];
  // An extra block of 10000 bytes is skipped as 4096, 4096 and 1808, so its stated length never
  // sets the size of an allocation.
  for (int64_t left = *extra; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, sizeof skip));
    if (auto r = ReadFull(z, {skip, n}); !r) return Fail(r.error());
    left -= static_cast<int64_t>(n);
  }

  // Refers to the local reader, so the strategy may use it only during FromMrs. It passes on short
  // reads as they come.
  ReadFn read = [&z](std::span<uint8_t> buf) { return z.Read(buf); };
  if (auto r = mrs->FromMrs(read, *count); !r) return Fail(r.error());
  return strategy;
}

}  // namespace rules::provider
