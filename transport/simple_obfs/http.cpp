#include "transport/simple_obfs/http.h"

#include <algorithm>
#include <cstring>

#include "transport/simple_obfs/codec.h"

namespace transport::simple_obfs {

using common::Result;
using common::net::Task;
namespace buf = common::buf;

const common::Error ErrResponseHeadTooLong = common::Error::Sentinel("simple-obfs: response header too long");

HTTPObfs::HTTPObfs(common::net::ConnPtr conn, std::string host, std::string port)
    : common::net::ForwardingConn(std::move(conn)), host_(std::move(host)), port_(std::move(port)) {}

HTTPObfs::~HTTPObfs() {
  if (buf_.data) (void)buf::Put(buf_);
}

Task<Result<size_t>> HTTPObfs::Write(std::span<const uint8_t> data) {
  if (!first_request_) co_return co_await conn_->Write(data);
  first_request_ = false;
  auto rnd = DrawRequestRandom();
  if (!rnd) co_return common::Fail(rnd.error());
  const std::string head = UpgradeRequestHead(host_, port_, data.size(), *rnd);
  buf::Block block = buf::Get(static_cast<int64_t>(head.size() + data.size()));
  std::memcpy(block.data, head.data(), head.size());
  if (!data.empty()) std::memcpy(block.data + head.size(), data.data(), data.size());
  auto w = co_await conn_->Write(block.Span());
  (void)buf::Put(block);
  if (!w) co_return common::Fail(w.error());
  co_return data.size();
}

size_t HTTPObfs::CopyBuffered(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), buf_.size - offset_);
  std::memcpy(out.data(), buf_.data + offset_, n);
  offset_ += n;
  if (offset_ == buf_.size) {
    (void)buf::Put(buf_);
    buf_ = {};
    offset_ = 0;
  }
  return n;
}

// Gathers the head over as many reads as it takes; returns the bytes after it copied into `out`
// (possibly none).
Task<Result<size_t>> HTTPObfs::ReadResponseHead(std::span<uint8_t> out) {
  buf::Block block = buf::Get(kResponseHeadLimit);
  size_t filled = 0;
  for (;;) {
    auto r = co_await conn_->Read(block.Span().subspan(filled));
    if (!r || *r == 0) {
      (void)buf::Put(block);
      if (r) co_return common::Fail(common::errors::ErrNoProgress);
      if (filled > 0 && r.error().Is(common::errors::ErrEOF))
        co_return common::Fail(common::errors::ErrUnexpectedEOF);
      co_return common::Fail(r.error());
    }
    const size_t searched = filled;
    filled += *r;
    const auto end = FindHeadEnd(block.Span().first(filled), searched);
    if (!end) {
      if (filled == kResponseHeadLimit) {
        (void)buf::Put(block);
        co_return common::Fail(ErrResponseHeadTooLong);
      }
      continue;
    }
    first_response_ = false;
    buf_ = block.Slice(filled);
    offset_ = *end;
    if (offset_ == filled) {
      (void)buf::Put(buf_);
      buf_ = {};
      offset_ = 0;
      co_return 0;
    }
    co_return CopyBuffered(out);
  }
}

Task<Result<size_t>> HTTPObfs::Read(std::span<uint8_t> out) {
  if (out.empty()) co_return 0;
  if (buf_.data) co_return CopyBuffered(out);
  if (first_response_) {
    auto n = co_await ReadResponseHead(out);
    // A head with nothing after it: the data comes with the next read.
    if (!n || *n > 0) co_return n;
  }
  co_return co_await conn_->Read(out);
}

common::net::ConnPtr NewHTTPObfs(common::net::ConnPtr conn, std::string host, std::string port) {
  return std::make_shared<HTTPObfs>(std::move(conn), std::move(host), std::move(port));
}

}  // namespace transport::simple_obfs
