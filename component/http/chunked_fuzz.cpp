// Arbitrary bytes as a chunked body: decoding it whole and byte by byte agrees on the body, on where
// it ends and on whether the framing is broken, and never consumes past the body's end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "component/http/chunked.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  component::http::ChunkedDecoder whole;
  std::string a;
  auto used = whole.Feed(in, a);
  component::http::ChunkedDecoder bytes;
  std::string b;
  size_t used_b = 0;
  bool failed_b = false;
  for (size_t i = 0; i < size && !bytes.Done(); ++i) {
    auto u = bytes.Feed(in.substr(i, 1), b);
    if (!u) {
      failed_b = true;
      break;
    }
    used_b += *u;
  }
  if (used.has_value() == failed_b) std::abort();
  if (!used) return 0;
  if (*used > size || *used != used_b || a != b || whole.Done() != bytes.Done()) std::abort();
  if (a.size() > size) std::abort();
  return 0;
}
