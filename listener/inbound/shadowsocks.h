// The named Shadowsocks inbound: one Shadowsocks server over every raw address of the entry,
// optionally behind ShadowTLS or carried by kcptun, with multiplexing settings.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "constant/inbound_iface.h"
#include "listener/config/servers.h"
#include "listener/inbound/base.h"
#include "listener/inbound/mux_option.h"

namespace listener::inbound {

// One entry of the ShadowTLS user list. Both keys may be omitted, which leaves empty strings that
// Build passes on unchecked.
struct ShadowTLSUser {
  std::string Name;      // name
  std::string Password;  // password
  static void Describe(common::structure::Fields<ShadowTLSUser>& f) {
    f.Field("Name", &ShadowTLSUser::Name, R"(inbound:"name,omitempty")")
        .Field("Password", &ShadowTLSUser::Password, R"(inbound:"password,omitempty")");
  }
};

// Used both for the default handshake and for the per-name ones. `dest` has no `omitempty`, so a
// handshake block that is present must name it, while `proxy` may be left out.
struct ShadowTLSHandshakeOptions {
  std::string Dest;   // dest: host and port
  std::string Proxy;  // proxy
  static void Describe(common::structure::Fields<ShadowTLSHandshakeOptions>& f) {
    f.Field("Dest", &ShadowTLSHandshakeOptions::Dest, R"(inbound:"dest")")
        .Field("Proxy", &ShadowTLSHandshakeOptions::Proxy, R"(inbound:"proxy,omitempty")");
  }
};

// The decoded `shadow-tls` block. `enable` is required whenever the block appears: `{version: 3}`
// alone is a decoding error, not a block that is switched off.
struct ShadowTLS {
  bool Enable = false;                                                      // enable
  int Version = 0;                                                          // version
  std::string Password;                                                     // password
  // Optional so that a missing key can be told from an empty list. Build loses that difference,
  // and ShadowSocksOption::Serialize restores it with `users-absent`.
  std::optional<std::vector<ShadowTLSUser>> Users;                          // users
  ShadowTLSHandshakeOptions Handshake;                                      // handshake
  // Keyed by server name. A plain map, so a missing key and an empty `{}` decode to the same thing
  // and give equal settings records. Iteration follows key order, not the order in the entry.
  std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;  // handshake-for-server-name
  bool StrictMode = false;                                                  // strict-mode
  std::string WildcardSNI;                                                  // wildcard-sni

  // Copies every field into the server's own type whether or not Enable is set, and checks none of
  // them. A version the server does not support would pass through here unnoticed.
  config::ShadowTLS Build() const;
  static void Describe(common::structure::Fields<ShadowTLS>& f) {
    f.Field("Enable", &ShadowTLS::Enable, R"(inbound:"enable")")
        .Field("Version", &ShadowTLS::Version, R"(inbound:"version,omitempty")")
        .Field("Password", &ShadowTLS::Password, R"(inbound:"password,omitempty")")
        .Field("Users", &ShadowTLS::Users, R"(inbound:"users,omitempty")")
        .Field("Handshake", &ShadowTLS::Handshake, R"(inbound:"handshake,omitempty")")
        .Field("HandshakeForServerName", &ShadowTLS::HandshakeForServerName,
               R"(inbound:"handshake-for-server-name,omitempty")")
        .Field("StrictMode", &ShadowTLS::StrictMode, R"(inbound:"strict-mode,omitempty")")
        .Field("WildcardSNI", &ShadowTLS::WildcardSNI, R"(inbound:"wildcard-sni,omitempty")");
  }
};

// The `kcp-tun` block: the switch, then the plug-in settings (zero values take its defaults).
struct KcpTun {
  // The only required key of the block. `{mtu: 1200}` is rejected for lacking it, while `{enable:
  // false, mtu: 1200}` decodes and carries the 1200 along.
  bool Enable = false;      // enable
  std::string Key;          // key
  std::string Crypt;        // crypt
  std::string Mode;         // mode
  int Conn = 0;             // conn
  int AutoExpire = 0;       // autoexpire
  int ScavengeTTL = 0;      // scavengettl
  int MTU = 0;              // mtu
  int RateLimit = 0;        // ratelimit
  int SndWnd = 0;           // sndwnd
  int RcvWnd = 0;           // rcvwnd
  int DataShard = 0;        // datashard
  int ParityShard = 0;      // parityshard
  int DSCP = 0;             // dscp
  bool NoComp = false;      // nocomp
  bool AckNodelay = false;  // acknodelay
  int NoDelay = 0;          // nodelay
  int Interval = 0;         // interval
  int Resend = 0;           // resend
  // An int rather than a bool, and its key is the short `nc`, not a spelling of the field name.
  int NoCongestion = 0;     // nc
  int SockBuf = 0;          // sockbuf
  int SmuxVer = 0;          // smuxver
  int SmuxBuf = 0;          // smuxbuf
  int FrameSize = 0;        // framesize
  int StreamBuf = 0;        // streambuf
  int KeepAlive = 0;        // keepalive

  // A new setting needs three edits: the field above, its line in Describe and its copy in Build.
  // If the Build copy is forgotten, the key decodes without error but never reaches the server or
  // the serialized text.
  config::KcpTun Build() const;
  static void Describe(common::structure::Fields<KcpTun>& f) {
    f.Field("Enable", &KcpTun::Enable, R"(inbound:"enable")")
        .Field("Key", &KcpTun::Key, R"(inbound:"key,omitempty")")
        .Field("Crypt", &KcpTun::Crypt, R"(inbound:"crypt,omitempty")")
        .Field("Mode", &KcpTun::Mode, R"(inbound:"mode,omitempty")")
        .Field("Conn", &KcpTun::Conn, R"(inbound:"conn,omitempty")")
        .Field("AutoExpire", &KcpTun::AutoExpire, R"(inbound:"autoexpire,omitempty")")
        .Field("ScavengeTTL", &KcpTun::ScavengeTTL, R"(inbound:"scavengettl,omitempty")")
        .Field("MTU", &KcpTun::MTU, R"(inbound:"mtu,omitempty")")
        .Field("RateLimit", &KcpTun::RateLimit, R"(inbound:"ratelimit,omitempty")")
        .Field("SndWnd", &KcpTun::SndWnd, R"(inbound:"sndwnd,omitempty")")
        .Field("RcvWnd", &KcpTun::RcvWnd, R"(inbound:"rcvwnd,omitempty")")
        .Field("DataShard", &KcpTun::DataShard, R"(inbound:"datashard,omitempty")")
        .Field("ParityShard", &KcpTun::ParityShard, R"(inbound:"parityshard,omitempty")")
        .Field("DSCP", &KcpTun::DSCP, R"(inbound:"dscp,omitempty")")
        .Field("NoComp", &KcpTun::NoComp, R"(inbound:"nocomp,omitempty")")
        .Field("AckNodelay", &KcpTun::AckNodelay, R"(inbound:"acknodelay,omitempty")")
        .Field("NoDelay", &KcpTun::NoDelay, R"(inbound:"nodelay,omitempty")")
        .Field("Interval", &KcpTun::Interval, R"(inbound:"interval,omitempty")")
        .Field("Resend", &KcpTun::Resend, R"(inbound:"resend,omitempty")")
        .Field("NoCongestion", &KcpTun::NoCongestion, R"(inbound:"nc,omitempty")")
        .Field("SockBuf", &KcpTun::SockBuf, R"(inbound:"sockbuf,omitempty")")
        .Field("SmuxVer", &KcpTun::SmuxVer, R"(inbound:"smuxver,omitempty")")
        .Field("SmuxBuf", &KcpTun::SmuxBuf, R"(inbound:"smuxbuf,omitempty")")
        .Field("FrameSize", &KcpTun::FrameSize, R"(inbound:"framesize,omitempty")")
        .Field("StreamBuf", &KcpTun::StreamBuf, R"(inbound:"streambuf,omitempty")")
        .Field("KeepAlive", &KcpTun::KeepAlive, R"(inbound:"keepalive,omitempty")");
  }
};

// Everything an entry of this kind can set. `password` and `cipher` are required, but only their
// presence is checked while decoding; an unknown cipher name is reported later, by Listen.
struct ShadowSocksOption : BaseOption {
  std::string Password;                         // password
  std::string Cipher;                           // cipher
  bool UDP = true;                              // udp
  // This member and the two below share their names with their types. The `inbound::` qualifier
  // keeps the type reachable, since inside the struct the bare name means the member.
  inbound::MuxOption MuxOption;                 // mux-option
  // Without the block this is empty, and Build then leaves the matching part of the server
  // settings at its defaults, which are disabled.
  std::optional<inbound::ShadowTLS> ShadowTLS;  // shadow-tls
  std::optional<inbound::KcpTun> KcpTun;        // kcp-tun

  void Serialize(nlohmann::ordered_json& out) const override;
  // The server settings over `listen` (the raw addresses joined by ",").
  config::ShadowsocksServer Build(std::string listen) const;

  static void Describe(common::structure::Fields<ShadowSocksOption>& f) {
    f.Base<BaseOption>("BaseOption")
        .Field("Password", &ShadowSocksOption::Password, R"(inbound:"password")")
        .Field("Cipher", &ShadowSocksOption::Cipher, R"(inbound:"cipher")")
        .Field("UDP", &ShadowSocksOption::UDP, R"(inbound:"udp,omitempty")")
        .Field("MuxOption", &ShadowSocksOption::MuxOption, R"(inbound:"mux-option,omitempty")")
        .Field("ShadowTLS", &ShadowSocksOption::ShadowTLS, R"(inbound:"shadow-tls,omitempty")")
        .Field("KcpTun", &ShadowSocksOption::KcpTun, R"(inbound:"kcp-tun,omitempty")");
  }
};

// Owns the settings record from construction on and the running server from a successful Listen
// until Close. Settings can therefore be read before anything is bound.
class ShadowSocks final : public Base {
 public:
  ShadowSocks(Base base, std::shared_ptr<ShadowSocksOption> option);
  ~ShadowSocks() override;
  // Opens one server for all addresses together, unlike the inbounds that keep a listener per
  // address. The tunnel is held by reference across the suspension, so it and this object must
  // outlive the task.
  common::net::Task<common::Result<void>> Listen(constant::Tunnel& tunnel) override;
  // The addresses the server bound, joined by ","; empty when nothing runs.
  std::string Address() const override;
  // Does nothing and succeeds when no server runs, so it may be called before Listen or more than
  // once.
  common::Result<void> Close() override;
  // Returns a reference into this object, valid only as long as the inbound lives.
  const config::ShadowsocksServer& Settings() const { return ss_; }

 private:
  std::shared_ptr<ShadowSocksOption> option_;
  // Built from option_ in the constructor's initializer list, so it must stay declared after
  // option_. Members are initialized in declaration order, and swapping the two would read the
  // pointer before it is set.
  config::ShadowsocksServer ss_;
  // Null until Listen succeeds and again after Close; Address and Close use that as the sign that
  // nothing runs.
  std::unique_ptr<constant::MultiAddrListener> l_;
};

common::Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option);

}  // namespace listener::inbound
