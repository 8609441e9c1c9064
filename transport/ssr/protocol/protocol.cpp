/*
 * Turns a protocol name into a plug-in and supplies the pieces the authenticated plug-ins share.
 * PickProtocol looks the name up in a table, adds that protocol's overhead to the Base and only
 * then builds the plug-in from it. AuthData, the user data and the encrypted 16-byte block hold
 * what a first chunk authenticates with, and GetDataLength decides how much of the first write
 * goes into that chunk. Origin is the one plug-in defined here, and copies bytes through
 * unchanged.
 */
#include "transport/ssr/protocol/protocol.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "lib/crypto/keystream.h"
#include "log/log.h"
#include "transport/shadowsocks/core/cipher.h"

namespace transport::ssr::protocol {

using common::Result;

AuthCounters AuthData::Next(tools::Rand& rand) {
  std::lock_guard lock(mu_);
  // A counter of 0 means nothing was drawn yet. The increment below runs after a refill too, so a
  // draw of 0 gives 1 and a draw of 0xFFFFFF gives 0x1000000; 0xFF000000 itself still counts up
  // once before the next call refills.
  if (c_.connectionID == 0 || c_.connectionID > 0xFF000000u) {
    rand.Bytes(c_.clientID);
    c_.connectionID = static_cast<uint32_t>(rand.Intn(1u << 24));
  }
  ++c_.connectionID;
  return c_;
}

size_t GetHeadSize(std::span<const uint8_t> data, size_t def) {
  if (data.size() < 2) return def;
  // Only the low three bits choose the type, so 9 counts as 1. Type 3 adds type byte, length byte
  // and two port bytes to the name: 11 characters give 15.
  switch (data[0] & 7) {
    case 1:
      return 7;
    case 3:
      return size_t(data[1]) + 4;
    case 4:
      return 19;
    default:
      return def;
  }
}

size_t GetDataLength(std::span<const uint8_t> data, tools::Rand& rand) {
  return std::min(data.size(), GetHeadSize(data) + rand.Intn(32));
}

uint32_t NowSeconds(const Base& base) {
  const auto now = base.clock ? base.clock() : std::chrono::system_clock::now();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

void PutAuthData(std::vector<uint8_t>& out, uint32_t now, const AuthCounters& c) {
  tools::PutLE32(out, now);
  out.insert(out.end(), std::begin(c.clientID), std::end(c.clientID));
  tools::PutLE32(out, c.connectionID);
}

void PutEncryptedData(std::vector<uint8_t>& out, std::span<const uint8_t> user_key, std::string_view salt,
                      uint16_t a, uint16_t b, uint32_t now, const AuthCounters& c) {
  std::vector<uint8_t> block;
  PutAuthData(block, now, c);
  tools::PutLE16(block, a);
  tools::PutLE16(block, b);
  // The salt enters the key, so one user key gives different block keys under different salts. The
  // block is exactly 4 + 4 + 4 + 2 + 2 = 16 bytes.
  const auto key = shadowsocks::core::Kdf(tools::Base64(user_key) + std::string(salt), 16);
  // CBC over one block with a zero IV is the block cipher itself.
  uint8_t enc[16];
  if (!lib::crypto::AesEncryptBlock(key, block, enc)) std::abort();  // a 16-byte key never fails
  out.insert(out.end(), std::begin(enc), std::end(enc));
}

UserData InitUserData(const Base& base, std::string_view salt, bool digest_key,
                      std::vector<uint8_t> (*digest)(std::span<const uint8_t>)) {
  UserData u;
  const std::string_view param = base.Param;
  if (const size_t colon = param.find(':'); colon != std::string_view::npos) {
    const std::string_view id = param.substr(0, colon);
    std::string_view key = param.substr(colon + 1);
    key = key.substr(0, key.find(':'));
    uint32_t uid = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), uid);
    // The whole id has to parse: "12a" stops early and 99999999999 overflows 32 bits, and both end
    // in the fallback below.
    if (!id.empty() && ec == std::errc() && end == id.data() + id.size()) {
      for (int i = 0; i < 4; ++i) u.userID[i] = uint8_t(uid >> (8 * i));
      const auto text = std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size());
      if (digest_key) {
        u.userKey = digest(text);
      } else {
        u.userKey.assign(text.begin(), text.end());
      }
    } else {
      logging::Warnln("Wrong protocol-param for {}, only digits are expected before ':'", salt);
    }
  }
  // Also reached when the id was valid but the key came out empty; the parsed id is then
  // overwritten with random bytes.
  if (u.userKey.empty()) {
    u.userKey = base.Key;
    tools::Or(base.rand).Bytes(u.userID);
  }
  return u;
}

namespace {

class Origin final : public Protocol, public StreamCodec, public PacketCodec {
 public:
  std::unique_ptr<StreamCodec> NewStreamCodec(std::span<const uint8_t>) const override {
    return std::make_unique<Origin>();
  }
  std::unique_ptr<PacketCodec> NewPacketCodec() const override { return std::make_unique<Origin>(); }
  bool PassesStreams() const override { return true; }
  bool PassesPackets() const override { return true; }

  Result<void> Encode(std::vector<uint8_t>& dst, std::span<const uint8_t> data) override {
    dst.insert(dst.end(), data.begin(), data.end());
    return {};
  }
  Result<void> Decode(std::vector<uint8_t>& dst, std::vector<uint8_t>& src) override {
    dst.insert(dst.end(), src.begin(), src.end());
    // Decode must consume its input; bytes left here would be decoded again with the next read.
    src.clear();
    return {};
  }
  Result<void> EncodePacket(std::vector<uint8_t>& dst, std::span<const uint8_t> payload) override {
    return Encode(dst, payload);
  }
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> datagram) override { return datagram; }
};

struct Kind {
  std::string_view name;
  int overhead;
  std::unique_ptr<Protocol> (*make)(const Base&);
};
constexpr Kind kKinds[] = {
    {"origin", 0, NewOrigin},
    {"auth_sha1_v4", 7, NewAuthSHA1V4},
    {"auth_aes128_md5", 9, NewAuthAES128MD5},
    {"auth_aes128_sha1", 9, NewAuthAES128SHA1},
    {"auth_chain_a", 4, NewAuthChainA},
    {"auth_chain_b", 4, NewAuthChainB},
};

}  // namespace

std::unique_ptr<Protocol> NewOrigin(const Base&) { return std::make_unique<Origin>(); }

Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base) {
  for (const auto& k : kKinds) {
    if (k.name != name) continue;
    // Added before make runs, so the plug-in sees the total; an unknown name leaves base
    // untouched.
    base.Overhead += k.overhead;
    return ProtocolPtr(k.make(base));
  }
  return common::Fail(common::Errorf("protocol {} not supported", name));
}

}  // namespace transport::ssr::protocol
