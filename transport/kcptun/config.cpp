#include "transport/kcptun/config.h"

#include "log/log.h"

namespace transport::kcptun {

namespace {

template <typename T>
void Default(T& v, T d) {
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
  if (block) Crypt = effective;
  return block;
}

}  // namespace transport::kcptun
