#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/service/access.h"
#include "src/service/hub.h"
#include "src/service/server.h"
#include "src/service/shell.h"

namespace service {
namespace {

// Runs the service body here, outside the service manager, with the settings below. A helper
// started by hand has only its starter's rights, so these overrides grant nothing.
constexpr std::string_view kForegroundFlag = "--foreground";
constexpr std::string_view kPortFlag = "--port=";
constexpr std::string_view kDigestFlag = "--expected-digest=";

struct Options {
  bool foreground = false;
  std::uint16_t port = kDefaultPort;
  std::string digest;
};

bool IsDigest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<std::string> ParseOptions(int argc, char** argv, Options& options) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (auto arg : args) {
    if (arg == kForegroundFlag) options.foreground = true;
  }
  // Without the test switch, arguments are ignored.
  if (!options.foreground) return std::nullopt;
  for (auto arg : args) {
    if (arg.starts_with(kPortFlag)) {
      auto text = arg.substr(kPortFlag.size());
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), options.port);
      if (ec != std::errc{} || end != text.data() + text.size()) return fmt::format("invalid port: {}", text);
    } else if (arg.starts_with(kDigestFlag)) {
      options.digest = arg.substr(kDigestFlag.size());
      if (!IsDigest(options.digest)) return "the expected digest must be 64 lower-case hexadecimal digits";
    } else if (arg != kForegroundFlag) {
      return fmt::format("unknown option: {}", arg);
    }
  }
  return std::nullopt;
}

bool UnderServiceManager() { return std::getenv("NOTIFY_SOCKET") || std::getenv("INVOCATION_ID"); }

// The service manager's readiness protocol: one datagram to the socket named in NOTIFY_SOCKET.
void NotifyReady() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) return;
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  constexpr std::string_view kReady = "READY=1";
  ::sendto(fd, kReady.data(), kReady.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  ::close(fd);
}

int ServiceBody(const Options& options) {
  // Blocked before any thread starts, so that only the wait below receives the stop signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  static Hub hub(options.digest);  // lives as long as the process, as do the children's readers
  static const AccessPolicy policy = AccessPolicy::FromEnvironment();
  auto owned_io = std::make_unique<boost::asio::io_context>();
  if (auto bound = StartServer(*owned_io, hub, policy, options.port); !bound) {
    fmt::print(stderr, "error binding to 127.0.0.1:{}: {}\n", options.port, bound.error());
    std::fflush(stderr);
    return 1;
  }
  auto* io = owned_io.release();  // serves until the process ends with _exit
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    std::thread([io] { io->run(); }).detach();
  }
  NotifyReady();

  // The stop control ends the process at once; requests in progress are cut off and a running
  // child keeps running.
  for (;;) {
    int signal = 0;
    if (sigwait(&stop_signals, &signal) == 0) _exit(0);
  }
}

}  // namespace

int Run(int argc, char** argv, std::string_view expected_digest) {
  Options options;
  options.digest = expected_digest;
  if (auto error = ParseOptions(argc, argv, options)) {
    fmt::print(stderr, "Error: {}\n", *error);
    return 1;
  }
  if (!options.foreground && !UnderServiceManager()) {
    fmt::print(stderr,
               "Error: {} must be started by the service manager: neither NOTIFY_SOCKET nor INVOCATION_ID is "
               "set\n",
               kServiceName);
    return 1;
  }
  return ServiceBody(options);
}

}  // namespace service
