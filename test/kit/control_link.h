// The control program's side of `core`'s control link, for tests that drive the real program: a
// listening socket `core` connects to, line reads with a time limit, and a reader that keeps replies
// by id and pushes in arrival order.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testkit {

class ControlProgram {
 public:
  // `binary` is the `core` program; the link is TCP on 127.0.0.1 when `unix_path` is empty.
  explicit ControlProgram(std::string binary, const std::string& unix_path = "");
  ~ControlProgram();
  ControlProgram(const ControlProgram&) = delete;
  ControlProgram& operator=(const ControlProgram&) = delete;

  const std::string& Endpoint() const { return endpoint_; }
  // Closes the control program's end of the link.
  void Hangup();
  // Starts `core` with `args` (default: the endpoint), in `cwd` when one is given, and accepts its
  // connection.
  bool StartCore(std::vector<std::string> args = {}, const std::string& cwd = "");
  // Starts `binary` with `args`, its output and errors on `out_fd` when one is given, in `cwd` when
  // one is given.
  static pid_t Spawn(const std::string& binary, std::vector<std::string> args, int out_fd = -1,
                     const std::string& cwd = "");

  // Takes the next connection to the endpoint (a successor the program started) in place of the
  // current one; false when none comes within `ms`.
  bool AcceptNext(int ms = 10000);

  void Send(const std::string& line);
  // The next line, or "" when none comes within `ms`.
  std::string Line(int ms = 5000);
  // The next line that is not a push.
  std::string Reply(int ms = 5000);
  // Exit status of `core`, or -1 when it does not end within `ms`.
  int Wait(int ms = 10000);

 private:
  std::string binary_;
  int listener_ = -1;
  int conn_ = -1;
  pid_t pid_ = -1;
  std::string endpoint_;
  std::string buf_;
};

class Session {
 public:
  explicit Session(ControlProgram& ctl) : ctl_(ctl) {}

  void Send(const std::string& id, const std::string& method, const nlohmann::json& data = nullptr);
  static std::string Line(const std::string& id, const std::string& method, const nlohmann::json& data);
  // Reads lines until `done` holds; false when `ms` pass first or the link ends.
  bool Until(const std::function<bool()>& done, int ms = 30000);
  // The reply's data, or "no reply".
  nlohmann::json Ask(const std::string& method, const nlohmann::json& data = nullptr);
  // The reply's data text read as JSON.
  nlohmann::json AskJson(const std::string& method, const nlohmann::json& data = nullptr);
  std::vector<nlohmann::json> LogPushes() const;

  std::map<std::string, nlohmann::json> replies;
  std::vector<nlohmann::json> pushes;

 private:
  ControlProgram& ctl_;
  int asked_ = 0;
};

}  // namespace testkit
