/*
 * Wraps a connection so that the first write carries an HTTP upgrade request and reading removes
 * the response head. HTTPObfs keeps one flag for each direction and at most one pooled block in a
 * shared State. Read drains leftovers from that block first, then gathers the head if it is still
 * due, and otherwise reads the connection directly.
 */
#include "transport/simple_obfs/http.h"

#include <algorithm>
#include <cstring>

#include "common/buf/allocator.h"
#include "transport/simple_obfs/codec.h"

namespace transport::simple_obfs {

using common::Result;
using common::net::Task;
namespace buf = common::buf;

const common::Error ErrResponseHeadTooLong = common::Error::Sentinel("simple-obfs: response header too long");

struct HTTPObfs::State {
  State(common::net::ConnPtr c, std::string h, std::string p)
      : conn(std::move(c)), host(std::move(h)), port(std::move(p)) {}
  ~State() {
    if (buf.data) (void)buf::Put(buf);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  common::net::ConnPtr conn;
  std::string host;
  std::string port;
  buf::Block buf;  // bytes that came with the response head, from offset to buf.size
  size_t offset = 0;
  bool first_request = true;
  bool first_response = true;
};

namespace {

using State = HTTPObfs::State;

// With 100 bytes left and room for 60, two calls give 60 and then 40; the second returns the block
// to the pool, and the emptied buf sends later reads to the connection.
size_t CopyBuffered(State& s, std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), s.buf.size - s.offset);
  std::memcpy(out.data(), s.buf.data + s.offset, n);
  s.offset += n;
  if (s.offset == s.buf.size) {
    (void)buf::Put(s.buf);
    s.buf = {};
    s.offset = 0;
  }
  return n;
}

// Gathers the head over as many reads as it takes; returns the bytes after it copied into `out`
// (possibly none).
Task<Result<size_t>> ReadResponseHead(State& s, std::span<uint8_t> out) {
  buf::Block block = buf::Get(kResponseHeadLimit);
  size_t filled = 0;
  for (;;) {
    auto r = co_await s.conn->Read(block.Span().subspan(filled));
    if (!r || *r == 0) {
      (void)buf::Put(block);
      if (r) co_return common::Fail(common::errors::ErrNoProgress);
      // End of stream is an ordinary EOF before the first byte but a truncated head after it.
      if (filled > 0 && r.error().Is(common::errors::ErrEOF))
        co_return common::Fail(common::errors::ErrUnexpectedEOF);
      co_return common::Fail(r.error());
    }
    const size_t searched = filled;
    filled += *r;
    const auto end = FindHeadEnd(block.Span().first(filled), searched);
    if (!end) {
      // Checked after the search, so a head ending exactly at the limit still passes, and no read
      // is issued with an empty span.
      if (filled == kResponseHeadLimit) {
        (void)buf::Put(block);
        co_return common::Fail(ErrResponseHeadTooLong);
      }
      continue;
    }
    s.first_response = false;
    s.buf = block.Slice(filled);
    s.offset = *end;
    if (s.offset == filled) {
      (void)buf::Put(s.buf);
      s.buf = {};
      s.offset = 0;
      co_return 0;
    }
    co_return CopyBuffered(s, out);
  }
}

}  // namespace

HTTPObfs::HTTPObfs(common::net::ConnPtr conn, std::string host, std::string port)
    : common::net::ForwardingConn(conn),
      s_(std::make_shared<State>(conn, std::move(host), std::move(port))) {}

// Until the head is stripped and the leftovers are drained, reading the inner connection directly
// would expose the head or skip buffered bytes.
bool HTTPObfs::ReaderReplaceable() const { return !s_->first_response && s_->buf.data == nullptr; }
bool HTTPObfs::WriterReplaceable() const { return !s_->first_request; }

Task<Result<size_t>> HTTPObfs::Write(std::span<const uint8_t> data) {
  std::shared_ptr<State> s = s_;
  if (!s->first_request) co_return co_await s->conn->Write(data);
  // Cleared before the first suspension, so the head is built at most once.
  s->first_request = false;
  auto rnd = DrawRequestRandom();
  if (!rnd) co_return common::Fail(rnd.error());
  const std::string head = UpgradeRequestHead(s->host, s->port, data.size(), *rnd);
  buf::Block block = buf::Get(static_cast<int64_t>(head.size() + data.size()));
  std::memcpy(block.data, head.data(), head.size());
  if (!data.empty()) std::memcpy(block.data + head.size(), data.data(), data.size());
  auto w = co_await s->conn->Write(block.Span());
  (void)buf::Put(block);
  if (!w) co_return common::Fail(w.error());
  // Counts the caller's bytes only; the head is not reported.
  co_return data.size();
}

Task<Result<size_t>> HTTPObfs::Read(std::span<uint8_t> out) {
  std::shared_ptr<State> s = s_;
  // Must precede the head handling: there a result of 0 has to mean a head with no data after it,
  // not a lack of room.
  if (out.empty()) co_return 0;
  if (s->buf.data) co_return CopyBuffered(*s, out);
  if (s->first_response) {
    auto n = co_await ReadResponseHead(*s, out);
    // A head with nothing after it: the data comes with the next read.
    if (!n || *n > 0) co_return n;
  }
  co_return co_await s->conn->Read(out);
}

common::net::ConnPtr NewHTTPObfs(common::net::ConnPtr conn, std::string host, std::string port) {
  return std::make_shared<HTTPObfs>(std::move(conn), std::move(host), std::move(port));
}

}  // namespace transport::simple_obfs
