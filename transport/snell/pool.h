// The version 2 connection pool: a finished request's stream goes back to an idle set (at most 10,
// each kept 15 seconds) after its end marker, and the next request reuses it, skipping the end
// marker of the previous response if it arrives first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "common/context.h"
#include "common/net/conn.h"
#include "common/timedpool/pool.h"
#include "transport/snell/snell.h"

namespace transport::snell {

inline constexpr int64_t kPoolMaxIdleMs = 15000;
inline constexpr size_t kPoolSize = 10;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Factory = common::timedpool::Factory<std::shared_ptr<Snell>>;

  Pool(Factory factory, common::SteadyClock clock);

  // A PoolConn over an idle stream younger than the age limit (older ones met on the way are
  // closed), or over a new one from the factory. Its executor runs the hand-back at Close.
  common::net::Task<common::Result<common::net::ConnPtr>> GetContext(common::Context ctx);
  common::net::Task<common::Result<common::net::ConnPtr>> Get();

  // Sends the end marker and keeps the stream idle; a stream whose marker cannot be written, or one
  // that finds the set full, is closed.
  common::net::Task<void> Put(std::shared_ptr<Snell> snell);
  // Keeps a stream whose end marker went out already.
  void PutEnded(std::shared_ptr<Snell> snell);

 private:
  common::timedpool::pool<std::shared_ptr<Snell>> idle_;
};

std::shared_ptr<Pool> NewPool(Pool::Factory factory, common::SteadyClock clock = {});

// One request on a pooled stream. Close hands the stream back to the pool instead of closing it,
// unless an operation is still pending on it (then it is closed, since the next user would share
// it). CloseWrite sends the end marker and the download goes on.
class PoolConn final : public common::net::Conn {
 public:
  PoolConn(std::shared_ptr<Snell> snell, std::shared_ptr<Pool> pool, boost::asio::any_io_executor ex);
  ~PoolConn() override;

  common::net::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  common::net::Task<common::Result<size_t>> Write(std::span<const uint8_t> buf) override;
  common::net::Task<common::Result<void>> CloseWrite() override;
  common::Result<void> Close() override;
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  common::Result<void> SetDeadline(common::net::Deadline t) override;
  common::Result<void> SetReadDeadline(common::net::Deadline t) override;
  common::Result<void> SetWriteDeadline(common::net::Deadline t) override;
  common::net::Conn* Upstream() override;

  // What the operations touch, held by each of them, so that a pending one outlives the wrapper.
  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace transport::snell
