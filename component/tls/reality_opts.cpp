#include "component/tls/reality_opts.h"

#include "common/structure/decoder.h"
#include "component/tls/base64.h"
#include "component/tls/openssl_util.h"

namespace component::tls {

using common::Fail;
using common::Result;

void RealityOptions::Describe(common::structure::Fields<RealityOptions>& f) {
  f.Field("PublicKey", &RealityOptions::PublicKey, R"(proxy:"public-key")")
      .Field("ShortID", &RealityOptions::ShortID, R"(proxy:"short-id,omitempty")")
      .Field("SupportX25519MLKEM768", &RealityOptions::SupportX25519MLKEM768,
             R"(proxy:"support-x25519mlkem768,omitempty")");
}

Result<RealityConfigPtr> RealityOptions::Parse() const {
  if (PublicKey.empty()) return RealityConfigPtr{};
  auto config = std::make_shared<RealityConfig>();
  config->SupportX25519MLKEM768 = SupportX25519MLKEM768;

  auto key = DecodeBase64RawURL(PublicKey);
  if (!key || key->size() != 32) return Fail("invalid REALITY public key");
  ossl::PKeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key->data(), key->size()));
  if (!pkey) {
    common::Error cause(ossl::LastErrorText());
    return Fail(common::Wrapf(cause, "fail to create REALITY public key: {}", cause));
  }
  std::copy(key->begin(), key->end(), config->PublicKey.begin());

  if (ShortID.size() > 17) return Fail("invalid REALITY short id");
  if (ShortID.size() % 2 != 0) return Fail("invalid REALITY short ID");
  for (size_t i = 0; i + 1 < ShortID.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(ShortID[i]);
    int lo = nibble(ShortID[i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid REALITY short ID");
    config->ShortID[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return RealityConfigPtr(std::move(config));
}

}  // namespace component::tls
