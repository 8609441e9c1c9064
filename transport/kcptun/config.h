// kcptun plug-in options, their defaults and mode presets, and the packet crypt they select.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "transport/kcp/crypt.h"
#include "transport/kcp/udp_session.h"
#include "transport/smux/session.h"

namespace transport::kcptun {

// The key phrase kcptun peers use when none is given; the KCP layer then runs under a public key.
inline constexpr const char* kDefaultKey = "it's a secrect";

struct Config {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;

  // Completes zero or empty fields, applies the mode preset and clamps the smux version, logging
  // what it changes that users should know.
  void FillDefaults();
  // The packet crypt (nullptr for "null"); an unknown name gives AES-256 and Crypt becomes "aes".
  common::Result<std::unique_ptr<kcp::BlockCrypt>> NewBlock();
  // Keep-alive time-out of the multiplexer, seconds.
  int KeepAliveTimeout() const { return KeepAlive >= 30 ? 3 * KeepAlive : 30; }

  // The KCP session settings and datagram layers (the key derived once); the crypt name refusals of
  // NewBlock. Crypt becomes the name actually used.
  common::Result<kcp::Options> KcpOptions();
  // The multiplexer configuration, checked.
  common::Result<smux::Config> SmuxConfig() const;
};

// DSCP and the send and receive buffer sizes on the UDP socket under `pc`, where there is one.
void SetSocketOptions(common::net::PacketConn& pc, int dscp, int sockbuf);

}  // namespace transport::kcptun
