/*
 * Makes key pairs and turns a peer's public share into a shared secret for X25519, P-256, P-384
 * and an ML-KEM-768 hybrid. The group table ties a group id to one client function and one server
 * function. A client gets a KeyExchange, sends its Share() and keeps the object alive until
 * Finish() has used the private key it holds. A server has no such waiting state: one call takes
 * the client's share and returns both its own share and the secret. The OpenSSL-backed groups
 * decode shares in PeerKey and agree in Derive, using contexts cached per thread; the hybrid
 * leaves both steps to the crypto library.
 */
#include "lib/tls/key_share.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>

#include "lib/crypto/x25519mlkem768.h"
#include "lib/tls/consts.h"

namespace lib::tls {

namespace {

// The deleters let unique_ptr release OpenSSL objects on early error returns too.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

const common::Error& ErrBadShare() {
  static const common::Error e("tls: invalid key share");
  return e;
}

// Runs the key agreement in two calls: with a null buffer OpenSSL reports the largest output size,
// then the second call writes the secret and sets n to the real length. The last argument of
// set_peer_ex asks OpenSSL to validate the peer key first.
common::Result<std::vector<uint8_t>> Derive(EVP_PKEY* own, EVP_PKEY* peer) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1) {
    return common::Fail(ErrBadShare());
  }
  std::vector<uint8_t> out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) return common::Fail(ErrBadShare());
  out.resize(n);
  // OR-ing every byte without an early exit keeps the amount of work independent of where the
  // first nonzero byte is.
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return common::Fail(ErrBadShare());  // a small-order X25519 point
  return out;
}

// X25519 and the NIST curves differ only in how keys are made and encoded.
class EvpExchange final : public KeyExchange {
 public:
  // The caller must pass a share that belongs to the key, as nothing here compares them.
  EvpExchange(uint16_t group, PKey key, std::vector<uint8_t> share)
      : group_(group), key_(std::move(key)), share_(std::move(share)) {}
  uint16_t Group() const override { return group_; }
  // The span points into share_, so it must not outlive this object.
  std::span<const uint8_t> Share() const override { return share_; }
  common::Result<std::vector<uint8_t>> Finish(std::span<const uint8_t> server_share) override;
  std::optional<std::vector<uint8_t>> X25519PrivateKey() const override {
    // NIST curve keys give none; the raw form read below is the 32-byte X25519 scalar.
    if (group_ != group::kX25519) return std::nullopt;
    std::vector<uint8_t> out(32);
    size_t n = out.size();
    if (EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &n) != 1) return std::nullopt;
    return out;
  }

 private:
  uint16_t group_;
  PKey key_;
  std::vector<uint8_t> share_;
};

// These are the names OpenSSL looks curves up by; X25519 has no entry because its key type already
// fixes the curve.
const char* CurveName(uint16_t group) {
  switch (group) {
    case group::kSecp256r1:
      return "P-256";
    case group::kSecp384r1:
      return "P-384";
    default:
      return nullptr;
  }
}

// An uncompressed point is the byte 4 followed by both coordinates: 1 + 2 * 32 = 65 for P-256 and
// 1 + 2 * 48 = 97 for P-384. X25519 must be handled before this is called.
size_t PointSize(uint16_t group) { return group == group::kSecp256r1 ? 65 : 97; }

// A cached key generation context per curve and thread: fetching the algorithm each time costs more
// than the key generation itself.
EVP_PKEY_CTX* KeygenCtx(uint16_t group) {
  // Being thread_local, a context is never used by two threads at once, so no lock is needed.
  thread_local std::array<PKeyCtx, 3> cache;
  const size_t slot = group == group::kX25519 ? 0 : group == group::kSecp256r1 ? 1 : 2;
  if (!cache[slot]) {
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, group == group::kX25519 ? "X25519" : "EC", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return nullptr;
    if (group != group::kX25519) {
      // OpenSSL reads these parameters only during the call, which is why const_cast is
      // acceptable; the size 0 makes it measure the string itself.
      std::array<OSSL_PARAM, 2> params = {
          OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(CurveName(group)),
                                           0),
          OSSL_PARAM_construct_end()};
      if (EVP_PKEY_CTX_set_params(ctx.get(), params.data()) != 1) return nullptr;
    }
    // Stored only once fully set up, so after a failure the slot stays empty and the next call
    // tries again.
    cache[slot] = std::move(ctx);
  }
  return cache[slot].get();
}

common::Result<PKey> Generate(uint16_t group) {
  EVP_PKEY_CTX* ctx = KeygenCtx(group);
  // A null key makes OpenSSL allocate a new one, which the returned PKey then owns; the context
  // remains with the cache.
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen(ctx, &key) != 1) return common::Fail("tls: key generation failed");
  return PKey(key);
}

// Gives the key in its wire form: 32 raw bytes for X25519, an uncompressed point for the curves.
std::vector<uint8_t> PublicOf(uint16_t group, EVP_PKEY* key) {
  if (group == group::kX25519) {
    std::vector<uint8_t> out(32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(key, out.data(), &n);
    return out;
  }
  // OpenSSL allocates this buffer, so it is copied into the vector and then freed here.
  unsigned char* p = nullptr;
  const size_t n = EVP_PKEY_get1_encoded_public_key(key, &p);
  std::vector<uint8_t> out(p, p + n);
  OPENSSL_free(p);
  return out;
}

// Checks the length before anything else, so an empty share fails before share[0] is read.
common::Result<PKey> PeerKey(uint16_t group, std::span<const uint8_t> share) {
  if (group == group::kX25519) {
    if (share.size() != 32) return common::Fail(ErrBadShare());
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, share.data(), share.size());
    if (!k) return common::Fail(ErrBadShare());
    return PKey(k);
  }
  // Only uncompressed points are allowed in TLS 1.3.
  if (share.size() != PointSize(group) || share[0] != 4) return common::Fail(ErrBadShare());
  // These contexts know only the type EC. The curve travels with the parameters of each import,
  // and the import is initialised anew every time.
  thread_local std::array<PKeyCtx, 2> cache;
  PKeyCtx& ctx = cache[group == group::kSecp256r1 ? 0 : 1];
  if (!ctx) {
    ctx.reset(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx) return common::Fail(ErrBadShare());
  }
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1) return common::Fail(ErrBadShare());
  std::array<OSSL_PARAM, 3> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(CurveName(group)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(share.data()),
                                        share.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* k = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params.data()) != 1)
    return common::Fail(ErrBadShare());
  return PKey(k);
}

// The private key is only borrowed, so a rejected server share leaves the exchange unchanged.
common::Result<std::vector<uint8_t>> EvpExchange::Finish(std::span<const uint8_t> server_share) {
  auto peer = PeerKey(group_, server_share);
  if (!peer) return common::Fail(peer.error());
  return Derive(key_.get(), peer->get());
}

template <uint16_t G>
common::Result<std::unique_ptr<KeyExchange>> EvpClient() {
  auto key = Generate(G);
  if (!key) return common::Fail(key.error());
  // The public half must be read before the key is moved into the exchange on the next line.
  auto share = PublicOf(G, key->get());
  return std::make_unique<EvpExchange>(G, std::move(*key), std::move(share));
}

template <uint16_t G>
common::Result<ServerKeyExchange> EvpServer(std::span<const uint8_t> client_share) {
  // The client's share is decoded first, so a malformed one costs no key generation.
  auto peer = PeerKey(G, client_share);
  if (!peer) return common::Fail(peer.error());
  auto key = Generate(G);
  if (!key) return common::Fail(key.error());
  auto secret = Derive(key->get(), peer->get());
  if (!secret) return common::Fail(secret.error());
  // Only the share and the secret leave; the server's private key is freed on return.
  return ServerKeyExchange{PublicOf(G, key->get()), std::move(*secret)};
}

// ML-KEM-768 with X25519. The X25519 key is made here, not inside the hybrid, so that its private
// half can be handed out.
class HybridExchange final : public KeyExchange {
 public:
  // The x25519 value must be the same key the client was built from, or X25519PrivateKey would not
  // match the share sent.
  HybridExchange(crypto::X25519MlKem768Client client, crypto::Secret<crypto::kX25519KeySize> x25519)
      : client_(std::move(client)), x25519_(x25519) {}
  uint16_t Group() const override { return group::kX25519MLKEM768; }
  std::span<const uint8_t> Share() const override { return client_.KeyShare(); }
  common::Result<std::vector<uint8_t>> Finish(std::span<const uint8_t> server_share) override {
    auto secret = client_.Finish(server_share);
    if (!secret) return common::Fail(ErrBadShare());
    return std::vector<uint8_t>(secret->data(), secret->data() + secret->size());
  }
  std::optional<std::vector<uint8_t>> X25519PrivateKey() const override {
    return std::vector<uint8_t>(x25519_.data(), x25519_.data() + x25519_.size());
  }

 private:
  crypto::X25519MlKem768Client client_;
  crypto::Secret<crypto::kX25519KeySize> x25519_;
};

common::Result<std::unique_ptr<KeyExchange>> HybridClient() {
  // One random draw covers two seeds of equal size, which are split into a first and second half
  // below.
  crypto::Secret<2 * crypto::kMlKemSeedSize> seeds;
  if (RAND_bytes(seeds.data(), static_cast<int>(seeds.size())) != 1) {
    return common::Fail("tls: key generation failed");
  }
  auto x25519 = crypto::X25519GeneratePrivateKey();
  if (!x25519) return common::Fail(x25519.error());
  const std::span<const uint8_t> both = seeds;
  auto client = crypto::X25519MlKem768Client::FromSeeds(both.first(crypto::kMlKemSeedSize),
                                                        both.subspan(crypto::kMlKemSeedSize), *x25519);
  if (!client) return common::Fail(client.error());
  // The X25519 key used for the client is stored beside it as well.
  return std::make_unique<HybridExchange>(std::move(*client), *x25519);
}

common::Result<ServerKeyExchange> HybridServer(std::span<const uint8_t> client_share) {
  auto answer = crypto::X25519MlKem768Respond(client_share);
  if (!answer) return common::Fail(ErrBadShare());
  // The secret is a separate member of the answer, so it can still be read after key_share has
  // been moved out.
  const crypto::X25519MlKem768Secret& secret = answer->shared_secret;
  return ServerKeyExchange{std::move(answer->key_share),
                           std::vector<uint8_t>(secret.data(), secret.data() + secret.size())};
}

// Preference order of a server choosing among the client's shares.
constexpr std::array<GroupKind, 4> kGroups{{
    {group::kX25519MLKEM768, "X25519MLKEM768", &HybridClient, &HybridServer},
    {group::kX25519, "X25519", &EvpClient<group::kX25519>, &EvpServer<group::kX25519>},
    {group::kSecp256r1, "P-256", &EvpClient<group::kSecp256r1>, &EvpServer<group::kSecp256r1>},
    {group::kSecp384r1, "P-384", &EvpClient<group::kSecp384r1>, &EvpServer<group::kSecp384r1>},
}};

}  // namespace

// The pointer refers to the static table, so it stays valid and must not be freed.
const GroupKind* FindGroup(uint16_t id) {
  for (const GroupKind& g : kGroups) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

std::span<const GroupKind> GroupKinds() { return kGroups; }

common::Result<std::unique_ptr<KeyExchange>> NewKeyExchange(uint16_t group) {
  const GroupKind* g = FindGroup(group);
  if (!g) return common::Fail("tls: unsupported group");
  return g->client();
}

common::Result<std::unique_ptr<KeyExchange>> NewX25519KeyExchange() { return EvpClient<group::kX25519>(); }

common::Result<std::vector<uint8_t>> X25519(std::span<const uint8_t> private_key,
                                            std::span<const uint8_t> peer_public) {
  // OpenSSL returns null unless the private key is exactly 32 bytes long, which becomes the error
  // below.
  PKey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!own) return common::Fail("tls: invalid X25519 private key");
  auto peer = PeerKey(group::kX25519, peer_public);
  if (!peer) return common::Fail(peer.error());
  return Derive(own.get(), peer->get());
}

}  // namespace lib::tls
