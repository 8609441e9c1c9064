/*
 * Walks the length-prefixed fields of a TLS handshake message by index and returns the first host
 * name it finds. SniffTLS checks the record header, waits for the whole record and hands its
 * payload to ReadClientHello, which also accepts a message without that header. The error chosen
 * tells the caller whether the bytes were inconclusive, malformed or simply without a name.
 */
#include "component/sniffer/tls.h"

#include "component/sniffer/errors.h"

namespace component::sniffer {

namespace {
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
constexpr size_t kRecordHeader = 5;
// One type byte, three length bytes, two version bytes and 32 random bytes precede the session ID
// length.
constexpr size_t kSessionIdAt = 38;
}  // namespace

common::Result<std::string> ReadClientHello(std::span<const uint8_t> data) {
  const size_t n = data.size();
  if (n < 42) return common::Fail(ErrNoClue);
  const size_t s = data[kSessionIdAt];
  // With a 32-byte session ID p becomes 71, so at least 73 bytes are needed to read the cipher
  // suite length.
  size_t p = kSessionIdAt + 1 + s;
  if (s > 32 || n < p + 2) return common::Fail(ErrNoClue);

  const size_t c = Be16(&data[p]);
  p += 2;
  // Suites are two bytes each, so an odd length is malformed. Checks subtract p from n, which
  // cannot wrap because p stays at most n.
  if (c % 2 == 1 || n - p < c) return common::Fail(ErrNotClientHello);
  p += c;

  if (p >= n) return common::Fail(ErrNoClue);
  const size_t m = data[p++];
  if (n - p < m) return common::Fail(ErrNoClue);
  p += m;

  if (n - p < 2) return common::Fail(ErrNotClientHello);
  const size_t x = Be16(&data[p]);
  p += 2;
  // The extensions must fill the message exactly; trailing bytes are an error.
  if (x != n - p) return common::Fail(ErrNotClientHello);

  while (true) {
    if (p == n) return common::Fail(ErrNotTLSHeader);  // no server name
    if (n - p < 4) return common::Fail(ErrNotClientHello);
    const uint16_t type = Be16(&data[p]);
    const size_t len = Be16(&data[p + 2]);
    p += 4;
    if (len > n - p) return common::Fail(ErrNotClientHello);
    if (type == 0) {
      if (len < 2 || static_cast<size_t>(Be16(&data[p])) + 2 != len) return common::Fail(ErrNotClientHello);
      size_t q = p + 2;
      const size_t end = p + len;
      while (q < end) {
        if (end - q < 3) return common::Fail(ErrNotClientHello);
        const uint8_t name_type = data[q];
        const size_t name_len = Be16(&data[q + 1]);
        q += 3;
        if (name_len > end - q) return common::Fail(ErrNotClientHello);
        if (name_type == 0) {
          std::string name(reinterpret_cast<const char*>(&data[q]), name_len);
          if (name.ends_with('.')) return common::Fail(ErrNotClientHello);
          return name;
        }
        // Entries of other name types are stepped over; if none is a host name, the outer loop
        // goes on to the next extension.
        q += name_len;
      }
    }
    p += len;
  }
}

common::Result<std::string> SniffTLS(std::span<const uint8_t> data) {
  if (data.size() < kRecordHeader) return common::Fail(ErrNoClue);
  if (data[0] != 0x16 || data[1] != 0x03) return common::Fail(ErrNotTLSHeader);
  const size_t len = Be16(&data[3]);
  // Length bytes 02 00 mean 512, so the error asks for 517 bytes in total.
  if (data.size() < len + kRecordHeader) return common::Fail(NeedAtLeastData(len + kRecordHeader, ErrNoClue));
  return ReadClientHello(data.subspan(kRecordHeader, len));
}

}  // namespace component::sniffer
