/*
 * Checks how defaults, mode presets and crypt names settle into a Config, comparing fields after
 * FillDefaults or NewBlock. Captured log lines show which warnings a user would see. No socket or
 * session is opened.
 */
#include "transport/kcptun/config.h"

#include <gtest/gtest.h>

#include "test/kit/log_capture.h"

namespace transport::kcptun {
namespace {

TEST(KcptunConfig, EmptyConfigTakesTheDefaults) {
  testkit::LogCapture logs;
  Config c;
  c.FillDefaults();
  EXPECT_EQ(c.Key, kDefaultKey);
  EXPECT_EQ(logs.Count("publicly known default key"), 1);
  EXPECT_EQ(c.Crypt, "aes");
  EXPECT_EQ(c.Mode, "fast");
  EXPECT_EQ(c.NoDelay, 0);
  // The default mode's preset has replaced the general default of 50.
  EXPECT_EQ(c.Interval, 30);
  EXPECT_EQ(c.Resend, 2);
  EXPECT_EQ(c.NoCongestion, 1);
  EXPECT_EQ(c.Conn, 1);
  EXPECT_EQ(c.ScavengeTTL, 600);
  EXPECT_EQ(c.MTU, 1350);
  EXPECT_EQ(c.SndWnd, 128);
  EXPECT_EQ(c.RcvWnd, 512);
  EXPECT_EQ(c.DataShard, 10);
  EXPECT_EQ(c.ParityShard, 3);
  EXPECT_EQ(c.SockBuf, 4194304);
  EXPECT_EQ(c.SmuxVer, 1);
  EXPECT_EQ(c.SmuxBuf, 4194304);
  EXPECT_EQ(c.FrameSize, 8192);
  EXPECT_EQ(c.StreamBuf, 2097152);
  EXPECT_EQ(c.KeepAlive, 10);
  EXPECT_EQ(c.KeepAliveTimeout(), 30);
}

TEST(KcptunConfig, ModesAndWarnings) {
  // Inputs come first, then the expected values. "manual" matches no preset, so just its zero
  // Interval changes, to 50; "normal" loses its given 1 and 99 to the preset's 0 and 40.
  struct Case {
    std::string mode;
    int nodelay, interval, resend, nc;
    int want_nodelay, want_interval, want_resend, want_nc;
  } cases[] = {
      {"manual", 1, 0, 3, 0, 1, 50, 3, 0},
      {"normal", 1, 99, 0, 0, 0, 40, 2, 1},
      {"fast2", 0, 0, 0, 0, 1, 20, 2, 1},
      {"fast3", 0, 0, 0, 0, 1, 10, 2, 1},
  };
  for (const auto& k : cases) {
    Config c;
    c.Key = "k";
    c.Mode = k.mode;
    c.NoDelay = k.nodelay;
    c.Interval = k.interval;
    c.Resend = k.resend;
    c.NoCongestion = k.nc;
    c.FillDefaults();
    EXPECT_EQ(c.NoDelay, k.want_nodelay) << k.mode;
    EXPECT_EQ(c.Interval, k.want_interval) << k.mode;
    EXPECT_EQ(c.Resend, k.want_resend) << k.mode;
    EXPECT_EQ(c.NoCongestion, k.want_nc) << k.mode;
  }

  // Created after the loop so that the counts cover this one config.
  testkit::LogCapture logs;
  Config c;
  c.Key = "k";
  c.SmuxVer = 3;
  // Below the ScavengeTTL default of 600, which triggers both warning lines.
  c.AutoExpire = 60;
  c.KeepAlive = 40;
  c.FillDefaults();
  EXPECT_EQ(c.SmuxVer, 2);
  EXPECT_EQ(logs.Count("unsupported smux version: 3"), 1);
  EXPECT_EQ(logs.Count("scavengettl is bigger than autoexpire"), 1);
  EXPECT_EQ(logs.Count("Try limiting scavengettl to a smaller value."), 1);
  EXPECT_EQ(logs.Count("default key"), 0);
  // From 30 seconds up the time-out is three intervals: 3 * 40.
  EXPECT_EQ(c.KeepAliveTimeout(), 120);
}

TEST(KcptunConfig, CryptNames) {
  struct Case {
    std::string name, effective;
    // False only for "null", where NewBlock succeeds with a null pointer; "none" still yields an
    // object.
    bool block;
  } cases[] = {{"sm4", "aes", true},          {"aes", "aes", true},     {"aes-128", "aes-128", true},
               {"none", "none", true},        {"null", "null", false},  {"xor", "xor", true},
               {"salsa20", "salsa20", true},  {"tea", "tea", true},     {"xtea", "xtea", true},
               {"3des", "3des", true},        {"cast5", "cast5", true}, {"twofish", "twofish", true},
               {"blowfish", "blowfish", true}};
  for (const auto& k : cases) {
    Config c;
    c.Key = "k";
    c.Crypt = k.name;
    c.FillDefaults();
    auto b = c.NewBlock();
    ASSERT_TRUE(b.has_value()) << k.name;
    EXPECT_EQ(*b != nullptr, k.block) << k.name;
    EXPECT_EQ(c.Crypt, k.effective) << k.name;
  }
  Config c;
  c.Key = "k";
  c.Crypt = "aes-128-gcm";
  // This name is refused with an error, unlike an unknown one such as "sm4", which falls back to
  // "aes".
  auto b = c.NewBlock();
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Is(kcp::ErrCryptUnsupported));
}

}  // namespace
}  // namespace transport::kcptun
