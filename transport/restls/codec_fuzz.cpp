// Drives the record reader and the application-record checks with arbitrary bytes: nothing may read
// out of bounds, and an opened record's data never exceeds its payload.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/restls/codec.h"

using namespace transport::restls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const Secret secret = DeriveSecret("fuzz");
  const std::array<uint8_t, 32> random{};
  Direction to_server(secret, random, true), to_client(secret, random, false);
  (void)ParseScript(std::string_view(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64)));
  while (!in.empty()) {
    auto rec = NextRecord(in);
    if (!rec || !*rec) break;
    if ((*rec)->size > in.size()) std::abort();
    for (Direction* d : {&to_server, &to_client}) {
      if (auto o = d->Open((*rec)->payload); o && o->data.size() + kAuthHeaderSize > (*rec)->payload.size())
        std::abort();
    }
    in = in.subspan((*rec)->size);
  }
  // What the sealer makes must open again.
  std::vector<uint8_t> out;
  Direction seal(secret, random, true), open(secret, random, true);
  seal.Seal(std::span(data, std::min<size_t>(size, kMaxBody)), size % 40, Command{uint8_t(size % 3)}, out);
  auto back = open.Open(std::span<const uint8_t>(out).subspan(kHeaderSize));
  if (!back || back->data.size() != std::min<size_t>(size, kMaxBody)) std::abort();
  return 0;
}
