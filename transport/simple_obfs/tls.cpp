#include "transport/simple_obfs/tls.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "ntp/offset.h"

namespace transport::simple_obfs {

using common::Result;
using common::net::Task;
namespace buf = common::buf;

namespace {

// Server bytes are read ahead into a pooled buffer of this size while the reader needs header bytes.
constexpr int64_t kReadAhead = 16384;

}  // namespace

TLSObfs::TLSObfs(common::net::ConnPtr conn, std::string server)
    : common::net::ForwardingConn(std::move(conn)), server_(std::move(server)) {}

TLSObfs::~TLSObfs() { ReleaseInput(); }

void TLSObfs::ReleaseInput() {
  if (in_.data) (void)buf::Put(in_);
  in_ = {};
  in_pos_ = 0;
}

Task<Result<void>> TLSObfs::WritePiece(std::span<const uint8_t> piece) {
  if (first_request_) {
    first_request_ = false;
    auto rnd = DrawHelloRandom();
    if (!rnd) co_return common::Fail(rnd.error());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
    const std::vector<uint8_t> hello = ClientHello(server_, piece, static_cast<uint32_t>(now), *rnd);
    auto w = co_await conn_->Write(hello);
    if (!w) co_return common::Fail(w.error());
    co_return Result<void>{};
  }
  buf::Block block = buf::Get(static_cast<int64_t>(5 + piece.size()));
  const auto record = AppDataRecord(piece, block.Span());
  auto w = co_await conn_->Write(record);
  (void)buf::Put(block);
  if (!w) co_return common::Fail(w.error());
  co_return Result<void>{};
}

Task<Result<size_t>> TLSObfs::Write(std::span<const uint8_t> data) {
  for (size_t off = 0; off < data.size();) {
    const auto piece = data.subspan(off, std::min(kMaxRecordPayload, data.size() - off));
    auto w = co_await WritePiece(piece);
    if (!w) co_return common::Fail(w.error());
    off += piece.size();
  }
  co_return data.size();
}

Task<Result<size_t>> TLSObfs::Read(std::span<uint8_t> out) {
  if (out.empty()) co_return 0;
  // The stream ending inside a record, or inside its prefix or length, is no clean end.
  auto ended = [this](const common::Error& err) {
    if (err.Is(common::errors::ErrEOF) && !reader_.AtBoundary()) return common::errors::ErrUnexpectedEOF;
    return err;
  };
  for (;;) {
    if (in_.data) {
      const auto step = reader_.Next(in_.Span().subspan(in_pos_), out.size());
      in_pos_ += step.used;
      if (!step.payload.empty()) std::memcpy(out.data(), step.payload.data(), step.payload.size());
      if (in_pos_ == in_.size) ReleaseInput();
      if (!step.payload.empty()) co_return step.payload.size();
      continue;
    }
    if (const size_t remain = reader_.Remain(); remain > 0) {
      // Payload goes straight into the caller's buffer.
      auto r = co_await conn_->Read(out.first(std::min(remain, out.size())));
      if (!r) co_return common::Fail(ended(r.error()));
      reader_.Took(*r);
      if (*r > 0) co_return *r;
      co_return common::Fail(common::errors::ErrNoProgress);
    }
    buf::Block block = buf::Get(kReadAhead);
    auto r = co_await conn_->Read(block.Span());
    if (!r || *r == 0) {
      (void)buf::Put(block);
      if (r) co_return common::Fail(common::errors::ErrNoProgress);
      co_return common::Fail(ended(r.error()));
    }
    in_ = block.Slice(*r);
    in_pos_ = 0;
  }
}

common::net::ConnPtr NewTLSObfs(common::net::ConnPtr conn, std::string server) {
  return std::make_shared<TLSObfs>(std::move(conn), std::move(server));
}

}  // namespace transport::simple_obfs
