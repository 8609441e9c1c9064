// The helper's HTTP server on 127.0.0.1: HTTP/1.0, HTTP/1.1 and HTTP/2 with prior knowledge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace service {

class Hub;
class AccessPolicy;

// Binds 127.0.0.1:`port`, listens and serves on `io` until the process ends. Returns the reason
// when the socket cannot be bound or cannot listen. `hub` and `policy` must outlive `io`'s work.
std::optional<std::string> StartServer(boost::asio::io_context& io, Hub& hub, const AccessPolicy& policy,
                                       std::uint16_t port);

}  // namespace service
