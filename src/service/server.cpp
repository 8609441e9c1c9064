#include "src/service/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "src/service/access.h"
#include "src/service/http2.h"
#include "src/service/hub.h"
#include "src/service/routes.h"

namespace service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::uint16_t kListenBacklog = 128;

bool CallerAllowed(const tcp::socket& socket, const AccessPolicy& policy) {
  auto uid = CallerUid(socket);
  return uid && policy.Allows(*uid);
}

http::response<http::string_body> ToResponse(const Reply& reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
  response.body() = reply.body;
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

// Reads until the buffer either holds the HTTP/2 connection preface or cannot begin with it.
asio::awaitable<bool> StartsWithPreface(tcp::socket& socket, beast::flat_buffer& buffer) {
  for (;;) {
    auto data = buffer.cdata();
    std::string_view seen(static_cast<const char*>(data.data()), data.size());
    std::string_view preface = kHttp2Preface;
    if (seen.size() >= preface.size()) co_return seen.starts_with(preface);
    if (!preface.starts_with(seen)) co_return false;
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    buffer.commit(n);
  }
}

asio::awaitable<void> ServeHttp1(tcp::socket& socket, beast::flat_buffer& buffer, Hub& hub, bool allowed) {
  using asio::as_tuple, asio::use_awaitable;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [ec, header_bytes] =
        co_await http::async_read_header(socket, buffer, parser, as_tuple(use_awaitable));
    if (ec) co_return;
    auto& request = parser.get();
    unsigned version = request.version();

    if (!allowed) {
      auto response = ToResponse(Reply{403, std::string(kForbiddenText)}, version, false);
      co_await http::async_write(socket, response, as_tuple(use_awaitable));
      co_return;
    }

    std::optional<std::string_view> content_type;
    if (auto it = request.find(http::field::content_type); it != request.end()) content_type = it->value();
    auto choice = Choose(request.method_string(), request.target(), content_type);

    Reply reply;
    bool body_read = parser.is_done();
    if (auto* refusal = std::get_if<Reply>(&choice)) {
      reply = std::move(*refusal);
    } else {
      if (!parser.is_done() && beast::iequals(request[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, version};
        auto [continue_ec, continue_bytes] =
            co_await http::async_write(socket, go_on, as_tuple(use_awaitable));
        if (continue_ec) co_return;
      }
      std::expected<std::string, std::string> body;
      if (!parser.is_done()) {
        auto [read_ec, body_bytes] =
            co_await http::async_read(socket, buffer, parser, as_tuple(use_awaitable));
        if (read_ec) {
          body = std::unexpected(read_ec.message());
        } else {
          body_read = true;
        }
      }
      if (body) body = std::move(request.body());
      reply = Serve(hub, std::get<Route>(choice), body);
    }

    // Unread body bytes would be taken for the next request: such a connection ends after the reply.
    bool keep_alive = request.keep_alive() && body_read;
    auto response = ToResponse(reply, version, keep_alive);
    auto [write_ec, written] = co_await http::async_write(socket, response, as_tuple(use_awaitable));
    if (write_ec || !keep_alive) co_return;
  }
}

asio::awaitable<void> Session(tcp::socket socket, Hub& hub, const AccessPolicy& policy) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Looked up before anything is read, while the caller's socket is surely still open.
  bool allowed = CallerAllowed(socket, policy);
  beast::flat_buffer buffer;
  if (co_await StartsWithPreface(socket, buffer)) {
    co_await ServeHttp2(socket, buffer, hub, allowed);
  } else {
    co_await ServeHttp1(socket, buffer, hub, allowed);
  }
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> AcceptLoop(tcp::acceptor acceptor, Hub& hub, const AccessPolicy& policy) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // For example out of descriptors: wait a moment instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(socket.get_executor(), Session(std::move(socket), hub, policy), asio::detached);
  }
}

}  // namespace

std::optional<std::string> StartServer(asio::io_context& io, Hub& hub, const AccessPolicy& policy,
                                       std::uint16_t port) {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return ec.message();
  asio::co_spawn(io, AcceptLoop(std::move(acceptor), hub, policy), asio::detached);
  return std::nullopt;
}

}  // namespace service
