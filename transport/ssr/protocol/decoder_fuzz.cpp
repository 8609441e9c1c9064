// Server chunks and datagrams into each protocol's client decoder. The first byte picks the protocol,
// the second the size of the pieces the stream is fed in.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/ssr/protocol/protocol.h"
#include "transport/ssr/tools/tools.h"

namespace {

// Yields 1, 2, 3 and so on, wrapping at 256, so the same input replays the same run.
class FixedRand final : public transport::ssr::tools::Rand {
 public:
  void Bytes(std::span<uint8_t> out) override {
    for (auto& b : out) b = uint8_t(++n_);
  }

 private:
  uint64_t n_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace transport::ssr::protocol;
  static constexpr const char* kNames[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                                           "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};
  if (size < 2) return 0;
  Base base;
  base.Key = std::vector<uint8_t>(16, 0x33);
  base.rand = std::make_shared<FixedRand>();
  // A fixed clock keeps time-dependent fields the same between runs.
  base.clock = [] { return std::chrono::system_clock::time_point(); };
  auto protocol = PickProtocol(kNames[data[0] % std::size(kNames)], base);
  if (!protocol) return 0;
  // Gives 1 to 64, never 0, so the feeding loop advances; a byte of 130 gives 3.
  const size_t piece = data[1] % 64 + 1;
  data += 2, size -= 2;

  auto codec = (*protocol)->NewStreamCodec(std::vector<uint8_t>(16, 0x44));
  std::vector<uint8_t> wire, out, src;
  const uint8_t request[] = {1, 127, 0, 0, 1, 0, 80, 'G', 'E', 'T'};
  (void)codec->Encode(wire, request);
  for (size_t at = 0; at < size; at += piece) {
    src.insert(src.end(), data + at, data + std::min(size, at + piece));
    // Feeding goes on after an error, which also covers how a codec behaves once it has failed.
    if (!codec->Decode(out, src)) src.clear();
  }
  std::vector<uint8_t> datagram(data, data + size);
  (void)(*protocol)->NewPacketCodec()->DecodePacket(datagram);
  return 0;
}
