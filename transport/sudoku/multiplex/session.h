// The sudoku stream multiplexer: many byte streams over one session connection. The client opens
// streams with an open payload (the target); the server accepts them. One read task per session hands
// frames to the streams; frames from several writers never interleave. There is no flow control: each
// stream queues what it receives, up to kMaxStreamQueue bytes, past which the stream is reset.
//
// Closing the write side sends a close frame and keeps the stream readable; a close frame received
// ends the stream's reads after its data. A stream that has sent and received a close, or that is
// closed locally, is forgotten. Deadlines on streams do nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/net/conn.h"
#include "common/sync/mutex.h"

namespace common::sync {
class Parker;
}

namespace transport::sudoku::multiplex {

// The most bytes a stream holds received and not yet read.
inline constexpr size_t kMaxStreamQueue = size_t{4} << 20;

class Stream;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Executor = boost::asio::any_io_executor;

  // Start the session's read task on `ex`. Only a server session accepts streams.
  static common::Result<std::shared_ptr<Session>> NewClientSession(common::net::ConnPtr conn, Executor ex);
  static common::Result<std::shared_ptr<Session>> NewServerSession(common::net::ConnPtr conn, Executor ex);
  ~Session();

  // Sends the open frame and returns the stream at once; a refusal arrives later as a reset.
  common::net::Task<common::Result<common::net::ConnPtr>> OpenStream(std::span<const uint8_t> payload);

  struct Accepted {
    common::net::ConnPtr conn;
    std::vector<uint8_t> payload;
  };
  common::net::Task<common::Result<Accepted>> AcceptStream();

  bool IsClosed() const;
  // Ends the session with the closed-pipe error.
  void Close();
  // Ends the session once: every stream ends with `err`, and the connection is closed.
  void CloseWithError(common::Error err);
  // The error the session ended with, or the closed-pipe error.
  common::Error ClosedErr() const;

 private:
  friend class Stream;
  friend class StreamConn;

  Session(common::net::ConnPtr conn, Executor ex, bool server);
  static common::net::Task<void> ReadLoop(std::shared_ptr<Session> self);
  common::net::Task<void> Handle(uint8_t type, uint32_t id, std::vector<uint8_t> payload);
  common::net::Task<common::Result<void>> SendFrame(uint8_t type, uint32_t id,
                                                    std::span<const uint8_t> payload);
  common::net::Task<void> SendReset(uint32_t id, std::string_view reason);
  // Sends a frame from a task of its own; its error is ignored.
  void SendDetached(uint8_t type, uint32_t id, std::vector<uint8_t> payload);
  std::shared_ptr<Stream> GetStream(uint32_t id);
  void RemoveStream(uint32_t id, const Stream* which);

  const common::net::ConnPtr conn_;
  const Executor ex_;
  const bool server_;
  common::sync::Mutex write_mu_;
  std::vector<uint8_t> write_buf_;  // guarded by write_mu_

  mutable std::mutex mu_;  // guards everything below
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  uint32_t next_id_ = 0;
  std::optional<common::Error> close_err_;
  bool closed_ = false;
  std::deque<std::pair<std::shared_ptr<Stream>, std::vector<uint8_t>>> accept_queue_;
  std::vector<std::shared_ptr<common::sync::Parker>> accept_waiters_;
};

}  // namespace transport::sudoku::multiplex
