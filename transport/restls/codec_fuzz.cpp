// Drives the record reader, the application-record checks and the handshake-message readers with
// arbitrary bytes: nothing may read out of bounds, an opened record's data never exceeds its payload,
// and a ClientKeyExchange point lies inside its message.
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
  // The same bytes as handshake records' payloads, fed in two pieces.
  HandshakeReader messages;
  messages.Feed(std::span(data, size / 2));
  messages.Feed(std::span(data + size / 2, size - size / 2));
  for (;;) {
    auto m = messages.Next();
    if (!m || !*m) break;
    (void)ServerKeyExchangeGroup((*m)->body);
    if (auto point = ClientKeyExchangePoint((*m)->body); point && point->size() + 1 != (*m)->body.size())
      std::abort();
  }
  // What the sealer makes must open again.
  std::vector<uint8_t> out;
  Direction seal(secret, random, true), open(secret, random, true);
  seal.Seal(std::span(data, std::min<size_t>(size, kMaxBody)), size % 40, Command{uint8_t(size % 3)}, out);
  auto back = open.Open(std::span<const uint8_t>(out).subspan(kHeaderSize));
  if (!back || back->data.size() != std::min<size_t>(size, kMaxBody)) std::abort();
  return 0;
}
