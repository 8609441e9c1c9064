// A look-ahead reader over a stream and the peekable connection built on it, so that the dispatcher
// and the sniffers can look at the first bytes of a connection without consuming them.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>

#include "common/buf/buffer.h"
#include "common/net/conn.h"

namespace common::net {

namespace bufio {
extern const Error ErrBufferFull;         // "bufio: buffer full"
extern const Error ErrNegativeCount;      // "bufio: negative count"
extern const Error ErrInvalidUnreadByte;  // "bufio: invalid use of UnreadByte"
}  // namespace bufio

// Fixed 4096-byte look-ahead over a stream. One reader task at a time.
class BufReader {
 public:
  static constexpr size_t kSize = 4096;

  // `source` must outlive the reader (the owning connection keeps both).
  explicit BufReader(Conn* source) : source_(source) {}

  Task<Result<size_t>> Read(std::span<uint8_t> p);
  Task<Result<uint8_t>> ReadByte();
  Result<void> UnreadByte();
  // The next n bytes without consuming them; they stay valid until the next read operation.
  Task<Result<std::span<const uint8_t>>> Peek(int n);
  // Like Peek, but what is held on a failure comes with the error instead of being lost.
  struct PeekResult {
    std::span<const uint8_t> data;
    std::optional<Error> err;
  };
  Task<PeekResult> PeekPartial(int n);
  Task<Result<size_t>> Discard(int n);
  size_t Buffered() const { return w_ - r_; }

  // The held bytes, consumed; valid until the next read operation.
  std::span<uint8_t> TakeHeld();
  // Puts bytes behind the held ones; false (nothing changes) when they do not fit.
  bool AppendData(std::span<const uint8_t> data);

  Conn* Source() const { return source_; }

 private:
  Task<void> Fill();
  std::optional<Error> TakeErr();

  Conn* source_;
  std::array<uint8_t, kSize> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
  int last_byte_ = -1;
  std::optional<Error> err_;
};

// Implemented by connections that may hold bytes read ahead of their stream; the relay hands those on
// before it copies the stream itself.
class CachedReader {
 public:
  virtual ~CachedReader() = default;
  // The held bytes, consumed (empty when nothing is held). Valid until the next read on the object.
  virtual std::span<uint8_t> TakeCached() = 0;
};

class BufferedConn final : public Conn, public CachedReader {
 public:
  BufferedConn(ConnPtr conn, std::shared_ptr<BufReader> reader, bool peeked);
  ~BufferedConn() override;

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Result<void> Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override;
  Result<void> SetWriteDeadline(Deadline t) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& buffer) override;
  Task<Result<void>> WriteBuffer(buf::Buffer& buffer) override;
  Task<Result<void>> CloseWrite() override;

  Conn* Upstream() override { return conn_.get(); }
  bool ReaderReplaceable() const override { return !r_ || r_->Buffered() == 0; }
  bool WriterReplaceable() const override { return true; }

  Task<Result<uint8_t>> ReadByte();
  Result<void> UnreadByte();
  // The next n bytes without consuming them; held bytes and the error when fewer are available.
  Task<BufReader::PeekResult> Peek(int n);
  size_t Buffered() const { return r_ ? r_->Buffered() : 0; }
  Task<Result<size_t>> Discard(int n);
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  // The look-ahead itself (null once released).
  BufReader* Reader() const { return r_.get(); }
  bool AppendData(std::span<const uint8_t> data);

  // The held bytes as one unmanaged buffer over the look-ahead, consumed; none when nothing is held,
  // and then the look-ahead is released for good.
  std::optional<buf::Buffer> ReadCached();
  std::span<uint8_t> TakeCached() override;

  const ConnPtr& Inner() const { return conn_; }

 private:
  void ReleaseLocked();

  ConnPtr conn_;
  std::shared_ptr<BufReader> r_;
  bool peeked_;
};

using BufferedConnPtr = std::shared_ptr<BufferedConn>;

// The connection as a BufferedConn: the same object when it already is one.
BufferedConnPtr NewBufferedConn(ConnPtr conn);

// For a server that read the start of `conn` through a look-ahead of its own: the connection unchanged
// when the reader holds nothing, else a BufferedConn over that reader (marked as peeked).
ConnPtr WarpConnWithBioReader(ConnPtr conn, std::shared_ptr<BufReader> reader);

}  // namespace common::net
