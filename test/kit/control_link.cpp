/*
 * Plays the controlling end of a line-based JSON link to a spawned program. ControlProgram listens
 * first, then starts the program, accepts its connection and cuts the byte stream into lines;
 * Session numbers requests and sorts what comes back into replies by id and pushes in order. Both
 * read through the same connection and buffer, so a line taken directly from ControlProgram is one
 * Session will not see.
 */
#include "test/kit/control_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

extern char** environ;

namespace testkit {

ControlProgram::ControlProgram(std::string binary, const std::string& unix_path)
    : binary_(std::move(binary)) {
  if (unix_path.empty()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The zeroed port made bind choose a free one, so it is read back here; the TCP endpoint is
    // the port number alone, without the address.
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    endpoint_ = std::to_string(ntohs(a.sin_port));
  } else {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_path.c_str());
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    endpoint_ = unix_path;
  }
  ::listen(listener_, 4);
}

// SIGKILL cannot be ignored, so the wait that follows does not hang on a stuck program. After a
// successful Wait pid_ is -1 and nothing is signalled.
ControlProgram::~ControlProgram() {
  if (conn_ >= 0) ::close(conn_);
  ::close(listener_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ControlProgram::Hangup() {
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
}

bool ControlProgram::StartCore(std::vector<std::string> args, const std::string& cwd) {
  if (args.empty()) args = {endpoint_};
  pid_ = Spawn(binary_, std::move(args), -1, cwd);
  // accept alone would block for good if the program never connected; poll bounds that to ten
  // seconds.
  pollfd p{listener_, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  conn_ = ::accept(listener_, nullptr, nullptr);
  return conn_ >= 0;
}

bool ControlProgram::AcceptNext(int ms) {
  Hangup();
  // Bytes left over from the old connection would otherwise run into the first line of the new
  // one.
  buf_.clear();
  pollfd p{listener_, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  conn_ = ::accept(listener_, nullptr, nullptr);
  return conn_ >= 0;
}

pid_t ControlProgram::Spawn(const std::string& binary, std::vector<std::string> args, int out_fd,
                            const std::string& cwd) {
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  }
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  ::posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void ControlProgram::Send(const std::string& line) {
  size_t off = 0;
  // write may take only part of the line, so the loop goes on from the first unsent byte.
  while (off < line.size()) {
    ssize_t n = ::write(conn_, line.data() + off, line.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

// Bytes past the newline stay in buf_ for the next call: after reading "a\nb\nc", two calls return
// "a" and "b" without polling, and "c" waits for its newline. The limit applies to each poll, so a
// line arriving in pieces can take longer than ms. An empty line looks the same as a timeout.
std::string ControlProgram::Line(int ms) {
  while (true) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    pollfd p{conn_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return "";
    char b[65536];
    ssize_t n = ::read(conn_, b, sizeof b);
    if (n <= 0) return "";
    buf_.append(b, static_cast<size_t>(n));
  }
}

std::string ControlProgram::Reply(int ms) {
  while (true) {
    std::string l = Line(ms);
    // This compares raw text, so a push is skipped only with exactly this key order and no spaces.
    // Each skipped push starts a new time limit.
    if (l.empty() || !l.starts_with("{\"id\":\"\",\"method\":\"message\"")) return l;
  }
}

int ControlProgram::Wait(int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      // Follows the shell's convention: an exit with 3 gives 3, death by SIGKILL (9) gives 137.
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ::usleep(10000);
  }
  return -1;
}

void Session::Send(const std::string& id, const std::string& method, const nlohmann::json& data) {
  ctl_.Send(Line(id, method, data));
}

std::string Session::Line(const std::string& id, const std::string& method, const nlohmann::json& data) {
  nlohmann::json line = {{"id", id}, {"method", method}};
  if (!data.is_null()) line["data"] = data;
  return line.dump() + "\n";
}

bool Session::Until(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is tested before reading, so something already stored succeeds at once, and no
  // line beyond the one that satisfies it is consumed.
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const std::string l = ctl_.Line(static_cast<int>(left.count()));
    if (l.empty()) return false;
    // With exceptions off, bad text parses to a discarded value, which is not an object and ends
    // the loop.
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_object()) return false;
    if (j["id"] == "") {
      pushes.push_back(j["data"]);
    } else {
      replies[j["id"].get<std::string>()] = j;
    }
  }
  return true;
}

nlohmann::json Session::Ask(const std::string& method, const nlohmann::json& data) {
  const std::string id = "q" + std::to_string(++asked_);
  Send(id, method, data);
  // Pushes and replies to other ids that arrive meanwhile are stored by Until, not lost.
  if (!Until([&] { return replies.contains(id); })) return "no reply";
  return replies[id]["data"];
}

nlohmann::json Session::AskJson(const std::string& method, const nlohmann::json& data) {
  auto reply = Ask(method, data);
  return reply.is_string() ? nlohmann::json::parse(reply.get<std::string>(), nullptr, false) : reply;
}

std::vector<nlohmann::json> Session::LogPushes() const {
  std::vector<nlohmann::json> logs;
  for (const auto& p : pushes) {
    if (p["type"] == "log") logs.push_back(p["data"]);
  }
  return logs;
}

}  // namespace testkit
