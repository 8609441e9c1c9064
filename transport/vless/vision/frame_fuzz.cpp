// libFuzzer target: the Vision frame reader over arbitrary bytes cut into chunks of a size the first
// byte picks, the inner TLS detection over the same chunks, and the split of a large write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <span>
#include <vector>

#include "transport/vless/vision/frame.h"

using namespace transport::vless::vision;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] == 0 ? 1 : data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);
  const UserID user = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

  FrameReader reader(user);
  TrafficState state;
  for (size_t pos = 0; pos < bytes.size() && !reader.Ended();) {
    auto chunk = std::span(bytes).subspan(pos, std::min(step, bytes.size() - pos));
    auto fed = reader.Feed(chunk);
    if (!fed) break;
    if (fed->content > fed->consumed || fed->consumed > chunk.size()) std::abort();
    if (fed->consumed < chunk.size() && !reader.Ended()) std::abort();
    if (state.packets_to_filter > 0) FilterTLS(state, chunk.first(fed->content));
    pos += fed->consumed;
  }

  const auto pieces = ReshapeLengths(bytes);
  if (std::accumulate(pieces.begin(), pieces.end(), size_t{0}) != bytes.size()) std::abort();
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i] < kFirstHeaderLen || pieces[i] > kMaxPieceLen) std::abort();
  }
  return 0;
}
