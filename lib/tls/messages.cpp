/*
 * Encodes and decodes TLS handshake messages and extension bodies, compresses and expands
 * certificates, and cuts incoming bytes into handshake messages. Message encoders return the
 * four-byte header and the body, while message parsers expect the body alone, as HandshakeReader
 * hands it out. Parsers read spans over the input, check them, and copy the accepted parts into
 * structs that own their data; truncated fields or leftover bytes fail the whole message.
 * Extensions stay as a type with raw data inside messages, with the build functions producing that
 * data and the read functions interpreting it.
 */
#include "lib/tls/messages.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "lib/tls/wire.h"

namespace lib::tls {

namespace {

// The result converts to whichever Result type the calling parser returns.
common::Unexpected Malformed(std::string_view what) {
  return common::Fail(fmt::format("tls: malformed {}", what));
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Open leaves room for a two-byte length and Close fills it in once the entries are written. An
// empty list still produces the block 00 00.
void WriteExtensions(Writer& w, std::span<const Extension> list) {
  const size_t mark = w.Open(2);
  for (const Extension& e : list) {
    w.U16(e.type);
    w.Vec16(e.data);
  }
  w.Close(mark);
}

// With allow_absent, a body that ends here counts as having no extensions, as hellos from before
// extensions existed do. Without it, at least the two length bytes must be present. On failure,
// out may already hold some entries.
bool ReadExtensionList(Reader& r, std::vector<Extension>& out, bool allow_absent) {
  if (allow_absent && r.Empty()) return true;
  std::span<const uint8_t> all;
  if (!r.Vec16(all)) return false;
  Reader er(all);
  while (!er.Empty()) {
    Extension e;
    std::span<const uint8_t> data;
    if (!er.U16(e.type) || !er.Vec16(data)) return false;
    // A type may appear once per block, so a repeat fails the message instead of letting one of
    // the two win.
    for (const Extension& seen : out) {
      if (seen.type == e.type) return false;
    }
    e.data.assign(data.begin(), data.end());
    out.push_back(std::move(e));
  }
  return er.Done();
}

}  // namespace

// Returns a pointer into the list, which is invalidated when the vector grows or entries are
// erased.
const Extension* FindExtension(const std::vector<Extension>& list, uint16_t type) {
  for (const Extension& e : list) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

Extension* FindExtension(std::vector<Extension>& list, uint16_t type) {
  for (Extension& e : list) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

// An existing extension is replaced in place, so it keeps its position in the hello; a new type
// goes to the end.
void ClientHello::Set(Extension e) {
  if (Extension* have = Find(e.type)) {
    *have = std::move(e);
  } else {
    extensions.push_back(std::move(e));
  }
}

void ClientHello::Remove(uint16_t type) {
  std::erase_if(extensions, [type](const Extension& e) { return e.type == type; });
}

std::vector<uint8_t> EncodeHandshake(HandshakeType type, std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  // One type byte and three length bytes precede the body.
  out.reserve(4 + body.size());
  Writer w(out);
  w.U8(static_cast<uint8_t>(type));
  w.Vec24(body);
  return out;
}

// Writes the header in place with a three-byte Open rather than through EncodeHandshake, which
// spares a copy of the body. The 512 is only an initial reservation, and longer hellos still grow
// the vector.
std::vector<uint8_t> EncodeClientHello(const ClientHello& hello) {
  std::vector<uint8_t> out;
  out.reserve(512);
  Writer w(out);
  w.U8(static_cast<uint8_t>(HandshakeType::kClientHello));
  const size_t body = w.Open(3);
  w.U16(hello.legacy_version);
  w.Bytes(hello.random);
  w.Vec8(hello.session_id);
  const size_t suites = w.Open(2);
  for (uint16_t s : hello.cipher_suites) w.U16(s);
  w.Close(suites);
  w.Vec8(hello.compression_methods);
  WriteExtensions(w, hello.extensions);
  w.Close(body);
  return out;
}

common::Result<ClientHello> ParseClientHello(std::span<const uint8_t> body) {
  Reader r(body);
  ClientHello h;
  std::span<const uint8_t> random, sid, suites, comp;
  if (!r.U16(h.legacy_version) || !r.Bytes(32, random) || !r.Vec8(sid) || !r.Vec16(suites) || !r.Vec8(comp)) {
    return Malformed("ClientHello");
  }
  // A session id holds at most 32 bytes, suites are two bytes each, and the suite and compression
  // lists must not be empty.
  if (sid.size() > 32 || suites.size() % 2 != 0 || suites.empty() || comp.empty()) {
    return Malformed("ClientHello");
  }
  std::memcpy(h.random.data(), random.data(), 32);
  h.session_id.assign(sid.begin(), sid.end());
  for (size_t i = 0; i < suites.size(); i += 2) {
    // Values are big-endian: the bytes 13 01 become 0x1301. The even length checked above keeps i
    // + 1 in range.
    h.cipher_suites.push_back(static_cast<uint16_t>(suites[i] << 8 | suites[i + 1]));
  }
  h.compression_methods.assign(comp.begin(), comp.end());
  // Checking Done after the extensions rejects bytes that trail the block.
  if (!ReadExtensionList(r, h.extensions, true) || !r.Done()) return Malformed("ClientHello");
  return h;
}

namespace build {

// Two lengths are nested here: a five-byte host gives a name length of 5 and a list length of 1 +
// 2 + 5 = 8, so 10 bytes in all.
Extension ServerName(std::string_view host) {
  Extension e{ext::kServerName, {}};
  Writer w(e.data);
  const size_t list = w.Open(2);
  w.U8(0);  // host_name
  w.Vec16(AsBytes(host));
  w.Close(list);
  return e;
}

Extension SupportedVersions(std::span<const uint16_t> versions) {
  Extension e{ext::kSupportedVersions, {}};
  Writer w(e.data);
  // This list has a one-byte length, unlike the groups and signature schemes, so it has room for
  // at most 127 versions.
  const size_t list = w.Open(1);
  for (uint16_t v : versions) w.U16(v);
  w.Close(list);
  return e;
}

Extension SupportedGroups(std::span<const uint16_t> groups) {
  // Both extensions have the same layout, a two-byte length followed by 16-bit values, so only the
  // type differs.
  return SignatureAlgorithms(groups, ext::kSupportedGroups);
}

// The client form, with a length around all entries. An empty span is encoded as 00 00, which in
// TLS 1.3 asks the server to pick a group by a HelloRetryRequest.
Extension KeyShare(std::span<const KeyShareEntry> shares) {
  Extension e{ext::kKeyShare, {}};
  Writer w(e.data);
  const size_t list = w.Open(2);
  for (const KeyShareEntry& s : shares) {
    w.U16(s.group);
    w.Vec16(s.key_exchange);
  }
  w.Close(list);
  return e;
}

Extension SignatureAlgorithms(std::span<const uint16_t> schemes, uint16_t type) {
  Extension e{type, {}};
  Writer w(e.data);
  const size_t list = w.Open(2);
  for (uint16_t s : schemes) w.U16(s);
  w.Close(list);
  return e;
}

// Each name has its own one-byte length inside the two-byte list: "h2" alone becomes 00 03 02 68
// 32.
Extension Alpn(std::span<const std::string> protocols) {
  Extension e{ext::kAlpn, {}};
  Writer w(e.data);
  const size_t list = w.Open(2);
  for (const std::string& p : protocols) w.Vec8(AsBytes(p));
  w.Close(list);
  return e;
}

Extension PskKeyExchangeModes(std::span<const uint8_t> modes) {
  Extension e{ext::kPskKeyExchangeModes, {}};
  Writer(e.data).Vec8(modes);
  return e;
}

Extension Cookie(std::span<const uint8_t> cookie) {
  Extension e{ext::kCookie, {}};
  Writer(e.data).Vec16(cookie);
  return e;
}

Extension CompressCertificate(std::span<const uint16_t> algorithms) {
  Extension e{ext::kCompressCertificate, {}};
  Writer w(e.data);
  const size_t list = w.Open(1);
  for (uint16_t a : algorithms) w.U16(a);
  w.Close(list);
  return e;
}

// A list of length 1 that holds format 0, the uncompressed point.
Extension EcPointFormats() { return Extension{ext::kEcPointFormats, {1, 0}}; }
Extension ExtendedMasterSecret() { return Extension{ext::kExtendedMasterSecret, {}}; }
// The single zero is the length of an empty verify value, as used on a first handshake.
Extension RenegotiationInfo() { return Extension{ext::kRenegotiationInfo, {0}}; }

// The value becomes the extension type as given; choosing a reserved GREASE value is up to the
// caller.
Extension Grease(uint16_t value, std::span<const uint8_t> data) {
  return Extension{value, std::vector<uint8_t>(data.begin(), data.end())};
}

// The length counts the data only. The type and length fields add four bytes, so growing a hello
// by 100 bytes takes a length of 96.
Extension Padding(size_t length) { return Extension{ext::kPadding, std::vector<uint8_t>(length, 0)}; }

Extension Raw(uint16_t type, std::span<const uint8_t> data) {
  return Extension{type, std::vector<uint8_t>(data.begin(), data.end())};
}

// The server's form: it names one version, so there is no list length, and read::SupportedVersions
// does not parse it.
Extension SelectedVersion(uint16_t version) {
  Extension e{ext::kSupportedVersions, {}};
  Writer(e.data).U16(version);
  return e;
}

// A server answers with a single entry and no outer length, so read::KeyShares, which expects the
// list, does not fit it.
Extension ServerKeyShare(const KeyShareEntry& share) {
  Extension e{ext::kKeyShare, {}};
  Writer w(e.data);
  w.U16(share.group);
  w.Vec16(share.key_exchange);
  return e;
}

// A retry request names only the wanted group, without key bytes.
Extension HelloRetryGroup(uint16_t group) {
  Extension e{ext::kKeyShare, {}};
  Writer(e.data).U16(group);
  return e;
}

}  // namespace build

namespace read {

common::Result<std::string> ServerName(std::span<const uint8_t> data) {
  Reader r(data);
  std::span<const uint8_t> list;
  if (!r.Vec16(list) || !r.Done()) return Malformed("server_name");
  Reader lr(list);
  std::string host;
  while (!lr.Empty()) {
    uint8_t type = 0;
    std::span<const uint8_t> name;
    if (!lr.U8(type) || !lr.Vec16(name)) return Malformed("server_name");
    // Only the first nonempty entry of type 0 is kept. Entries of other types are skipped, on the
    // assumption that they also carry a two-byte length.
    if (type == 0 && host.empty()) host.assign(name.begin(), name.end());
  }
  // A list without a usable host name is an error, so an empty extension body fails as well.
  if (host.empty()) return Malformed("server_name");
  return host;
}

common::Result<std::vector<uint16_t>> SupportedVersions(std::span<const uint8_t> data) {
  Reader r(data);
  std::span<const uint8_t> list;
  // An odd length would leave half a version at the end, and an empty list offers nothing to
  // choose from.
  if (!r.Vec8(list) || !r.Done() || list.size() % 2 != 0 || list.empty()) {
    return Malformed("supported_versions");
  }
  std::vector<uint16_t> out;
  for (size_t i = 0; i < list.size(); i += 2)
    out.push_back(static_cast<uint16_t>(list[i] << 8 | list[i + 1]));
  return out;
}

// Reads the layout that build::SignatureAlgorithms and build::SupportedGroups write.
common::Result<std::vector<uint16_t>> U16List(std::span<const uint8_t> data) {
  Reader r(data);
  std::span<const uint8_t> list;
  if (!r.Vec16(list) || !r.Done() || list.size() % 2 != 0 || list.empty()) return Malformed("extension list");
  std::vector<uint16_t> out;
  for (size_t i = 0; i < list.size(); i += 2)
    out.push_back(static_cast<uint16_t>(list[i] << 8 | list[i + 1]));
  return out;
}

// An empty list is accepted here and gives an empty vector, unlike in the other list readers; an
// entry with an empty key is not.
common::Result<std::vector<KeyShareEntry>> KeyShares(std::span<const uint8_t> data) {
  Reader r(data);
  std::span<const uint8_t> list;
  if (!r.Vec16(list) || !r.Done()) return Malformed("key_share");
  Reader lr(list);
  std::vector<KeyShareEntry> out;
  while (!lr.Empty()) {
    KeyShareEntry e;
    std::span<const uint8_t> key;
    if (!lr.U16(e.group) || !lr.Vec16(key) || key.empty()) return Malformed("key_share");
    // One share per group, so that looking up a group cannot be ambiguous.
    for (const KeyShareEntry& seen : out) {
      if (seen.group == e.group) return Malformed("key_share");
    }
    e.key_exchange.assign(key.begin(), key.end());
    out.push_back(std::move(e));
  }
  return out;
}

common::Result<std::vector<std::string>> Alpn(std::span<const uint8_t> data) {
  Reader r(data);
  std::span<const uint8_t> list;
  if (!r.Vec16(list) || !r.Done() || list.empty()) return Malformed("ALPN");
  Reader lr(list);
  std::vector<std::string> out;
  while (!lr.Empty()) {
    std::span<const uint8_t> p;
    // Zero-length protocol names are rejected, as is an empty list above.
    if (!lr.Vec8(p) || p.empty()) return Malformed("ALPN");
    out.emplace_back(p.begin(), p.end());
  }
  return out;
}

// Reads one-byte values behind a one-byte length, the layout of build::PskKeyExchangeModes.
common::Result<std::vector<uint8_t>> U8List(std::span<const uint8_t> data) {
  Reader r(data);
  std::span<const uint8_t> list;
  if (!r.Vec8(list) || !r.Done() || list.empty()) return Malformed("extension list");
  return std::vector<uint8_t>(list.begin(), list.end());
}

common::Result<std::vector<uint8_t>> Cookie(std::span<const uint8_t> data) {
  Reader r(data);
  std::span<const uint8_t> c;
  if (!r.Vec16(c) || !r.Done() || c.empty()) return Malformed("cookie");
  return std::vector<uint8_t>(c.begin(), c.end());
}

common::Result<std::vector<uint16_t>> CompressCertificate(std::span<const uint8_t> data) {
  Reader r(data);
  std::span<const uint8_t> list;
  if (!r.Vec8(list) || !r.Done() || list.size() % 2 != 0 || list.empty()) {
    return Malformed("compress_certificate");
  }
  std::vector<uint16_t> out;
  for (size_t i = 0; i < list.size(); i += 2)
    out.push_back(static_cast<uint16_t>(list[i] << 8 | list[i + 1]));
  return out;
}

}  // namespace read

// A HelloRetryRequest shares the message type and layout of a ServerHello and is told apart only
// by this fixed random, so callers should test it before treating the message as a real
// ServerHello.
bool ServerHello::IsHelloRetryRequest() const {
  return std::memcmp(random.data(), kHelloRetryRandom, 32) == 0;
}

std::vector<uint8_t> EncodeServerHello(const ServerHello& hello) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.U8(static_cast<uint8_t>(HandshakeType::kServerHello));
  const size_t body = w.Open(3);
  w.U16(hello.legacy_version);
  w.Bytes(hello.random);
  w.Vec8(hello.session_id);
  w.U16(hello.cipher_suite);
  w.U8(hello.compression_method);
  WriteExtensions(w, hello.extensions);
  w.Close(body);
  return out;
}

common::Result<ServerHello> ParseServerHello(std::span<const uint8_t> body) {
  Reader r(body);
  ServerHello h;
  std::span<const uint8_t> random, sid;
  // Unlike in a ClientHello, the suite and the compression method are single values without a
  // length.
  if (!r.U16(h.legacy_version) || !r.Bytes(32, random) || !r.Vec8(sid) || !r.U16(h.cipher_suite) ||
      !r.U8(h.compression_method) || sid.size() > 32) {
    return Malformed("ServerHello");
  }
  std::memcpy(h.random.data(), random.data(), 32);
  h.session_id.assign(sid.begin(), sid.end());
  if (!ReadExtensionList(r, h.extensions, true) || !r.Done()) return Malformed("ServerHello");
  return h;
}

// For messages whose body is nothing but an extension block.
std::vector<uint8_t> EncodeExtensionsMessage(HandshakeType type, std::span<const Extension> list) {
  std::vector<uint8_t> body;
  Writer w(body);
  WriteExtensions(w, list);
  return EncodeHandshake(type, body);
}

common::Result<std::vector<Extension>> ParseExtensions(std::span<const uint8_t> data) {
  Reader r(data);
  std::vector<Extension> out;
  // The block is mandatory here: 00 00 is a valid empty list, while empty input fails.
  if (!ReadExtensionList(r, out, false) || !r.Done()) return Malformed("extensions");
  return out;
}

// The TLS 1.3 form: a context, then a list with a three-byte length in which every certificate is
// followed by its own extension block.
std::vector<uint8_t> EncodeCertificate(const CertificateMsg& msg) {
  std::vector<uint8_t> body;
  Writer w(body);
  w.Vec8(msg.context);
  const size_t list = w.Open(3);
  for (const CertificateEntry& e : msg.entries) {
    w.Vec24(e.cert_data);
    WriteExtensions(w, e.extensions);
  }
  w.Close(list);
  return EncodeHandshake(HandshakeType::kCertificate, body);
}

common::Result<CertificateMsg> ParseCertificate(std::span<const uint8_t> body) {
  Reader r(body);
  CertificateMsg m;
  std::span<const uint8_t> ctx, list;
  if (!r.Vec8(ctx) || !r.Vec24(list) || !r.Done()) return Malformed("Certificate");
  m.context.assign(ctx.begin(), ctx.end());
  Reader lr(list);
  // An empty list passes and leaves entries empty, so the caller must decide whether a missing
  // certificate is acceptable.
  while (!lr.Empty()) {
    CertificateEntry e;
    std::span<const uint8_t> cert;
    // The extension block is read from the list reader, since it belongs to this entry; even
    // without extensions its two length bytes must be there.
    if (!lr.Vec24(cert) || cert.empty() || !ReadExtensionList(lr, e.extensions, false)) {
      return Malformed("Certificate");
    }
    e.cert_data.assign(cert.begin(), cert.end());
    m.entries.push_back(std::move(e));
  }
  return m;
}

// The TLS 1.2 form has neither a context nor per-certificate extensions, so ParseCertificate
// cannot read it. An empty list gives an empty chain.
common::Result<std::vector<std::vector<uint8_t>>> ParseCertificate12(std::span<const uint8_t> body) {
  Reader r(body);
  std::span<const uint8_t> list;
  if (!r.Vec24(list) || !r.Done()) return Malformed("Certificate");
  Reader lr(list);
  std::vector<std::vector<uint8_t>> out;
  while (!lr.Empty()) {
    std::span<const uint8_t> cert;
    if (!lr.Vec24(cert) || cert.empty()) return Malformed("Certificate");
    out.emplace_back(cert.begin(), cert.end());
  }
  return out;
}

std::vector<uint8_t> EncodeCertificate12(std::span<const std::vector<uint8_t>> chain) {
  std::vector<uint8_t> body;
  Writer w(body);
  const size_t list = w.Open(3);
  for (const auto& c : chain) w.Vec24(c);
  w.Close(list);
  return EncodeHandshake(HandshakeType::kCertificate, body);
}

std::vector<uint8_t> EncodeCertificateRequest(const CertificateRequestMsg& msg) {
  std::vector<uint8_t> body;
  Writer w(body);
  w.Vec8(msg.context);
  WriteExtensions(w, msg.extensions);
  return EncodeHandshake(HandshakeType::kCertificateRequest, body);
}

common::Result<CertificateRequestMsg> ParseCertificateRequest(std::span<const uint8_t> body) {
  Reader r(body);
  CertificateRequestMsg m;
  std::span<const uint8_t> ctx;
  // The context may be empty, but the extension block must be present.
  if (!r.Vec8(ctx) || !ReadExtensionList(r, m.extensions, false) || !r.Done()) {
    return Malformed("CertificateRequest");
  }
  m.context.assign(ctx.begin(), ctx.end());
  return m;
}

std::vector<uint8_t> EncodeCertificateVerify(const CertificateVerifyMsg& msg) {
  std::vector<uint8_t> body;
  Writer w(body);
  w.U16(msg.scheme);
  w.Vec16(msg.signature);
  return EncodeHandshake(HandshakeType::kCertificateVerify, body);
}

// Checks the layout only; whether the scheme was offered and the signature holds is for the caller
// to verify.
common::Result<CertificateVerifyMsg> ParseCertificateVerify(std::span<const uint8_t> body) {
  Reader r(body);
  CertificateVerifyMsg m;
  std::span<const uint8_t> s;
  if (!r.U16(m.scheme) || !r.Vec16(s) || !r.Done() || s.empty()) return Malformed("CertificateVerify");
  m.signature.assign(s.begin(), s.end());
  return m;
}

common::Result<CompressedCertificateMsg> ParseCompressedCertificate(std::span<const uint8_t> body) {
  Reader r(body);
  CompressedCertificateMsg m;
  std::span<const uint8_t> d;
  // The uncompressed length is just the sender's claim at this point; DecompressCertificate bounds
  // it and compares it with the real output.
  if (!r.U16(m.algorithm) || !r.U24(m.uncompressed_length) || !r.Vec24(d) || !r.Done() || d.empty()) {
    return Malformed("CompressedCertificate");
  }
  m.data.assign(d.begin(), d.end());
  return m;
}

std::vector<uint8_t> EncodeCompressedCertificate(const CompressedCertificateMsg& msg) {
  std::vector<uint8_t> body;
  Writer w(body);
  w.U16(msg.algorithm);
  w.U24(msg.uncompressed_length);
  w.Vec24(msg.data);
  return EncodeHandshake(HandshakeType::kCompressedCertificate, body);
}

common::Result<std::vector<uint8_t>> DecompressCertificate(const CompressedCertificateMsg& msg) {
  const size_t length = msg.uncompressed_length;
  // The bound comes before the allocation, so a short message cannot demand a huge buffer by
  // declaring a large length.
  if (length < 4 || length > kMaxDecompressedCertificate)
    return common::Fail("tls: compressed certificate too large");
  std::vector<uint8_t> out(length);
  bool ok = false;
  if (msg.algorithm == compress::kZlib) {
    // The count goes in as the buffer size and comes back as the bytes written. Output that is
    // longer than declared does not fit and fails, and shorter output fails the comparison with
    // length.
    uLongf n = length;
    ok = uncompress(out.data(), &n, msg.data.data(), msg.data.size()) == Z_OK && n == length;
  } else if (msg.algorithm == compress::kBrotli) {
    size_t n = length;
    ok = BrotliDecoderDecompress(msg.data.size(), msg.data.data(), &n, out.data()) ==
             BROTLI_DECODER_RESULT_SUCCESS &&
         n == length;
  } else {
    return common::Fail("tls: certificate compressed with an unknown algorithm");
  }
  if (!ok) return common::Fail("tls: invalid compressed certificate");
  Reader r(out);
  uint8_t type = 0;
  std::span<const uint8_t> inner;
  if (!r.U8(type) || type != static_cast<uint8_t>(HandshakeType::kCertificate) || !r.Vec24(inner) ||
      !r.Done()) {
    return common::Fail("tls: invalid compressed certificate");
  }
  return out;
}

// Compression runs on every handshake: a middle quality keeps it a small part of the handshake's cost
// (the top quality took as long as the rest of the handshake).
constexpr int kBrotliQuality = 5;

common::Result<std::vector<uint8_t>> CompressCertificate(uint16_t algorithm,
                                                         std::span<const uint8_t> certificate) {
  CompressedCertificateMsg m{algorithm, static_cast<uint32_t>(certificate.size()), {}};
  if (algorithm == compress::kZlib) {
    // The buffer starts at the worst-case size for this input, and after compression n holds the
    // real size, to which the vector is cut.
    uLongf n = compressBound(certificate.size());
    m.data.resize(n);
    if (compress2(m.data.data(), &n, certificate.data(), certificate.size(), Z_DEFAULT_COMPRESSION) != Z_OK) {
      return common::Fail("tls: certificate compression failed");
    }
    m.data.resize(n);
  } else if (algorithm == compress::kBrotli) {
    size_t n = BrotliEncoderMaxCompressedSize(certificate.size());
    m.data.resize(n);
    if (!BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, certificate.size(),
                               certificate.data(), &n, m.data.data())) {
      return common::Fail("tls: certificate compression failed");
    }
    m.data.resize(n);
  } else {
    return common::Fail("tls: certificate compressed with an unknown algorithm");
  }
  return EncodeCompressedCertificate(m);
}

// When everything buffered has been consumed, the buffer is emptied before appending, which costs
// no move of old bytes.
void HandshakeReader::Push(std::span<const uint8_t> data) {
  if (consumed_ > 0 && consumed_ == buf_.size()) {
    buf_.clear();
    consumed_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

// Returns one message per call and nullopt while more bytes are needed, so callers loop until
// nullopt after each Push. The ranges in a message point into buf_, so use or copy them before the
// next call to Push or Next.
common::Result<std::optional<HandshakeReader::Message>> HandshakeReader::Next() {
  // Compacts only when more than half is consumed: with 60 of 100 bytes used, 40 are moved to the
  // front. Fewer bytes are moved than dropped, which keeps the total copying proportional to the
  // input.
  if (consumed_ > 0 && consumed_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  const size_t have = buf_.size() - consumed_;
  if (have < 4) return std::nullopt;
  const uint8_t* p = buf_.data() + consumed_;
  // The length is 24 bits, big-endian, and excludes the header: 00 01 02 gives 258, so the whole
  // message takes 262 bytes.
  const size_t len = size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
  // Checked before waiting for the body, so an oversized message fails on its header alone.
  // Nothing is consumed, and calling again fails the same way.
  if (len > kMaxHandshakeMessage) return common::Fail("tls: handshake message too large");
  if (have < 4 + len) return std::nullopt;
  // The first range is the body for the parsers, the second also covers the four header bytes.
  Message m{static_cast<HandshakeType>(p[0]), {p + 4, len}, {p, 4 + len}};
  consumed_ += 4 + len;
  return m;
}

}  // namespace lib::tls
