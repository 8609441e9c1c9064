// What the client and server need of a mieru session and of the connection that carries sessions,
// whichever transport (TCP or UDP) is below.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"

namespace transport::mieru {

class SessionConn : public common::net::Conn {
 public:
  // Server side: the open request's payload and the authenticated user.
  virtual const std::vector<uint8_t>& Request() const = 0;
  virtual const std::string& User() const = 0;
  // Client side: waits for the server's answer to the open.
  virtual common::net::Task<common::Result<void>> WaitOpened(common::Context ctx) = 0;
};
using SessionConnPtr = std::shared_ptr<SessionConn>;

class Carrier {
 public:
  virtual ~Carrier() = default;
  // Client: a new session whose open carries `request`.
  virtual common::net::Task<common::Result<SessionConnPtr>> OpenSession(std::vector<uint8_t> request) = 0;
  virtual common::Result<void> Close() = 0;
  virtual bool IsClosed() const = 0;
  virtual size_t ActiveSessions() const = 0;
  // The loop it runs on.
  virtual const boost::asio::any_io_executor& Executor() const = 0;
};
using CarrierPtr = std::shared_ptr<Carrier>;

}  // namespace transport::mieru
