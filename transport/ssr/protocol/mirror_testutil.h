// Test only: the server's side of the protocol plug-ins, written from their chunk layouts, so that
// the client codecs can be run end to end. Decodes client chunks and encodes server chunks.
#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>

#include "lib/crypto/keystream.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/ssr/protocol/chunk.h"
#include "transport/ssr/protocol/protocol.h"

namespace transport::ssr::protocol {

// One object plays the server for one connection. The stream decoders leave an incomplete chunk in
// src, so a test can feed bytes in pieces of any size, passing the same src again.
class Mirror {
 public:
  virtual ~Mirror() = default;
  // Whole chunks from the front of src; their data appended to dst.
  virtual common::Result<void> DecodeClient(std::vector<uint8_t>& dst, std::vector<uint8_t>& src) = 0;
  virtual void EncodeServer(std::vector<uint8_t>& dst, std::span<const uint8_t> data) = 0;
  virtual common::Result<std::vector<uint8_t>> DecodeClientPacket(std::span<const uint8_t> d) = 0;
  virtual std::vector<uint8_t> EncodeServerPacket(std::span<const uint8_t> payload) = 0;

  // What the first chunk carried.
  uint32_t seen_time = 0;
  uint8_t seen_client_id[4] = {};
  uint32_t seen_connection_id = 0;
  // Set by the auth_aes128 and auth_chain mirrors, from the stream's first chunk and also from
  // each datagram that passes its tag. The other mirrors leave it 0.
  uint32_t seen_user_id = 0;
};

namespace mirror_detail {

inline common::Error Bad(std::string_view what) {
  return common::Error(std::string("mirror: ") + std::string(what));
}

inline void Take(std::vector<uint8_t>& dst, std::span<const uint8_t> s) {
  dst.insert(dst.end(), s.begin(), s.end());
}

// Passes everything through. Sha1V4 derives from it to inherit the datagram methods, as that
// protocol leaves datagrams unchanged.
class Origin : public Mirror {
 public:
  common::Result<void> DecodeClient(std::vector<uint8_t>& dst, std::vector<uint8_t>& src) override {
    Take(dst, src);
    src.clear();
    return {};
  }
  void EncodeServer(std::vector<uint8_t>& dst, std::span<const uint8_t> data) override { Take(dst, data); }
  common::Result<std::vector<uint8_t>> DecodeClientPacket(std::span<const uint8_t> d) override {
    return std::vector<uint8_t>(d.begin(), d.end());
  }
  std::vector<uint8_t> EncodeServerPacket(std::span<const uint8_t> p) override {
    return {p.begin(), p.end()};
  }
};

class Sha1V4 final : public Origin {
 public:
  Sha1V4(const Base& base, std::span<const uint8_t> iv) : base_(base), iv_(iv.begin(), iv.end()) {}

  common::Result<void> DecodeClient(std::vector<uint8_t>& dst, std::vector<uint8_t>& src) override {
    size_t at = 0;
    // Four bytes cover the length and CRC of a later chunk. The checks on either kind run only
    // once all of its bytes are there.
    while (src.size() - at >= 4) {
      const uint8_t* p = src.data() + at;
      const size_t total = tools::BE16(p);
      if (src.size() - at < total) break;
      if (!first_done_) {
        // The same input as the client's CRC: the two length bytes, the protocol name, then the
        // cipher key.
        std::vector<uint8_t> check(p, p + 2);
        Take(check, std::span(reinterpret_cast<const uint8_t*>("auth_sha1_v4"), 12));
        Take(check, base_.Key);
        if (tools::Crc32(check) != tools::LE32(p + 2)) return common::Fail(Bad("key check"));
        std::vector<uint8_t> key = iv_;
        Take(key, base_.Key);
        const auto tag = tools::HmacSHA1(key, std::span(p, total - 10));
        if (!std::equal(tag.begin(), tag.begin() + 10, p + total - 10)) return common::Fail(Bad("first tag"));
        // The random part starts at 6 here, after a 2-byte length and a 4-byte CRC, so
        // RandDataEnd, which assumes 4, can't be used. The length counts itself: p[6] = 11 puts
        // the authentication data at 17.
        const size_t start = p[6] != 0xFF ? 6 + p[6] : 6 + tools::BE16(p + 7);
        seen_time = tools::LE32(p + start);
        std::copy_n(p + start + 4, 4, seen_client_id);
        seen_connection_id = tools::LE32(p + start + 8);
        // Twelve bytes of authentication data come first, and the last 10 bytes of the packet are
        // the tag.
        Take(dst, std::span(p + start + 12, p + total - 10));
        first_done_ = true;
      } else {
        if (uint16_t(tools::Crc32(std::span(p, 2))) != tools::LE16(p + 2)) return common::Fail(Bad("crc"));
        if (tools::Adler32(std::span(p, total - 4)) != tools::LE32(p + total - 4))
          return common::Fail(Bad("adler"));
        Take(dst, std::span(p + RandDataEnd(std::span(p, total), true), p + total - 4));
      }
      at += total;
    }
    src.erase(src.begin(), src.begin() + static_cast<ptrdiff_t>(at));
    return {};
  }
  void EncodeServer(std::vector<uint8_t>& dst, std::span<const uint8_t> data) override {
    while (!data.empty()) {
      // The same limit as the client's kMaxChunk. With 9 bytes of framing and no random part, a
      // full chunk is 8109 bytes, within the 8191 the client's Decode accepts.
      const size_t n = std::min<size_t>(data.size(), 8100);
      PackSha1V4Data(dst, data.first(n), Sha1V4RandLength(n, tools::Or(base_.rand)), tools::Or(base_.rand));
      data = data.subspan(n);
    }
  }

 private:
  Base base_;
  std::vector<uint8_t> iv_;
  bool first_done_ = false;
};

// The stream opens with a 31-byte head: one byte and its 6-byte tag, a 4-byte user id, a 16-byte
// encrypted block and a 4-byte tag. Random bytes, data and a closing tag follow, and after that
// come chunks keyed by a counter.
class Aes128 final : public Mirror {
 public:
  Aes128(const Base& base, std::span<const uint8_t> iv, std::vector<uint8_t> user_key,
         const Aes128Functions& f)
      : base_(base), user_key_(std::move(user_key)), f_(f) {
    // The IV followed by the cipher key checks the two tags in the head. The tags over whole
    // chunks use the user key instead.
    key_.assign(iv.begin(), iv.end());
    Take(key_, base_.Key);
  }

  common::Result<void> DecodeClient(std::vector<uint8_t>& dst, std::vector<uint8_t>& src) override {
    size_t at = 0;
    for (;;) {
      const uint8_t* p = src.data() + at;
      const size_t left = src.size() - at;
      if (!first_done_) {
        if (left < 31) break;
        const auto ct = f_.hmac(key_, std::span(p, 1));
        if (!std::equal(ct.begin(), ct.begin() + 6, p + 1)) return common::Fail(Bad("check tag"));
        // Covers the user id and the block while still encrypted, bytes 7 to 26, so the block is
        // checked before it is decrypted.
        const auto bt = f_.hmac(key_, std::span(p + 7, 20));
        if (!std::equal(bt.begin(), bt.begin() + 4, p + 27)) return common::Fail(Bad("block tag"));
        const auto aes_key = shadowsocks::core::Kdf(tools::Base64(user_key_) + std::string(f_.salt), 16);
        uint8_t block[16];
        if (!lib::crypto::AesDecryptBlock(aes_key, std::span(p + 11, 16), block))
          throw std::logic_error("aes");
        // The block holds time, client id and connection id in 4 bytes each, then the total length
        // and the random length in 2 each.
        const size_t total = tools::LE16(block + 12), r = tools::LE16(block + 14);
        if (left < total) break;
        const auto tag = f_.hmac(user_key_, std::span(p, total - 4));
        if (!std::equal(tag.begin(), tag.begin() + 4, p + total - 4))
          return common::Fail(Bad("first chunk tag"));
        seen_user_id = tools::LE32(p + 7);
        seen_time = tools::LE32(block);
        std::copy_n(block + 4, 4, seen_client_id);
        seen_connection_id = tools::LE32(block + 8);
        // The random bytes carry no length prefix here, since r came from the block: with r = 20
        // the data begins at 51.
        Take(dst, std::span(p + 31 + r, p + total - 4));
        first_done_ = true;
        at += total;
        continue;
      }
      if (left < 4) break;
      const size_t total = tools::LE16(p);
      // The counter goes up only after a complete chunk has passed both tags, so a chunk that is
      // still incomplete is tried again under the same key.
      const auto key = ChunkKey(user_key_, recv_id_);
      const auto lt = f_.hmac(key, std::span(p, 2));
      // The length has its own tag, so a corrupt length fails at once instead of making the loop
      // wait for bytes that may never come.
      if (!std::equal(lt.begin(), lt.begin() + 2, p + 2)) return common::Fail(Bad("length tag"));
      if (left < total) break;
      const auto tag = f_.hmac(key, std::span(p, total - 4));
      if (!std::equal(tag.begin(), tag.begin() + 4, p + total - 4)) return common::Fail(Bad("chunk tag"));
      ++recv_id_;
      Take(dst, std::span(p + RandDataEnd(std::span(p, total), false), p + total - 4));
      at += total;
    }
    src.erase(src.begin(), src.begin() + static_cast<ptrdiff_t>(at));
    return {};
  }
  void EncodeServer(std::vector<uint8_t>& dst, std::span<const uint8_t> data) override {
    auto& rand = tools::Or(base_.rand);
    // Taken before the loop shrinks data, because the random length depends on the size of the
    // whole write as well as the chunk's.
    const size_t w = data.size();
    while (!data.empty()) {
      const size_t n = std::min<size_t>(data.size(), 8100);
      const size_t r = Aes128RandLength(n, w, base_.Overhead, rand);
      PackAes128Data(dst, data.first(n), r, ChunkKey(user_key_, pack_id_++), f_, rand);
      data = data.subspan(n);
    }
  }
  // The datagram ends with a 4-byte user id and a 4-byte tag, so 20 bytes carry 12 of payload.
  common::Result<std::vector<uint8_t>> DecodeClientPacket(std::span<const uint8_t> d) override {
    if (d.size() < 8) return common::Fail(Bad("short datagram"));
    const auto tag = f_.hmac(user_key_, d.first(d.size() - 4));
    if (!std::equal(tag.begin(), tag.begin() + 4, d.end() - 4)) return common::Fail(Bad("datagram tag"));
    seen_user_id = tools::LE32(d.data() + d.size() - 8);
    return std::vector<uint8_t>(d.begin(), d.end() - 8);
  }
  std::vector<uint8_t> EncodeServerPacket(std::span<const uint8_t> p) override {
    std::vector<uint8_t> out(p.begin(), p.end());
    // Server datagrams are tagged with the cipher key and carry no user id, unlike client
    // datagrams, which use the user key.
    const auto tag = f_.hmac(base_.Key, p);
    out.insert(out.end(), tag.begin(), tag.begin() + 4);
    return out;
  }

 private:
  Base base_;
  std::vector<uint8_t> user_key_;
  const Aes128Functions& f_;
  std::vector<uint8_t> key_;
  bool first_done_ = false;
  // Each direction has its own counter, and both start at 1.
  uint32_t recv_id_ = 1, pack_id_ = 1;
};

// Each direction is a chain: the hash of one chunk masks the length of the next and feeds its
// random length, so chunks must be handled in order and exactly once. EncodeServer needs
// DecodeClient to have accepted the client's head first, because that sets enc_ and lsh_.
class Chain final : public Mirror {
 public:
  Chain(const Base& base, std::span<const uint8_t> iv, std::vector<uint8_t> user_key, bool b)
      : base_(base), user_key_(std::move(user_key)), b_(b) {
    key_.assign(iv.begin(), iv.end());
    Take(key_, base_.Key);
    // Only the b variant reads the size tables, and they must exist before its first RandLength
    // call.
    if (b_) ChainInitDataSize(base_.Key, list1_, list2_);
  }

  common::Result<void> DecodeClient(std::vector<uint8_t>& dst, std::vector<uint8_t>& src) override {
    size_t at = 0;
    for (;;) {
      const uint8_t* p = src.data() + at;
      const size_t left = src.size() - at;
      if (!first_done_) {
        // The head is 4 bytes, 8 bytes of their hash, the masked user id in 4, 16 more bytes, and
        // 4 bytes of the hash over those last 20.
        if (left < 36) break;
        const auto lch = tools::HmacMD5(key_, std::span(p, 4));
        if (!std::equal(lch.begin(), lch.begin() + 8, p + 4)) return common::Fail(Bad("client hash"));
        // Kept whole, though only 4 bytes are compared: it is the starting hash of the server's
        // chain, as lch is of the client's.
        lsh_ = tools::HmacMD5(user_key_, std::span(p + 12, 20));
        if (!std::equal(lsh_.begin(), lsh_.begin() + 4, p + 32)) return common::Fail(Bad("server hash"));
        // The client masks the id with bytes 8 to 11 of its hash, and a second XOR removes the
        // mask.
        seen_user_id = tools::LE32(p + 12) ^ tools::LE32(lch.data() + 8);
        const auto rc4 = ChainRc4Key(user_key_, lch);
        // Two ciphers from one key, because each direction moves through its own keystream at its
        // own pace.
        dec_ = std::move(*lib::crypto::NewRc4(rc4));
        enc_ = std::move(*lib::crypto::NewRc4(rc4));
        lch_ = lch;
        first_done_ = true;
        at += 36;
        continue;
      }
      if (left < 4) break;
      // The length is masked with the last two bytes of the previous hash in this direction.
      const size_t n = tools::LE16(p) ^ tools::LE16(lch_.data() + 14);
      const size_t r = RandLength(n, lch_, random_client_);
      // The 4 are the 2-byte length and the 2-byte tag: n = 100 and r = 30 need 134 bytes.
      if (left < n + r + 4) break;
      const auto h = tools::HmacMD5(ChunkKey(user_key_, recv_id_), std::span(p, n + r + 2));
      if (!std::equal(h.begin(), h.begin() + 2, p + n + r + 2)) return common::Fail(Bad("chunk tag"));
      // Replaced only now that the chunk is complete and its tag matches, since a retry needs the
      // old hash to unmask the same length.
      lch_ = h;
      size_t start = 2;
      // The data sits somewhere inside the random bytes. The position is drawn after the length
      // from the same generator, an order both ends must share, and the draw needs r above 0.
      if (n > 0 && r > 0) start += ChainRandStartPos(r, random_client_);
      const size_t old = dst.size();
      dst.resize(old + n);
      (void)dec_->Xor(std::span(p + start, n), std::span(dst).subspan(old));
      ++recv_id_;
      at += n + r + 4;
    }
    src.erase(src.begin(), src.begin() + static_cast<ptrdiff_t>(at));
    return {};
  }

  // `first_pad`: the two bytes the client drops from the first server chunk.
  void EncodeServer(std::vector<uint8_t>& dst, std::span<const uint8_t> data) override {
    std::vector<uint8_t> first;
    // data is pointed at first, which is therefore declared outside this block so that it outlives
    // the loop. Even an empty first call sends a chunk, holding just the two bytes.
    if (pack_id_ == 1) {
      first = {0xEE, 0xEE};
      Take(first, data);
      data = first;
    }
    auto& rand = tools::Or(base_.rand);
    while (!data.empty()) {
      const size_t n = std::min<size_t>(data.size(), 2800);
      const size_t start = dst.size();
      const auto key = ChunkKey(user_key_, pack_id_++);
      tools::PutLE16(dst, static_cast<uint16_t>(n ^ tools::LE16(lsh_.data() + 14)));
      const size_t r = RandLength(n, lsh_, random_server_);
      // The r random bytes are split around the data, q in front and r - q behind.
      const size_t q = r > 0 ? ChainRandStartPos(r, random_server_) : 0;
      tools::AppendRandBytes(dst, q, rand);
      const size_t d = dst.size();
      dst.resize(d + n);
      (void)enc_->Xor(data.first(n), std::span(dst).subspan(d));
      tools::AppendRandBytes(dst, r - q, rand);
      // Updated after the length mask and random length have used the old hash. It covers the
      // chunk from its length field on, and its first two bytes are the tag.
      lsh_ = tools::HmacMD5(key, std::span(dst).subspan(start));
      dst.insert(dst.end(), lsh_.begin(), lsh_.begin() + 2);
      data = data.subspan(n);
    }
  }

  common::Result<std::vector<uint8_t>> DecodeClientPacket(std::span<const uint8_t> d) override {
    if (d.size() < 9) return common::Fail(Bad("short datagram"));
    const auto tag = tools::HmacMD5(user_key_, d.first(d.size() - 1));
    if (tag[0] != d.back()) return common::Fail(Bad("datagram tag"));
    // The last 8 bytes are 3 random ones that seed this hash, the masked user id in 4, and a
    // 1-byte tag.
    const auto h = tools::HmacMD5(base_.Key, d.subspan(d.size() - 8, 3));
    seen_user_id = tools::LE32(d.data() + d.size() - 5) ^ tools::LE32(h.data());
    tools::XorShift128Plus g;
    g.InitFromBin(h);
    // The padding length, 0 to 126, isn't sent; both sides derive it from the hash. A 100-byte
    // datagram with r = 20 holds 72 bytes of payload.
    const size_t r = g.Next() % 127;
    std::vector<uint8_t> out(d.begin(), d.end() - 8 - static_cast<ptrdiff_t>(r));
    (void)(*lib::crypto::NewRc4(ChainRc4Key(user_key_, h)))->Xor(out, out);
    return out;
  }
  // The server's trailer is 7 random bytes and the tag, with no user id, so the hash is taken over
  // all 7 rather than 3.
  std::vector<uint8_t> EncodeServerPacket(std::span<const uint8_t> p) override {
    std::vector<uint8_t> t(7);
    tools::Or(base_.rand).Bytes(t);
    const auto h = tools::HmacMD5(base_.Key, t);
    tools::XorShift128Plus g;
    g.InitFromBin(h);
    const size_t r = g.Next() % 127;
    std::vector<uint8_t> out(p.begin(), p.end());
    (void)(*lib::crypto::NewRc4(ChainRc4Key(user_key_, h)))->Xor(out, out);
    // Appended after the encryption, so the padding takes no part in the keystream.
    tools::AppendRandBytes(out, r, tools::Or(base_.rand));
    Take(out, t);
    out.push_back(tools::HmacMD5(user_key_, out)[0]);
    return out;
  }

 private:
  size_t RandLength(size_t n, std::span<const uint8_t> hash, tools::XorShift128Plus& g) const {
    return b_ ? ChainBRandLength(n, hash, g, list1_, list2_, base_.Overhead) : ChainARandLength(n, hash, g);
  }

  Base base_;
  std::vector<uint8_t> user_key_;
  bool b_;
  std::vector<uint8_t> key_;
  std::vector<int> list1_, list2_;
  bool first_done_ = false;
  // The latest hash of each direction: lch_ for client chunks, lsh_ for server chunks.
  std::array<uint8_t, 16> lch_{}, lsh_{};
  lib::crypto::KeystreamPtr enc_, dec_;
  tools::XorShift128Plus random_client_, random_server_;
  uint32_t recv_id_ = 1, pack_id_ = 1;
};

}  // namespace mirror_detail

// `base` as the protocol saw it (Overhead included); `user_key` the key the server knows the user by.
inline std::unique_ptr<Mirror> NewMirror(std::string_view name, const Base& base, std::span<const uint8_t> iv,
                                         std::vector<uint8_t> user_key) {
  using namespace mirror_detail;
  if (name == "origin") return std::make_unique<Origin>();
  if (name == "auth_sha1_v4") return std::make_unique<Sha1V4>(base, iv);
  if (name == "auth_aes128_md5")
    return std::make_unique<Aes128>(base, iv, std::move(user_key), Aes128MD5Functions());
  if (name == "auth_aes128_sha1")
    return std::make_unique<Aes128>(base, iv, std::move(user_key), Aes128SHA1Functions());
  if (name == "auth_chain_a") return std::make_unique<Chain>(base, iv, std::move(user_key), false);
  if (name == "auth_chain_b") return std::make_unique<Chain>(base, iv, std::move(user_key), true);
  throw std::invalid_argument("no mirror");
}

}  // namespace transport::ssr::protocol
