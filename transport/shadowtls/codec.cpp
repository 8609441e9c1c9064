/*
 * Builds, tags and checks the bytes that ShadowTLS puts on the wire, and reads the two hello
 * messages. Frames and rewritten records go through the running HMACs in SessionKeys, so both ends
 * must process them in the same order. The checks work on a copy and store it back only on a
 * match, so a foreign record does not disturb the sequence. Session ids use a fresh HMAC per
 * message instead. Malformed input gives an error or an empty result, while a failing OpenSSL call
 * aborts the process.
 */
#include "transport/shadowtls/codec.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace transport::shadowtls {

const common::Error ErrBadRecord("shadow-tls: malformed TLS record");

namespace {

const common::Error ErrBadClientHello("shadow-tls: malformed ClientHello");
const common::Error ErrBadServerHello("shadow-tls: malformed ServerHello");

uint16_t U16(std::span<const uint8_t> p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A cursor over bytes that fails instead of reading past the end.
struct Reader {
  std::span<const uint8_t> in;
  bool ok = true;
  std::span<const uint8_t> Take(size_t n) {
    // A failure sticks: ok stays false and later calls yield empty spans or 0, so callers can
    // chain several reads and test ok once.
    if (!ok || in.size() < n) {
      ok = false;
      return {};
    }
    auto out = in.first(n);
    in = in.subspan(n);
    return out;
  }
  size_t Len(size_t width) {
    auto b = Take(width);
    size_t v = 0;
    for (uint8_t c : b) v = v << 8 | c;
    return v;
  }
};

EVP_MAC* Hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) std::abort();
  return mac;
}

}  // namespace

common::Result<std::optional<Record>> NextRecord(std::span<const uint8_t> in) {
  if (in.size() < kHeaderSize) return std::optional<Record>();
  const uint8_t type = in[0];
  const size_t length = U16(in.subspan(3));
  // Runs before the wait for the payload, so a bad header fails as soon as its five bytes are
  // there. The version bytes at 1 and 2 are not checked.
  if (type < kChangeCipherSpec || type > kApplicationData || length > kMaxRecordPayload) {
    return common::Fail(ErrBadRecord);
  }
  if (in.size() < kHeaderSize + length) return std::optional<Record>();
  return std::optional<Record>(Record{type, in.subspan(kHeaderSize, length), kHeaderSize + length});
}

void AppendHeader(std::vector<uint8_t>& out, uint8_t type, size_t length) {
  out.insert(out.end(), {type, 0x03, 0x03, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
}

struct RunningHmac::Ctx {
  EVP_MAC_CTX* ctx = nullptr;
  ~Ctx() { EVP_MAC_CTX_free(ctx); }
};

RunningHmac::RunningHmac(std::string_view key) : ctx_(std::make_unique<Ctx>()) {
  ctx_->ctx = EVP_MAC_CTX_new(Hmac());
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is allowed by HMAC; OpenSSL wants a non-null pointer for it.
  static const uint8_t kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(key.data());
  if (ctx_->ctx == nullptr || EVP_MAC_init(ctx_->ctx, k, key.size(), params) != 1) std::abort();
}

RunningHmac::RunningHmac(const RunningHmac& other) : ctx_(std::make_unique<Ctx>()) {
  ctx_->ctx = EVP_MAC_CTX_dup(other.ctx_->ctx);
  if (ctx_->ctx == nullptr) std::abort();
}

RunningHmac& RunningHmac::operator=(const RunningHmac& other) {
  if (this != &other) *this = RunningHmac(other);
  return *this;
}

// A moved-from instance has no context left. It may be assigned to or destroyed, but Update,
// Digest or a copy of it would go through a null pointer.
RunningHmac::RunningHmac(RunningHmac&&) noexcept = default;
RunningHmac& RunningHmac::operator=(RunningHmac&&) noexcept = default;
RunningHmac::~RunningHmac() = default;

void RunningHmac::Update(std::span<const uint8_t> data) {
  if (!data.empty() && EVP_MAC_update(ctx_->ctx, data.data(), data.size()) != 1) std::abort();
}

void RunningHmac::Update(std::string_view data) {
  Update(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::array<uint8_t, 20> RunningHmac::Digest() const {
  // EVP_MAC_final ends a context, so it runs on a duplicate and this one can take more data.
  RunningHmac copy(*this);
  std::array<uint8_t, 20> out{};
  size_t n = 0;
  if (EVP_MAC_final(copy.ctx_->ctx, out.data(), &n, out.size()) != 1 || n != out.size()) std::abort();
  return out;
}

std::array<uint8_t, kHmacSize> RunningHmac::Tag() const {
  auto d = Digest();
  std::array<uint8_t, kHmacSize> out{};
  std::copy_n(d.begin(), kHmacSize, out.begin());
  return out;
}

SessionKeys NewSessionKeys(std::string_view password, std::span<const uint8_t, 32> server_random) {
  SessionKeys keys{RunningHmac(password), RunningHmac(password), RunningHmac(password), {}};
  keys.server_random.Update(server_random);
  keys.client.Update(server_random);
  // Both directions hash the same random, and the C or S after it keeps their tags apart, so a
  // frame sent back to its sender does not verify.
  keys.client.Update(std::string_view("C"));
  keys.server.Update(server_random);
  keys.server.Update(std::string_view("S"));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned n = 0;
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md, password.data(), password.size()) != 1 ||
      EVP_DigestUpdate(md, server_random.data(), server_random.size()) != 1 ||
      EVP_DigestFinal_ex(md, keys.xor_key.data(), &n) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(md);
  return keys;
}

void EncodeFrame(RunningHmac& mac, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  mac.Update(data);
  const auto tag = mac.Tag();
  // Feeding the tag back chains the frames: the second tag covers data 1, tag 1 and data 2, so a
  // lost or reordered frame makes the check fail. Ten data bytes go out as 19: header 5, tag 4,
  // data 10.
  mac.Update(tag);
  AppendHeader(out, kApplicationData, kHmacSize + data.size());
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), data.begin(), data.end());
}

bool VerifyFrame(RunningHmac& mac, std::span<const uint8_t> payload) {
  // Four bytes are enough: a matching tag with no data after it is a valid frame.
  if (payload.size() < kHmacSize) return false;
  RunningHmac next(mac);
  next.Update(payload.subspan(kHmacSize));
  const auto tag = next.Tag();
  if (CRYPTO_memcmp(tag.data(), payload.data(), kHmacSize) != 0) return false;
  next.Update(tag);
  mac = std::move(next);
  return true;
}

void EncodeRewritten(SessionKeys& keys, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  std::vector<uint8_t> body(payload.begin(), payload.end());
  // The key starts again at its first byte for each record and repeats after 32 bytes, so byte 35
  // uses xor_key[3].
  for (size_t i = 0; i < body.size(); ++i) body[i] ^= keys.xor_key[i % keys.xor_key.size()];
  // Hashes the body after the XOR, which lets DecodeRewritten check the tag before undoing it.
  // Unlike in EncodeFrame, the tag itself is not fed back, and both sides must agree on this.
  keys.server_random.Update(body);
  const auto tag = keys.server_random.Tag();
  AppendHeader(out, kApplicationData, kHmacSize + body.size());
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), body.begin(), body.end());
}

std::optional<std::vector<uint8_t>> DecodeRewritten(SessionKeys& keys, std::span<const uint8_t> payload) {
  if (payload.size() < kHmacSize) return std::nullopt;
  RunningHmac next(keys.server_random);
  next.Update(payload.subspan(kHmacSize));
  const auto tag = next.Tag();
  if (CRYPTO_memcmp(tag.data(), payload.data(), kHmacSize) != 0) return std::nullopt;
  keys.server_random = std::move(next);
  std::vector<uint8_t> body(payload.begin() + kHmacSize, payload.end());
  for (size_t i = 0; i < body.size(); ++i) body[i] ^= keys.xor_key[i % keys.xor_key.size()];
  return body;
}

namespace {

// Offset of the session id's last four bytes in a ClientHello message, or none.
std::optional<size_t> SessionIdTagOffset(std::span<const uint8_t> msg) {
  // Message header 4, version 2 and random 32 put the session id's length byte at 38. The id then
  // fills 39 to 70 and its last four bytes begin at 67, so at least 71 bytes are needed.
  constexpr size_t kLenAt = 4 + 2 + 32;
  if (msg.size() < kLenAt + 1 + kSessionIdSize || msg[0] != 1 || msg[kLenAt] != kSessionIdSize) {
    return std::nullopt;
  }
  return kLenAt + 1 + kSessionIdSize - kHmacSize;
}

std::array<uint8_t, kHmacSize> SessionIdTag(std::span<const uint8_t> msg, size_t at,
                                            std::string_view password) {
  RunningHmac mac(password);
  mac.Update(msg.first(at));
  // Zeros are hashed in place of the tag, so signer and verifier get the same input whatever those
  // four bytes hold.
  const uint8_t zero[kHmacSize] = {};
  mac.Update(zero);
  mac.Update(msg.subspan(at + kHmacSize));
  return mac.Tag();
}

}  // namespace

void SignSessionId(std::span<uint8_t> hello_message, std::string_view password) {
  const auto at = SessionIdTagOffset(hello_message);
  if (!at) return;
  const auto tag = SessionIdTag(hello_message, *at, password);
  std::copy(tag.begin(), tag.end(), hello_message.begin() + *at);
}

bool VerifySessionId(std::span<const uint8_t> hello_message, std::string_view password) {
  const auto at = SessionIdTagOffset(hello_message);
  if (!at) return false;
  const auto tag = SessionIdTag(hello_message, *at, password);
  return CRYPTO_memcmp(tag.data(), hello_message.data() + *at, kHmacSize) == 0;
}

common::Result<ClientHelloInfo> ReadClientHello(std::span<const uint8_t> record) {
  if (record.size() < kHeaderSize || record[0] != kHandshake) return common::Fail(ErrBadClientHello);
  const auto msg = record.subspan(kHeaderSize);
  Reader r{msg};
  if (r.Len(1) != 1) return common::Fail(ErrBadClientHello);
  const size_t body_len = r.Len(3);
  // The message must fill the rest of the record exactly, so a ClientHello split over several
  // records or followed by another message is refused.
  if (!r.ok || body_len != r.in.size()) return common::Fail(ErrBadClientHello);
  ClientHelloInfo info;
  // A view into record, valid only while the caller keeps those bytes.
  info.message = msg;
  r.Take(2 + 32);
  auto sid = r.Take(r.Len(1));
  info.session_id.assign(sid.begin(), sid.end());
  r.Take(r.Len(2));  // cipher suites
  r.Take(r.Len(1));  // compression methods
  if (!r.ok || sid.size() > 32) return common::Fail(ErrBadClientHello);
  // Extensions may be missing altogether; the hello is then accepted with an empty server_name.
  if (r.in.empty()) return info;
  Reader exts{r.Take(r.Len(2))};
  if (!r.ok || !r.in.empty()) return common::Fail(ErrBadClientHello);
  while (exts.ok && !exts.in.empty()) {
    const size_t type = exts.Len(2);
    Reader data{exts.Take(exts.Len(2))};
    if (!exts.ok) break;
    if (type != 0) continue;
    Reader list{data.Take(data.Len(2))};
    while (list.ok && !list.in.empty()) {
      const size_t kind = list.Len(1);
      auto name = list.Take(list.Len(2));
      if (list.ok && kind == 0) {
        // The first entry of kind 0 wins. The break leaves only the inner loop, so the remaining
        // extensions are still checked against their lengths.
        info.server_name.assign(name.begin(), name.end());
        break;
      }
    }
    if (!list.ok || !data.ok) return common::Fail(ErrBadClientHello);
  }
  if (!exts.ok) return common::Fail(ErrBadClientHello);
  return info;
}

common::Result<ServerHelloInfo> ReadServerHello(std::span<const uint8_t> payload) {
  Reader r{payload};
  if (r.Len(1) != 2) return common::Fail(ErrBadServerHello);
  const size_t body_len = r.Len(3);
  // Bytes after the message are allowed here, since a record may hold further handshake messages
  // behind the ServerHello.
  if (!r.ok || body_len > r.in.size()) return common::Fail(ErrBadServerHello);
  Reader b{r.in.first(body_len)};
  ServerHelloInfo info;
  b.Take(2);
  auto random = b.Take(32);
  if (!b.ok) return common::Fail(ErrBadServerHello);
  std::copy(random.begin(), random.end(), info.random.begin());
  b.Take(b.Len(1));  // session id
  b.Take(2 + 1);     // suite, compression
  if (!b.ok) return common::Fail(ErrBadServerHello);
  if (b.in.empty()) return info;
  Reader exts{b.Take(b.Len(2))};
  while (exts.ok && !exts.in.empty()) {
    const size_t type = exts.Len(2);
    auto data = exts.Take(exts.Len(2));
    // A TLS 1.3 server keeps an older version in the fixed field skipped above and names 0x0304 in
    // extension 43, so only this extension decides.
    if (exts.ok && type == 43 && data.size() == 2 && U16(data) == 0x0304) info.tls13 = true;
  }
  if (!b.ok || !exts.ok) return common::Fail(ErrBadServerHello);
  return info;
}

}  // namespace transport::shadowtls
