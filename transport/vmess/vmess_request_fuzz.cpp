// libFuzzer target: the VMess server's request reading. The first byte picks the part: the sizing and
// decoding of a plaintext instruction section, or the auth id lookup and the sealed AEAD length.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/vmess/vmess_users.h"

using namespace transport::vmess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    static Users users(
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); });
    static const bool set =
        users
            .Set({"a", "b"}, {"b831381d-6324-4d53-ad4f-8cda48b30811", "0e2b1b8a-7c39-4f5c-9d2e-3a4b5c6d7e8f"},
                 {0, 2})
            .has_value();
    if (!set || in.size() < 16) return 0;
    const std::span<const uint8_t, 16> auth(in.data(), 16);
    auto m = users.Identify(auth);
    if (in.size() >= 16 + kAeadLengthAndNonceSize) {
      (void)OpenAeadRequestLength(users.CmdKeyOf(m ? m->user : 0), auth,
                                  in.subspan(16, kAeadLengthAndNonceSize));
    }
    return 0;
  }
  // Grow the prefix as a reader would, then decode the whole section.
  size_t have = 0;
  for (;;) {
    auto s = SizeOfInstruction(in.first(have));
    if (!s || s->need > in.size()) return 0;
    if (s->complete) {
      (void)DecodeInstruction(in.first(s->need));
      return 0;
    }
    have = s->need;
  }
}
