// What the outbound end-to-end tests share: the dispatcher in global mode, and in front of it the
// engine's mixed port and a UDP port forward to a dnsmasq of the test, with the shared nginx as the
// origin behind the proxy servers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "listener/inbound/tunnel.h"
#include "listener/mixed/mixed.h"
#include "listener/serve/server_testutil.h"
#include "test/kit/dnsmasq.h"
#include "test/kit/ports.h"
#include "tunnel/tunnel.h"

namespace outbound_e2e {

inline bool Installed(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// The dispatcher stays alive to the process end: relays may outlive a test body.
inline tunnel::Tunnel& GlobalTunnel() {
  static tunnel::Tunnel* t = [] {
    auto* manager = new tunnel::statistic::Manager;
    tunnel::Options o;
    o.manager = manager;
    auto* tun = new tunnel::Tunnel(o);
    tun->SetMode(tunnel::TunnelMode::Global);
    tun->SetStatus(tunnel::TunnelStatus::Running);
    return tun;
  }();
  return *t;
}

class MixedPortFixture : public ::testing::Test {
 protected:
  // Starts dnsmasq with `hosts`, the mixed port and the UDP forward to dnsmasq (port `dns_fwd_`).
  void StartFront(const std::string& hosts) {
    dns_ = std::make_unique<testkit::Dnsmasq>(hosts);
    ASSERT_TRUE(dns_->Started() && dns_->WaitReady());
    nginx_ = listener::testutil::SharedNginx();
    ASSERT_TRUE(nginx_);
    listener::config::AuthServer cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.AuthStore = listener::auth::NilAuthStore();
    auto mixed = listener::testutil::RunTask(listener::mixed::NewWithConfig(cfg, GlobalTunnel()));
    ASSERT_TRUE(mixed) << mixed.error().Text();
    mixed_ = std::move(*mixed);
    port_ = mixed_->Address().substr(mixed_->Address().rfind(':') + 1);
    dns_fwd_ = testkit::FreeLoopbackPort();
    listener::inbound::TunnelOption fo;
    fo.NameStr = "fwd";
    fo.Listen = "127.0.0.1";
    fo.Port = std::to_string(dns_fwd_);
    fo.Network = {"udp"};
    fo.Target = "127.0.0.1:" + std::to_string(dns_->Port());
    fwd_ = *listener::inbound::NewTunnel(fo);
    ASSERT_TRUE(listener::testutil::RunTask(fwd_->Listen(GlobalTunnel())));
  }
  void TearDown() override {
    if (fwd_) (void)fwd_->Close();
    if (mixed_) (void)mixed_->Close();
  }

  listener::testutil::LoopbackLan lan_;
  std::unique_ptr<testkit::Dnsmasq> dns_;
  std::shared_ptr<component::http::testutil::Nginx> nginx_;
  std::string port_;  // the mixed port
  uint16_t dns_fwd_ = 0;
  std::unique_ptr<listener::mixed::Listener> mixed_;
  std::shared_ptr<listener::inbound::Tunnel> fwd_;
};

}  // namespace outbound_e2e
