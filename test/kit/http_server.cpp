/*
 * Answers each connection with a canned response once its request head is in, and keeps the heads
 * for the test. Serve runs on the server's threads and appends under the mutex; Requests waits on
 * the condition variable from the test's side.
 */
#include "test/kit/http_server.h"

#include <unistd.h>

namespace testkit {

HttpServer::HttpServer(std::string response, After after, OnRequest on_request)
    : response_(std::move(response)),
      after_(after),
      on_request_(std::move(on_request)),
      server_([this](int fd) { Serve(fd); }) {}

std::string HttpServer::Ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::string HttpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
}

std::vector<std::string> HttpServer::Requests(size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
  return requests_;
}

void HttpServer::Serve(int fd) {
  std::string head;
  char buf[4096];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string early;  // sent by the client after its head, before the response
  if (end != std::string::npos) {
    // For "GET / HTTP/1.1\r\n\r\nabc", end is 14: the head keeps 18 bytes, blank line included,
    // and early gets "abc".
    early = head.substr(end + 4);
    head.resize(end + 4);
  }
  {
    // Recorded before the response is written, so a client that has its answer finds its request
    // in Requests.
    std::lock_guard lock(mu_);
    requests_.push_back(head);
  }
  cv_.notify_all();
  if (on_request_) on_request_(head);
  if (!WriteAll(fd, response_) || after_ == After::kClose || !WriteAll(fd, early)) return;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    if (!WriteAll(fd, {buf, static_cast<size_t>(n)})) return;
  }
}

}  // namespace testkit
