// A stream of a multiplexed session: received bytes wait in its own buffer, writes go out as frames
// through the session's one writer. Shared by the smux and Mux.Cool sessions. Thread-safe: its state
// sits under one lock and parked operations wake on every change, so a close or a deadline change from
// any task applies to pending operations.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/net/conn.h"
#include "common/sync/parker.h"

namespace transport::smux {

// What a stream asks of its session.
class StreamOwner {
 public:
  virtual ~StreamOwner() = default;
  // Frames `data` (at most MaxPayload bytes) for stream `id`; the bytes to hand to the writer.
  virtual std::vector<uint8_t> DataFrame(uint32_t id, std::span<const uint8_t> data) = 0;
  virtual size_t MaxPayload() const = 0;
  // Queues bytes for the session's writer; `done` is notified when they have gone out (or failed).
  struct Pending {
    std::vector<uint8_t> bytes;
    std::shared_ptr<common::sync::Parker> waker;
    bool started = false;
    bool done = false;
    bool abandoned = false;
    std::optional<common::Error> error;
  };
  virtual void Enqueue(std::shared_ptr<Pending> p) = 0;
  virtual std::mutex& QueueMutex() = 0;
  // The stream ended its write direction (close: also its reading); the session sends the end frame.
  virtual void StreamWriteClosed(uint32_t id) = 0;
  // The stream is closed; `dropped` unread bytes were discarded with it.
  virtual void StreamClosed(uint32_t id, size_t dropped) = 0;
  // The reader took `n` bytes out of the stream's buffer.
  virtual void StreamConsumed(uint32_t id, size_t n) = 0;
};

// The parts of a stream's state that a write waiting for its frame reads, under `mu`: the parked
// operations that a change wakes, the write deadline, and why the write gives up, if it does.
struct WriteWait {
  std::mutex& mu;
  std::vector<std::shared_ptr<common::sync::Parker>>& parked;
  const common::net::Deadline& deadline;
  std::function<std::optional<common::Error>()> stop;
};

// Waits, parked on `parker`, until the session's writer has sent `pending`: its error when the frame
// failed, the stop reason or ErrCanceled when the write gave up first (the frame is then abandoned).
// The caller keeps `owner` and the state behind `wait` alive until it returns.
common::net::Task<common::Result<void>> AwaitSent(StreamOwner& owner,
                                                  std::shared_ptr<StreamOwner::Pending> pending,
                                                  std::shared_ptr<common::sync::Parker> parker,
                                                  WriteWait wait);

class Stream final : public common::net::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(uint32_t id, std::weak_ptr<StreamOwner> owner, common::net::Addr local, common::net::Addr remote);
  ~Stream() override;

  uint32_t ID() const { return id_; }

  // Session side.
  void Push(std::span<const uint8_t> data);
  void PeerFinished();                      // no more data will come
  void SessionEnded(common::Error reason);  // every pending and later operation fails
  size_t Buffered() const;
  // Flow control of the peer's receive window (smux v2). Without a window writes are not held.
  void SetPeerWindow(uint32_t consumed, uint32_t window);
  void EnableWindow(uint32_t initial);

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::Result<void> Close() override;
  common::net::Task<common::Result<void>> CloseWrite() override;
  common::net::Addr LocalAddr() const override { return local_; }
  common::net::Addr RemoteAddr() const override { return remote_; }
  common::Result<void> SetDeadline(common::net::Deadline t) override;
  common::Result<void> SetReadDeadline(common::net::Deadline t) override;
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override;

 private:
  using ParkerPtr = std::shared_ptr<common::sync::Parker>;
  void NotifyLocked();
  void Unpark(const ParkerPtr& p);

  const uint32_t id_;
  std::weak_ptr<StreamOwner> owner_;
  const common::net::Addr local_, remote_;

  mutable std::mutex mu_;
  std::deque<uint8_t> rbuf_;
  bool peer_fin_ = false;
  bool closed_ = false;
  bool write_closed_ = false;
  std::optional<common::Error> session_error_;
  common::net::Deadline rd_{}, wd_{};
  bool windowed_ = false;
  uint32_t sent_ = 0, peer_consumed_ = 0, peer_window_ = 0;
  std::vector<ParkerPtr> parked_;
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace transport::smux
