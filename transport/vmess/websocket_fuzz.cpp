// The WebSocket carrier's readers on hostile bytes: the client's response check and frame headers,
// and the server's reading of an upgrade request (the head parsed as the HTTP server would).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/http/codec.h"
#include "transport/vmess/websocket_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto end = transport::http::FindHeadEnd(text)) {
    (void)transport::vmess::CheckUpgradeResponse(text.substr(0, *end), "dGhlIHNhbXBsZSBub25jZQ==", true);
    if (auto req = transport::http::ParseRequestHead(text.substr(0, *end))) {
      auto up = transport::vmess::ReadUpgradeRequest(req->header);
      (void)transport::vmess::UpgradeResponse(up);
      (void)transport::vmess::ParseEarlyDataPath(req->target);
    }
    text = text.substr(*end);
  }
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  while (!bytes.empty()) {
    auto h = transport::vmess::ParseFrameHeader(bytes);
    if (!h || !*h) break;
    size_t skip = (*h)->header_len + static_cast<size_t>(std::min<uint64_t>((*h)->length, bytes.size()));
    bytes = bytes.subspan(std::min(skip, bytes.size()));
  }
  (void)transport::vmess::DecodeEarlyData(text);
  return 0;
}
