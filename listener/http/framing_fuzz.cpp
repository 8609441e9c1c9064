// Drives the HTTP proxy's request framing with arbitrary bytes: a request head and what follows it.
// A request the proxy accepts must be forwarded with a head that frames its body exactly as the proxy
// does, and a chunked body must be judged the same whatever pieces it arrives in, the strict reading
// (bodies from clients) never accepting what the lenient one refuses.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "listener/http/framing.h"
#include "transport/http/codec.h"

using namespace listener::http;
using namespace transport::http;

namespace {

// The body's length at the front of `body`, fed in pieces of `piece` bytes; none when refused or
// incomplete.
std::optional<size_t> Scan(std::string_view body, bool strict, size_t piece) {
  ChunkedScanner s(strict);
  size_t used = 0;
  while (!s.Done() && used < body.size()) {
    auto n = s.Feed(body.substr(used, piece));
    if (!n) return std::nullopt;
    if (*n > piece || used + *n > body.size()) std::abort();
    used += *n;
  }
  if (!s.Done()) return std::nullopt;
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 16 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto end = FindHeadEnd(in);
  auto req = ParseRequestHead(end ? in.substr(0, *end) : in);
  std::string_view body = end ? in.substr(*end) : in;
  if (req) {
    auto framing = RequestFraming(req->header);
    if (framing) {
      RequestHead forwarded = *req;
      PrepareForward(forwarded.header, *framing);
      auto again = ParseRequestHead(SerializeRequest(forwarded));
      if (!again) std::abort();
      auto f = RequestFraming(again->header);
      if (!f || f->kind != framing->kind || f->length != framing->length) std::abort();
      for (const char* n : {"Connection", "Proxy-Authorization", "Proxy-Connection", "TE", "Upgrade"}) {
        if (again->header.Has(n)) std::abort();
      }
    }
  }
  auto whole = Scan(body, true, body.size() + 1);
  if (Scan(body, true, piece) != whole) std::abort();
  auto lenient = Scan(body, false, body.size() + 1);
  if (Scan(body, false, piece) != lenient) std::abort();
  if (whole && whole != lenient) std::abort();
  return 0;
}
