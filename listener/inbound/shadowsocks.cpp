/*
 * Turns a decoded Shadowsocks entry into a server settings record and runs one server from it. The
 * constructor builds the record once through the Build methods, and Listen later passes that same
 * record to the server. Serialize reuses Build as well, so a setting that Build does not copy is
 * missing from both the running server and the serialized text. While l_ is null nothing runs, and
 * Address and Close both check for that.
 */
#include "listener/inbound/shadowsocks.h"

#include <nlohmann/json.hpp>

#include "listener/inbound/kind_util.h"
#include "listener/shadowsocks/server.h"
#include "log/log.h"

namespace listener::inbound {

using common::net::Task;

config::ShadowTLS ShadowTLS::Build() const {
  config::ShadowTLS c;
  c.Enable = Enable;
  c.Version = Version;
  c.Password = Password;
  if (Users) {
    // Filled by position: name first, then password. Both are strings, so a swap would still
    // compile.
    for (const auto& u : *Users) c.Users.push_back({u.Name, u.Password});
  }
  c.Handshake = {Handshake.Dest, Handshake.Proxy};
  for (const auto& [name, h] : HandshakeForServerName) c.HandshakeForServerName[name] = {h.Dest, h.Proxy};
  c.StrictMode = StrictMode;
  c.WildcardSNI = WildcardSNI;
  return c;
}

// Copies the plug-in settings even when Enable is false, so a block that is switched off keeps its
// numbers in the record.
config::KcpTun KcpTun::Build() const {
  config::KcpTun c;
  c.Enable = Enable;
  c.Config.Key = Key;
  c.Config.Crypt = Crypt;
  c.Config.Mode = Mode;
  c.Config.Conn = Conn;
  c.Config.AutoExpire = AutoExpire;
  c.Config.ScavengeTTL = ScavengeTTL;
  c.Config.MTU = MTU;
  c.Config.RateLimit = RateLimit;
  c.Config.SndWnd = SndWnd;
  c.Config.RcvWnd = RcvWnd;
  c.Config.DataShard = DataShard;
  c.Config.ParityShard = ParityShard;
  c.Config.DSCP = DSCP;
  c.Config.NoComp = NoComp;
  c.Config.AckNodelay = AckNodelay;
  c.Config.NoDelay = NoDelay;
  c.Config.Interval = Interval;
  c.Config.Resend = Resend;
  c.Config.NoCongestion = NoCongestion;
  c.Config.SockBuf = SockBuf;
  c.Config.SmuxVer = SmuxVer;
  c.Config.SmuxBuf = SmuxBuf;
  c.Config.FrameSize = FrameSize;
  c.Config.StreamBuf = StreamBuf;
  c.Config.KeepAlive = KeepAlive;
  return c;
}

config::ShadowsocksServer ShadowSocksOption::Build(std::string listen) const {
  config::ShadowsocksServer ss;
  ss.Enable = true;
  ss.Listen = std::move(listen);
  ss.Password = Password;
  ss.Cipher = Cipher;
  ss.Udp = UDP;
  ss.MuxOption = MuxOption.Build();
  // Inside this class the name means the optional member, not the type. Without the block, the
  // record keeps its default-constructed ShadowTLS.
  if (ShadowTLS) ss.ShadowTLS = ShadowTLS->Build();
  if (KcpTun) ss.KcpTun = KcpTun->Build();
  return ss;
}

void ShadowSocksOption::Serialize(nlohmann::ordered_json& out) const {
  BaseOption::Serialize(out);
  // The settings record holds every kind field; the listen text is the base's.
  out["settings"] = Build({}).String();
  // Build turns a missing user list and an empty one into the same empty list, so this flag keeps
  // the two apart.
  out["users-absent"] = !ShadowTLS || !ShadowTLS->Users;
}

ShadowSocks::ShadowSocks(Base base, std::shared_ptr<ShadowSocksOption> option)
    : Base(std::move(base)), option_(std::move(option)), ss_(option_->Build(RawAddress())) {}
ShadowSocks::~ShadowSocks() { (void)Close(); }

Task<common::Result<void>> ShadowSocks::Listen(constant::Tunnel& tunnel) {
  auto additions = Additions();
  auto l = co_await shadowsocks::New(ss_, tunnel, std::move(additions));
  // l_ is assigned only on success, so Address stays empty after a failed start.
  if (!l) co_return common::Fail(l.error());
  l_ = std::move(*l);
  logging::Infoln("ShadowSocks[{}] proxy listening at: {}", Name(), Address());
  co_return common::Result<void>{};
}

std::string ShadowSocks::Address() const {
  std::string out;
  if (!l_) return out;
  for (const auto& a : l_->AddrList()) {
    if (!out.empty()) out += ',';
    out += a.String();
  }
  return out;
}

// The listener is dropped even if closing it reports an error, so a second call, such as the one
// from the destructor, finds nothing and succeeds. The result is saved first because the reset
// destroys the object it came from.
common::Result<void> ShadowSocks::Close() {
  if (!l_) return {};
  auto r = l_->Close();
  l_.reset();
  return r;
}

common::Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option) {
  return detail::Make<ShadowSocks>(std::move(option));
}

}  // namespace listener::inbound
