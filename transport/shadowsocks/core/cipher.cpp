/*
 * Turns a cipher name with a key or password into a shared Cipher object. PickCipher upper-cases
 * the name, swaps a short alias for its table name, and searches the AEAD table, then the stream
 * table. The row found fixes the key size and the make function; the result is held by an
 * AeadCipher or StreamCipher. Those two wrap connections later, and each wrapper shares the one
 * low-level cipher made here.
 */
#include "transport/shadowsocks/core/cipher.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "lib/crypto/digest.h"
#include "transport/shadowsocks/shadowaead/packet.h"
#include "transport/shadowsocks/shadowaead/stream.h"
#include "transport/shadowsocks/shadowstream/packet.h"
#include "transport/shadowsocks/shadowstream/stream.h"

namespace transport::shadowsocks::core {

const common::Error ErrCipherNotSupported = common::Error::Sentinel("cipher not supported");

namespace {

template <typename Make>
struct Entry {
  // Must be upper case: PickCipher upper-cases the requested name and Find compares exactly.
  std::string_view name;
  // In bytes. Kdf is asked for this length, and a given key must match it.
  size_t key_size;
  Make make;
};

using AeadMake = common::Result<shadowaead::CipherPtr> (*)(std::span<const uint8_t>);
using StreamMake = common::Result<shadowstream::CipherPtr> (*)(std::span<const uint8_t>);

// The make functions receive only the key, so the three AES-GCM rows share one function and differ
// just in key length; the same holds for CCM.
constexpr std::array<Entry<AeadMake>, 10> kAeadTable = {{
    {"AEAD_AES_128_GCM", 16, shadowaead::AESGCM},
    {"AEAD_AES_192_GCM", 24, shadowaead::AESGCM},
    {"AEAD_AES_256_GCM", 32, shadowaead::AESGCM},
    {"AEAD_CHACHA20_POLY1305", 32, shadowaead::Chacha20Poly1305},
    {"AEAD_XCHACHA20_POLY1305", 32, shadowaead::XChacha20Poly1305},
    {"AEAD_CHACHA8_POLY1305", 32, shadowaead::Chacha8Poly1305},
    {"AEAD_XCHACHA8_POLY1305", 32, shadowaead::XChacha8Poly1305},
    {"AEAD_AES_128_CCM", 16, shadowaead::AESCCM},
    {"AEAD_AES_192_CCM", 24, shadowaead::AESCCM},
    {"AEAD_AES_256_CCM", 32, shadowaead::AESCCM},
}};

constexpr std::array<Entry<StreamMake>, 10> kStreamTable = {{
    {"RC4-MD5", 16, shadowstream::RC4MD5},
    {"AES-128-CTR", 16, shadowstream::AESCTR},
    {"AES-192-CTR", 24, shadowstream::AESCTR},
    {"AES-256-CTR", 32, shadowstream::AESCTR},
    {"AES-128-CFB", 16, shadowstream::AESCFB},
    {"AES-192-CFB", 24, shadowstream::AESCFB},
    {"AES-256-CFB", 32, shadowstream::AESCFB},
    {"CHACHA20", 32, shadowstream::ChaCha20},
    {"CHACHA20-IETF", 32, shadowstream::Chacha20IETF},
    {"XCHACHA20", 32, shadowstream::Xchacha20},
}};

// The right side must be spelled exactly as in kAeadTable, or the lookup after the swap finds
// nothing. Stream names need no alias.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kAliases = {{
    {"AES-128-GCM", "AEAD_AES_128_GCM"},
    {"AES-192-GCM", "AEAD_AES_192_GCM"},
    {"AES-256-GCM", "AEAD_AES_256_GCM"},
    {"AES-128-CCM", "AEAD_AES_128_CCM"},
    {"AES-192-CCM", "AEAD_AES_192_CCM"},
    {"AES-256-CCM", "AEAD_AES_256_CCM"},
    {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
    {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
    {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
    {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
}};

template <typename Table>
auto Find(const Table& table, std::string_view name) -> const typename Table::value_type* {
  // The pointer goes into a table with static storage, so it stays valid; null means no such name.
  auto it = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.name == name; });
  return it == table.end() ? nullptr : &*it;
}

// A given key is copied without a size check, which is left to PickCipher, and the password is
// then ignored.
std::vector<uint8_t> KeyFor(std::span<const uint8_t> key, std::string_view password, size_t key_size) {
  if (key.empty()) return Kdf(password, key_size);
  return {key.begin(), key.end()};
}

}  // namespace

common::net::PacketConnPtr AeadCipher::PacketConn(common::net::PacketConnPtr pc) const {
  return std::make_shared<shadowaead::PacketConn>(std::move(pc), cipher_);
}
common::net::ConnPtr AeadCipher::StreamConn(common::net::ConnPtr conn) const {
  return std::make_shared<shadowaead::Conn>(std::move(conn), cipher_);
}
common::net::PacketConnPtr StreamCipher::PacketConn(common::net::PacketConnPtr pc) const {
  return std::make_shared<shadowstream::PacketConn>(std::move(pc), cipher_);
}
common::net::ConnPtr StreamCipher::StreamConn(common::net::ConnPtr conn) const {
  return std::make_shared<shadowstream::Conn>(std::move(conn), cipher_);
}

std::vector<uint8_t> Kdf(std::string_view password, size_t key_size) {
  auto pw = std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  std::vector<uint8_t> out;
  std::array<uint8_t, lib::crypto::kMd5Size> prev{};
  // Each round adds 16 bytes: a 16-byte key takes one round, a 24-byte key takes two and drops the
  // last 8 bytes. A size of 0 hashes nothing.
  while (out.size() < key_size) {
    // The first block hashes the password alone, later ones the previous digest followed by the
    // password.
    prev = out.empty() ? lib::crypto::Md5(pw) : lib::crypto::Md5(prev, pw);
    out.insert(out.end(), prev.begin(), prev.end());
  }
  out.resize(key_size);
  return out;
}

common::Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key,
                                     std::string_view password) {
  std::string upper(name);
  // toupper is undefined for negative values, hence the unsigned char parameter.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "DUMMY") return CipherPtr(std::make_shared<DummyCipher>());
  // Going on after a match is harmless: the table names start with "AEAD_" and no alias does, so
  // at most one swap happens.
  for (const auto& [alias, table_name] : kAliases) {
    if (upper == alias) upper = table_name;
  }
  if (const auto* e = Find(kAeadTable, upper)) {
    auto k = KeyFor(key, password, e->key_size);
    // Only a given key can fail here, since Kdf returns exactly the size asked for.
    if (k.size() != e->key_size)
      return common::Fail(shadowaead::NewKeySizeError(static_cast<int>(e->key_size)));
    auto c = e->make(k);
    if (!c) return common::Fail(c.error());
    return CipherPtr(std::make_shared<AeadCipher>(std::move(*c), std::move(k)));
  }
  if (const auto* e = Find(kStreamTable, upper)) {
    auto k = KeyFor(key, password, e->key_size);
    if (k.size() != e->key_size) {
      return common::Fail(shadowstream::NewKeySizeError(static_cast<int>(e->key_size)));
    }
    auto c = e->make(k);
    if (!c) return common::Fail(c.error());
    return CipherPtr(std::make_shared<StreamCipher>(std::move(*c), std::move(k)));
  }
  // Reached by a name in neither table, the empty name included.
  return common::Fail(ErrCipherNotSupported);
}

}  // namespace transport::shadowsocks::core
