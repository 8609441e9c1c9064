// Reads a preamble off arbitrary bytes and checks it re-encodes to the same head.
#include <cstdlib>

#include "transport/anytls/preamble.h"

using namespace transport::anytls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = ParsePreamble(std::span(data, size));
  if (!p) return 0;
  if (p->size > size || p->size != kPreambleHeadSize + p->filler) std::abort();
  if (!std::equal(p->digest.begin(), p->digest.end(), data)) std::abort();
  return 0;
}
