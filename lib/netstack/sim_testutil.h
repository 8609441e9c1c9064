// Two stacks wired back to back on one io_context, with time that moves only while both are idle,
// and a seeded table of impairments on the wire between them.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "lib/netstack/stack.h"
#include "test/kit/clock.h"

namespace lib::netstack::testing {

// What happens to packets on one direction of the wire, in packets per thousand.
struct Impairment {
  int loss = 0;
  int duplicate = 0;
  int reorder = 0;  // held back and sent after the next packet
  uint32_t seed = 1;
};

// Applies an impairment table to a stream of packets, handing on what survives.
class Impairer {
 public:
  Impairer(Impairment imp, std::function<void(std::vector<uint8_t>)> deliver)
      : imp_(imp), rng_(imp.seed), deliver_(std::move(deliver)) {}
  void Send(std::span<const uint8_t> pkt) {
    std::vector<uint8_t> p(pkt.begin(), pkt.end());
    int roll = static_cast<int>(rng_() % 1000);
    if (roll < imp_.loss) return;
    roll -= imp_.loss;
    if (roll < imp_.duplicate) {
      deliver_(p);
      deliver_(std::move(p));
      return;
    }
    roll -= imp_.duplicate;
    if (roll < imp_.reorder && held_.empty()) {
      held_ = std::move(p);
      return;
    }
    deliver_(std::move(p));
    if (!held_.empty()) deliver_(std::exchange(held_, {}));
  }
  // Hands on a packet held for reordering; false when none is held.
  bool Flush() {
    if (held_.empty()) return false;
    deliver_(std::exchange(held_, {}));
    return true;
  }

 private:
  Impairment imp_;
  std::mt19937 rng_;
  std::function<void(std::vector<uint8_t>)> deliver_;
  std::vector<uint8_t> held_;
};

// One direction between two stacks on an io_context.
class Wire {
 public:
  Wire(boost::asio::io_context& io, Impairment imp)
      : imp_(imp, [this, &io](std::vector<uint8_t> p) {
          if (tap) tap(p);
          boost::asio::post(io, [to = to_, p = std::move(p)] {
            if (auto s = to.lock()) s->Input(p);
          });
        }) {}
  void Attach(std::weak_ptr<Stack> to) { to_ = std::move(to); }
  void Send(std::span<const uint8_t> pkt) { imp_.Send(pkt); }
  bool Flush() { return imp_.Flush(); }
  std::function<void(std::vector<uint8_t>&)> tap;  // sees each packet before delivery

 private:
  Impairer imp_;
  std::weak_ptr<Stack> to_;
};

// `dialer` holds 10.0.0.1 and fd00::1; `acceptor` accepts TCP and UDP to any address.
class Sim {
 public:
  explicit Sim(Options dial = {}, Options accept = {}, Impairment there = {}, Impairment back = {})
      : ab_(io, there), ba_(io, back) {
    if (dial.local_prefixes.empty()) {
      dial.local_prefixes = {*common::Prefix::Parse("10.0.0.1/32"), *common::Prefix::Parse("fd00::1/128")};
    }
    dial.clock = clock_.Fn();
    accept.clock = clock_.Fn();
    accept.accept_tcp = accept.accept_udp = true;
    dialer =
        std::make_shared<Stack>(io.get_executor(), PacketSource{{}, [this](auto p) { ab_.Send(p); }}, dial);
    acceptor =
        std::make_shared<Stack>(io.get_executor(), PacketSource{{}, [this](auto p) { ba_.Send(p); }}, accept);
    ab_.Attach(acceptor);
    ba_.Attach(dialer);
  }
  ~Sim() {
    dialer->Close();
    acceptor->Close();
    io.poll();
  }

  // Runs until `done` holds: while nothing is runnable, time moves on by `step` and the timers run.
  // False when `limit` of simulated time passes first.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds step = std::chrono::milliseconds(10),
                std::chrono::seconds limit = std::chrono::seconds(600)) {
    auto end = clock_.Now() + limit;
    io.restart();
    while (!done()) {
      if (io.poll() > 0) continue;
      if (ab_.Flush() || ba_.Flush()) continue;
      if (clock_.Now() >= end) return false;
      clock_.Advance(step);
      dialer->RunTimers();
      acceptor->RunTimers();
    }
    return true;
  }

  // Starts `task` and runs until it ends; its result.
  template <typename T>
  std::optional<T> Run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(600)) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(
        io, [out, t = std::move(task)]() mutable -> Task<void> { out->emplace(co_await std::move(t)); },
        boost::asio::detached);
    if (!RunUntil([&] { return out->has_value(); }, std::chrono::milliseconds(10), limit))
      return std::nullopt;
    return std::move(*out);
  }

  Wire& There() { return ab_; }
  Wire& Back() { return ba_; }

  // First: the stacks post to it as they close.
  boost::asio::io_context io;
  testkit::ManualClock<> clock_;

 private:
  Wire ab_, ba_;

 public:
  std::shared_ptr<Stack> dialer;
  std::shared_ptr<Stack> acceptor;
};

}  // namespace lib::netstack::testing
