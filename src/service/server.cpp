/*
 * Accepts loopback TCP connections and answers HTTP requests on them with coroutines. StartServer
 * binds and spawns AcceptLoop, which starts one Session per connection. A Session decides whether
 * the caller is allowed, takes a place in the matching count, arms an IdleTimer and looks at the
 * first bytes to pick ServeHttp2 or ServeHttp1. Sessions share one ServerState, kept alive by
 * shared_ptr, while the Hub and AccessPolicy it refers to are owned elsewhere.
 */
#include "src/service/server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>

#include "src/service/access.h"
#include "src/service/http2.h"
#include "src/service/hub.h"
#include "src/service/idle_timer.h"
#include "src/service/routes.h"

namespace service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::uint16_t kListenBacklog = 128;

// Sessions on different strands can run on different threads at once, so the counts are atomic.
struct ServerState {
  Hub& hub;
  const AccessPolicy& policy;
  const ServerLimits limits;
  std::atomic<std::size_t> allowed_connections{0};
  std::atomic<std::size_t> refused_connections{0};
};

// One place in a connection count, given back when the connection ends.
class ConnectionSlot {
 public:
  ConnectionSlot(std::atomic<std::size_t>& count, std::size_t cap) : count_(count) {
    // Counting first and judging by the old value keeps two sessions from both taking the last
    // place. With a cap of 2, the sessions that see 0 and 1 get in; one that sees 2 takes its
    // addition back.
    taken_ = count_.fetch_add(1) < cap;
    if (!taken_) count_.fetch_sub(1);
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    if (taken_) count_.fetch_sub(1);
  }
  bool taken() const { return taken_; }

 private:
  std::atomic<std::size_t>& count_;
  bool taken_;
};

bool CallerAllowed(const tcp::socket& socket, const AccessPolicy& policy) {
  // A caller whose uid cannot be found counts as not allowed.
  auto uid = CallerUid(socket);
  return uid && policy.Allows(*uid);
}

http::response<http::string_body> ToResponse(Reply reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
  response.body() = std::move(reply.body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

// Reads until the buffer either holds the HTTP/2 connection preface or cannot begin with it.
asio::awaitable<bool> StartsWithPreface(tcp::socket& socket, beast::flat_buffer& buffer) {
  // An empty buffer is a prefix of the preface, so the first pass reads. "POST" shares its first
  // letter with the preface and is told apart by the second. The bytes stay in buffer for the
  // protocol that is chosen. The idle timer is not restarted here, so a slow start uses up the
  // time-out set when it was made.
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

asio::awaitable<void> ServeHttp1(tcp::socket& socket, beast::flat_buffer& buffer, IdleTimer& idle,
                                 const ServerState& server, bool allowed) {
  using asio::as_tuple, asio::use_awaitable;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(server.limits.max_header));
    // The body's size is judged below, once it is known who asks for what.
    parser.body_limit(boost::none);
    // One time-out covers the wait for the request, its header and its body, so bytes that trickle
    // in do not extend it.
    idle.Restart();
    auto [ec, header_bytes] =
        co_await http::async_read_header(socket, buffer, parser, as_tuple(use_awaitable));
    if (ec) co_return;
    auto& request = parser.get();
    unsigned version = request.version();

    // Decided before any of the body is read.
    if (!allowed) {
      auto response = ToResponse(Reply{403, std::string(kForbiddenText)}, version, false);
      idle.Restart();
      co_await http::async_write(socket, response, as_tuple(use_awaitable));
      co_return;
    }

    std::optional<std::string_view> content_type;
    if (auto it = request.find(http::field::content_type); it != request.end()) content_type = it->value();
    auto choice = Choose(request.method_string(), request.target(), content_type);

    Reply reply;
    // Already true for a request without a body.
    bool body_read = parser.is_done();
    if (auto* refusal = std::get_if<Reply>(&choice)) {
      reply = std::move(*refusal);
    } else {
      Route route = std::get<Route>(choice);
      // Only start uses its body; the other routes are served whatever the size of theirs.
      bool uses_body = route == Route::kStart;
      auto length = parser.content_length();
      // A chunked body announces no length; its size shows during the read, through the body_limit
      // set below.
      bool too_large = length && *length > server.limits.max_body;
      std::expected<std::string, std::string> body;
      if (!parser.is_done() && !too_large) {
        // An announced body over the limit does not get here, so its client is not told to send
        // it.
        if (beast::iequals(request[http::field::expect], "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, version};
          auto [continue_ec, continue_bytes] =
              co_await http::async_write(socket, go_on, as_tuple(use_awaitable));
          if (continue_ec) co_return;
        }
        parser.body_limit(server.limits.max_body);
        auto [read_ec, body_bytes] =
            co_await http::async_read(socket, buffer, parser, as_tuple(use_awaitable));
        if (read_ec == http::error::body_limit) {
          too_large = true;
        } else if (read_ec) {
          // Serve turns this into a 400 for start; the other routes ignore it.
          body = std::unexpected(read_ec.message());
        } else {
          body_read = true;
        }
      }
      if (too_large && uses_body) {
        reply = TooLarge();
      } else {
        // After a body that was too large, a route that ignores it gets an empty string.
        if (body && !too_large) body = std::move(request.body());
        reply = Serve(server.hub, route, body);
      }
    }

    // Unread body bytes would be taken for the next request: such a connection ends after the reply.
    bool keep_alive = request.keep_alive() && body_read;
    auto response = ToResponse(std::move(reply), version, keep_alive);
    // The reply gets a whole time-out of its own, whatever the request used up.
    idle.Restart();
    auto [write_ec, written] = co_await http::async_write(socket, response, as_tuple(use_awaitable));
    if (write_ec || !keep_alive) co_return;
  }
}

asio::awaitable<void> Session(tcp::socket socket, std::shared_ptr<ServerState> server) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Looked up before anything is read, while the caller's socket is surely still open.
  bool allowed = CallerAllowed(socket, server->policy);
  ConnectionSlot slot(allowed ? server->allowed_connections : server->refused_connections,
                      allowed ? server->limits.max_connections : server->limits.max_refused_connections);
  if (slot.taken()) {
    // Lives in this inner block, so it is destroyed before the socket it points to.
    IdleTimer idle(socket, server->limits.idle_timeout);
    beast::flat_buffer buffer;
    if (co_await StartsWithPreface(socket, buffer)) {
      co_await ServeHttp2(socket, buffer, idle, server->hub, allowed, server->limits);
    } else {
      co_await ServeHttp1(socket, buffer, idle, *server, allowed);
    }
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  // Comes before slot is destroyed, so a place is given back only once its socket is closed.
  socket.close(ignored);
}

asio::awaitable<void> AcceptLoop(tcp::acceptor acceptor, std::shared_ptr<ServerState> server) {
  for (;;) {
    // A strand per connection keeps a session and its idle timer from running at the same time
    // when several threads run the io_context.
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // For example out of descriptors: wait a moment instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Read first, because the call below moves the socket and the order of its arguments is
    // unspecified.
    auto executor = socket.get_executor();
    // The helper shares no code with the engine (no common::Spawn); a session runs on its socket's strand.
    asio::co_spawn(executor, Session(std::move(socket), server), asio::detached);
  }
}

}  // namespace

std::expected<std::uint16_t, std::string> StartServer(asio::io_context& io, Hub& hub,
                                                      const AccessPolicy& policy, std::uint16_t port,
                                                      const ServerLimits& limits) {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  // Each later step runs only if those before it succeeded, so ec keeps the first error.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return std::unexpected(ec.message());
  // With port 0 the system picks the port, so the number is read back from the bound socket.
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  auto server = std::make_shared<ServerState>(hub, policy, limits);
  asio::co_spawn(io, AcceptLoop(std::move(acceptor), std::move(server)), asio::detached);
  return bound.port();
}

}  // namespace service
