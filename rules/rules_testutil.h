// Set-up of the tests that let rules decide real connections: an echo target, a client round trip,
// a dispatcher with direct outbounds, the record of every connection the dispatcher handles, and
// rule lines parsed into rules.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rules/matcher/payload.h"
#include "rules/parser.h"
#include "test/kit/echo_server.h"
#include "test/kit/loopback.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace rules::testutil {

using testkit::EchoServer;

// Connects, sends one line and reads it back: the connection went through the chosen outbound.
inline std::string RoundTrip(uint16_t port, std::string_view text) {
  int fd = testkit::DialLoopback(port);
  std::string got;
  if (fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    char buf[256];
    while (got.size() < text.size()) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  return got;
}

inline constant::RulePtr Line(std::string_view line, const constant::SubRuleTable* sub = nullptr) {
  auto p = matcher::ParseRulePayload(line, true);
  auto r = ParseRule(p.keyword, p.payload, p.target, p.params, sub);
  if (!r) {
    ADD_FAILURE() << line << ": " << r.error().Text();
    return nullptr;
  }
  return *r;
}

// Direct outbounds under the names given.
inline tunnel::ProxyTable DirectProxies(std::initializer_list<const char*> names) {
  tunnel::ProxyTable proxies;
  for (const char* name : names) proxies[name] = tunnel::testutil::NewDirect(name);
  return proxies;
}

// A running dispatcher of its own with direct outbounds. It and its manager outlive the test body:
// relays may still be winding down.
inline tunnel::Tunnel* NewDispatcher(std::initializer_list<const char*> outbounds) {
  auto* manager = new tunnel::statistic::Manager();
  tunnel::Options options;
  options.manager = manager;
  auto* dispatcher = new tunnel::Tunnel(options);
  dispatcher->SetStatus(tunnel::TunnelStatus::Running);
  tunnel::testutil::RunTask(dispatcher->UpdateProxies(DirectProxies(outbounds), {}));
  return dispatcher;
}

// The trackers of the connections the dispatchers handle, in their order, while it lives.
class TrackerLog {
 public:
  TrackerLog() {
    tunnel::statistic::SetRequestHook([this](const tunnel::statistic::TrackerPtr& t) {
      std::lock_guard l(mu_);
      trackers_.push_back(t);
    });
  }
  ~TrackerLog() { tunnel::statistic::SetRequestHook(nullptr); }
  TrackerLog(const TrackerLog&) = delete;
  TrackerLog& operator=(const TrackerLog&) = delete;

  // The tracker of the i-th connection (from 0), waiting up to 5 s for it; null when none came.
  tunnel::statistic::TrackerPtr Wait(size_t i) {
    for (int k = 0; k < 500; ++k) {
      {
        std::lock_guard l(mu_);
        if (trackers_.size() > i) return trackers_[i];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::vector<tunnel::statistic::TrackerPtr> trackers_;
};

}  // namespace rules::testutil
