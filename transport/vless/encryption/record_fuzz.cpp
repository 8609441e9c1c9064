// Drives the record reader. The first byte picks the input's form: raw bytes as they come off the
// stream, or records sealed here from the rest of the input (then optionally damaged at one byte),
// behind an optional sealed handshake padding. The next two bytes pick how many bytes each read
// from the stream brings and how large the caller's buffers are. Sealed input that is left intact
// must come back byte for byte.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/vless/encryption/cipher.h"
#include "transport/vless/encryption/record_reader.h"

using namespace transport::vless::encryption;

namespace {

const std::vector<uint8_t> kKey(96, 0x42);
const std::vector<uint8_t> kContext(16, 0x24);

AEAD Cipher(bool aes) { return AEAD::New(kContext, kKey, aes).value(); }

void Seal(AEAD& a, std::span<const uint8_t> plain, std::vector<uint8_t>& wire) {
  const size_t at = wire.size();
  wire.resize(at + kHeaderSize + plain.size() + kTagSize);
  EncodeHeader(std::span<uint8_t, kHeaderSize>(wire.data() + at, kHeaderSize), plain.size() + kTagSize);
  if (!a.Seal(plain, {wire.data() + at, kHeaderSize},
              {wire.data() + at + kHeaderSize, plain.size() + kTagSize}))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t form = data[0];
  const size_t chunk = size_t{data[1]} * 97 + 1;
  const size_t out_size = size_t{data[2]} * 71 + 1;
  std::span<const uint8_t> rest(data + 3, size - 3);
  const bool aes = form & 1;
  const bool sealed = form & 2;
  const bool damage = form & 4;
  const bool padded = form & 8;

  std::vector<uint8_t> wire, expect;
  size_t padding = 0;
  if (!sealed) {
    wire.assign(rest.begin(), rest.end());
  } else {
    AEAD writer = Cipher(aes);
    if (padded) {
      const std::vector<uint8_t> zeros(static_cast<size_t>(form >> 4) * 13, 0);
      padding = zeros.size() + kTagSize;
      wire.resize(padding);
      if (!writer.Seal(zeros, {}, wire)) std::abort();
    }
    // Messages end at each zero byte, cut into records of at most 8192 bytes as a writer does.
    size_t start = 0;
    for (size_t i = 0; i <= rest.size(); ++i) {
      if (i < rest.size() && rest[i] != 0) continue;
      for (size_t off = start; off < i; off += kMaxRecordPlain) {
        Seal(writer, rest.subspan(off, std::min(kMaxRecordPlain, i - off)), wire);
      }
      expect.insert(expect.end(), rest.begin() + static_cast<ptrdiff_t>(start),
                    rest.begin() + static_cast<ptrdiff_t>(i));
      start = i + 1;
    }
    if (damage && !wire.empty()) wire[(size_t{data[1]} << 8 | data[2]) % wire.size()] ^= 0x5a;
  }

  RecordReader reader(Cipher(aes), padding, kKey, aes);
  std::vector<uint8_t> got, out(out_size);
  size_t fed = 0;
  bool failed = false;
  for (;;) {
    auto d = reader.Deliver(out);
    if (!d) {
      failed = true;
      break;
    }
    if (*d > out.size()) std::abort();
    if (*d > 0) {
      got.insert(got.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(*d));
      reader.ReleaseIfEmpty();
      continue;
    }
    if (reader.Need() <= reader.RawSize()) std::abort();  // asked for more while holding enough
    if (fed == wire.size()) break;
    auto space = reader.Space(reader.Need() - reader.RawSize());
    if (space.size() < reader.Need() - reader.RawSize()) std::abort();
    const size_t n = std::min({chunk, space.size(), wire.size() - fed});
    std::copy_n(wire.begin() + static_cast<ptrdiff_t>(fed), n, space.begin());
    reader.Commit(n);
    fed += n;
  }
  if (sealed && !damage && (failed || got != expect || reader.RawSize() != 0)) std::abort();
  (void)reader.TakePlain();
  (void)reader.TakeRaw();
  if (reader.PlainSize() != 0 || reader.RawSize() != 0) std::abort();
  return 0;
}
