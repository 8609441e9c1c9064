// Drives the HTTP head reader with arbitrary bytes: the head end search, the request and response
// parsers, body framing, chunk sizes and the client's CONNECT reply. A parsed request must serialise
// to a head that parses back to the same request.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/http/codec.h"

using namespace transport::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto end = FindHeadEnd(in);
  if (end && *end > size) std::abort();
  std::string_view head = end ? in.substr(0, *end) : in;
  if (auto req = ParseRequestHead(head)) {
    (void)RequestFraming(req->header);
    std::string again = SerializeRequest(*req);
    auto back = ParseRequestHead(again);
    if (!back || back->method != req->method || back->target != req->target ||
        back->header.Fields() != req->header.Fields() || back->minor != req->minor)
      std::abort();
  }
  if (auto resp = ParseResponseHead(head)) {
    (void)ResponseFraming(*resp, "GET");
    if (resp->status < 100 || resp->status > 999) std::abort();
  }
  if (auto reply_end = FindConnectReplyEnd(in)) {
    if (*reply_end > size) std::abort();
    (void)ParseConnectReply(in.substr(0, *reply_end));
  }
  auto nl = in.find('\n');
  (void)ParseChunkSize(in.substr(0, nl));
  return 0;
}
