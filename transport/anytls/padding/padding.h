// Padding schemes: the text that says into which record sizes the first packets of a connection are
// cut and how much filler they carry, its parsed form, and the holder whose scheme every session of
// one client or listener reads at each use.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace transport::anytls::padding {

// Key/value text: lines of key "=" value joined by single line feeds.
using StringMap = std::map<std::string, std::string>;

// Splits at each line feed and each line at its first "="; lines without one are dropped, later keys
// replace earlier ones. Nothing is trimmed.
StringMap StringMapFromBytes(std::span<const uint8_t> text);
// The pairs joined by line feeds, no line feed at the end.
std::string ToBytes(const StringMap& m);

// The size-list entry of the check marker "c".
inline constexpr int64_t kCheckMark = -1;
// Larger record sizes are skipped: their filler would not fit the 16-bit frame length.
inline constexpr int64_t kMaxRecordSize = 65535 + 7;

// The built-in scheme (137 bytes).
extern const std::string_view kDefaultPaddingScheme;

class PaddingFactory {
 public:
  // The parsed scheme, or null when the text has no pairs or its "stop" is not an integer.
  static std::shared_ptr<const PaddingFactory> New(std::span<const uint8_t> raw);
  static std::shared_ptr<const PaddingFactory> New(std::string_view raw);

  // Record sizes (positive) and check markers for packet `pkt`; empty when the scheme has no entry.
  // Ranges are drawn anew on every call from the system's cryptographic source.
  std::vector<int64_t> GenerateRecordPayloadSizes(uint32_t pkt) const;

  const StringMap& Scheme() const { return scheme_; }
  const std::string& RawScheme() const { return raw_; }
  uint32_t Stop() const { return stop_; }
  // Lower-case hex MD5 of RawScheme.
  const std::string& Md5() const { return md5_; }

 private:
  PaddingFactory() = default;
  StringMap scheme_;
  std::string raw_;
  uint32_t stop_ = 0;
  std::string md5_;
};

using PaddingFactoryPtr = std::shared_ptr<const PaddingFactory>;

// The current scheme of one client or listener, replaced atomically.
class Holder {
 public:
  Holder() = default;
  explicit Holder(PaddingFactoryPtr f) : current_(std::move(f)) {}
  PaddingFactoryPtr Load() const { return current_.load(std::memory_order_acquire); }
  void Store(PaddingFactoryPtr f) { current_.store(std::move(f), std::memory_order_release); }

 private:
  std::atomic<PaddingFactoryPtr> current_;
};

// Installs the scheme parsed from `text` in `holder`; false (holder unchanged) when it is invalid.
bool UpdatePaddingScheme(std::span<const uint8_t> text, Holder& holder);
bool UpdatePaddingScheme(std::string_view text, Holder& holder);

}  // namespace transport::anytls::padding
