/*
 * Turns the plug-in's flat options into the settings the KCP and smux layers take. FillDefaults
 * comes first: the conversions read the fields as they stand and only clamp or check them.
 * NewBlock and KcpOptions write the effective crypt name back into Crypt, while SmuxConfig changes
 * nothing. SetSocketOptions is separate and works on a connection already open.
 */
#include "transport/kcptun/config.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "common/net/udp_conn.h"
#include "log/log.h"

namespace transport::kcptun {

namespace {

template <typename T>
void Default(T& v, T d) {
  // An explicit zero or empty string counts as unset, so DataShard 0 becomes 10; negative numbers
  // pass through.
  if (v == T{}) v = d;
}

}  // namespace

void Config::FillDefaults() {
  if (Key.empty()) {
    Key = kDefaultKey;
    logging::Warnln("kcptun: no key given, the KCP layer runs under the publicly known default key");
  }
  Default(Crypt, std::string("aes"));
  Default(Mode, std::string("fast"));
  Default(Conn, 1);
  Default(ScavengeTTL, 600);
  Default(MTU, 1350);
  Default(SndWnd, 128);
  Default(RcvWnd, 512);
  Default(DataShard, 10);
  Default(ParityShard, 3);
  Default(Interval, 50);
  Default(SockBuf, 4194304);
  Default(SmuxVer, 1);
  Default(SmuxBuf, 4194304);
  Default(FrameSize, 8192);
  Default(StreamBuf, 2097152);
  Default(KeepAlive, 10);

  struct Preset {
    const char* name;
    int nodelay, interval;
  };
  static constexpr Preset kPresets[] = {
      {"normal", 0, 40}, {"fast", 0, 30}, {"fast2", 1, 20}, {"fast3", 1, 10}};
  // A named preset overwrites all four tuning fields, whatever the caller gave; other mode names
  // keep them. So Interval's default of 50 survives only outside the presets: "fast" ends with 30.
  for (const auto& p : kPresets) {
    if (Mode != p.name) continue;
    NoDelay = p.nodelay;
    Interval = p.interval;
    Resend = 2;
    NoCongestion = 1;
  }
  if (SmuxVer > 2) {
    logging::Warnln("unsupported smux version: {}", SmuxVer);
    SmuxVer = 2;
  }
  // Relies on ScavengeTTL being filled already: AutoExpire 60 against the default 600 warns. Both
  // values are kept.
  if (AutoExpire != 0 && AutoExpire < ScavengeTTL) {
    logging::Warnln(
        "WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    logging::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

common::Result<std::unique_ptr<kcp::BlockCrypt>> Config::NewBlock() {
  const auto key = kcp::DeriveKey(Key);
  std::string effective;
  auto block = kcp::NewBlockCrypt(Crypt, key, &effective);
  // Tests the result, not the pointer: "null" succeeds with a null block and still sets Crypt.
  if (block) Crypt = effective;
  return block;
}

common::Result<kcp::Options> Config::KcpOptions() {
  kcp::Options o;
  o.key = kcp::DeriveKey(Key);
  std::string effective;
  // Built only to reject unsupported names and learn the effective one; the block itself is
  // discarded.
  auto block = kcp::NewBlockCrypt(Crypt, o.key, &effective);
  if (!block) return common::Fail(block.error());
  Crypt = effective;
  o.crypt = effective;
  o.nodelay = NoDelay;
  o.interval = Interval;
  o.resend = Resend;
  o.no_congestion = NoCongestion == 1;
  o.snd_wnd = static_cast<uint32_t>(std::max(SndWnd, 1));
  o.rcv_wnd = static_cast<uint32_t>(std::max(RcvWnd, 1));
  // Clamped before the unsigned cast, where -1 would become 4294967295.
  o.mtu = static_cast<uint32_t>(std::max(MTU, 0));
  o.ack_nodelay = AckNodelay;
  o.stream_mode = true;
  o.rate_limit = std::max(RateLimit, 0);
  o.data_shard = DataShard;
  o.parity_shard = ParityShard;
  return o;
}

common::Result<smux::Config> Config::SmuxConfig() const {
  smux::Config c;
  c.Version = SmuxVer;
  c.MaxReceiveBuffer = static_cast<size_t>(std::max(SmuxBuf, 0));
  c.MaxStreamBuffer = static_cast<size_t>(std::max(StreamBuf, 0));
  c.MaxFrameSize = static_cast<size_t>(std::max(FrameSize, 0));
  c.KeepAliveInterval = std::chrono::seconds(KeepAlive);
  c.KeepAliveTimeout = std::chrono::seconds(KeepAliveTimeout());
  if (auto ok = smux::VerifyConfig(c); !ok) return common::Fail(ok.error());
  return c;
}

void SetSocketOptions(common::net::PacketConn& pc, int dscp, int sockbuf) {
  // Wrappers are peeled off until a UDPConn turns up; without one nothing is set.
  common::net::PacketConn* p = &pc;
  while (p && !dynamic_cast<common::net::UDPConn*>(p)) p = p->Upstream();
  auto* udp = dynamic_cast<common::net::UDPConn*>(p);
  if (!udp) return;
  (void)udp->Control([&](int fd) -> common::Result<void> {
    if (dscp > 0) {
      // DSCP fills the upper six bits of the byte, so 46 becomes 184. The IPv4 and IPv6 options
      // are both tried and failures ignored, as one may not fit the socket's family.
      const int tos = dscp << 2;
      (void)setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
      (void)setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    }
    if (sockbuf > 0) {
      (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sockbuf, sizeof sockbuf);
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sockbuf, sizeof sockbuf);
    }
    return {};
  });
}

}  // namespace transport::kcptun
