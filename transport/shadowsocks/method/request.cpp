#include "transport/shadowsocks/method/request.h"

#include <atomic>

namespace transport::shadowsocks::method {

using common::Result;
using common::net::Task;

struct EarlyRequestConn::State {
  common::Result<std::vector<uint8_t>> header;
  std::atomic<bool> sent{false};
};

namespace {

Task<Result<size_t>> WriteFirst(std::shared_ptr<EarlyRequestConn::State> s, common::net::ConnPtr conn,
                                std::span<const uint8_t> buf) {
  if (s->sent.load(std::memory_order_acquire)) co_return co_await conn->Write(buf);
  if (!s->header) co_return common::Fail(s->header.error());
  std::vector<uint8_t> first = *s->header;
  first.insert(first.end(), buf.begin(), buf.end());
  auto wrote = co_await conn->Write(first);
  if (!wrote) co_return common::Fail(wrote.error());
  s->header->clear();
  s->sent.store(true, std::memory_order_release);
  co_return buf.size();
}

}  // namespace

EarlyRequestConn::EarlyRequestConn(common::net::ConnPtr conn, common::Result<std::vector<uint8_t>> header)
    : common::net::ForwardingConn(std::move(conn)), state_(std::make_shared<State>()) {
  state_->header = std::move(header);
}

bool EarlyRequestConn::WriterReplaceable() const { return state_->sent.load(std::memory_order_acquire); }

Task<Result<size_t>> EarlyRequestConn::Write(std::span<const uint8_t> buf) {
  return WriteFirst(state_, conn_, buf);
}

Task<Result<void>> EarlyRequestConn::WriteBuffer(common::buf::Buffer& buffer) {
  return common::net::Conn::WriteBuffer(buffer);
}

namespace {

Task<Result<void>> CloseWriteAfterHeader(std::shared_ptr<EarlyRequestConn::State> s,
                                         common::net::ConnPtr conn) {
  if (!s->sent.load(std::memory_order_acquire)) {
    // A stream closed before any payload still names its destination.
    const std::span<const uint8_t> nothing;
    auto wrote = co_await WriteFirst(s, conn, nothing);
    if (!wrote) co_return common::Fail(wrote.error());
  }
  co_return co_await conn->CloseWrite();
}

}  // namespace

Task<Result<void>> EarlyRequestConn::CloseWrite() { return CloseWriteAfterHeader(state_, conn_); }

}  // namespace transport::shadowsocks::method
