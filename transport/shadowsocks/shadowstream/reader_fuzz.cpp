// Drives the stream-cipher format with arbitrary bytes. The first byte picks the cipher: the rest is
// opened as a datagram, and sealed and opened again with the keystream taken in pieces whose sizes
// come from the input, which must give the bytes of one whole pass.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/shadowsocks/shadowstream/codec.h"

using namespace transport::shadowsocks::shadowstream;

namespace {

const Cipher& Pick(uint8_t b) {
  static const std::vector<uint8_t> k16(16, 0x31), k32(32, 0x42);
  static const CipherPtr all[] = {*AESCTR(k16),   *AESCFB(k32),       *RC4MD5(k16),
                                  *ChaCha20(k32), *Chacha20IETF(k32), *Xchacha20(k32)};
  return *all[b % 6];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Cipher& c = Pick(data[0]);
  std::vector<uint8_t> in(data + 1, data + size);

  std::vector<uint8_t> pkt = in;
  auto plain = UnpackInplace(pkt, c);
  if (plain.has_value() != (in.size() >= c.IVSize())) std::abort();

  std::vector<uint8_t> iv(c.IVSize(), 9), whole(in.size()), pieces(in.size());
  if (!(*c.Encrypter(iv))->Xor(in, whole)) std::abort();
  auto enc = std::move(*c.Encrypter(iv));
  for (size_t pos = 0; pos < in.size();) {
    const size_t n = std::min<size_t>(in[pos] % 97 + 1, in.size() - pos);
    if (!enc->Xor(std::span(in).subspan(pos, n), std::span(pieces).subspan(pos, n))) std::abort();
    pos += n;
  }
  if (whole != pieces) std::abort();
  auto dec = std::move(*c.Decrypter(iv));
  if (!dec->Xor(pieces, pieces) || pieces != in) std::abort();
  return 0;
}
