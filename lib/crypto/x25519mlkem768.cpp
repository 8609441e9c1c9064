/*
 * Runs ML-KEM-768 and X25519 next to each other and joins their two secrets, so both sides end up
 * with the same 64 bytes. A client object is built by Generate or FromSeeds, which keep the
 * private keys and lay out the public share. The server side turns that share into an answer and
 * its own copy of the secret in Respond, and the client reaches the same secret by passing the
 * answer to Finish. Both sides build the secret through Join, which keeps the layout equal.
 */
#include "lib/crypto/x25519mlkem768.h"

#include <algorithm>

namespace lib::crypto {

namespace {

// Every step that works on the peer's share reports one of these two errors, while failures of the
// local X25519 key keep their own.
const common::Error kErrClientShare("x25519mlkem768: invalid client key share");
const common::Error kErrServerShare("x25519mlkem768: invalid server key share");

// Checks no lengths: `mlkem` must be kMlKemSharedSecretSize bytes and `x25519` must fit in the
// rest of `out`.
void Join(std::span<const uint8_t> mlkem, std::span<const uint8_t> x25519, X25519MlKem768Secret& out) {
  std::copy(mlkem.begin(), mlkem.end(), out.data());
  std::copy(x25519.begin(), x25519.end(), out.data() + kMlKemSharedSecretSize);
}

}  // namespace

common::Result<X25519MlKem768Client> X25519MlKem768Client::FromSeeds(
    std::span<const uint8_t> mlkem_d, std::span<const uint8_t> mlkem_z,
    std::span<const uint8_t> x25519_private) {
  auto mlkem = MlKem768DecapsulationKey::FromSeed(mlkem_d, mlkem_z);
  if (!mlkem) return common::Unexpected(mlkem.error());
  // Must come before first<kX25519KeySize>() below, which requires that many bytes to be there.
  if (x25519_private.size() != kX25519KeySize)
    return common::Unexpected(common::Error("x25519: invalid key"));
  auto pub = X25519PublicKey(x25519_private);
  if (!pub) return common::Unexpected(pub.error());
  X25519MlKem768Client client(std::move(*mlkem),
                              Secret<kX25519KeySize>(x25519_private.first<kX25519KeySize>()));
  client.share_.reserve(kX25519MlKem768ClientShareSize);
  // The decapsulation key has been moved into the client, so the public half is read from there
  // and no longer from `mlkem`.
  auto ek = client.mlkem_.EncapsulationKey();
  client.share_.assign(ek.begin(), ek.end());
  client.share_.insert(client.share_.end(), pub->begin(), pub->end());
  return client;
}

common::Result<X25519MlKem768Client> X25519MlKem768Client::Generate() {
  auto mlkem = MlKem768DecapsulationKey::Generate();
  if (!mlkem) return common::Unexpected(mlkem.error());
  auto x25519 = X25519GeneratePrivateKey();
  if (!x25519) return common::Unexpected(x25519.error());
  auto pub = X25519PublicKey(*x25519);
  if (!pub) return common::Unexpected(pub.error());
  X25519MlKem768Client client(std::move(*mlkem), *x25519);
  auto ek = client.mlkem_.EncapsulationKey();
  // Room for the full share up front lets the second half be appended without another allocation.
  client.share_.reserve(kX25519MlKem768ClientShareSize);
  client.share_.assign(ek.begin(), ek.end());
  client.share_.insert(client.share_.end(), pub->begin(), pub->end());
  return client;
}

common::Result<X25519MlKem768Secret> X25519MlKem768Client::Finish(
    std::span<const uint8_t> server_share) const {
  // The exact length makes the split below valid: 1088 bytes of ciphertext leave 32 for the X25519
  // key. The stored keys are not changed, so Finish can be called again with another share.
  if (server_share.size() != kX25519MlKem768ServerShareSize) return common::Unexpected(kErrServerShare);
  // By the ML-KEM standard an altered ciphertext of the right length still gives a secret, just a
  // different one, so it does not show up as an error here.
  auto mlkem = mlkem_.Decapsulate(server_share.first(kMlKem768CiphertextSize));
  if (!mlkem) return common::Unexpected(kErrServerShare);
  auto x25519 = X25519(x25519_, server_share.subspan(kMlKem768CiphertextSize));
  if (!x25519) return common::Unexpected(kErrServerShare);
  X25519MlKem768Secret out;
  Join(*mlkem, *x25519, out);
  return out;
}

namespace {

// Both halves of the answer, once the ML-KEM randomness and the X25519 key are chosen.
common::Result<X25519MlKem768ServerAnswer> Respond(std::span<const uint8_t> client_share,
                                                   std::span<const uint8_t> mlkem_m,
                                                   std::span<const uint8_t> x25519_private) {
  if (client_share.size() != kX25519MlKem768ClientShareSize) return common::Unexpected(kErrClientShare);
  // An empty `mlkem_m` selects fresh randomness; otherwise the given bytes decide the result.
  auto encapsulation =
      mlkem_m.empty() ? MlKem768Encapsulate(client_share.first(kMlKem768EncapsulationKeySize))
                      : MlKem768EncapsulateDerand(client_share.first(kMlKem768EncapsulationKeySize), mlkem_m);
  if (!encapsulation) return common::Unexpected(kErrClientShare);
  auto pub = X25519PublicKey(x25519_private);
  if (!pub) return common::Unexpected(pub.error());
  auto x25519 = X25519(x25519_private, client_share.subspan(kMlKem768EncapsulationKeySize));
  if (!x25519) return common::Unexpected(kErrClientShare);
  // The answer is filled in only after both exchanges have succeeded, so a failure returns no
  // partial secret.
  X25519MlKem768ServerAnswer answer;
  answer.key_share.reserve(kX25519MlKem768ServerShareSize);
  answer.key_share.assign(encapsulation->ciphertext.begin(), encapsulation->ciphertext.end());
  answer.key_share.insert(answer.key_share.end(), pub->begin(), pub->end());
  Join(encapsulation->shared_secret, *x25519, answer.shared_secret);
  return answer;
}

}  // namespace

common::Result<X25519MlKem768ServerAnswer> X25519MlKem768Respond(std::span<const uint8_t> client_share) {
  // A new X25519 key is drawn for each answer.
  auto x25519 = X25519GeneratePrivateKey();
  if (!x25519) return common::Unexpected(x25519.error());
  return Respond(client_share, {}, *x25519);
}

common::Result<X25519MlKem768ServerAnswer> X25519MlKem768RespondDerand(
    std::span<const uint8_t> client_share, std::span<const uint8_t> mlkem_m,
    std::span<const uint8_t> x25519_private) {
  // Without this check an empty `mlkem_m` would pass as a request for fresh randomness in Respond,
  // and the result would no longer be repeatable.
  if (mlkem_m.size() != kMlKemSeedSize)
    return common::Unexpected(common::Error("mlkem: invalid seed length"));
  return Respond(client_share, mlkem_m, x25519_private);
}

}  // namespace lib::crypto
