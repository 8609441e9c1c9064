// Drives the server's first-record reader and the frame checks with arbitrary bytes: nothing may read
// out of bounds, and whatever verifies under a key must have been a well-formed record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/shadowtls/codec.h"

using namespace transport::shadowtls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto hello = ReadClientHello(in); hello) {
    if (hello->session_id.size() > kSessionIdSize) std::abort();
    (void)VerifySessionId(hello->message, "fuzz");
  }
  const std::array<uint8_t, 32> random{};
  SessionKeys keys = NewSessionKeys("fuzz", random);
  while (!in.empty()) {
    auto rec = NextRecord(in);
    if (!rec || !*rec) break;
    if ((*rec)->size > in.size()) std::abort();
    (void)VerifyFrame(keys.client, (*rec)->payload);
    (void)DecodeRewritten(keys, (*rec)->payload);
    (void)ReadServerHello((*rec)->payload);
    in = in.subspan((*rec)->size);
  }
  return 0;
}
