// Handshake message codecs: the ClientHello as an editable model (extensions an ordered list, each
// kept byte for byte and serialised exactly in the order given), typed builders and readers for the
// extensions the engine speaks, the other TLS 1.3 and 1.2 messages, and the reassembly of handshake
// messages from a byte stream. Pure functions over bytes: no I/O, no keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "lib/tls/consts.h"

namespace lib::tls {

struct Extension {
  uint16_t type = 0;
  std::vector<uint8_t> data;
  bool operator==(const Extension&) const = default;
};

// Ordered extension list helpers.
const Extension* FindExtension(const std::vector<Extension>& list, uint16_t type);
Extension* FindExtension(std::vector<Extension>& list, uint16_t type);

struct ClientHello {
  uint16_t legacy_version = kVersionTls12;
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> session_id;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint8_t> compression_methods{0};
  std::vector<Extension> extensions;

  const Extension* Find(uint16_t type) const { return FindExtension(extensions, type); }
  Extension* Find(uint16_t type) { return FindExtension(extensions, type); }
  // Replaces the first extension of that type in place, or appends it.
  void Set(Extension e);
  // Removes every extension of that type.
  void Remove(uint16_t type);
  bool operator==(const ClientHello&) const = default;
};

// The whole handshake message (type, 24-bit length, body).
std::vector<uint8_t> EncodeClientHello(const ClientHello& hello);
// Parses a ClientHello body (without the 4-byte message header). Duplicate extensions are refused.
common::Result<ClientHello> ParseClientHello(std::span<const uint8_t> body);
// Byte offset of the legacy session id inside the encoded message (REALITY writes it in place).
inline constexpr size_t kClientHelloSessionIdOffset = 4 + 2 + 32 + 1;

struct KeyShareEntry {
  uint16_t group = 0;
  std::vector<uint8_t> key_exchange;
  bool operator==(const KeyShareEntry&) const = default;
};

// Typed builders of ClientHello extensions (and the server's answers where the form differs).
namespace build {
Extension ServerName(std::string_view host);
Extension SupportedVersions(std::span<const uint16_t> versions);
Extension SupportedGroups(std::span<const uint16_t> groups);
Extension KeyShare(std::span<const KeyShareEntry> shares);
Extension SignatureAlgorithms(std::span<const uint16_t> schemes, uint16_t type = ext::kSignatureAlgorithms);
Extension Alpn(std::span<const std::string> protocols);
Extension PskKeyExchangeModes(std::span<const uint8_t> modes);
Extension Cookie(std::span<const uint8_t> cookie);
Extension CompressCertificate(std::span<const uint16_t> algorithms);
Extension EcPointFormats();
Extension ExtendedMasterSecret();
Extension RenegotiationInfo();
// A GREASE extension: its type one of the reserved values, with optional contents.
Extension Grease(uint16_t value, std::span<const uint8_t> data = {});
Extension Padding(size_t length);
Extension Raw(uint16_t type, std::span<const uint8_t> data);
// Server side: the selected version, a single key share, a HelloRetryRequest's group.
Extension SelectedVersion(uint16_t version);
Extension ServerKeyShare(const KeyShareEntry& share);
Extension HelloRetryGroup(uint16_t group);
}  // namespace build

// Typed readers of extension contents; each fails on malformed contents.
namespace read {
common::Result<std::string> ServerName(std::span<const uint8_t> data);
common::Result<std::vector<uint16_t>> SupportedVersions(std::span<const uint8_t> data);
common::Result<std::vector<uint16_t>> U16List(std::span<const uint8_t> data);  // groups, schemes
common::Result<std::vector<KeyShareEntry>> KeyShares(std::span<const uint8_t> data);
common::Result<std::vector<std::string>> Alpn(std::span<const uint8_t> data);
common::Result<std::vector<uint8_t>> U8List(std::span<const uint8_t> data);  // psk modes
common::Result<std::vector<uint8_t>> Cookie(std::span<const uint8_t> data);
common::Result<std::vector<uint16_t>> CompressCertificate(std::span<const uint8_t> data);
}  // namespace read

struct ServerHello {
  uint16_t legacy_version = kVersionTls12;
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> session_id;
  uint16_t cipher_suite = 0;
  uint8_t compression_method = 0;
  std::vector<Extension> extensions;

  bool IsHelloRetryRequest() const;
  const Extension* Find(uint16_t type) const { return FindExtension(extensions, type); }
};
std::vector<uint8_t> EncodeServerHello(const ServerHello& hello);
common::Result<ServerHello> ParseServerHello(std::span<const uint8_t> body);

// A list of extensions as EncryptedExtensions carries it.
std::vector<uint8_t> EncodeExtensionsMessage(HandshakeType type, std::span<const Extension> list);
common::Result<std::vector<Extension>> ParseExtensions(std::span<const uint8_t> data);

struct CertificateEntry {
  std::vector<uint8_t> cert_data;
  std::vector<Extension> extensions;
};
struct CertificateMsg {
  std::vector<uint8_t> context;
  std::vector<CertificateEntry> entries;
};
std::vector<uint8_t> EncodeCertificate(const CertificateMsg& msg);
common::Result<CertificateMsg> ParseCertificate(std::span<const uint8_t> body);
// TLS 1.2 form: a list of DER certificates.
common::Result<std::vector<std::vector<uint8_t>>> ParseCertificate12(std::span<const uint8_t> body);
std::vector<uint8_t> EncodeCertificate12(std::span<const std::vector<uint8_t>> chain);

struct CertificateRequestMsg {
  std::vector<uint8_t> context;
  std::vector<Extension> extensions;
};
std::vector<uint8_t> EncodeCertificateRequest(const CertificateRequestMsg& msg);
common::Result<CertificateRequestMsg> ParseCertificateRequest(std::span<const uint8_t> body);

struct CertificateVerifyMsg {
  uint16_t scheme = 0;
  std::vector<uint8_t> signature;
};
std::vector<uint8_t> EncodeCertificateVerify(const CertificateVerifyMsg& msg);
common::Result<CertificateVerifyMsg> ParseCertificateVerify(std::span<const uint8_t> body);

struct CompressedCertificateMsg {
  uint16_t algorithm = 0;
  uint32_t uncompressed_length = 0;
  std::vector<uint8_t> data;
};
common::Result<CompressedCertificateMsg> ParseCompressedCertificate(std::span<const uint8_t> body);
std::vector<uint8_t> EncodeCompressedCertificate(const CompressedCertificateMsg& msg);
// The Certificate message inside (brotli or zlib), refused when it is larger than
// kMaxDecompressedCertificate, when its size differs from the one announced, or when it is not one
// whole Certificate message.
common::Result<std::vector<uint8_t>> DecompressCertificate(const CompressedCertificateMsg& msg);
// A whole CompressedCertificate message holding the Certificate message `certificate`.
common::Result<std::vector<uint8_t>> CompressCertificate(uint16_t algorithm,
                                                         std::span<const uint8_t> certificate);

// A whole handshake message from a type and body.
std::vector<uint8_t> EncodeHandshake(HandshakeType type, std::span<const uint8_t> body);

// Reassembles handshake messages from the bytes of consecutive records.
class HandshakeReader {
 public:
  struct Message {
    HandshakeType type;
    std::span<const uint8_t> body;  // valid until the next Push or Next
    std::span<const uint8_t> raw;   // header and body, for the transcript
  };
  void Push(std::span<const uint8_t> data);
  // The next whole message, none while one is incomplete, or an error for one over the cap.
  common::Result<std::optional<Message>> Next();
  // True when bytes of an unfinished message are buffered (a key change must not split one).
  bool Pending() const { return consumed_ < buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
  size_t consumed_ = 0;
};

}  // namespace lib::tls
