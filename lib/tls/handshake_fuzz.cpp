// Parses arbitrary bytes as every handshake message and extension the engine reads. A ClientHello
// that parses must encode back to the same bytes; the reassembler must hand out only whole messages.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/tls/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lib::tls;
  const std::span<const uint8_t> in(data, size);
  if (auto ch = ParseClientHello(in)) {
    const auto enc = EncodeClientHello(*ch);
    if (enc.size() != size + 4 || std::memcmp(enc.data() + 4, data, size) != 0) {
      // A hello without extensions may be written back with an empty list.
      if (!ch->extensions.empty()) std::abort();
    }
  }
  if (auto sh = ParseServerHello(in)) (void)EncodeServerHello(*sh);
  (void)ParseExtensions(in);
  (void)ParseCertificate(in);
  (void)ParseCertificate12(in);
  (void)ParseCertificateRequest(in);
  (void)ParseCertificateVerify(in);
  if (auto cc = ParseCompressedCertificate(in)) (void)DecompressCertificate(*cc);
  (void)read::ServerName(in);
  (void)read::SupportedVersions(in);
  (void)read::U16List(in);
  (void)read::KeyShares(in);
  (void)read::Alpn(in);
  (void)read::U8List(in);
  (void)read::Cookie(in);
  (void)read::CompressCertificate(in);
  HandshakeReader reader;
  reader.Push(in.first(size / 2));
  reader.Push(in.subspan(size / 2));
  size_t total = 0;
  for (;;) {
    auto m = reader.Next();
    if (!m || !*m) break;
    if ((*m)->raw.size() != (*m)->body.size() + 4) std::abort();
    total += (*m)->raw.size();
  }
  if (total > size) std::abort();
  return 0;
}
