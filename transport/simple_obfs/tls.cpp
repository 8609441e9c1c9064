/*
 * Sends written data as a TLS ClientHello followed by application-data records, and removes the
 * peer's handshake and record framing from what is read. Write cuts its input into pieces, and
 * WritePiece chooses hello or record by a flag in the shared State. Read has two sources: while
 * the RecordReader needs header bytes, it fills a pooled block and parses from that; inside a
 * payload it reads straight into the caller's buffer. The parser's position and the flag have no
 * lock, so the code expects one read and one write at a time.
 */
#include "transport/simple_obfs/tls.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/buf/allocator.h"
#include "ntp/offset.h"
#include "transport/simple_obfs/codec.h"

namespace transport::simple_obfs {

using common::Result;
using common::net::Task;
namespace buf = common::buf;

namespace {

// Server bytes are read ahead into a pooled buffer of this size while the reader needs header bytes.
constexpr int64_t kReadAhead = 16384;

}  // namespace

struct TLSObfs::State {
  State(common::net::ConnPtr c, std::string s) : conn(std::move(c)), server(std::move(s)) {}
  ~State() { ReleaseInput(); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Returns the block to the pool and clears the fields, so a repeated call does nothing. A set
  // `in.data` is also what tells Read that bytes are waiting to be parsed.
  void ReleaseInput() {
    if (in.data) (void)buf::Put(in);
    in = {};
    in_pos = 0;
  }

  common::net::ConnPtr conn;
  std::string server;
  RecordReader reader;
  buf::Block in;  // bytes read ahead of the reader, from in_pos to in.size
  size_t in_pos = 0;
  bool first_request = true;
};

namespace {

Task<Result<void>> WritePiece(TLSObfs::State& s, std::span<const uint8_t> piece) {
  if (s.first_request) {
    // Cleared before anything can fail, so an error in the random draw or the write does not lead
    // to a second hello on this connection.
    s.first_request = false;
    auto rnd = DrawHelloRandom();
    if (!rnd) co_return common::Fail(rnd.error());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
    const std::vector<uint8_t> hello = ClientHello(s.server, piece, static_cast<uint32_t>(now), *rnd);
    auto w = co_await s.conn->Write(hello);
    if (!w) co_return common::Fail(w.error());
    co_return Result<void>{};
  }
  // Room for the 5-byte record header and the piece. The block goes back to the pool before the
  // write result is checked, so the error path releases it too.
  buf::Block block = buf::Get(static_cast<int64_t>(5 + piece.size()));
  const auto record = AppDataRecord(piece, block.Span());
  auto w = co_await s.conn->Write(record);
  (void)buf::Put(block);
  if (!w) co_return common::Fail(w.error());
  co_return Result<void>{};
}

}  // namespace

TLSObfs::TLSObfs(common::net::ConnPtr conn, std::string server)
    : common::net::ForwardingConn(conn), s_(std::make_shared<State>(conn, std::move(server))) {}

Task<Result<size_t>> TLSObfs::Write(std::span<const uint8_t> data) {
  std::shared_ptr<State> s = s_;
  // Empty input skips the loop and reports 0. A failing piece ends the call with its error alone,
  // without telling how many earlier bytes went out.
  for (size_t off = 0; off < data.size();) {
    const auto piece = data.subspan(off, std::min(kMaxRecordPayload, data.size() - off));
    auto w = co_await WritePiece(*s, piece);
    if (!w) co_return common::Fail(w.error());
    off += piece.size();
  }
  co_return data.size();
}

Task<Result<size_t>> TLSObfs::Read(std::span<uint8_t> out) {
  std::shared_ptr<State> s = s_;
  if (out.empty()) co_return 0;
  // The stream ending inside a record, or inside its prefix or length, is no clean end.
  auto ended = [&s](const common::Error& err) {
    if (err.Is(common::errors::ErrEOF) && !s->reader.AtBoundary()) return common::errors::ErrUnexpectedEOF;
    return err;
  };
  for (;;) {
    if (s->in.data) {
      // Passing `out.size()` bounds the payload of this step, so the copy below fits; bytes beyond
      // it wait in `in` for the next Read.
      const auto step = s->reader.Next(s->in.Span().subspan(s->in_pos), out.size());
      s->in_pos += step.used;
      if (!step.payload.empty()) std::memcpy(out.data(), step.payload.data(), step.payload.size());
      // Released only after the payload has been copied out, because the memory belongs to the
      // pool again afterwards.
      if (s->in_pos == s->in.size) s->ReleaseInput();
      if (!step.payload.empty()) co_return step.payload.size();
      continue;
    }
    if (const size_t remain = s->reader.Remain(); remain > 0) {
      // Payload goes straight into the caller's buffer.
      auto r = co_await s->conn->Read(out.first(std::min(remain, out.size())));
      if (!r) co_return common::Fail(ended(r.error()));
      s->reader.Took(*r);
      if (*r > 0) co_return *r;
      co_return common::Fail(common::errors::ErrNoProgress);
    }
    buf::Block block = buf::Get(kReadAhead);
    auto r = co_await s->conn->Read(block.Span());
    if (!r || *r == 0) {
      (void)buf::Put(block);
      if (r) co_return common::Fail(common::errors::ErrNoProgress);
      co_return common::Fail(ended(r.error()));
    }
    s->in = block.Slice(*r);
    s->in_pos = 0;
  }
}

common::net::ConnPtr NewTLSObfs(common::net::ConnPtr conn, std::string server) {
  return std::make_shared<TLSObfs>(std::move(conn), std::move(server));
}

}  // namespace transport::simple_obfs
