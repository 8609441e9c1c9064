/*
 * Turns ECH structures into bytes and back, leaving encryption to the caller. On the client's path
 * a parsed config supplies the input of Info, EncodeInner makes the plaintext and EncodeOuter
 * carries the ciphertext. On the server's path ParseOuter takes that extension apart, and
 * DecodeInner rebuilds the inner hello from the decrypted bytes and the outer hello. Confirmation
 * gives both sides the same check value from the inner random and a transcript hash.
 */
#include "lib/tls/ech.h"

#include <openssl/evp.h>

#include <algorithm>

#include "lib/tls/crypto.h"
#include "lib/tls/handshake.h"
#include "lib/tls/wire.h"

namespace lib::tls {

const common::Error ErrEchRejected = common::Error::Sentinel("tls: server rejected ECH");

namespace {

common::Unexpected Malformed() { return common::Unexpected(common::Error("tls: malformed ECHConfig")); }

}  // namespace

common::Result<EchConfig> ParseEchConfig(std::span<const uint8_t> config) {
  Reader r(config);
  uint16_t version = 0;
  std::span<const uint8_t> contents;
  if (!r.U16(version) || !r.Vec16(contents) || !r.Done() || version != kEchConfigVersion) return Malformed();
  EchConfig c;
  c.raw.assign(config.begin(), config.end());
  Reader b(contents);
  std::span<const uint8_t> pk, suites, name, exts;
  if (!b.U8(c.config_id) || !b.U16(c.kem_id) || !b.Vec16(pk) || !b.Vec16(suites) ||
      !b.U8(c.max_name_length) || !b.Vec8(name) || !b.Vec16(exts) || !b.Done() || suites.size() % 4 != 0 ||
      name.empty()) {
    return Malformed();
  }
  c.public_key.assign(pk.begin(), pk.end());
  Reader s(suites);
  while (!s.Empty()) {
    uint16_t kdf = 0, aead = 0;
    s.U16(kdf);
    s.U16(aead);
    c.suites.emplace_back(kdf, aead);
  }
  c.public_name.assign(name.begin(), name.end());
  // Extensions are not understood here; one marked mandatory (high bit) makes the config unusable.
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t type = 0;
    std::span<const uint8_t> data;
    if (!e.U16(type) || !e.Vec16(data)) return Malformed();
    if (type & 0x8000) return common::Fail("tls: ECHConfig with an unsupported mandatory extension");
  }
  return c;
}

common::Result<std::vector<EchConfig>> ParseEchConfigList(std::span<const uint8_t> list) {
  Reader r(list);
  std::span<const uint8_t> body;
  if (!r.Vec16(body) || !r.Done()) return common::Fail("tls: malformed ECHConfigList");
  std::vector<EchConfig> out;
  while (!body.empty()) {
    if (body.size() < 4) return Malformed();
    // The length field counts neither the version nor itself, hence the 4: bytes 00 3a give an
    // entry of 62 bytes.
    const size_t n = 4 + (size_t{body[2]} << 8 | body[3]);
    if (body.size() < n) return Malformed();
    const uint16_t version = static_cast<uint16_t>(body[0] << 8 | body[1]);
    if (version == kEchConfigVersion) {
      auto c = ParseEchConfig(body.first(n));
      // An entry that fails to parse is dropped and the rest still count, while a length that runs
      // past the list fails it all, since the next entry can't be found. The result may be empty.
      if (c) out.push_back(std::move(*c));
    }
    body = body.subspan(n);
  }
  return out;
}

namespace ech {

std::vector<uint8_t> Info(std::span<const uint8_t> config_raw) {
  // The explicit 8 keeps the closing zero byte; built from the literal alone, the view would stop
  // at 7.
  static constexpr std::string_view kLabel{"tls ech\0", 8};
  std::vector<uint8_t> info(kLabel.begin(), kLabel.end());
  info.insert(info.end(), config_raw.begin(), config_raw.end());
  return info;
}

std::vector<uint8_t> Confirmation(const EVP_MD* md, std::span<const uint8_t> inner_random,
                                  std::string_view label, std::span<const uint8_t> transcript_hash) {
  const std::vector<uint8_t> zeros(static_cast<size_t>(EVP_MD_get_size(md)), 0);
  const auto prk = HkdfExtract(md, zeros, inner_random);
  return HkdfExpandLabel(md, prk, label, transcript_hash, kEchConfirmationSize);
}

Extension EncodeOuter(const OuterExtension& e) {
  Extension x{ext::kEncryptedClientHello, {}};
  Writer w(x.data);
  w.U8(kEchOuter);
  w.U16(e.kdf);
  w.U16(e.aead);
  w.U8(e.config_id);
  w.Vec16(e.enc);
  w.Vec16(e.payload);
  return x;
}

common::Result<OuterExtension> ParseOuter(std::span<const uint8_t> data) {
  Reader r(data);
  uint8_t type = 0;
  OuterExtension e;
  std::span<const uint8_t> enc, payload;
  // An extension of the inner type fails here too. enc may be empty, as it is in the hello after a
  // HelloRetryRequest, but payload may not.
  if (!r.U8(type) || type != kEchOuter || !r.U16(e.kdf) || !r.U16(e.aead) || !r.U8(e.config_id) ||
      !r.Vec16(enc) || !r.Vec16(payload) || !r.Done() || payload.empty()) {
    return common::Fail("tls: malformed encrypted_client_hello extension");
  }
  e.enc.assign(enc.begin(), enc.end());
  e.payload.assign(payload.begin(), payload.end());
  return e;
}

std::vector<uint8_t> EncodeInner(const ClientHello& inner, const EchConfig& config,
                                 std::string_view server_name) {
  ClientHello h = inner;
  h.session_id.clear();
  auto out = EncodeClientHello(h);
  // The encoding is the bare hello body, so the handshake type and 3-byte length go.
  out.erase(out.begin(), out.begin() + 4);
  // Hide the length of the name, then round the whole up to a multiple of 32.
  size_t pad = server_name.empty()                           ? size_t{config.max_name_length} + 9
               : server_name.size() < config.max_name_length ? config.max_name_length - server_name.size()
                                                             : 0;
  // With 100 bytes encoded, a 9-byte name and a maximum of 40, pad starts at 31; (100 + 31 + 31) %
  // 32 is 2, so 29 more make 160. A total that is already a multiple of 32 gets nothing more.
  pad += 31 - ((out.size() + pad + 31) % 32);
  out.resize(out.size() + pad, 0);
  return out;
}

common::Result<ClientHello> DecodeInner(std::span<const uint8_t> encoded, const ClientHello& outer) {
  auto bad = [] {
    return common::Fail(AlertError(Alert::kIllegalParameter, "tls: invalid ClientHelloInner"));
  };
  Reader r(encoded);
  std::span<const uint8_t> skip;
  uint16_t version = 0;
  // The padding has no length of its own, so this pass steps over the fields just to find where
  // the hello ends; what lands in skip is dropped.
  if (!r.U16(version) || !r.Bytes(32, skip) || !r.Vec8(skip) || !r.Vec16(skip) || !r.Vec8(skip) ||
      !r.Vec16(skip)) {
    return common::Fail(AlertError(Alert::kDecodeError, "tls: malformed ClientHelloInner"));
  }
  const size_t n = r.Pos();
  if (std::any_of(encoded.begin() + static_cast<ptrdiff_t>(n), encoded.end(),
                  [](uint8_t b) { return b != 0; })) {
    return bad();
  }
  auto h = ParseClientHello(encoded.first(n));
  if (!h) return common::Fail(AlertError(Alert::kDecodeError, h.error().Text()));
  // EncodeInner clears the session id, so a non-empty one is refused. The outer id is then put
  // back, which gives both sides the same inner hello.
  if (!h->session_id.empty()) return bad();
  h->session_id = outer.session_id;
  // ech_outer_extensions: each listed type is copied from the outer hello, in the outer order.
  auto at = std::find_if(h->extensions.begin(), h->extensions.end(),
                         [](const Extension& e) { return e.type == kEchOuterExtensions; });
  if (at != h->extensions.end()) {
    Reader l(at->data);
    std::span<const uint8_t> types;
    if (!l.Vec8(types) || !l.Done() || types.empty() || types.size() % 2 != 0) return bad();
    std::vector<Extension> copied;
    // from only moves forward, which enforces the order: with outer types 0, 10, 16 and a list of
    // 16, 0, the first match leaves from at 3 and the search for 0 runs off the end.
    size_t from = 0;
    for (size_t i = 0; i < types.size(); i += 2) {
      const uint16_t t = static_cast<uint16_t>(types[i] << 8 | types[i + 1]);
      if (t == ext::kEncryptedClientHello) return bad();
      while (from < outer.extensions.size() && outer.extensions[from].type != t) ++from;
      if (from == outer.extensions.size()) return bad();
      copied.push_back(outer.extensions[from++]);
    }
    // types is a view of this extension's data, so the erase waits until the loop is done with it;
    // the copies go in at its old place.
    at = h->extensions.erase(at);
    h->extensions.insert(at, copied.begin(), copied.end());
    // A copied type may also stand in the inner hello itself, which would leave it there twice.
    for (size_t i = 0; i < h->extensions.size(); ++i) {
      for (size_t j = i + 1; j < h->extensions.size(); ++j) {
        if (h->extensions[i].type == h->extensions[j].type) return bad();
      }
    }
  }
  const Extension* e = h->Find(ext::kEncryptedClientHello);
  if (!e || e->data != std::vector<uint8_t>{kEchInner}) return bad();
  return h;
}

}  // namespace ech

}  // namespace lib::tls
