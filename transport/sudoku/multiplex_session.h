// The multiplexer on a sudoku session: the client announces it with KIP message 17 and opens one stream
// per target; the server accepts streams and reads each target from its open payload.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/net/conn.h"
#include "transport/sudoku/multiplex/session.h"

namespace transport::sudoku {

// Shared by the dials of one outbound. Dropping the last holder closes the session.
class MultiplexClient {
 public:
  explicit MultiplexClient(std::shared_ptr<multiplex::Session> sess) : sess_(std::move(sess)) {}
  ~MultiplexClient() { Close(); }
  MultiplexClient(const MultiplexClient&) = delete;
  MultiplexClient& operator=(const MultiplexClient&) = delete;

  common::net::Task<common::Result<common::net::ConnPtr>> Dial(common::Context ctx, std::string target);
  common::Result<void> Close();
  bool IsClosed() const;

 private:
  std::shared_ptr<multiplex::Session> sess_;
};

class MultiplexServer {
 public:
  explicit MultiplexServer(std::shared_ptr<multiplex::Session> sess) : sess_(std::move(sess)) {}
  ~MultiplexServer() { Close(); }
  MultiplexServer(const MultiplexServer&) = delete;
  MultiplexServer& operator=(const MultiplexServer&) = delete;

  struct Accepted {
    common::net::ConnPtr conn;
    std::string target;
  };
  common::net::Task<common::Result<Accepted>> AcceptTCP();
  common::Result<void> Close();

 private:
  std::shared_ptr<multiplex::Session> sess_;
};

// Writes KIP message 17 and starts the client session on the caller's executor.
common::net::Task<common::Result<std::shared_ptr<MultiplexClient>>> StartMultiplexClient(
    common::net::ConnPtr conn);
// Starts the server session on a connection whose session message asked for the multiplexer.
common::net::Task<common::Result<std::shared_ptr<MultiplexServer>>> AcceptMultiplexServer(
    common::net::ConnPtr conn);

}  // namespace transport::sudoku
