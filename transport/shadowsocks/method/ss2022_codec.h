// The 2022 edition's byte-level pieces, without I/O: keys and their derivation, the shared state of
// a method object, one direction's counter-nonce AEAD, datagram sealing and opening, and the parsers
// of request and datagram headers. The streams and sessions that run them are in ss2022.cpp.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/convert/base64.h"
#include "common/error.h"
#include "lib/crypto/blake3.h"
#include "lib/crypto/chacha.h"
#include "lib/crypto/digest.h"
#include "lib/crypto/keystream.h"
#include "lib/crypto/library_aead.h"
#include "lib/crypto/nonce_counter.h"
#include "ntp/offset.h"
#include "transport/shadowsocks/method/request.h"

namespace transport::shadowsocks::method {

// Texts of the 2022 refusals.
inline const common::Error ErrBadTimestamp =
    common::Error::Sentinel("shadowsocks 2022: timestamp out of range");
inline const common::Error ErrSaltReplayed = common::Error::Sentinel("shadowsocks 2022: salt not unique");
inline const common::Error ErrBadHeader = common::Error::Sentinel("shadowsocks 2022: bad header");
inline const common::Error ErrUnknownUser = common::Error::Sentinel("shadowsocks 2022: unknown user");
inline const common::Error ErrPacketReplayed = common::Error::Sentinel("shadowsocks 2022: packet replayed");

namespace ss2022 {

using common::Result;
using common::net::Socksaddr;
using Bytes = std::vector<uint8_t>;

constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";
constexpr size_t kTag = 16;
constexpr size_t kMaxChunk = 0xFFFF;
constexpr size_t kMaxPadding = 900;
constexpr int64_t kMaxTimeDiff = 30;         // seconds either way
constexpr int64_t kSaltLifetime = 60;        // seconds a request salt stays refused
constexpr int64_t kUdpSessionTimeout = 300;  // seconds
constexpr size_t kMaxUdpSessions = 65536;
constexpr uint8_t kTypeClient = 0;
constexpr uint8_t kTypeServer = 1;
constexpr size_t kPacketBufSize = 64 * 1024;

enum class Kind { kAesGcm, kAesCcm, kChacha20, kChacha8 };

struct Spec {
  std::string_view name;
  size_t key_size;
  Kind kind;
};

constexpr std::array<Spec, 6> kSpecs = {{
    {"2022-blake3-aes-128-gcm", 16, Kind::kAesGcm},
    {"2022-blake3-aes-256-gcm", 32, Kind::kAesGcm},
    {"2022-blake3-chacha20-poly1305", 32, Kind::kChacha20},
    {"2022-blake3-chacha8-poly1305", 32, Kind::kChacha8},
    {"2022-blake3-aes-128-ccm", 16, Kind::kAesCcm},
    {"2022-blake3-aes-256-ccm", 32, Kind::kAesCcm},
}};

inline bool IsAes(Kind k) { return k == Kind::kAesGcm || k == Kind::kAesCcm; }

inline Result<lib::crypto::AeadPtr> MakeAead(Kind k, std::span<const uint8_t> key) {
  switch (k) {
    case Kind::kAesGcm:
      return lib::crypto::NewAesGcm(key);
    case Kind::kAesCcm:
      return lib::crypto::NewAesCcm(key);
    case Kind::kChacha20:
      return lib::crypto::NewChacha20Poly1305(key);
    case Kind::kChacha8:
      return lib::crypto::NewChacha8Poly1305(key);
  }
  return common::Fail(ErrBadHeader);
}

inline Bytes Derive(std::string_view context, std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  Bytes material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  Bytes out(key.size());
  lib::crypto::Blake3DeriveKey(context, material, out);
  std::fill(material.begin(), material.end(), 0);
  return out;
}

inline std::array<uint8_t, 16> KeyHash(std::span<const uint8_t> key) {
  auto h = lib::crypto::Blake3Hash(key);
  std::array<uint8_t, 16> out;
  std::copy_n(h.begin(), 16, out.begin());
  return out;
}

inline void PutU16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void PutU64(Bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

inline Result<Bytes> Random(size_t n) {
  Bytes b(n);
  if (auto ok = lib::crypto::RandomBytes(b); !ok) return common::Fail(ok.error());
  return b;
}

// Keys and shared state of one method object.
struct Config {
  Spec spec;
  std::vector<Bytes> keys;
  common::SystemClock clock;
  // Server: the users' keys by the first 16 bytes of their hash (multi-user only).
  std::map<std::array<uint8_t, 16>, Bytes> users;

  // Request salts seen in the last minute, oldest first.
  mutable std::mutex salts_mu;
  mutable std::deque<std::pair<int64_t, std::string>> salt_order;
  mutable std::unordered_set<std::string> salts;

  int64_t Now() const {
    auto t = clock ? clock() : ntp::Now();
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  bool Fresh(uint64_t ts) const {
    const int64_t d = Now() - static_cast<int64_t>(ts);
    return d <= kMaxTimeDiff && d >= -kMaxTimeDiff;
  }
  bool MultiUser() const { return keys.size() > 1; }
  // Client: the user key. Server single-user: its key.
  const Bytes& UserKey() const { return keys.back(); }
  // False when the salt was seen within the last minute; records it otherwise.
  bool AcceptSalt(std::span<const uint8_t> salt) const {
    const int64_t now = Now();
    std::string s(reinterpret_cast<const char*>(salt.data()), salt.size());
    std::lock_guard lock(salts_mu);
    while (!salt_order.empty() && salt_order.front().first + kSaltLifetime < now) {
      salts.erase(salt_order.front().second);
      salt_order.pop_front();
    }
    if (!salts.insert(s).second) return false;
    salt_order.emplace_back(now, std::move(s));
    return true;
  }
};

using ConfigPtr = std::shared_ptr<const Config>;

// One direction's AEAD with its little-endian counter nonce.
class Sealer {
 public:
  explicit Sealer(lib::crypto::AeadPtr aead) : aead_(std::move(aead)), nonce_(12) {}
  // Appends seal(plain) to out.
  Result<void> Seal(Bytes& out, std::span<const uint8_t> plain) {
    const size_t at = out.size();
    out.resize(at + plain.size() + kTag);
    std::memmove(out.data() + at, plain.data(), plain.size());
    auto area = std::span(out).subspan(at);
    if (auto ok = aead_->Seal(nonce_.Value(), {}, area.first(plain.size()), area); !ok) return ok;
    return nonce_.Increment();
  }
  // Opens in place; the plaintext is the front of `sealed`.
  Result<void> Open(std::span<uint8_t> sealed) {
    if (sealed.size() < kTag) return common::Fail(ErrBadHeader);
    if (auto ok = aead_->Open(nonce_.Value(), {}, sealed, sealed.first(sealed.size() - kTag)); !ok) {
      return common::Fail(ok.error());
    }
    return nonce_.Increment();
  }
  // Appends `data` as chunks of at most 65535 bytes: sealed length, sealed payload.
  Result<void> SealChunks(Bytes& out, std::span<const uint8_t> data) {
    for (size_t off = 0; off < data.size();) {
      const size_t n = std::min(kMaxChunk, data.size() - off);
      Bytes len;
      PutU16(len, n);
      if (auto ok = Seal(out, len); !ok) return ok;
      if (auto ok = Seal(out, data.subspan(off, n)); !ok) return ok;
      off += n;
    }
    return {};
  }

 private:
  lib::crypto::AeadPtr aead_;
  lib::crypto::NonceCounter nonce_;
};

// Packet ids of one peer session seen lately: a sliding window over the highest id.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 2048;
  bool Check(uint64_t id) const {
    if (!any_ || id > top_) return true;
    if (top_ - id >= kSize) return false;
    return !seen_[id % kSize];
  }
  void Update(uint64_t id) {
    if (!any_ || id > top_) {
      const uint64_t from = any_ ? top_ + 1 : id;
      for (uint64_t i = from; i <= id && i - from < kSize; ++i) seen_[i % kSize] = false;
      top_ = id;
      any_ = true;
    }
    seen_[id % kSize] = true;
  }

 private:
  std::bitset<kSize> seen_;
  uint64_t top_ = 0;
  bool any_ = false;
};

// The plaintext header fields of one datagram.
struct Datagram {
  uint64_t session = 0;
  uint64_t packet = 0;
  uint64_t client_session = 0;  // server to client only
  Socksaddr addr;
  std::span<uint8_t> payload;
};

// Seals a datagram: separate header or nonce, identity headers, body.
inline Result<std::span<uint8_t>> SealPacket(const Config& cfg, std::span<uint8_t> dst, uint8_t type,
                                             uint64_t session, uint64_t packet, uint64_t client_session,
                                             const Socksaddr& addr, std::span<const uint8_t> payload,
                                             std::span<const uint8_t> key, bool identities) {
  auto addr_bytes = EncodeDestination(addr);
  if (!addr_bytes) return common::Fail(addr_bytes.error());
  Bytes body;
  Bytes header;
  PutU64(header, session);
  PutU64(header, packet);
  if (!IsAes(cfg.spec.kind)) body = header;
  body.push_back(type);
  PutU64(body, static_cast<uint64_t>(cfg.Now()));
  if (type == kTypeServer) PutU64(body, client_session);
  PutU16(body, 0);
  body.insert(body.end(), addr_bytes->begin(), addr_bytes->end());
  body.insert(body.end(), payload.begin(), payload.end());

  if (!IsAes(cfg.spec.kind)) {
    if (dst.size() < 24 + body.size() + kTag) return common::Fail(common::errors::ErrShortBuffer);
    auto nonce = dst.first(24);
    if (auto ok = lib::crypto::RandomBytes(nonce); !ok) return common::Fail(ok.error());
    auto aead = lib::crypto::NewXChacha20Poly1305(key);
    if (!aead) return common::Fail(aead.error());
    if (auto ok = (*aead)->Seal(nonce, {}, body, dst.subspan(24, body.size() + kTag)); !ok) {
      return common::Fail(ok.error());
    }
    return dst.first(24 + body.size() + kTag);
  }
  const size_t ids = identities ? cfg.keys.size() - 1 : 0;
  const size_t total = 16 * (1 + ids) + body.size() + kTag;
  if (dst.size() < total) return common::Fail(common::errors::ErrShortBuffer);
  const auto& first_key = identities ? cfg.keys.front() : key;
  if (auto ok = lib::crypto::AesEncryptBlock(first_key, header, dst.first(16)); !ok)
    return common::Fail(ok.error());
  for (size_t i = 0; i < ids; ++i) {
    auto hash = KeyHash(cfg.keys[i + 1]);
    for (size_t j = 0; j < 16; ++j) hash[j] ^= header[j];
    if (auto ok = lib::crypto::AesEncryptBlock(cfg.keys[i], hash, dst.subspan(16 * (1 + i), 16)); !ok) {
      return common::Fail(ok.error());
    }
  }
  auto aead = MakeAead(cfg.spec.kind, Derive(kSessionContext, key, std::span(header).first(8)));
  if (!aead) return common::Fail(aead.error());
  auto out = dst.subspan(16 * (1 + ids), body.size() + kTag);
  if (auto ok = (*aead)->Seal(std::span(header).subspan(4, 12), {}, body, out); !ok)
    return common::Fail(ok.error());
  return dst.first(total);
}

// The plaintext of a datagram body after its session and packet ids: type, time, the client's session
// (replies only), padding, address, payload. The payload points into `plain`.
inline Result<Datagram> ParseBody(const Config& cfg, uint8_t type, std::span<uint8_t> plain) {
  Datagram d;
  const size_t fixed = 1 + 8 + (type == kTypeServer ? 8 : 0) + 2;
  if (plain.size() < fixed || plain[0] != type) return common::Fail(ErrBadHeader);
  if (!cfg.Fresh(GetU64(plain.data() + 1))) return common::Fail(ErrBadTimestamp);
  if (type == kTypeServer) d.client_session = GetU64(plain.data() + 9);
  const size_t padding = GetU16(plain.data() + fixed - 2);
  if (fixed + padding > plain.size()) return common::Fail(ErrBadHeader);
  auto rest = plain.subspan(fixed + padding);
  auto dest = DecodeDestination(rest);
  if (!dest) return common::Fail(dest.error());
  d.addr = std::move(dest->addr);
  d.payload = rest.subspan(dest->size);
  return d;
}

// Opens a datagram in place with `key` (the AES forms' separate header already decrypted into
// `header` by the caller, and `body` the sealed bytes after it and its identity headers).
inline Result<Datagram> OpenBody(const Config& cfg, uint8_t type, std::span<const uint8_t> header,
                                 std::span<uint8_t> body, std::span<const uint8_t> key) {
  Datagram d;
  std::span<uint8_t> plain;
  if (IsAes(cfg.spec.kind)) {
    auto aead = MakeAead(cfg.spec.kind, Derive(kSessionContext, key, header.first(8)));
    if (!aead) return common::Fail(aead.error());
    auto n = (*aead)->Open(header.subspan(4, 12), {}, body, body);
    if (!n) return common::Fail(n.error());
    plain = body.first(*n);
    d.session = GetU64(header.data());
    d.packet = GetU64(header.data() + 8);
  } else {
    if (body.size() < 24 + kTag) return common::Fail(ErrBadHeader);
    auto aead = lib::crypto::NewXChacha20Poly1305(key);
    if (!aead) return common::Fail(aead.error());
    auto sealed = body.subspan(24);
    auto n = (*aead)->Open(body.first(24), {}, sealed, sealed);
    if (!n) return common::Fail(n.error());
    if (*n < 16) return common::Fail(ErrBadHeader);
    d.session = GetU64(sealed.data());
    d.packet = GetU64(sealed.data() + 8);
    plain = sealed.subspan(16, *n - 16);
  }
  auto parsed = ParseBody(cfg, type, plain);
  if (!parsed) return parsed;
  parsed->session = d.session;
  parsed->packet = d.packet;
  return parsed;
}

inline uint64_t RandomU64() {
  auto r = Random(8);
  return r ? GetU64(r->data()) : 0;
}

// The variable header of a request: address, padding length, padding, first payload. It must carry
// payload or padding, and its padding must end inside it.
struct Variable {
  Socksaddr destination;
  std::span<uint8_t> first;
};
inline Result<Variable> ParseVariable(std::span<uint8_t> plain) {
  auto dest = DecodeDestination(plain);
  if (!dest || plain.size() < dest->size + 2) return common::Fail(ErrBadHeader);
  const size_t padding = GetU16(plain.data() + dest->size);
  const size_t start = dest->size + 2 + padding;
  if (start > plain.size() || (padding == 0 && start == plain.size())) return common::Fail(ErrBadHeader);
  return Variable{std::move(dest->addr), plain.subspan(start)};
}

// The method's keys from its password: base64 keys of the key size joined by ":".
inline Result<std::shared_ptr<Config>> ParseConfig(const Spec& spec, std::string_view password,
                                                   common::SystemClock clock) {
  auto cfg = std::make_shared<Config>();
  cfg->spec = spec;
  cfg->clock = std::move(clock);
  size_t start = 0;
  for (;;) {
    const size_t colon = password.find(':', start);
    const auto text =
        password.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    auto key = common::convert::DecodeBase64As(text, common::convert::Base64Alphabet::Std);
    if (!key) return common::Fail("shadowsocks 2022: a key is not base64");
    if (key->size() != spec.key_size) {
      return common::Fail(
          fmt::format("shadowsocks 2022: a key must be {} bytes, not {}", spec.key_size, key->size()));
    }
    cfg->keys.emplace_back(key->begin(), key->end());
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (cfg->MultiUser()) {
    if (!IsAes(spec.kind)) return common::Fail("shadowsocks 2022: several keys need an AES method");
    for (size_t i = 1; i < cfg->keys.size(); ++i) cfg->users[KeyHash(cfg->keys[i])] = cfg->keys[i];
  }
  return cfg;
}

}  // namespace ss2022
}  // namespace transport::shadowsocks::method
