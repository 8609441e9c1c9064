#include "component/tls/hello_layout.h"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include "component/tls/openssl_util.h"
#include "lib/tls/key_share.h"
#include "lib/tls/messages.h"

namespace component::tls {

namespace tls = lib::tls;

namespace {

uint16_t RandomU16() {
  uint16_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

// A GREASE value (0x?a?a), other than `not_this`.
uint16_t GreaseValue(uint16_t not_this = 0) {
  for (;;) {
    const uint16_t v = static_cast<uint16_t>(0x0a0a + 0x1010 * (RandomU16() % 16));
    if (v != not_this) return v;
  }
}

// The values of a list with kGrease replaced by `grease`.
std::vector<uint16_t> WithGrease(const std::vector<uint16_t>& list, uint16_t grease) {
  std::vector<uint16_t> out = list;
  std::replace(out.begin(), out.end(), kGrease, grease);
  return out;
}

std::vector<uint8_t> U16Vector(const std::vector<uint16_t>& list) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(list.size() * 2 >> 8));
  out.push_back(static_cast<uint8_t>(list.size() * 2));
  for (uint16_t v : list) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// An ECH extension with random contents, as a client without ECH configs sends it.
tls::Extension GreaseEch() {
  std::vector<uint8_t> d = {0, 0, 1, 0, 1};  // outer; HKDF-SHA256, AES-128-GCM
  uint8_t id = 0;
  RAND_bytes(&id, 1);
  d.push_back(id);
  std::vector<uint8_t> enc(32), payload(144 + 32 * (RandomU16() % 4));
  RAND_bytes(enc.data(), static_cast<int>(enc.size()));
  RAND_bytes(payload.data(), static_cast<int>(payload.size()));
  d.push_back(0);
  d.push_back(32);
  d.insert(d.end(), enc.begin(), enc.end());
  d.push_back(static_cast<uint8_t>(payload.size() >> 8));
  d.push_back(static_cast<uint8_t>(payload.size()));
  d.insert(d.end(), payload.begin(), payload.end());
  return tls::Extension{tls::ext::kEncryptedClientHello, std::move(d)};
}

bool Fixed(uint16_t type) {
  return type == kGrease || type == tls::ext::kPadding || type == tls::ext::kPreSharedKey;
}

}  // namespace

const HelloLayout* FindHelloLayout(const HelloID& id) {
  for (const HelloLayout& s : HelloLayouts()) {
    if (s.client == id.client && s.version == id.version) return &s;
  }
  return nullptr;
}

HelloLayout RandomLayout(const HelloID& id) {
  std::array<uint8_t, 32> seed{};
  if (id.seed) seed = *id.seed;
  std::seed_seq seq(seed.begin(), seed.end());
  std::mt19937_64 rng(seq);
  const RandomWeights w = id.weights.value_or(RandomWeights{});
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };

  HelloLayout s;
  s.client = "Randomized";
  s.version = "0";
  const bool grease = chance(0.5);
  const bool tls13 = chance(w.tls13_max);
  if (grease) s.cipher_suites.push_back(kGrease);
  if (tls13) {
    std::vector<uint16_t> v13 = {0x1301, 0x1302, 0x1303};
    std::shuffle(v13.begin(), v13.end(), rng);
    s.cipher_suites.insert(s.cipher_suites.end(), v13.begin(), v13.end());
  }
  // One to three suites of each signature kind, so that a server with an ECDSA or an RSA certificate
  // always finds one it can use.
  std::vector<uint16_t> ecdsa = {0xc02b, 0xc02c, 0xcca9}, rsa = {0xc02f, 0xc030, 0xcca8};
  std::shuffle(ecdsa.begin(), ecdsa.end(), rng);
  std::shuffle(rsa.begin(), rsa.end(), rng);
  ecdsa.resize(1 + rng() % 3);
  rsa.resize(1 + rng() % 3);
  std::vector<uint16_t> v12 = ecdsa;
  v12.insert(v12.end(), rsa.begin(), rsa.end());
  std::shuffle(v12.begin(), v12.end(), rng);
  s.cipher_suites.insert(s.cipher_suites.end(), v12.begin(), v12.end());

  s.groups = {29, 23, 24};
  std::shuffle(s.groups.begin(), s.groups.end(), rng);
  const bool p256_first = chance(w.p256_first_share);
  s.key_shares = p256_first ? std::vector<uint16_t>{23} : std::vector<uint16_t>{29};
  if (chance(0.5)) s.key_shares.push_back(p256_first ? 29 : 23);
  s.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  s.versions = tls13 ? std::vector<uint16_t>{0x0304, 0x0303} : std::vector<uint16_t>{0x0303};
  s.alpn = {"h2", "http/1.1"};
  s.certificate_compression = {2};
  if (grease) {
    s.groups.insert(s.groups.begin(), kGrease);
    s.key_shares.insert(s.key_shares.begin(), kGrease);
    s.versions.insert(s.versions.begin(), kGrease);
  }

  std::vector<uint16_t> ext = {tls::ext::kServerName,
                               tls::ext::kExtendedMasterSecret,
                               tls::ext::kRenegotiationInfo,
                               tls::ext::kSupportedGroups,
                               tls::ext::kEcPointFormats,
                               tls::ext::kSignatureAlgorithms,
                               tls::ext::kAlpn};
  if (tls13) {
    ext.insert(ext.end(),
               {tls::ext::kKeyShare, tls::ext::kPskKeyExchangeModes, tls::ext::kSupportedVersions});
  }
  for (uint16_t optional :
       {tls::ext::kSessionTicket, tls::ext::kStatusRequest, tls::ext::kSct, tls::ext::kCompressCertificate}) {
    if (chance(0.5)) ext.push_back(optional);
  }
  std::shuffle(ext.begin(), ext.end(), rng);
  if (grease) {
    ext.insert(ext.begin(), kGrease);
    ext.push_back(kGrease);
  }
  if (chance(0.5)) {
    ext.push_back(tls::ext::kPadding);
    s.padding = Padding::kBoringSsl;
  }
  s.extensions = std::move(ext);
  return s;
}

common::Result<HelloLayout> LayoutOf(const HelloID& id) {
  if (id.seed) return RandomLayout(id);
  if (const HelloLayout* s = FindHelloLayout(id)) return *s;
  return common::Fail(common::Errorf("no ClientHello for fingerprint {} {}", id.client, id.version));
}

common::Result<void> ApplyHelloLayout(const HelloLayout& layout, std::string_view server_name,
                                      const std::vector<std::string>& alpn, tls::ClientHelloState& state) {
  tls::ClientHello& h = state.hello;
  const uint16_t grease_suite = GreaseValue();
  const uint16_t grease_group = GreaseValue();
  const uint16_t grease_version = GreaseValue();
  const uint16_t grease_ext1 = GreaseValue();
  const uint16_t grease_ext2 = GreaseValue(grease_ext1);

  h.cipher_suites = WithGrease(layout.cipher_suites, grease_suite);
  h.compression_methods = layout.compression_methods;
  // A TLS 1.2 ticket the engine offers stays in the rebuilt hello, before its padding is sized.
  std::vector<uint8_t> ticket;
  if (const tls::Extension* t = h.Find(tls::ext::kSessionTicket)) ticket = t->data;
  h.extensions.clear();
  state.key_shares.clear();

  std::vector<tls::KeyShareEntry> shares;
  for (uint16_t g : layout.key_shares) {
    if (g == kGrease) {
      shares.push_back({grease_group, {0}});
      continue;
    }
    auto kx = tls::NewKeyExchange(g);
    if (!kx) return common::Fail(kx.error());
    const auto share = (*kx)->Share();
    shares.push_back({g, std::vector<uint8_t>(share.begin(), share.end())});
    state.key_shares.push_back(std::move(*kx));
  }

  std::vector<uint16_t> order = layout.extensions;
  if (layout.shuffle_extensions) {
    std::vector<uint16_t> movable;
    for (uint16_t t : order) {
      if (!Fixed(t)) movable.push_back(t);
    }
    std::random_device rd;
    std::mt19937 rng(rd());
    std::shuffle(movable.begin(), movable.end(), rng);
    size_t next = 0;
    for (uint16_t& t : order) {
      if (!Fixed(t)) t = movable[next++];
    }
  }

  bool first_grease = true;
  bool padding = false;
  for (uint16_t type : order) {
    namespace ext = tls::ext;
    switch (type) {
      case kGrease:
        if (first_grease) {
          h.extensions.push_back(tls::build::Grease(grease_ext1));
          first_grease = false;
        } else {
          const uint8_t zero = 0;
          h.extensions.push_back(tls::build::Grease(grease_ext2, {&zero, 1}));
        }
        break;
      case ext::kServerName:
        // An IP address is never sent as a name.
        if (!server_name.empty() && !ossl::IsIPLiteral(server_name)) {
          h.extensions.push_back(tls::build::ServerName(server_name));
        }
        break;
      case ext::kExtendedMasterSecret:
        h.extensions.push_back(tls::build::ExtendedMasterSecret());
        break;
      case ext::kRenegotiationInfo:
        h.extensions.push_back(tls::build::RenegotiationInfo());
        break;
      case ext::kSupportedGroups:
        h.extensions.push_back(tls::build::SupportedGroups(WithGrease(layout.groups, grease_group)));
        break;
      case ext::kEcPointFormats:
        h.extensions.push_back(tls::build::EcPointFormats());
        break;
      case ext::kSessionTicket:
        h.extensions.push_back(tls::build::Raw(type, ticket));
        break;
      case ext::kSct:
      case hello_ext::kChannelId:
        h.extensions.push_back(tls::build::Raw(type, {}));
        break;
      case ext::kAlpn: {
        const auto& protos = alpn.empty() ? layout.alpn : alpn;
        if (!protos.empty()) h.extensions.push_back(tls::build::Alpn(protos));
        break;
      }
      case ext::kStatusRequest: {
        const uint8_t ocsp[] = {1, 0, 0, 0, 0};
        h.extensions.push_back(tls::build::Raw(type, ocsp));
        break;
      }
      case ext::kSignatureAlgorithms:
        h.extensions.push_back(tls::build::SignatureAlgorithms(layout.signature_algorithms));
        break;
      case ext::kKeyShare:
        h.extensions.push_back(tls::build::KeyShare(shares));
        break;
      case ext::kPskKeyExchangeModes:
        h.extensions.push_back(tls::build::PskKeyExchangeModes(layout.psk_modes));
        break;
      case ext::kSupportedVersions:
        h.extensions.push_back(tls::build::SupportedVersions(WithGrease(layout.versions, grease_version)));
        break;
      case ext::kCompressCertificate:
        h.extensions.push_back(tls::build::CompressCertificate(layout.certificate_compression));
        break;
      case hello_ext::kApplicationSettings:
      case hello_ext::kApplicationSettingsNew: {
        tls::Extension e = tls::build::Alpn(layout.application_settings);
        e.type = type;
        h.extensions.push_back(std::move(e));
        break;
      }
      case hello_ext::kDelegatedCredentials:
        h.extensions.push_back(tls::build::Raw(type, U16Vector(layout.delegated_credentials)));
        break;
      case hello_ext::kRecordSizeLimit: {
        const uint8_t limit[] = {static_cast<uint8_t>(layout.record_size_limit >> 8),
                                 static_cast<uint8_t>(layout.record_size_limit)};
        h.extensions.push_back(tls::build::Raw(type, limit));
        break;
      }
      case ext::kEncryptedClientHello:
        h.extensions.push_back(GreaseEch());
        break;
      case ext::kPadding:
        padding = true;
        h.extensions.push_back(tls::build::Padding(0));
        break;
      default:
        return common::Fail(common::Errorf("no builder for ClientHello extension {}", type));
    }
  }

  if (padding && layout.padding == Padding::kBoringSsl) {
    // The hello's length without the padding extension decides its size.
    tls::ClientHello bare = h;
    bare.Remove(tls::ext::kPadding);
    const size_t len = tls::EncodeClientHello(bare).size();
    if (len > 0xff && len < 0x200) {
      size_t pad = 0x200 - len;
      pad = pad >= 4 + 1 ? pad - 4 : 1;
      *h.Find(tls::ext::kPadding) = tls::build::Padding(pad);
    } else {
      h.Remove(tls::ext::kPadding);
    }
  }
  return {};
}

void AlignConfig(const HelloLayout& layout, tls::ClientConfig& config) {
  config.cipher_suites.clear();
  for (uint16_t s : layout.cipher_suites) {
    if ((s >> 8) == 0x13) config.cipher_suites.push_back(s);
  }
  config.groups.clear();
  for (uint16_t g : layout.groups) {
    if (tls::FindGroup(g)) config.groups.push_back(g);
  }
  config.signature_schemes.clear();
  for (uint16_t s : layout.signature_algorithms) {
    if (std::find(config.signature_schemes.begin(), config.signature_schemes.end(), s) ==
        config.signature_schemes.end()) {
      config.signature_schemes.push_back(s);
    }
  }
  config.certificate_compression = layout.certificate_compression;
  config.allow_tls12 = config.allow_tls12 &&
                       (layout.versions.empty() || std::find(layout.versions.begin(), layout.versions.end(),
                                                             0x0303) != layout.versions.end());
  config.key_share_groups.clear();  // the layout's shares replace the engine's
}

}  // namespace component::tls
