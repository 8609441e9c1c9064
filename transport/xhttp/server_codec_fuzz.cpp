// The XHTTP server's request routing, sequence and Host parsing on hostile text: five lines of
// method, base path, mode, request path and Host.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "transport/xhttp/server_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (lines.size() < 5) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text = text.substr(nl + 1);
  }
  while (lines.size() < 5) lines.push_back("");
  auto r = transport::xhttp::RouteRequest(lines[0], lines[3], lines[1], lines[2], !lines[4].empty());
  (void)transport::xhttp::ParseSeq(r.seq);
  (void)transport::xhttp::ParseSeq(lines[3]);
  (void)transport::xhttp::HostMatches(lines[1], lines[4]);
  return 0;
}
