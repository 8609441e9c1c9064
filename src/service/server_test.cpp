// The HTTP server's bounds, served in-process with small limits where time is the subject. Callers
// that are not allowed are child processes that switch to uid 65534 before they connect.
#include "src/service/server.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/service/access.h"
#include "src/service/hub.h"

namespace service {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;
constexpr uid_t kNobody = 65534;

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Received {
  std::string bytes;
  bool closed = false;  // the server ended the connection (end of stream or reset)
};

// Reads until the server ends the connection, `enough` holds, or the patience is over.
Received ReadFor(int fd, std::chrono::milliseconds patience,
                 const std::function<bool(const std::string&)>& enough = nullptr) {
  Received out;
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.bytes.append(buffer, static_cast<std::size_t>(n));
    if (enough && enough(out.bytes)) return out;
  }
}

// Copies what `fd` receives to `out` until the peer ends the connection (true) or the patience is
// over (false). Allocates nothing: it runs in a child forked from a process whose other threads may
// have held the allocator's lock at the fork.
bool ForwardFor(int fd, int out, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w <= 0) return false;
      done += w;
    }
  }
}

// Connects as uid 65534 from a child process, sends `request`, and returns what came back until the
// server ended the connection (or the patience was over). The child makes only system calls.
Received ExchangeAsNobody(std::uint16_t port, const std::string& request) {
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(2);
    }
    int fd = Connect(port);
    if (fd < 0) _exit(3);
    SendAll(fd, request);
    _exit(ForwardFor(fd, result[1], kPatience) ? 0 : 1);
  }
  ::close(result[1]);
  Received out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;)
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.closed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

// A child process, as uid 65534, that holds one connection open with an unfinished request until
// it is ended. A connection the server closes (it was over the cap) is made again.
class HeldNobodyConnection {
 public:
  explicit HeldNobodyConnection(std::uint16_t port) {
    int control[2];
    EXPECT_EQ(::pipe2(control, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        _exit(2);
      }
      for (;;) {
        int fd = Connect(port);
        SendAll(fd, "GET /ping HTTP/1.1\r\n");
        pollfd fds[] = {{control[0], POLLIN, 0}, {fd, POLLIN, 0}};
        ::poll(fds, 2, -1);
        if (fds[0].revents != 0) _exit(0);
        ::close(fd);
      }
    }
    ::close(control[0]);
    control_ = control[1];
  }
  ~HeldNobodyConnection() {
    ::close(control_);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
};

// A small HTTP/2 client over nghttp2 for one request at a time.
class H2Client {
 public:
  H2Client() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks,
        [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t name_length,
           const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status")
            static_cast<H2Client*>(user)->status =
                std::stoi(std::string(reinterpret_cast<const char*>(value), value_length));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data,
                      std::size_t length, void* user) {
          static_cast<H2Client*>(user)->body.append(reinterpret_cast<const char*>(data), length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          if (frame->hd.stream_id != 0 && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            static_cast<H2Client*>(user)->done = true;
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t, std::uint32_t, void* user) {
          static_cast<H2Client*>(user)->done = true;
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // `body`: none ends the stream with the headers; `hold` keeps the body from ever being sent.
  void Submit(const std::string& method, const std::string& path, std::optional<std::string> body,
              std::optional<std::string> content_length = std::nullopt, bool hold = false,
              std::string extra_header = {}) {
    body_ = std::move(body);
    hold_ = hold;
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "127.0.0.1"}};
    if (content_length) fields.emplace_back("content-length", *content_length);
    if (!extra_header.empty()) fields.emplace_back("x-extra", extra_header);
    std::vector<nghttp2_nv> headers;
    for (auto& [name, value] : fields) {
      headers.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                         reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                         NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto* self = static_cast<H2Client*>(source->ptr);
      if (self->hold_) return NGHTTP2_ERR_DEFERRED;
      std::size_t n = std::min(length, self->body_->size() - self->sent_);
      std::memcpy(out, self->body_->data() + self->sent_, n);
      self->sent_ += n;
      if (self->sent_ == self->body_->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), body_ ? &provider : nullptr,
                           nullptr);
  }

  // The bytes the session has to send now (the preface first).
  std::string Outgoing() {
    std::string out;
    const std::uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    return out;
  }
  // Ready for the next request on the same connection.
  void Reset() {
    status = 0;
    body.clear();
    done = false;
  }

  void Incoming(std::string_view bytes) {
    nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }

  // Exchanges frames over `fd` until the reply has ended, the server ended the connection or the
  // patience is over. Returns whether the server ended the connection.
  bool RunOn(int fd) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      if (!SendAll(fd, Outgoing())) return true;
      auto got = ReadFor(fd, 50ms, [](const std::string&) { return true; });
      Incoming(got.bytes);
      if (got.closed) return true;
    }
    return false;
  }

  int status = 0;
  std::string body;
  bool done = false;  // the reply has ended, or the stream was closed without one

 private:
  nghttp2_session* session_ = nullptr;
  std::optional<std::string> body_;
  std::size_t sent_ = 0;
  bool hold_ = false;
};

std::string StartJson(std::size_t size) {
  std::string json = R"({"path":"/nonexistent","arg":"x"})";
  return json + std::string(size - json.size(), ' ');
}

class ServerTest : public ::testing::Test {
 protected:
  void Serve(ServerLimits limits = {}) {
    auto bound = StartServer(io_, hub_, policy_, 0, limits);
    ASSERT_TRUE(bound) << bound.error();
    port_ = *bound;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  static bool NeedsRoot() { return ::geteuid() == 0; }

  Hub hub_{""};
  AccessPolicy policy_{"", ""};
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

std::string Http1Post(const std::string& target, const std::string& headers, const std::string& body = {}) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + headers + "\r\n" +
         body;
}

TEST_F(ServerTest, CallerNotAllowedIsRefusedBeforeItSendsTheBody) {
  if (!NeedsRoot()) GTEST_SKIP() << "needs root to call as another user";
  Serve();
  // Only the headers are sent: the refusal must come without waiting for the 400 MB they announce.
  auto http1 = ExchangeAsNobody(port_, Http1Post("/start", "Content-Length: 400000000\r\n"));
  EXPECT_TRUE(http1.closed);
  EXPECT_TRUE(http1.bytes.starts_with("HTTP/1.1 403 ")) << http1.bytes;
  EXPECT_TRUE(http1.bytes.ends_with("\r\n\r\n" + std::string(kForbiddenText))) << http1.bytes;

  H2Client client;
  client.Submit("POST", "/start", std::string(), "400000000", true);
  auto http2 = ExchangeAsNobody(port_, client.Outgoing());
  EXPECT_TRUE(http2.closed);  // the connection ends after the refusal
  client.Incoming(http2.bytes);
  EXPECT_EQ(client.status, 403);
  EXPECT_EQ(client.body, kForbiddenText);
}

TEST_F(ServerTest, BodiesOverTheLimitAreRefusedWith413) {
  ServerLimits limits;
  Serve(limits);
  const std::size_t max = limits.max_body;
  struct Case {
    std::string name;
    std::string request;  // HTTP/1.1, sent whole
    int status;
  };
  auto refusal = "The SHA256 hash";
  const std::vector<Case> http1_cases = {
      {"announced", Http1Post("/start", "Content-Length: " + std::to_string(max + 1) + "\r\n"), 413},
      {"chunked",
       Http1Post("/start", "Transfer-Encoding: chunked\r\n", "100001\r\n" + std::string(max + 1, ' ')), 413},
      {"at the limit", Http1Post("/start", "Content-Length: " + std::to_string(max) + "\r\n", StartJson(max)),
       200},
      // Routes that ignore their body do not read it.
      {"ignored", Http1Post("/stop", "Content-Length: " + std::to_string(max + 1) + "\r\n"), 200},
  };
  for (const auto& c : http1_cases) {
    SCOPED_TRACE("HTTP/1.1 " + c.name);
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.request);
    auto got = ReadFor(fd, kPatience,
                       [](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; });
    ::close(fd);
    EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
        << got.bytes.substr(0, 200);
    if (c.status == 413) {
      EXPECT_EQ(got.bytes.substr(got.bytes.find("\r\n\r\n") + 4), "The request body is too large");
    }
  }

  struct H2Case {
    std::string name;
    std::optional<std::string> content_length;
    std::size_t body_size;
    bool hold;
    int status;
  };
  const std::vector<H2Case> http2_cases = {
      {"announced", std::to_string(max + 1), 0, true, 413},
      {"sent", std::nullopt, max + 1, false, 413},
      {"at the limit", std::to_string(max), max, false, 200},
  };
  for (const auto& c : http2_cases) {
    SCOPED_TRACE("HTTP/2 " + c.name);
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    H2Client client;
    client.Submit("POST", "/start", c.hold ? std::string() : StartJson(c.body_size), c.content_length,
                  c.hold);
    client.RunOn(fd);
    ::close(fd);
    EXPECT_EQ(client.status, c.status);
    if (c.status == 200) {
      EXPECT_TRUE(client.body.starts_with(refusal)) << client.body;
    }
  }
}

TEST_F(ServerTest, HeaderBlocksOverTheLimitAreNotServed) {
  ServerLimits limits;
  Serve(limits);
  const std::string big(limits.max_header, 'h');
  // HTTP/1.1: the connection ends without a reply.
  int fd = Connect(port_);
  SendAll(fd, "GET /ping HTTP/1.1\r\nHost: x\r\nX-Extra: " + big + "\r\n\r\n");
  auto got = ReadFor(fd, kPatience);
  ::close(fd);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  // HTTP/2: that request is reset; the connection goes on serving.
  fd = Connect(port_);
  H2Client client;
  client.Submit("GET", "/ping", std::nullopt, std::nullopt, false, big);
  EXPECT_FALSE(client.RunOn(fd));
  EXPECT_EQ(client.status, 0);
  client.Reset();
  client.Submit("GET", "/ping", std::nullopt);
  EXPECT_FALSE(client.RunOn(fd));
  EXPECT_EQ(client.status, 200);
  ::close(fd);
}

TEST_F(ServerTest, IdleConnectionsAreClosed) {
  ServerLimits limits;
  limits.idle_timeout = 300ms;
  Serve(limits);
  H2Client h2;
  const std::string preface = h2.Outgoing();
  struct Case {
    std::string name;
    std::string first;    // sent on connecting
    std::string trickle;  // then one byte of this every 50 ms
  };
  const std::vector<Case> cases = {
      {"silent", "", ""},
      {"after a reply", "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"headers that never end", "GET /ping HTTP/1.1\r\n", std::string(100000, 'x')},
      {"body that never ends", Http1Post("/start", "Content-Length: 100\r\n"), std::string(99, ' ')},
      {"HTTP/2 without a request", preface, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.first);
    bool closed = false;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (std::size_t i = 0; !closed && std::chrono::steady_clock::now() < deadline; ++i) {
      // A send that fails found the connection closed.
      closed = (i < c.trickle.size() && !SendAll(fd, c.trickle.substr(i, 1))) || ReadFor(fd, 50ms).closed;
    }
    ::close(fd);
    EXPECT_TRUE(closed);
  }
}

TEST_F(ServerTest, ConnectionsOverTheCapAreClosed) {
  ServerLimits limits;
  limits.max_connections = 2;
  limits.max_refused_connections = 1;
  Serve(limits);
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  auto answered = [](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; };
  // Two kept-alive connections that have been served fill the cap.
  int held[2];
  for (int& fd : held) {
    fd = Connect(port_);
    SendAll(fd, ping);
    ASSERT_TRUE(ReadFor(fd, kPatience, answered).bytes.starts_with("HTTP/1.1 200 "));
  }
  int third = Connect(port_);
  SendAll(third, ping);
  auto refused = ReadFor(third, kPatience, answered);
  ::close(third);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "");

  // Places are given back once the server has seen a connection end, which takes a moment.
  auto served_again = [&] {
    for (auto deadline = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < deadline;) {
      int fd = Connect(port_);
      SendAll(fd, ping);
      bool served = ReadFor(fd, kPatience, answered).bytes.starts_with("HTTP/1.1 200 ");
      ::close(fd);
      if (served) return true;
    }
    return false;
  };
  ::close(held[0]);
  EXPECT_TRUE(served_again());
  ::close(held[1]);

  if (!NeedsRoot()) GTEST_SKIP() << "needs root to call as another user";
  // Callers that are not allowed have a cap of their own: once it is full they are closed without a
  // reply, and allowed callers are still served.
  EXPECT_TRUE(ExchangeAsNobody(port_, ping).bytes.starts_with("HTTP/1.1 403 "));
  HeldNobodyConnection hold(port_);
  bool closed_unanswered = false;
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       !closed_unanswered && std::chrono::steady_clock::now() < deadline;) {
    auto got = ExchangeAsNobody(port_, ping);
    closed_unanswered = got.closed && got.bytes.empty();
  }
  EXPECT_TRUE(closed_unanswered);
  EXPECT_TRUE(served_again());
}

}  // namespace
}  // namespace service
