/*
 * Supplies the default behaviour of stream and packet connections and the helpers that size
 * buffers for a stack of wrappers. Headroom is summed by walking from a connection down through
 * Upstream, and buffers are then laid out so that each layer can add its bytes in place. A
 * separate pair of functions attaches a datagram's source to an error and finds it again.
 */
#include "common/net/conn.h"

#include "common/buf/allocator.h"
#include "common/buf/buffer.h"

namespace common::net {

namespace {

constexpr int64_t kPacketBufferSize = 16384;

// The error detail that holds a failed read's source.
struct FailedReadSource {
  Socksaddr from;
};

}  // namespace

Error WithPacketSource(Error err, Socksaddr from) {
  return Error::AddDetail(std::move(err), FailedReadSource{std::move(from)});
}

const Socksaddr* PacketSource(const Error& err) {
  const auto* d = err.As<FailedReadSource>();
  return d ? &d->from : nullptr;
}

Task<Result<void>> Conn::ReadBuffer(buf::Buffer& buffer) {
  auto n = co_await Read(buffer.FreeBytes());
  if (!n) co_return Fail(n.error());
  // The cursor moves only after a successful read, so a failed one leaves the buffer's content as
  // it was.
  buffer.Extend(*n);
  co_return Result<void>{};
}

Task<Result<void>> Conn::WriteBuffer(buf::Buffer& buffer) {
  auto n = co_await Write(buffer.Bytes());
  if (!n) co_return Fail(n.error());
  co_return Result<void>{};
}

Task<Result<void>> Conn::CloseWrite() { co_return Fail(errors::ErrUnsupported); }

size_t FrontHeadroomOf(Conn& c) {
  size_t n = 0;
  for (Conn* layer = &c; layer != nullptr; layer = layer->Upstream()) n += layer->FrontHeadroom();
  return n;
}

size_t RearHeadroomOf(Conn& c) {
  size_t n = 0;
  for (Conn* layer = &c; layer != nullptr; layer = layer->Upstream()) n += layer->RearHeadroom();
  return n;
}

// With front room 10, size 100 and rear room 16 the buffer takes 126 bytes: it starts empty at
// offset 10 and the last 16 are held back from the writer.
buf::Buffer NewBufferFor(Conn& dst, size_t size) {
  const size_t front = FrontHeadroomOf(dst);
  const size_t rear = RearHeadroomOf(dst);
  auto b = buf::Buffer::New(front + size + rear);
  b.Resize(front, 0);
  b.Reserve(rear);
  return b;
}

Task<Result<void>> WriteBufferTo(Conn& dst, buf::Buffer& buffer) {
  const size_t front = FrontHeadroomOf(dst);
  const size_t rear = RearHeadroomOf(dst);
  if (buffer.Start() >= front && buffer.RearRoom() >= rear) co_return co_await dst.WriteBuffer(buffer);
  auto roomy = buf::Buffer::New(front + buffer.Len() + rear);
  roomy.Resize(front, 0);
  roomy.Write(buffer.Bytes());
  roomy.Reserve(rear);
  // The bytes are already copied, so the original can go before the write. The caller's buffer is
  // therefore released even when the write then fails.
  buffer.Release();
  co_return co_await dst.WriteBuffer(roomy);
}

Task<Result<PacketConn::WaitReadResult>> PacketConn::WaitReadFrom() {
  buf::Block block = buf::Get(kPacketBufferSize);
  auto r = co_await ReadFrom(block.Span());
  // On an error or an empty datagram the block goes back to the pool here and the result has no
  // release function, so callers must test `release` before calling it.
  if (!r || r->n == 0) {
    (void)buf::Put(block);
    if (!r) co_return Fail(r.error());
    co_return WaitReadResult{{}, {}, std::move(r->from)};
  }
  co_return WaitReadResult{block.Span().first(r->n), [block] { (void)buf::Put(block); }, std::move(r->from)};
}

}  // namespace common::net
