/*
 * Builds and parses the preamble's fixed head and zero filler. The filler length is drawn from the
 * padding scheme on the way out and read from the head on the way in; ParsePreamble adds to
 * ParsePreambleHead the demand that the filler has arrived too.
 */
#include "transport/anytls/preamble.h"

#include <algorithm>

namespace transport::anytls {

uint16_t PreambleFillerLength(const padding::PaddingFactory& scheme) {
  const auto sizes = scheme.GenerateRecordPayloadSizes(0);
  if (sizes.empty() || sizes[0] <= 0) return 0;
  // Without the limit an entry of 65542 would wrap to 6.
  return static_cast<uint16_t>(std::min<int64_t>(sizes[0], 65535));
}

std::vector<uint8_t> BuildPreamble(const PasswordDigest& digest, const padding::PaddingFactory& scheme) {
  // Drawn once, because another draw could differ and the length field must match the filler.
  const uint16_t n = PreambleFillerLength(scheme);
  std::vector<uint8_t> out(kPreambleHeadSize + n, 0);
  std::copy(digest.begin(), digest.end(), out.begin());
  out[kPasswordDigestSize] = static_cast<uint8_t>(n >> 8);
  out[kPasswordDigestSize + 1] = static_cast<uint8_t>(n);
  return out;
}

std::optional<Preamble> ParsePreambleHead(std::span<const uint8_t> in) {
  if (in.size() < kPreambleHeadSize) return std::nullopt;
  Preamble p;
  std::copy_n(in.begin(), kPasswordDigestSize, p.digest.begin());
  p.filler = static_cast<uint16_t>(in[kPasswordDigestSize] << 8 | in[kPasswordDigestSize + 1]);
  p.size = kPreambleHeadSize + p.filler;
  return p;
}

std::optional<Preamble> ParsePreamble(std::span<const uint8_t> in) {
  auto p = ParsePreambleHead(in);
  if (!p || in.size() < p->size) return std::nullopt;
  return p;
}

}  // namespace transport::anytls
