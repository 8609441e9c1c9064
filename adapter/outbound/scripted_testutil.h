// An outbound for tests of what sits on outbounds (the health wrapper, groups, providers): its dials
// reach an in-process HTTP server with a fixed status, or fail as the test scripts.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "adapter/outbound/base.h"
#include "adapter/outbound/outbound_testutil.h"
#include "common/net/pipe.h"
#include "common/runtime.h"

namespace adapter::testutil {

// Each dial is a pipe to a server answering every request with `status`, or fails with the scripted
// error when one is set.
class ScriptedOutbound final : public outbound::Base {
 public:
  explicit ScriptedOutbound(std::string name = "scripted",
                            constant::AdapterType type = constant::AdapterType::Socks5, bool udp = true,
                            int status = 204)
      : Base(Opt(std::move(name), type, udp)), status_(status) {}
  static outbound::BaseOption Opt(std::string name, constant::AdapterType type, bool udp) {
    outbound::BaseOption o;
    o.Name = std::move(name);
    o.Type = type;
    o.UDP = udp;
    return o;
  }
  void Fail(std::string error) {
    std::lock_guard lock(mu);
    error_ = std::move(error);
  }
  void Succeed() {
    std::lock_guard lock(mu);
    error_.reset();
  }

  // Each dial waits this long first (to let concurrent tests overlap). Atomic: a test changes it
  // while dials run on the engine's threads.
  std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};
  std::atomic<int> dials{0};
  std::atomic<int>* shared_active = nullptr;  // counts dials in progress across outbounds when set
  std::atomic<int>* shared_max = nullptr;     // the most of them at once
  std::mutex mu;                              // concurrent tests dial at once
  std::string last_host;                      // of the last dial; guarded by mu
  uint16_t last_port = 0;

  // Fails with the scripted error when one is set; else the base's "no support".
  common::net::Task<common::Result<constant::PacketConnPtr>> ListenPacketContext(
      common::Context ctx, constant::MetadataPtr m) override {
    if (auto err = Error()) co_return common::Fail(*err);
    co_return co_await Base::ListenPacketContext(std::move(ctx), std::move(m));
  }

  common::net::Task<common::Result<constant::ConnPtr>> DialContext(common::Context,
                                                                   constant::MetadataPtr m) override {
    dials.fetch_add(1);
    std::optional<std::string> err;
    {
      std::lock_guard lock(mu);
      err = error_;
      last_host = m->Host;
      last_port = m->DstPort;
    }
    if (shared_active) {
      const int now = shared_active->fetch_add(1) + 1;
      int prev = shared_max->load();
      while (now > prev && !shared_max->compare_exchange_weak(prev, now)) {
      }
    }
    if (const auto wait = delay.load(); wait.count() > 0) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, wait);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    if (shared_active) shared_active->fetch_sub(1);
    if (err) co_return common::Fail(*err);
    auto [a, z] = common::net::Pipe();
    common::Spawn(Serve(z, status_));
    co_return outbound::NewConn(a, *this);
  }

 private:
  std::optional<std::string> Error() {
    std::lock_guard lock(mu);
    return error_;
  }
  static common::net::Task<void> Serve(common::net::ConnPtr c, int status) {
    const std::string res = fmt::format("HTTP/1.1 {} Scripted\r\nContent-Length: 0\r\n\r\n", status);
    for (;;) {
      auto req = co_await ReadUntil(c, "\r\n\r\n");
      if (!req) break;
      if (!co_await c->Write(Bytes(res))) break;
    }
    (void)c->Close();
  }

  const int status_;
  std::optional<std::string> error_;  // guarded by mu
};

}  // namespace adapter::testutil
