// The HTTP/1.1 server over the engine's streams: keep-alive, "100 Continue", bounded header and body
// sizes and a deadline for reading each request. A handler answers each request in order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/net/conn.h"
#include "common/net/listener.h"
#include "component/http/message.h"

namespace component::http {

using Handler = std::function<common::net::Task<Response>(Request& req)>;

struct ServerOptions {
  size_t max_header_bytes = 1 << 20;
  size_t max_body_bytes = 8 << 20;
  // Reading one request (header and body) and waiting for the next one on a kept-alive connection
  // (HTTP/2: a connection without a stream is ended with GOAWAY after idle_timeout).
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
  // Requests it picks by their head are handed to the handler as soon as the head is in, their body
  // read from Request::body_reader while the response streams (full duplex). Over HTTP/1.1 the body
  // is read from the connection, which closes after the response; an h2c upgrade request is read whole
  // first, and its body_reader then gives those bytes while the response streams over HTTP/2.
  std::function<bool(const Request& head)> stream_request;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until the listener is closed or Close; other accept errors (out of descriptors) are waited
  // out. Each connection is served by a task on a strand of its own.
  common::net::Task<common::Result<void>> Serve(common::net::ListenerPtr listener);
  // Serves one connection until it ends, then closes it.
  common::net::Task<void> ServeConn(common::net::ConnPtr conn);
  // Closes the listener and every connection being served.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace component::http
