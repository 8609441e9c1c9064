// An HTTP origin on 127.0.0.1 on plain sockets: every request gets one fixed response.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "test/kit/threaded_server.h"

namespace testkit {

class HttpServer {
 public:
  // What follows the response on a connection.
  enum class After {
    kClose,  // the connection is closed
    kEcho,   // whatever the client sends next is echoed until it closes (an upgraded stream)
  };
  // Called on the server's thread with each request head, before its response is written.
  using OnRequest = std::function<void(const std::string& head)>;

  // Each connection's request head (up to the blank line) is answered with `response`, written as
  // given.
  explicit HttpServer(std::string response, After after = After::kClose, OnRequest on_request = {});
  // "HTTP/1.1 200 OK" with `body`, its Content-Length and "Connection: close".
  static std::string Ok(std::string_view body);

  uint16_t Port() const { return server_.Port(); }
  std::string Url(std::string_view path = "/") const;
  // The request heads received so far, once there are at least `n` (or after 10 seconds).
  std::vector<std::string> Requests(size_t n = 0);

 private:
  void Serve(int fd);

  const std::string response_;
  const After after_;
  const OnRequest on_request_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;  // guarded by mu_
  ThreadedServer server_;              // last: its threads use the members above
};

}  // namespace testkit
