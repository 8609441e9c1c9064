// Code points of the TLS wire format (RFC 8446, RFC 5246 and the extensions the engine speaks).
#pragma once

#include <cstddef>
#include <cstdint>

namespace lib::tls {

inline constexpr uint16_t kVersionTls12 = 0x0303;
inline constexpr uint16_t kVersionTls13 = 0x0304;

// Record content types.
enum class ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

// Handshake message types.
enum class HandshakeType : uint8_t {
  kHelloRequest = 0,
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kMessageHash = 254,
};

// Extension types.
namespace ext {
inline constexpr uint16_t kServerName = 0;
inline constexpr uint16_t kStatusRequest = 5;
inline constexpr uint16_t kSupportedGroups = 10;
inline constexpr uint16_t kEcPointFormats = 11;
inline constexpr uint16_t kSignatureAlgorithms = 13;
inline constexpr uint16_t kAlpn = 16;
inline constexpr uint16_t kSct = 18;
inline constexpr uint16_t kPadding = 21;
inline constexpr uint16_t kExtendedMasterSecret = 23;
inline constexpr uint16_t kCompressCertificate = 27;
inline constexpr uint16_t kSessionTicket = 35;
inline constexpr uint16_t kPreSharedKey = 41;
inline constexpr uint16_t kEarlyData = 42;
inline constexpr uint16_t kSupportedVersions = 43;
inline constexpr uint16_t kCookie = 44;
inline constexpr uint16_t kPskKeyExchangeModes = 45;
inline constexpr uint16_t kCertificateAuthorities = 47;
inline constexpr uint16_t kSignatureAlgorithmsCert = 50;
inline constexpr uint16_t kKeyShare = 51;
inline constexpr uint16_t kRenegotiationInfo = 0xff01;
inline constexpr uint16_t kEncryptedClientHello = 0xfe0d;
}  // namespace ext

// Cipher suites.
namespace suite {
inline constexpr uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr uint16_t kChacha20Poly1305Sha256 = 0x1303;
inline constexpr uint16_t kEcdheEcdsaAes128GcmSha256 = 0xc02b;
inline constexpr uint16_t kEcdheRsaAes128GcmSha256 = 0xc02f;
inline constexpr uint16_t kEcdheEcdsaAes256GcmSha384 = 0xc02c;
inline constexpr uint16_t kEcdheRsaAes256GcmSha384 = 0xc030;
inline constexpr uint16_t kEcdheRsaChacha20Poly1305 = 0xcca8;
inline constexpr uint16_t kEcdheEcdsaChacha20Poly1305 = 0xcca9;
inline constexpr uint16_t kEmptyRenegotiationInfo = 0x00ff;
}  // namespace suite

// Named groups.
namespace group {
inline constexpr uint16_t kSecp256r1 = 23;
inline constexpr uint16_t kSecp384r1 = 24;
inline constexpr uint16_t kSecp521r1 = 25;
inline constexpr uint16_t kX25519 = 29;
inline constexpr uint16_t kX25519MLKEM768 = 0x11ec;
}  // namespace group

// Signature schemes.
namespace sig {
inline constexpr uint16_t kRsaPkcs1Sha256 = 0x0401;
inline constexpr uint16_t kRsaPkcs1Sha384 = 0x0501;
inline constexpr uint16_t kRsaPkcs1Sha512 = 0x0601;
inline constexpr uint16_t kEcdsaSecp256r1Sha256 = 0x0403;
inline constexpr uint16_t kEcdsaSecp384r1Sha384 = 0x0503;
inline constexpr uint16_t kEcdsaSecp521r1Sha512 = 0x0603;
inline constexpr uint16_t kRsaPssRsaeSha256 = 0x0804;
inline constexpr uint16_t kRsaPssRsaeSha384 = 0x0805;
inline constexpr uint16_t kRsaPssRsaeSha512 = 0x0806;
inline constexpr uint16_t kEd25519 = 0x0807;
inline constexpr uint16_t kRsaPssPssSha256 = 0x0809;
inline constexpr uint16_t kRsaPssPssSha384 = 0x080a;
inline constexpr uint16_t kRsaPssPssSha512 = 0x080b;
}  // namespace sig

// Certificate compression algorithms (RFC 8879).
namespace compress {
inline constexpr uint16_t kZlib = 1;
inline constexpr uint16_t kBrotli = 2;
inline constexpr uint16_t kZstd = 3;
}  // namespace compress

// Alert descriptions.
enum class Alert : uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInsufficientSecurity = 71,
  kInternalError = 80,
  kInappropriateFallback = 86,
  kUserCanceled = 90,
  kNoRenegotiation = 100,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
  kUnrecognizedName = 112,
  kBadCertificateStatusResponse = 113,
  kUnknownPskIdentity = 115,
  kCertificateRequired = 116,
  kNoApplicationProtocol = 120,
  kEchRequired = 121,
};

inline constexpr size_t kMaxPlaintext = 1 << 14;
// TLS 1.3 allows 256 bytes of expansion, TLS 1.2 2048.
inline constexpr size_t kMaxCiphertext13 = kMaxPlaintext + 256;
inline constexpr size_t kMaxCiphertext12 = kMaxPlaintext + 2048;
inline constexpr size_t kRecordHeaderSize = 5;
// Handshake messages are capped well below their 2^24 limit: a certificate chain this large is
// already absurd.
inline constexpr size_t kMaxHandshakeMessage = 1 << 18;
// The cap on a decompressed certificate message.
inline constexpr size_t kMaxDecompressedCertificate = 256 * 1024;

// The ServerHello random of a HelloRetryRequest.
inline constexpr uint8_t kHelloRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// The last eight bytes of a ServerHello random from a TLS 1.3 server that negotiated TLS 1.2
// (RFC 8446 4.1.3).
inline constexpr uint8_t kDowngradeTls12[8] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x01};
inline constexpr uint8_t kDowngradeTls11[8] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x00};

// True for the reserved GREASE values of RFC 8701 (0x0a0a, 0x1a1a, ... 0xfafa).
inline constexpr bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

}  // namespace lib::tls
