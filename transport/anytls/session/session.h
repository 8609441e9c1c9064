// The multiplexer of one AnyTLS connection: many streams over one TLS connection, framed as in
// frame.h, with the first writes of a client shaped by the padding scheme and the settings exchange
// by which both ends agree on the protocol version and the scheme. The same type serves both ends.
//
// One receive task per session dispatches incoming frames; every connection write, shaping included,
// runs under one async lock. Delivery of Data is synchronous: the receive task waits until the
// stream's reader has taken the bytes.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/net/deadline/deadline.h"
#include "common/sync/mutex.h"
#include "transport/anytls/padding/padding.h"
#include "transport/anytls/pipe/pipe.h"

namespace transport::anytls::session {

class Stream;
using StreamPtr = std::shared_ptr<Stream>;

// The Alert a server sends for an Open before any settings.
extern const std::string_view kErrNoSettings;  // "client did not send its settings"
// The client name sent in the settings.
extern const std::string_view kClientName;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Takes a stream the peer opened; runs on a task of its own.
  using NewStreamFunc = std::function<common::net::Task<void>(StreamPtr)>;

  // A client session: shaping on, and the settings go out with the first stream's first write.
  static std::shared_ptr<Session> NewClientSession(common::net::ConnPtr conn,
                                                   std::shared_ptr<padding::Holder> padding);
  // A server session handing every stream the peer opens to `on_new_stream`.
  static std::shared_ptr<Session> NewServerSession(common::net::ConnPtr conn, NewStreamFunc on_new_stream,
                                                   std::shared_ptr<padding::Holder> padding);
  ~Session();

  // Client: queues the settings and starts the receive task on the caller's executor. Server: runs
  // the receive loop and returns when the connection ends (the session is then closed).
  common::net::Task<common::Result<void>> Run();
  // Client only. Fails with the closed-pipe error on a closed session.
  common::net::Task<common::Result<StreamPtr>> OpenStream();
  bool IsClosed() const { return closed_.load(); }
  // The first call closes the connection and every stream (locally, nothing is sent) and runs the
  // close hook; later calls return the closed-pipe error.
  common::Result<void> Close();

  // Runs once when the session closes.
  void SetDieHook(std::function<void()> hook);
  uint8_t PeerVersion() const { return peer_version_.load(); }
  // How long the session waits for the answer to the open of a second or later stream.
  void SetOpenTimeout(std::chrono::steady_clock::duration d) { open_timeout_ = d; }
  std::chrono::steady_clock::duration OpenTimeout() const { return open_timeout_; }

  // Owned by the client pool.
  uint64_t seq = 0;
  std::chrono::steady_clock::time_point idleSince{};

 private:
  friend class Stream;
  Session(common::net::ConnPtr conn, bool is_client, std::shared_ptr<padding::Holder> padding);

  common::net::Task<common::Result<void>> RecvLoop();
  common::net::Task<common::Result<void>> Dispatch(uint8_t cmd, uint32_t sid, uint16_t length, bool& end);
  common::net::Task<common::Result<void>> ReadPayload(size_t n);
  // The shaping write of `bytes`, under the write lock.
  common::net::Task<common::Result<void>> WriteConn(std::vector<uint8_t> bytes);
  common::net::Task<common::Result<void>> WriteShaped(std::span<const uint8_t> bytes);
  // A failure closes the session.
  common::net::Task<common::Result<void>> WriteControlFrame(uint8_t cmd, uint32_t sid,
                                                            std::span<const uint8_t> payload = {});
  common::net::Task<common::Result<size_t>> WriteDataFrame(uint32_t sid, std::span<const uint8_t> data);
  void SpawnFinish(uint32_t sid);
  void RemoveStream(uint32_t sid);
  void StopWatchdog();

  const common::net::ConnPtr conn_;
  const bool is_client_;
  const std::shared_ptr<padding::Holder> padding_;
  NewStreamFunc on_new_stream_;
  boost::asio::any_io_executor ex_;

  common::sync::Mutex conn_lock_;
  bool buffering_ = false;       // under conn_lock_
  std::vector<uint8_t> buffer_;  // under conn_lock_
  bool send_padding_ = false;    // under conn_lock_
  uint32_t pkt_counter_ = 0;     // under conn_lock_

  std::mutex stream_lock_;
  std::map<uint32_t, std::weak_ptr<Stream>> streams_;
  std::atomic<uint32_t> stream_id_{0};

  std::atomic<bool> closed_{false};
  std::mutex hook_lock_;
  std::function<void()> die_hook_;

  std::mutex syn_lock_;
  std::function<void()> syn_done_;
  std::chrono::steady_clock::duration open_timeout_ = std::chrono::seconds(3);

  std::atomic<uint8_t> peer_version_{0};
  bool received_settings_ = false;  // receive task only
  std::vector<uint8_t> payload_;    // receive task only
};

using SessionPtr = std::shared_ptr<Session>;

// One logical connection inside a session.
class Stream final : public common::net::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(uint32_t id, SessionPtr sess);
  ~Stream() override;

  uint32_t ID() const { return id_; }

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  // All bytes, as Data frames of at most 65,535 bytes each.
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // Closes with the closed-pipe error as the reason and sends Finish (from a task of its own).
  common::Result<void> Close() override;
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  common::Result<void> SetDeadline(common::net::Deadline t) override;
  common::Result<void> SetReadDeadline(common::net::Deadline t) override;
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override;

  // Server side: the first report only, to a peer of version 2 or more, answers the open.
  common::net::Task<common::Result<void>> HandshakeSuccess();
  common::net::Task<common::Result<void>> HandshakeFailure(std::optional<common::Error> reason);

  // Runs once when the stream closes for any reason.
  void SetDieHook(std::function<void()> hook);
  // The first close stores `reason`, runs the hook and, unless the session is closed, sends Finish;
  // later closes return the stored reason.
  common::Result<void> CloseWithError(common::Error reason);

 private:
  friend class Session;
  // Closed by the peer's Finish or the session's close: nothing is sent.
  void CloseLocally();
  std::optional<common::Error> Reason() const;
  void RunDieHook();

  const uint32_t id_;
  const SessionPtr sess_;
  std::shared_ptr<pipe::PipeReader> pipe_r_;
  std::shared_ptr<pipe::PipeWriter> pipe_w_;
  common::net::deadline::PipeDeadline write_deadline_;
  std::atomic<bool> die_once_{false};
  std::atomic<bool> report_once_{false};
  mutable std::mutex mu_;
  std::function<void()> die_hook_;
  std::optional<common::Error> die_err_;
};

}  // namespace transport::anytls::session
