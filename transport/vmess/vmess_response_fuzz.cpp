// libFuzzer target: a VMess server's answer as the client reads it. The first byte picks the header
// form, the body security and the options; the rest is the response header and the chunks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/vmess/vmess_body.h"
#include "transport/vmess/vmess_header.h"

using namespace transport::vmess;

namespace {

constexpr Security kSecurities[] = {Security::kAes128Gcm, Security::kChacha20Poly1305, Security::kAes128Cfb,
                                    Security::kNone, Security::kZero};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  // The input is copied because libFuzzer's data is const and the ciphers decrypt in place.
  std::vector<uint8_t> in(data + 1, data + size);
  std::span<uint8_t> rest(in);
  Request req;
  req.body_key.fill(0x11);
  req.body_iv.fill(0x22);
  req.resp_v = 0x33;
  // Bits 1 to 7 pick the security, so the option bits below take part too: mode 0x13 gives 9 % 5 =
  // 4, which is kZero with masking, no chunk stream and the AEAD header.
  req.security = kSecurities[(mode >> 1) % 5];
  if (req.security != Security::kZero) req.option = kOptChunkStream;
  if (mode & 0x10) req.option |= kOptChunkMasking;
  if (mode & 0x20) req.option |= kOptGlobalPadding;
  const bool aead = mode & 1;
  const BodyKeys keys = ResponseKeys(req, aead);
  std::unique_ptr<Cfb> cfb;
  if (aead) {
    if (rest.size() < kAeadResponseLengthSize) return 0;
    auto n = OpenResponseLength(keys, rest.first(kAeadResponseLengthSize));
    rest = rest.subspan(kAeadResponseLengthSize);
    // The opened length leaves out the 16-byte tag, so the sealed header takes *n + 16 bytes.
    if (!n || rest.size() < *n + 16) return 0;
    if (!OpenResponseHeader(keys, rest.first(*n + 16), req.resp_v)) return 0;
    rest = rest.subspan(*n + 16);
  } else {
    if (rest.size() < 4) return 0;
    // One cipher decrypts the head, the command and then the body: CFB state runs on across the
    // parts, so it is handed to the reader and not made anew.
    cfb = std::make_unique<Cfb>(keys.key, keys.iv, false);
    cfb->Apply(rest.first(4));
    auto m = CheckResponseHead(std::span<const uint8_t, 4>(rest.data(), 4), req.resp_v);
    rest = rest.subspan(4);
    if (!m || rest.size() < *m) return 0;
    cfb->Apply(rest.first(*m));
    rest = rest.subspan(*m);
  }
  auto reader = BodyReader::Make({req.security, req.option, keys.key, keys.iv}, std::move(cfb));
  if (!reader || !(*reader)->Framed()) return 0;
  while (rest.size() >= 2) {
    // kOptAuthenticatedLength is not among the options set above, so a length is read as 2 plain
    // or masked bytes.
    auto n = (*reader)->ChunkSize(std::span<uint8_t, 2>(rest.data(), 2));
    rest = rest.subspan(2);
    if (!n || rest.size() < *n) return 0;
    auto plain = (*reader)->Open(rest.first(*n));
    if (!plain || plain->empty()) return 0;
    rest = rest.subspan(*n);
  }
  return 0;
}
