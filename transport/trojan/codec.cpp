/*
 * Converts between Trojan structures and bytes without touching a connection. Each decoder looks
 * at the prefix it is given and either fails, returns the value with the bytes it took, or names a
 * larger total to call again with. AddrAt does this for the embedded address, and the decoders add
 * their own offset to its answer.
 */
#include "transport/trojan/codec.h"

#include <openssl/evp.h>

#include <algorithm>

namespace transport::trojan {

using common::Result;

// The decoders below return the first three; the others are for ReadPacket in client.cpp, which
// reads the fields from a stream one by one.
const common::Error ErrHeaderInvalid = common::Error::Sentinel("trojan: invalid header");
const common::Error ErrReadAddr = common::Error::Sentinel("read addr error");
const common::Error ErrParseAddr = common::Error::Sentinel("parse addr error");
const common::Error ErrReadLength = common::Error::Sentinel("read length error");
const common::Error ErrInvalid = common::Error::Sentinel("packet invalid");
const common::Error ErrReadCRLF = common::Error::Sentinel("read crlf error");
const common::Error ErrReadPacket = common::Error::Sentinel("read packet error");

KeyBytes Key(std::string_view password) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  KeyBytes key{};
  // Each digest byte becomes two characters, high half first: 0xd6 gives 'd', '6'. The 28 bytes of
  // SHA-224 fill the 56 characters exactly.
  for (unsigned int i = 0; i < len && 2 * i + 1 < kKeyLength; ++i) {
    key[2 * i] = static_cast<uint8_t>(kHex[digest[i] >> 4]);
    key[2 * i + 1] = static_cast<uint8_t>(kHex[digest[i] & 15]);
  }
  return key;
}

std::vector<uint8_t> EncodeHeader(uint8_t command, socks5::AddrView addr, const KeyBytes& key) {
  std::vector<uint8_t> out;
  // The 5 is two line ends and the command byte; with a 7-byte IPv4 address the header is 68
  // bytes.
  out.reserve(kKeyLength + 5 + addr.size());
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), kCRLF.begin(), kCRLF.end());
  out.push_back(command);
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), kCRLF.begin(), kCRLF.end());
  return out;
}

namespace {

// The length of the SOCKS5 address at the front of `in`, or the count of bytes needed to know it
// (value 0 with `need` set); nothing for an unknown type.
std::optional<Decoded<size_t>> AddrAt(std::span<const uint8_t> in) {
  if (in.empty()) return Decoded<size_t>::Need(1);
  // A domain's length is in its second byte, so that byte must be present before AddrLen is asked.
  // For other types the 0 passed below is only a placeholder.
  if (in[0] == socks5::AtypDomainName && in.size() < 2) return Decoded<size_t>::Need(2);
  auto len = socks5::AddrLen(in[0], in.size() > 1 ? in[1] : 0);
  if (!len) return std::nullopt;
  if (in.size() < *len) return Decoded<size_t>::Need(*len);
  return Decoded<size_t>::Done(*len, *len);
}

}  // namespace

Result<Decoded<Header>> DecodeHeader(std::span<const uint8_t> in) {
  using D = Decoded<Header>;
  constexpr size_t kFixed = kKeyLength + 2 + 1;
  // For an IPv4 target the totals asked for are 59, then 60 for the address type, 66 for the whole
  // address and 68 with the line end.
  if (in.size() < kFixed) return D::Need(kFixed);
  if (in[kKeyLength] != kCRLF[0] || in[kKeyLength + 1] != kCRLF[1]) return common::Fail(ErrHeaderInvalid);
  auto a = AddrAt(in.subspan(kFixed));
  if (!a) return common::Fail(ErrHeaderInvalid);
  // AddrAt counts from the start of the address, so the fixed part is added to get a total for the
  // whole input.
  if (!a->value) return D::Need(kFixed + a->need);
  const size_t total = kFixed + *a->value + 2;
  if (in.size() < total) return D::Need(total);
  if (in[total - 2] != kCRLF[0] || in[total - 1] != kCRLF[1]) return common::Fail(ErrHeaderInvalid);
  Header h;
  std::copy(in.begin(), in.begin() + kKeyLength, h.key.begin());
  h.command = in[kKeyLength + 2];
  h.addr = socks5::Addr(in.subspan(kFixed, *a->value));
  return D::Done(std::move(h), total);
}

Result<Decoded<Request>> DecodeRequest(std::span<const uint8_t> in, bool in_mux) {
  using D = Decoded<Request>;
  if (in.empty()) return D::Need(1);
  // Checked on the first byte, so an unknown command fails without waiting for more input.
  if (in[0] != kCommandTCP && in[0] != kCommandUDP && in[0] != kCommandMux)
    return common::Fail(ErrHeaderInvalid);
  auto a = AddrAt(in.subspan(1));
  if (!a) return common::Fail(ErrHeaderInvalid);
  if (!a->value) return D::Need(1 + a->need);
  // An IPv4 request takes 1 + 7 + 2 = 10 bytes, or 8 inside a multiplexed stream, which has no
  // line end here.
  const size_t total = 1 + *a->value + (in_mux ? 0 : 2);
  if (in.size() < total) return D::Need(total);
  Request r;
  r.command = in[0];
  r.addr = socks5::Addr(in.subspan(1, *a->value));
  return D::Done(std::move(r), total);
}

void EncodePacket(std::vector<uint8_t>& out, socks5::AddrView addr, std::span<const uint8_t> payload) {
  out.insert(out.end(), addr.begin(), addr.end());
  // High byte first: a payload of 300 bytes is written as 1, 44.
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), kCRLF.begin(), kCRLF.end());
  out.insert(out.end(), payload.begin(), payload.end());
}

Result<Decoded<PacketHeader>> DecodePacketHeader(std::span<const uint8_t> in) {
  using D = Decoded<PacketHeader>;
  auto a = AddrAt(in);
  if (!a) return common::Fail(ErrReadAddr);
  if (!a->value) return D::Need(a->need);
  // Reached only when the whole domain address is present; a shorter prefix still asks for more.
  // in[0] exists because AddrAt has returned a value.
  if (in[0] == socks5::AtypDomainName) return common::Fail(ErrParseAddr);
  // Two length bytes and two line-end bytes; the payload is not part of consumed.
  const size_t total = *a->value + 4;
  if (in.size() < total) return D::Need(total);
  PacketHeader h;
  // A view, not a copy: it is valid only as long as the bytes behind `in`.
  h.addr = in.first(*a->value);
  h.length = static_cast<uint16_t>(in[*a->value] << 8 | in[*a->value + 1]);
  return D::Done(h, total);
}

}  // namespace transport::trojan
