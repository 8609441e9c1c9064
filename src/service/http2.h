// HTTP/2 without TLS for clients that open with the connection preface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <string_view>

namespace service {

class Hub;
class IdleTimer;
struct ServerLimits;

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one HTTP/2 connection whose first bytes (the preface at least) are already in `buffer`.
// A caller that is not `allowed` gets the refusal on its first request, and the connection ends.
// `idle` is restarted whenever a request has been answered.
boost::asio::awaitable<void> ServeHttp2(boost::asio::ip::tcp::socket& socket,
                                        boost::beast::flat_buffer& buffer, IdleTimer& idle, Hub& hub,
                                        bool allowed, const ServerLimits& limits);

}  // namespace service
