// Inner TLS records for the Vision tests.
#pragma once

#include <cstdint>
#include <vector>

namespace transport::vless::vision::testutil {

struct HelloSpec {
  uint16_t suite = 0x1301;
  bool tls13 = true;  // carries supported_versions 1.3
};

// A ServerHello record: 32-byte session id, then the suite, null compression and the extensions
// (supported_versions when TLS 1.3, an X25519 key share). With TLS 1.3 the record length is 0x7A.
inline std::vector<uint8_t> ServerHello(HelloSpec spec) {
  std::vector<uint8_t> body = {0x03, 0x03};
  body.resize(body.size() + 32, 0xAA);  // random
  body.push_back(32);
  body.resize(body.size() + 32, 0xBB);  // session id
  body.push_back(static_cast<uint8_t>(spec.suite >> 8));
  body.push_back(static_cast<uint8_t>(spec.suite));
  body.push_back(0);
  std::vector<uint8_t> ext;
  if (spec.tls13) ext.insert(ext.end(), {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04});
  ext.insert(ext.end(), {0x00, 0x33, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20});
  ext.resize(ext.size() + 32, 0xCC);
  body.push_back(static_cast<uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> hs = {0x02, 0, static_cast<uint8_t>(body.size() >> 8),
                             static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  std::vector<uint8_t> rec = {0x16, 0x03, 0x03, static_cast<uint8_t>(hs.size() >> 8),
                              static_cast<uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// An inner application-data record with `n` bytes of body.
inline std::vector<uint8_t> ApplicationData(size_t n, uint8_t fill = 0x5A) {
  std::vector<uint8_t> rec = {0x17, 0x03, 0x03, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  rec.resize(rec.size() + n, fill);
  return rec;
}

}  // namespace transport::vless::vision::testutil
