/*
 * Replaces the running process on Linux by spawning its program file again and then exiting.
 * restartExecutable shuts the engine down first, so that two engines do not run side by side, then
 * takes the arguments from /proc/self/cmdline and hands them to posix_spawn with the current
 * environment. It ends the process on both outcomes, so code after a call to it does not run.
 */
#include <spawn.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/quote.h"
#include "hub/executor/executor.h"
#include "hub/route/restart.h"
#include "log/log.h"

extern char** environ;

namespace hub::route {

namespace {

// The process's own arguments, program name first.
std::vector<std::string> OwnArguments() {
  // Each argument ends with a NUL: "a\0\0-d\0" gives "a", "" and "-d". If the file cannot be read
  // the list is empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> args;
  size_t from = 0;
  while (from < all.size()) {
    size_t nul = all.find('\0', from);
    if (nul == std::string::npos) nul = all.size();
    args.push_back(all.substr(from, nul - from));
    from = nul + 1;
  }
  return args;
}

}  // namespace

common::Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return common::Fail(fmt::format("readlink /proc/self/exe: {}", std::strerror(errno)));
  // readlink cuts a long path without an error, so a completely filled buffer counts as too long.
  if (static_cast<size_t>(n) >= buf.size()) return common::Fail("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

common::net::Task<void> restartExecutable(std::string path) {
  // The reply that announced the restart leaves before the engine goes.
  boost::asio::steady_timer settle(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
  (void)co_await settle.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_await executor::Shutdown();
  std::vector<std::string> args = OwnArguments();
  // The argument list needs a program name at its front.
  if (args.empty()) args.push_back(path);
  std::string shown;
  for (size_t i = 1; i < args.size(); ++i) shown += (i > 1 ? " " : "") + common::Quote(args[i]);
  logging::Infoln("restarting: {} [{}]", common::Quote(path), shown);
  // These pointers lead into the strings of args, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Only the standard streams are handed on: the engine's sockets (listeners among them) would keep
  // their ports in the successor, which never serves them.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so errno is not consulted.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // _Exit does not flush stdio buffers, so pending log lines are written out here.
  std::fflush(stdout);
  std::fflush(stderr);
  if (rc != 0) {
    logging::Errorln("restarting: fork/exec {}: {}", path, std::strerror(rc));
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::_Exit(0);
}

}  // namespace hub::route
