// Test helpers for ECH: a fresh X25519 key with its ECHConfig, and the list a client offers.
// Header-only, for *_test.cpp files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/crypto/hpke.h"
#include "lib/tls/ech.h"
#include "lib/tls/wire.h"

namespace lib::tls::testutil {

struct EchKeyPair {
  EchServerKey key;                  // the config and its private key
  std::vector<uint8_t> config_list;  // an ECHConfigList holding the config alone
};

// A key for `public_name`: DHKEM(X25519), HKDF-SHA256 with AES-128-GCM and ChaCha20-Poly1305.
inline EchKeyPair MakeEchKey(const std::string& public_name, uint8_t config_id = 7,
                             uint8_t max_name_length = 32) {
  auto kp = crypto::HpkeGenerateKeyPair(crypto::HpkeKem::kDhkemX25519HkdfSha256);
  EchKeyPair out;
  std::vector<uint8_t>& c = out.key.config;
  Writer w(c);
  w.U16(kEchConfigVersion);
  const size_t body = w.Open(2);
  w.U8(config_id);
  w.U16(static_cast<uint16_t>(crypto::HpkeKem::kDhkemX25519HkdfSha256));
  w.Vec16(kp->public_key);
  w.U16(8);
  w.U16(1);  // HKDF-SHA256
  w.U16(1);  // AES-128-GCM
  w.U16(1);
  w.U16(3);  // ChaCha20-Poly1305
  w.U8(max_name_length);
  w.Vec8({reinterpret_cast<const uint8_t*>(public_name.data()), public_name.size()});
  w.U16(0);
  w.Close(body);
  out.key.private_key = kp->private_key;
  Writer l(out.config_list);
  l.Vec16(c);
  return out;
}

}  // namespace lib::tls::testutil
