// The helper's HTTP server on 127.0.0.1: HTTP/1.0, HTTP/1.1 and HTTP/2 with prior knowledge.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace boost::asio {
class io_context;
}

namespace service {

class Hub;
class AccessPolicy;

// What one caller can make the server hold.
struct ServerLimits {
  // A larger request body is refused with 413 before it is read.
  std::size_t max_body = 1024 * 1024;
  // The request header block (names and values) of either protocol.
  std::size_t max_header = 8 * 1024;
  // A connection ends once it has waited this long for a request (or for the rest of one) and,
  // over HTTP/1, for the peer to take its reply.
  std::chrono::milliseconds idle_timeout{30'000};
  // Connections at once of allowed callers, and separately of callers that are not allowed, so
  // that these cannot crowd out the others. A connection over its cap is closed at once.
  std::size_t max_connections = 32;
  std::size_t max_refused_connections = 8;
};

// Binds 127.0.0.1:`port` (0: any free port), listens and serves on `io` until the process ends.
// Returns the bound port, or the reason when the socket cannot be bound or cannot listen. `hub`
// and `policy` must outlive `io`'s work.
std::expected<std::uint16_t, std::string> StartServer(boost::asio::io_context& io, Hub& hub,
                                                      const AccessPolicy& policy, std::uint16_t port,
                                                      const ServerLimits& limits = {});

}  // namespace service
