// The sudoku HTTP tunnel's download rate against plain sudoku, in one run on loopback: an origin sends N
// MiB through a sudoku inbound (with a dispatcher and a direct outbound behind it) to the sudoku
// outbound, once straight to the sudoku port without any mask and once in stream mode through nginx as
// an unbuffered HTTP front. Prints `sudoku-stream/sudoku-plain throughput ratio`.
// Usage: sudoku_tunnel_bench [MiB, default 512]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/outbound/sudoku.h"
#include "common/runtime.h"
#include "common/structure/decoder.h"
#include "common/structure/value.h"
#include "listener/inbound/parse.h"
#include "log/log.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kKey[] = "sudoku tunnel bench key";

// A port of 0 lets the kernel choose one, and getsockname then writes the number into the caller's
// variable; a nonzero port is bound as given. The caller owns the returned descriptor. Once listen
// has run, the kernel completes connections by itself, so a client may connect before the first
// accept.
int Listen(uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 64);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

// The nginx configuration and the YAML texts need port numbers before anything listens on them.
// Binding to 0 yields such a number, and closing the socket lets the real listener bind it.
uint16_t FreePort() {
  uint16_t port = 0;
  ::close(Listen(port));
  return port;
}

// Makes up to 500 attempts with 10 ms between them, so it gives up after about five seconds. Each
// attempt opens a new socket, since one whose connect failed can't be relied on for another. The
// attempt that succeeds reaches the server as a connection closed without data.
bool WaitListening(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Sends `bytes` to every client, then closes.
struct Origin {
  explicit Origin(size_t bytes) : bytes(bytes) {
    // The port is still 0 here, so the kernel picks it, and it is known before the constructor
    // returns. The thread captures `this`, so the object must stay at its address.
    fd = Listen(port);
    thread = std::thread([this] {
      std::vector<char> chunk(1 << 16, 'x');
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        // A failing accept is how the thread learns to stop: the destructor's shutdown causes it.
        if (c < 0) return;
        size_t left = this->bytes;
        while (left > 0) {
          // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that
          // would end the process. send may take less than was offered, so only the accepted count
          // is subtracted.
          const ssize_t n = ::send(c, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
          if (n <= 0) break;
          left -= static_cast<size_t>(n);
        }
        ::close(c);
      }
    });
  }
  // The order matters: shutdown wakes a thread blocked in accept, which close alone does not do on
  // Linux, and join then waits for it to leave.
  ~Origin() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
  size_t bytes;
  int fd = -1;
  uint16_t port = 0;
  std::thread thread;
};

common::structure::Value Yaml(const std::string& text) { return *common::structure::ParseYaml(text); }

// `extra` is spliced in before the closing brace, so it must begin with a comma. The key and the
// cipher repeat those in main's listener text; change them in both places. A configuration that
// fails to decode or build gives null.
std::shared_ptr<adapter::outbound::Sudoku> Client(uint16_t port, const std::string& extra) {
  adapter::outbound::SudokuOption o;
  auto v = Yaml("{name: sd, server: 127.0.0.1, port: " + std::to_string(port) + ", key: \"" + kKey +
                "\", aead-method: aes-128-gcm, enable-pure-downlink: false" + extra + "}");
  if (!common::structure::ProxyDecoder().Decode(v, &o)) return nullptr;
  auto c = adapter::outbound::NewSudoku(o);
  return c ? *c : nullptr;
}

// The dial goes to the sudoku server, while the metadata names the origin, which the far side
// connects to. Reading goes on until Read fails, and an end of stream and an error look the same
// here, so the caller must check the count.
common::net::Task<common::Result<size_t>> Download(std::shared_ptr<adapter::outbound::Sudoku> c,
                                                   uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = common::IP::V4(127, 0, 0, 1);
  m->DstPort = port;
  auto background = common::Context::Background();
  auto conn = co_await c->DialContext(std::move(background), m);
  if (!conn) co_return common::Fail(conn.error());
  std::vector<uint8_t> buf(1 << 16);
  size_t total = 0;
  for (;;) {
    auto n = co_await (*conn)->Read(buf);
    if (!n) break;
    total += *n;
  }
  (void)(*conn)->Close();
  co_return total;
}

// The time covers dialing and the set-up of the connection as well as the transfer. A short count
// ends the program, so that a broken download can't pass for a fast one.
double Rate(const std::shared_ptr<adapter::outbound::Sudoku>& c, const Origin& origin) {
  const auto start = Clock::now();
  auto got = tunnel::testutil::RunTask(Download(c, origin.port), std::chrono::seconds(600));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!got || *got != origin.bytes) {
    std::fprintf(stderr, "download failed: %s\n", got ? "short" : got.error().Text().c_str());
    std::exit(1);
  }
  return static_cast<double>(*got) / secs / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  logging::SetLevel(logging::LogLevel::Warning);
  Origin origin(mib << 20);

  // The tunnel's options hold a plain pointer to the manager, so it is declared first and
  // destroyed after the tunnel.
  tunnel::statistic::Manager manager;
  tunnel::Options o;
  o.manager = &manager;
  tunnel::Tunnel t(o);
  tunnel::testutil::RunTask(t.UpdateProxies(
      {{"DIRECT", tunnel::testutil::NewDirect()}, {"GLOBAL", tunnel::testutil::NewDirect("GLOBAL")}}, {}));
  t.SetMode(tunnel::TunnelMode::Direct);
  t.SetStatus(tunnel::TunnelStatus::Running);

  const uint16_t plain_port = FreePort(), tunnel_port = FreePort(), nginx_port = FreePort();
  // Both listeners hand their connections to the same tunnel, so the two measurements share
  // everything behind the listener and differ in `extra` and in the road to it. A failure to parse
  // or to listen gives null.
  auto start = [&](uint16_t port, const std::string& extra) {
    auto l = listener::inbound::ParseListener(
        Yaml("{name: sd, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(port) + ", key: \"" +
             kKey + "\", aead-method: aes-128-gcm, enable-pure-downlink: false" + extra + "}"));
    if (!l) return std::shared_ptr<constant::InboundListener>();
    auto r = tunnel::testutil::RunTask((*l)->Listen(t));
    return r ? *l : nullptr;
  };
  auto plain = start(plain_port, ", disable-http-mask: true");
  auto tunneled = start(tunnel_port, ", http-mask-mode: stream");
  if (!plain || !tunneled) {
    std::fprintf(stderr, "sudoku listeners did not start\n");
    return 1;
  }

  // mkdtemp replaces the X's in place, so this has to be a writable array.
  char dir_template[] = "/tmp/sudoku_tunnel_bench.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  ::chmod(dir.c_str(), 0755);
  {
    // The enclosing block closes the stream, which flushes the file before nginx is started to
    // read it.
    std::ofstream conf(dir + "/nginx.conf");
    // Without a daemon or a master process, nginx stays the very process forked below, so its pid
    // is the right one to signal and wait for. With buffering off in both directions, nginx passes
    // bytes on as they come instead of collecting them first.
    conf << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log stderr error;\n"
         << "events { worker_connections 256; }\nhttp { access_log off;\n"
         << "server { listen 127.0.0.1:" << nginx_port << ";\n"
         << "  location / { proxy_pass http://127.0.0.1:" << tunnel_port
         << "; proxy_http_version 1.1; proxy_buffering off; proxy_request_buffering off; "
            "proxy_read_timeout 300s; }\n}\n}\n";
  }
  std::vector<std::string> args = {"nginx", "-p", dir, "-e", "stderr", "-c", dir + "/nginx.conf"};
  std::vector<char*> argv_c;
  // These pointers lead into the strings of `args`, which must not change until the exec. The null
  // added after them ends the list, as execvp requires.
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  // Other threads are running already, and the child gets a copy of the calling thread alone,
  // perhaps with locks held by the others. It therefore allocates nothing: the argument list is
  // built beforehand, and the child only execs or leaves by _exit. A failed exec shows in the
  // parent as the port never opening.
  const pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execvp(argv_c[0], argv_c.data());
    ::_exit(127);
  }
  if (!WaitListening(nginx_port)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }

  auto plain_client = Client(plain_port, ", http-mask: false");
  // This client dials nginx's port, not tunnel_port, so its bytes cross the HTTP front.
  auto stream_client = Client(nginx_port, ", http-mask-mode: stream");
  double plain_rate = 0, stream_rate = 0;
  // The two forms alternate and the better rate of each is kept: rounds of 900 and 1000 MiB/s
  // count as 1000.
  for (int round = 0; round < 2; ++round) {
    plain_rate = std::max(plain_rate, Rate(plain_client, origin));
    stream_rate = std::max(stream_rate, Rate(stream_client, origin));
  }
  std::printf("sudoku-plain: %.0f MiB/s\nsudoku-stream through nginx: %.0f MiB/s\n", plain_rate, stream_rate);
  std::printf("sudoku-stream/sudoku-plain throughput ratio: %.2f\n", stream_rate / plain_rate);

  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  // The directory goes only after waitpid, when nginx can no longer touch its files there.
  std::system(("rm -rf " + dir).c_str());
  (void)plain->Close();
  (void)tunneled->Close();
  common::Shutdown();
  return 0;
}
