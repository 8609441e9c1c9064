// Test doubles and peers of the DNS module's tests: a scripted in-process client and the scripted
// upstream (python3 with dnslib, dns/testdata/upstream.py) on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/context_asio.h"
#include "common/runtime.h"
#include "dns/client.h"
#include "test/kit/child.h"
#include "test/kit/ports.h"
#include "test/kit/run.h"

namespace dns::testutil {

namespace asio = boost::asio;

// Runs `task` on the engine's runtime and waits for it.
template <typename T>
T Await(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto fut = asio::co_spawn(common::CurrentLoop().get_executor(), std::move(task), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return fut.get();
}

inline Msg Query(const std::string& name, uint16_t type, uint16_t id = 0x1234) {
  Msg m;
  m.SetQuestion(name, type);
  m.id = id;
  return m;
}

inline lib::dns::RR ARecord(const std::string& name, uint32_t ttl, uint8_t last) {
  return lib::dns::NewRR(name, ttl, lib::dns::A{{192, 0, 2, last}});
}

// A client whose answers are a test function; it counts and keeps the queries it was asked.
class FakeClient final : public dnsClient {
 public:
  using Fn = std::function<Task<Result<Msg>>(Context, Msg)>;
  FakeClient(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string Address() const override { return name_; }
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override {
    {
      std::lock_guard l(mu_);
      queries_.push_back(query);
    }
    ++calls;
    co_return co_await fn_(std::move(ctx), std::move(query));
  }
  void ResetConnection() override { ++resets; }
  std::vector<Msg> Queries() {
    std::lock_guard l(mu_);
    return queries_;
  }
  std::atomic<int> calls{0}, resets{0};

 private:
  std::string name_;
  Fn fn_;
  std::mutex mu_;
  std::vector<Msg> queries_;
};

// Answers with `build(query)` at once.
inline std::shared_ptr<FakeClient> Answering(std::string name, std::function<Msg(const Msg&)> build) {
  return std::make_shared<FakeClient>(std::move(name),
                                      [build](Context, Msg q) -> Task<Result<Msg>> { co_return build(q); });
}

// Waits for the context to end and fails with its error; counts the ends it saw.
inline std::shared_ptr<FakeClient> Hanging(std::string name, std::shared_ptr<std::atomic<int>> ended) {
  return std::make_shared<FakeClient>(std::move(name), [ended](Context ctx, Msg) -> Task<Result<Msg>> {
    common::Error e = co_await common::Wait(ctx);
    ++*ended;
    co_return common::Fail(e);
  });
}

inline Msg ReplyWith(const Msg& q, uint16_t rcode, std::vector<lib::dns::RR> answer = {}) {
  Msg r;
  r.SetReply(q);
  r.rcode = rcode;
  r.answer = std::move(answer);
  return r;
}

using testkit::Child;

inline std::string SourceDir() {
  const char* root = std::getenv("KORVEX_SOURCE_DIR");
  return root ? root : ".";
}

// dns/testdata/upstream.py on a free loopback port (UDP and TCP); see the script for its names.
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"/usr/bin/python3", SourceDir() + "/dns/testdata/upstream.py"};
    args.insert(args.end(), options.begin(), options.end());
    if (!child_.Start(std::move(args))) return;
    std::string line = child_.ReadLine();
    if (line.rfind("PORT ", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  static bool Available() {
    return ::access("/usr/bin/python3", X_OK) == 0 &&
           std::system("/usr/bin/python3 -c 'import dnslib' 2>/dev/null") == 0;
  }
  bool Started() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Child child_;
  uint16_t port_ = 0;
};

}  // namespace dns::testutil
