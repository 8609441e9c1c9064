// Test set-up shared by the proxy server tests: a real dispatcher with a direct outbound, nginx on
// loopback with a few pages, and curl run as a child.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "component/http/http_testutil.h"
#include "component/resolver/hosts.h"
#include "component/resolver/resolver.h"
#include "listener/auth/client_filter.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_testutil.h"

namespace listener::testutil {

using tunnel::testutil::RunTask;

inline constexpr const char* kOriginName = "origin.test";

// The dispatcher (and its manager) stay alive to the process end: relays may outlive a test body.
inline tunnel::Tunnel& DirectTunnel() {
  static tunnel::Tunnel* t = [] {
    auto* manager = new tunnel::statistic::Manager;
    tunnel::Options o;
    o.manager = manager;
    auto* tun = new tunnel::Tunnel(o);
    RunTask(tun->UpdateProxies(
        {{"DIRECT", tunnel::testutil::NewDirect()}, {"GLOBAL", tunnel::testutil::NewDirect("GLOBAL")}}, {}));
    tun->SetMode(tunnel::TunnelMode::Direct);
    tun->SetStatus(tunnel::TunnelStatus::Running);
    // A name only the engine knows, so that names sent through the proxy are resolved there.
    auto hosts = std::make_shared<component::resolver::Hosts>();
    (void)hosts->Insert(kOriginName, *component::resolver::NewHostValue({"127.0.0.1"}));
    component::resolver::DefaultHosts.store(hosts);
    return tun;
  }();
  return *t;
}

inline std::shared_ptr<component::http::testutil::Nginx> SharedNginx() {
  static std::shared_ptr<component::http::testutil::Nginx> n = [] {
    auto ng = std::make_shared<component::http::testutil::Nginx>();
    ng->Write("www/hello", "hello from nginx\n");
    ng->Write("www/big", std::string(300000, 'b'));
    bool ok = ng->Start(
        "server { listen 127.0.0.1:PORT; root DIR/www; keepalive_requests 100;\n"
        "  location = /redirect { return 302 /hello; }\n}\n");
    if (!ok) return std::shared_ptr<component::http::testutil::Nginx>();
    return ng;
  }();
  return n;
}

// Standard output of a shell command; its exit status in `status`.
inline std::string Run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (status) *status = st;
  return out;
}

inline std::string Curl(const std::string& args) { return Run("curl -s -S --max-time 20 " + args + " 2>&1"); }

// Lets every loopback client in; the lists are reset at the end.
struct LoopbackLan {
  LoopbackLan() { listener::auth::SetAllowedIPs({*common::Prefix::Parse("127.0.0.0/8")}); }
  ~LoopbackLan() {
    listener::auth::SetAllowedIPs({});
    listener::auth::SetDisAllowedIPs({});
    listener::auth::SetSkipAuthPrefixes({});
  }
};

// The listening sockets on a port as `ss` reports them ("t" TCP, "u" UDP): local address and inode.
struct Socket {
  std::string local;
  std::string inode;
};
inline std::vector<Socket> Listening(const char* proto, int port) {
  std::string out =
      Run("ss -Hln" + std::string(proto) + "e 'sport = :" + std::to_string(port) + "' 2>/dev/null");
  std::vector<Socket> socks;
  static const std::regex line(R"(\S+\s+\d+\s+\d+\s+(\S+)\s+\S+.*ino:(\d+))");
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) socks.push_back({m[1], m[2]});
  }
  return socks;
}
// The inodes of the sockets listening on the port (one per loop), sorted and joined; empty when none.
inline std::string Inode(const char* proto, int port) {
  std::vector<std::string> inodes;
  for (const auto& s : Listening(proto, port)) inodes.push_back(s.inode);
  std::sort(inodes.begin(), inodes.end());
  std::string joined;
  for (const auto& i : inodes) joined += (joined.empty() ? "" : ",") + i;
  return joined;
}
// The local address the port's sockets listen on, when they all share one; else empty.
inline std::string Local(const char* proto, int port) {
  auto s = Listening(proto, port);
  if (s.empty()) return "";
  for (const auto& one : s) {
    if (one.local != s[0].local) return "";
  }
  return s[0].local;
}

// The records of the connections the dispatcher tracks while it lives.
struct Seen {
  Seen() {
    tunnel::statistic::SetRequestHook([this](const tunnel::statistic::TrackerPtr& t) {
      std::lock_guard l(mu);
      records.push_back(*t->Info().Metadata);
    });
  }
  ~Seen() { tunnel::statistic::SetRequestHook(nullptr); }
  std::vector<constant::Metadata> Take() {
    std::lock_guard l(mu);
    return std::exchange(records, {});
  }
  // Waits up to a second for at least one record.
  std::vector<constant::Metadata> Wait() {
    std::vector<constant::Metadata> got;
    for (int i = 0; i < 200 && got.empty(); ++i) {
      got = Take();
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
  }
  std::mutex mu;
  std::vector<constant::Metadata> records;
};

}  // namespace listener::testutil
