/*
 * Turns the textual REALITY settings into the binary form that the handshake compares against,
 * stopping at the first bad value with an error that names it. The caller still has to set dial,
 * which Build leaves empty.
 */
#include "listener/reality/builder.h"

#include <fmt/format.h>

#include "component/tls/base64.h"

namespace listener::reality {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

common::Result<Builder> Build(const Config& config) {
  Builder b;
  b.settings = config;
  auto key = component::tls::DecodeBase64RawURL(config.PrivateKey);
  if (!key) return common::Fail(common::Wrapf(key.error(), "decode private key: {}", key.error().Text()));
  if (key->size() != 32) return common::Fail("invalid private key");
  std::copy(key->begin(), key->end(), b.private_key.begin());
  b.max_time_difference = std::chrono::microseconds(config.MaxTimeDifference);
  for (size_t i = 0; i < config.ShortID.size(); ++i) {
    const std::string& id = config.ShortID[i];
    // Halving rounds down, so 17 digits give 8 and pass here, then fail below as an odd length,
    // while 18 digits give 9 and fail here.
    if (id.size() / 2 > 8) return common::Fail(fmt::format("invalid short_id[{}]: {}", i, id));
    std::array<uint8_t, 8> out{};
    std::string why;
    if (id.size() % 2 != 0) why = "encoding/hex: odd length hex string";
    for (size_t j = 0; why.empty() && j < id.size(); j += 2) {
      int hi = HexDigit(id[j]), lo = HexDigit(id[j + 1]);
      if (hi < 0 || lo < 0) {
        why = fmt::format("encoding/hex: invalid byte: U+{:04X}",
                          static_cast<unsigned char>(hi < 0 ? id[j] : id[j + 1]));
        break;
      }
      // Shorter ids stay zero-padded on the right: "0123abcd" becomes 01 23 ab cd 00 00 00 00, the
      // full-width form that the server looks up.
      out[j / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (!why.empty()) return common::Fail(fmt::format("decode short_id[{}] '{}': {}", i, id, why));
    b.short_ids.insert(out);
  }
  b.server_names.insert(config.ServerNames.begin(), config.ServerNames.end());
  return b;
}

}  // namespace listener::reality
