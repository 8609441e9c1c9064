/*
 * Drives HandleTcp through a real tunnel whose proxies are fakes, so the name read back from a
 * connection tells which proxy was dialled. Ask sends one message and returns that name, or
 * "closed" when the write or the read fails.
 */
#include "inner/tcp.h"

#include <gtest/gtest.h>

#include "common/net/pipe.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace inner {
namespace {

using tunnel::testutil::ChainConn;
using tunnel::testutil::FakeProxy;
using tunnel::testutil::FuncRule;
using tunnel::testutil::RunTask;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each proxy answers one read with its own name.
std::shared_ptr<FakeProxy> Named(std::string name) {
  auto p = std::make_shared<FakeProxy>(name);
  p->dial = [name](common::Context,
                   constant::MetadataPtr) -> common::net::Task<common::Result<constant::ConnPtr>> {
    auto [a, b] = common::net::Pipe();
    // The end and the name are parameters, not captures: the spawned coroutine can outlive this
    // lambda object, and captures would die with it.
    auto serve = [](common::net::ConnPtr b, std::string name) -> common::net::Task<void> {
      std::array<uint8_t, 16> buf;
      // Waits for the request before it answers, so a reply proves that bytes travelled both ways.
      if (co_await b->Read(buf)) (void)co_await b->Write(Bytes(name));
      (void)b->Close();
    };
    common::Spawn(serve(b, name));
    co_return std::make_shared<ChainConn>(a, name);
  };
  return p;
}

std::string Ask(common::net::ConnPtr c) {
  return RunTask([](common::net::ConnPtr c) -> common::net::Task<std::string> {
    if (!co_await c->Write(Bytes("hi"))) co_return "closed";
    std::array<uint8_t, 32> buf;
    auto r = co_await c->Read(buf);
    co_return r ? std::string(reinterpret_cast<char*>(buf.data()), *r) : std::string("closed");
  }(std::move(c)));
}

TEST(InnerTcp, RoutesThroughTheDispatcher) {
  EXPECT_TRUE(HandleTcp(nullptr, "a.test:80", "").error().Is(ErrTunnelUninitialized));
  // Never deleted, like the tunnel below, so connection tasks still running when the test ends do
  // not touch a destroyed object.
  static auto* manager = new tunnel::statistic::Manager;
  tunnel::Options o;
  o.manager = manager;
  static auto* t = new tunnel::Tunnel(o);
  RunTask(t->UpdateProxies({{"DIRECT", Named("DIRECT")},
                            {"GLOBAL", Named("GLOBAL")},
                            {"pinned", Named("pinned")},
                            {"by-process", Named("by-process")}},
                           {}));
  // The rule looks at nothing but Process, so the unpinned request below reaches "by-process" only
  // if HandleTcp filled that field in.
  RunTask(t->UpdateRules(
      {std::make_shared<FuncRule>(
          [](constant::Metadata& m, const constant::RuleMatchHelper&) { return m.Process == "korvex"; },
          "by-process")},
      {}, {}));
  SetTunnel(t);
  EXPECT_EQ(GetTunnel(), t);

  // Suspended: even the engine's own connections are refused.
  EXPECT_EQ(Ask(*HandleTcp(GetTunnel(), "a.test:80", "")), "closed");
  t->SetStatus(tunnel::TunnelStatus::Inner);
  EXPECT_EQ(Ask(*HandleTcp(t, "a.test:80", "pinned")), "pinned");
  EXPECT_EQ(Ask(*HandleTcp(t, "a.test:80", "")), "by-process");
  EXPECT_EQ(Ask(*HandleTcp(t, "a.test:80", "missing")), "closed");
  EXPECT_FALSE(HandleTcp(t, "no port", ""));
  // The pointer is global; clearing it keeps this tunnel out of later tests in the process.
  SetTunnel(nullptr);
}

}  // namespace
}  // namespace inner
