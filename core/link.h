// The control link: `core` is the client of one line-oriented JSON link to its control program. It
// reads one action per line, runs each in a task of its own, and writes one reply line per action
// plus unasked pushes (log lines, delay results, new connections, loaded providers).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/conn.h"

namespace core {

// One request line.
struct Action {
  std::string id;
  std::string method;
  nlohmann::ordered_json data;
};

// One reply or push line; a push has an empty id and the method "message".
struct ActionResult {
  std::string id;
  std::string method;
  nlohmann::ordered_json data;
  int code = 0;
};

// The JSON type an action's data must have.
enum class DataKind { Text, Boolean, None };

// The longest line the link reads; a longer one ends the link like a broken one.
inline constexpr size_t kMaxLineBytes = size_t{64} << 20;

// The line for `r`: JSON without white space, "<", ">" and "&" as \u003c, \u003e, \u0026, then a
// line feed.
std::string EncodeLine(const ActionResult& r);

// The action on `line`, or nullopt when the line ends the link (not JSON, not an object or null, an
// id or method that is not text).
std::optional<Action> DecodeAction(std::string_view line);

// Handlers reply through Send (some from a task of their own).
using Handler = std::function<common::net::Task<void>(Action)>;

class Link {
 public:
  // The process's link.
  static Link& Get();

  // A decimal 64-bit integer is a TCP port on 127.0.0.1; anything else is a Unix socket path.
  common::net::Task<common::Result<void>> Connect(std::string endpoint);

  // Reads and dispatches lines until the link ends, then closes it.
  common::net::Task<void> Serve();

  // Writes `r` as one line; lines never interleave. Dropped when there is no connection yet.
  void Send(const ActionResult& r);
  void Reply(const Action& a, nlohmann::ordered_json data, int code = 0);
  // A push: {"id":"","method":"message","data":{"type":type,"data":data},"code":0}.
  void Push(std::string_view type, nlohmann::ordered_json data);

  // Waits, at most `patience`, until every queued line is written. A task: the writer runs on the
  // link's loop, which a blocking wait there would hold.
  common::net::Task<void> Flush(std::chrono::milliseconds patience);

  // The method table: every method the control program may send, with its data's type.
  static const std::vector<std::pair<std::string_view, DataKind>>& Methods();
  // Installs the handler of a method of the table; the dispatch of a method without one replies an
  // error with code -1.
  void Handle(std::string_view method, Handler handler);

  // The strand every operation on the connection runs on; Connect and Serve are spawned on it.
  boost::asio::any_io_executor Executor() const;

  // Dispatches `a` as a line read from the link would be (tests feed actions through it).
  common::net::Task<void> Dispatch(Action a);

  struct Impl;

 private:
  Link();
  std::shared_ptr<Impl> impl_;
};

// Starts and stops forwarding log lines as "log" pushes (startLog, stopLog).
void StartLog();
void StopLog();

// Installs the engine hooks that produce the "delay" and "request" pushes.
void InstallHooks();

}  // namespace core
