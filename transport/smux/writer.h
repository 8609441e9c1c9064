// The one writer of a multiplexed session: frames queue up and leave in order, whole, so a stream
// that gives up on a write (deadline, close) never cuts a frame short on the shared connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/net/conn.h"
#include "common/sync/parker.h"
#include "transport/smux/stream.h"

namespace transport::smux {

class FrameWriter {
 public:
  using Pending = StreamOwner::Pending;

  FrameWriter(common::net::ConnPtr conn, const boost::asio::any_io_executor& ex);

  // Queues `p`; after a failure it is completed with the failure at once.
  void Enqueue(std::shared_ptr<Pending> p);
  // Queues bytes nobody waits for (control frames).
  void Send(std::vector<uint8_t> bytes);
  std::mutex& Mutex() { return mu_; }
  // Completes every queued frame with `reason` and stops; false when it had failed already.
  bool Fail(common::Error reason);
  std::optional<common::Error> Failure() const;
  // Waits until the writer has sent `p` (queued, with its waker set): p's error when it failed.
  common::net::Task<common::Result<void>> Written(std::shared_ptr<Pending> p);

  // Writes queued frames until a write fails (then `on_error` runs) or Fail is called.
  static common::net::Task<void> Run(std::shared_ptr<FrameWriter> self,
                                     std::function<void(common::Error)> on_error);

 private:
  common::net::ConnPtr conn_;
  boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<Pending>> queue_;
  std::optional<common::Error> failure_;
  std::shared_ptr<common::sync::Parker> parker_;
};

// The next stream the peer opened, waiting in `backlog` (under `mu`, where `parked` holds the waiting
// acceptors that a new stream wakes); the writer's failure once the session has ended. The caller
// keeps the state behind the references alive until it returns.
common::net::Task<common::Result<StreamPtr>> AcceptQueued(
    std::mutex& mu, std::deque<StreamPtr>& backlog,
    std::vector<std::shared_ptr<common::sync::Parker>>& parked, const FrameWriter& writer);

}  // namespace transport::smux
