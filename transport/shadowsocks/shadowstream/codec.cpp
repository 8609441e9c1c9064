/*
 * Seals and opens single datagrams, each with its own keystream, so packets can be lost or
 * reordered without affecting one another. Both functions take the IV length from the cipher,
 * which fixes where the payload starts, and pass failures back as results.
 */
#include "transport/shadowsocks/shadowstream/codec.h"

#include "lib/crypto/digest.h"

namespace transport::shadowsocks::shadowstream {

using common::Result;

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plain,
                                const Cipher& cipher) {
  const size_t iv_size = cipher.IVSize();
  // A 7-byte payload with a 16-byte IV needs 23 bytes of `dst`.
  if (dst.size() < plain.size() + iv_size) return common::Fail(common::errors::ErrShortBuffer);
  auto iv = dst.first(iv_size);
  // This overwrites the start of `dst` before `plain` is read, so `plain` must not lie there.
  if (auto ok = lib::crypto::RandomBytes(iv); !ok) return common::Fail(ok.error());
  auto stream = cipher.Encrypter(iv);
  if (!stream) return common::Fail(stream.error());
  if (auto ok = (*stream)->Xor(plain, dst.subspan(iv_size, plain.size())); !ok)
    return common::Fail(ok.error());
  return dst.first(iv_size + plain.size());
}

Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> pkt, const Cipher& cipher) {
  const size_t iv_size = cipher.IVSize();
  // A packet of just the IV passes and gives an empty body.
  if (pkt.size() < iv_size) return common::Fail(ErrShortPacket);
  auto stream = cipher.Decrypter(pkt.first(iv_size));
  if (!stream) return common::Fail(stream.error());
  auto body = pkt.subspan(iv_size);
  if (auto ok = (*stream)->Xor(body, body); !ok) return common::Fail(ok.error());
  return body;
}

}  // namespace transport::shadowsocks::shadowstream
