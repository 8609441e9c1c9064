/*
 * Opens an HTTP CONNECT tunnel: writes the request, collects reply bytes until the head is
 * complete, then parses it. Bytes read past the head already belong to the tunnel and are put back
 * in front of the returned connection.
 */
#include "transport/http/client.h"

#include <span>
#include <vector>

#include "common/net/conn_wrappers.h"

namespace transport::http {

namespace net = common::net;
using common::Result;

namespace {

// The reply head is read this much at a time.
constexpr size_t kReadChunk = 4096;

}  // namespace

net::Task<Result<net::ConnPtr>> ClientHandshake(net::ConnPtr conn, ConnectRequest request) {
  auto req = SerializeConnectRequest(request);
  if (!req) co_return common::Fail(req.error());
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(req->data()), req->size());
  auto w = co_await conn->Write(bytes);
  if (!w) co_return common::Fail(w.error());

  // The reply head; whatever follows it belongs to the tunnel.
  std::vector<uint8_t> buf;
  size_t head_end = 0;
  for (;;) {
    const size_t old = buf.size();
    buf.resize(old + kReadChunk);
    auto n = co_await conn->Read(std::span<uint8_t>(buf).subspan(old));
    if (!n) {
      // The stream ended before the head was complete, so a plain end becomes an unexpected one.
      if (n.error().Is(common::errors::ErrEOF)) co_return common::Fail(common::errors::ErrUnexpectedEOF);
      co_return common::Fail(n.error());
    }
    buf.resize(old + *n);
    const std::string_view text(reinterpret_cast<const char*>(buf.data()), buf.size());
    // The blank line may straddle two reads, so the search backs up three bytes. After 18 bytes
    // ending in "\r\n\r" it resumes at 15 and finds the end once "\n" arrives.
    if (auto end = FindConnectReplyEnd(text, old >= 3 ? old - 3 : 0)) {
      head_end = *end;
      break;
    }
    if (buf.size() > kMaxConnectReplyBytes) co_return common::Fail("proxy response head too long");
  }

  auto reply = ParseConnectReply(std::string_view(reinterpret_cast<const char*>(buf.data()), head_end));
  if (!reply) co_return common::Fail(reply.error());
  if (head_end < buf.size()) {
    co_return net::NewCachedConn(
        conn, std::vector<uint8_t>(buf.begin() + static_cast<ptrdiff_t>(head_end), buf.end()));
  }
  co_return conn;
}

}  // namespace transport::http
