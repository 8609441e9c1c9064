/*
 * Encrypts a stream or packets with RC4 and hides their sizes behind random padding whose length
 * is never sent: both ends derive it from a shared hash. On a stream that hash is the HMAC of the
 * previous chunk in the same direction, so chunks must be handled once and in order. The first
 * Encode makes both ciphers and seeds both hash chains, which is why Decode fails before it.
 * AuthChain keeps what connections share, ChainCodec holds one connection's state, and ChainPacket
 * derives everything anew for each packet. The two kinds differ in their salt and in how padding
 * lengths are chosen.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "lib/crypto/keystream.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/ssr/protocol/chunk.h"
#include "transport/ssr/protocol/protocol.h"

namespace transport::ssr::protocol {

using common::Result;

// The Base64 texts of both values are joined and run through the key derivation as a password. The
// hash makes the RC4 key new for each connection or packet.
std::vector<uint8_t> ChainRc4Key(std::span<const uint8_t> user_key, std::span<const uint8_t> hash) {
  return shadowsocks::core::Kdf(tools::Base64(user_key) + tools::Base64(hash), 16);
}

// Gives an offset from 0 to m - 1 and needs m above 0. It takes one step of g, so both ends must
// call it in the same cases.
size_t ChainRandStartPos(size_t m, tools::XorShift128Plus& g) { return (g.Next() % 8589934609ull) % m; }

// Both tables come from the key alone, so the two ends get the same ones without sending them. The
// first gets 4 to 11 sizes, the second 8 to 23. Each count is drawn just before its list, and
// another order would give other tables.
void ChainInitDataSize(std::span<const uint8_t> key, std::vector<int>& list1, std::vector<int>& list2) {
  tools::XorShift128Plus g;
  g.InitFromBin(key);
  auto fill = [&](std::vector<int>& list, uint64_t count) {
    list.clear();
    // Sizes stay below 1440 but are not evenly spread: 1500 and 2100 both end up as 60. All three
    // remainders are needed to match the other end.
    for (uint64_t i = 0; i < count; ++i) list.push_back(static_cast<int>(g.Next() % 2340 % 2040 % 1440));
    // ChainBRandLength searches these lists with lower_bound, which needs them sorted.
    std::sort(list.begin(), list.end());
  };
  fill(list1, g.Next() % 8 + 4);
  fill(list2, g.Next() % 16 + 8);
}

namespace {
// Short data gets the widest range: up to 1020 bytes of padding at 400 or less, but at most 30
// above 1300.
size_t ByLength(size_t n, tools::XorShift128Plus& g) {
  if (n > 1300) return g.Next() % 31;
  if (n > 900) return g.Next() % 127;
  if (n > 400) return g.Next() % 521;
  return g.Next() % 1021;
}
}  // namespace

// Seeding g again from the hash and n makes the result depend on those two alone. It also leaves g
// where ChainRandStartPos goes on from.
size_t ChainARandLength(size_t n, std::span<const uint8_t> hash, tools::XorShift128Plus& g) {
  if (n > 1440) return 0;
  g.InitFromBinAndLength(hash, static_cast<uint16_t>(n));
  return ByLength(n, g);
}

// Pads the chunk up to a size from the tables. With list1 = {100, 500, 900, 1200}, n = 396 and
// overhead 4, want is 400 and p1 is 1; a draw of 1 picks 900 and returns 500, while a draw of 3
// runs off the end and moves on to list2. Both lists must be non-empty.
size_t ChainBRandLength(size_t n, std::span<const uint8_t> hash, tools::XorShift128Plus& g,
                        const std::vector<int>& list1, const std::vector<int>& list2, int overhead) {
  if (n >= 1440) return 0;
  g.InitFromBinAndLength(hash, static_cast<uint16_t>(n));
  const int want = static_cast<int>(n) + overhead;
  const size_t p1 = std::lower_bound(list1.begin(), list1.end(), want) - list1.begin();
  const size_t f1 = p1 + g.Next() % list1.size();
  // Entries from p1 on are at least want, so the difference cannot be negative.
  if (f1 < list1.size()) return static_cast<size_t>(list1[f1] - want);
  const size_t p2 = std::lower_bound(list2.begin(), list2.end(), want) - list2.begin();
  const size_t f2 = p2 + g.Next() % list2.size();
  if (f2 < list2.size()) return static_cast<size_t>(list2[f2] - want);
  // With 8 entries and p2 = 3, draws 0 to 4 pick an entry, 5 and 6 give no padding, and only 7,
  // the largest, goes on to ByLength.
  if (f2 < p2 + list2.size() - 1) return 0;
  return ByLength(n, g);
}

namespace {

// Chunks above 1440 bytes get no padding, so n + r is at most 2800, under the 4096 at which Decode
// gives up.
constexpr size_t kMaxChunk = 2800;

const common::Error ErrLength("auth_chain decode data wrong length");
const common::Error ErrChecksum("auth_chain decode data wrong checksum");
const common::Error ErrFirstChunk("auth_chain decode data first chunk too short");
const common::Error ErrNotStarted("auth_chain decode data before the first write");
const common::Error ErrRandLength("auth_chain decode data wrong random length");

struct Shared {
  Base base;
  UserData user;
  std::string salt;
  bool b = false;
  std::vector<int> list1, list2;  // auth_chain_b's size tables, the same for every connection
  mutable AuthData auth;
};

lib::crypto::KeystreamPtr Rc4(std::span<const uint8_t> key) {
  auto k = lib::crypto::NewRc4(key);
  if (!k) std::abort();  // a 16-byte key never fails
  return std::move(*k);
}

// The same call encrypts and decrypts, and it moves the keystream on, so each byte of a stream
// must pass through exactly once. In and out may be the same bytes, as in DecodePacket.
void Xor(lib::crypto::Keystream& k, std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (!k.Xor(in, out)) std::abort();  // RC4 has no limit
}

using Hash = std::array<uint8_t, tools::kMd5Size>;

class ChainCodec final : public StreamCodec {
 public:
  ChainCodec(std::shared_ptr<const Shared> s, std::span<const uint8_t> iv)
      : s_(std::move(s)), counters_(s_->auth.Next(tools::Or(s_->base.rand))) {
    key_.assign(iv.begin(), iv.end());
    key_.insert(key_.end(), s_->base.Key.begin(), s_->base.Key.end());
  }

  Result<void> Encode(std::vector<uint8_t>& dst, std::span<const uint8_t> b) override {
    auto& rand = tools::Or(s_->base.rand);
    if (!sent_header_) {
      const size_t l1 = GetDataLength(b, rand);
      // Called even when l1 is 0, since this call makes the ciphers and seeds the hashes that the
      // rest of the codec needs.
      PackAuthData(dst, b.first(l1), rand);
      sent_header_ = true;
      b = b.subspan(l1);
    }
    while (!b.empty()) {
      const size_t n = std::min(b.size(), kMaxChunk);
      PackData(dst, b.first(n), rand);
      b = b.subspan(n);
    }
    return {};
  }

  Result<void> Decode(std::vector<uint8_t>& dst, std::vector<uint8_t>& src) override {
    if (raw_trans_) {
      dst.insert(dst.end(), src.begin(), src.end());
      src.clear();
      return {};
    }
    if (!decrypter_) {
      src.clear();
      return common::Fail(ErrNotStarted);
    }
    size_t at = 0;
    auto fail = [&](const common::Error& e) -> Result<void> {
      src.clear();
      raw_trans_ = true;
      return common::Fail(e);
    };
    while (src.size() - at >= 5) {
      const uint8_t* p = src.data() + at;
      const size_t n = tools::LE16(p) ^ tools::LE16(last_server_hash_.data() + 14);
      // Uses the same inputs as the sender, so it finds the same padding length.
      const size_t r = RandLength(n, last_server_hash_, random_server_);
      // Nothing has proved n yet, so it is bounded before the code waits for that many bytes.
      if (n + r >= 4096) return fail(ErrLength);
      // Stopping here is harmless: the hash and recv_id_ have not moved, and RandLength seeds its
      // generator again when the chunk is retried.
      if (src.size() - at < n + r + 4) break;
      const auto key = ChunkKey(s_->user.userKey, recv_id_);
      const auto h = tools::HmacMD5(key, std::span(p, n + r + 2));
      if (!std::equal(h.begin(), h.begin() + 2, p + n + r + 2)) return fail(ErrChecksum);
      // The full 16 bytes go into the chain although only 2 are sent. This waits for the tag
      // check, since it decides how the next chunk is read.
      last_server_hash_ = h;
      size_t start = 2;
      // The offset is drawn only when there are both data and padding, the same condition as in
      // PackData.
      if (n > 0 && r > 0) start += ChainRandStartPos(r, random_server_);
      if (recv_id_ == 1 && n < 2) return fail(ErrFirstChunk);
      // The first chunk starts with 2 bytes that are not payload. They are still decrypted, to
      // keep the keystream in step, and then removed.
      const size_t drop = recv_id_ == 1 ? 2 : 0;
      const size_t old = dst.size();
      dst.resize(old + n);
      Xor(*decrypter_, std::span(p + start, n), std::span(dst).subspan(old));
      dst.erase(dst.begin() + static_cast<ptrdiff_t>(old), dst.begin() + static_cast<ptrdiff_t>(old + drop));
      ++recv_id_;
      at += n + r + 4;
    }
    src.erase(src.begin(), src.begin() + static_cast<ptrdiff_t>(at));
    return {};
  }

 private:
  size_t RandLength(size_t n, std::span<const uint8_t> hash, tools::XorShift128Plus& g) const {
    if (s_->b) return ChainBRandLength(n, hash, g, s_->list1, s_->list2, s_->base.Overhead);
    return ChainARandLength(n, hash, g);
  }

  // Writes 4 random bytes, 8 bytes of their hash, the masked user id, 16 encrypted bytes and a
  // 4-byte tag, then the first chunk. PackData must come last because it uses the encrypter and
  // the client hash set up here.
  void PackAuthData(std::vector<uint8_t>& out, std::span<const uint8_t> data, tools::Rand& rand) {
    uint8_t rnd[4];
    rand.Bytes(rnd);
    out.insert(out.end(), std::begin(rnd), std::end(rnd));
    last_client_hash_ = tools::HmacMD5(key_, rnd);
    out.insert(out.end(), last_client_hash_.begin(), last_client_hash_.begin() + 8);
    const auto rc4_key = ChainRc4Key(s_->user.userKey, last_client_hash_);
    encrypter_ = Rc4(rc4_key);
    // Both directions start from the same key but need their own keystream, since they advance
    // independently.
    decrypter_ = Rc4(rc4_key);
    const size_t uid_at = out.size();
    // The mask is bytes 8 to 11 of the hash, which are not among the 8 sent just before.
    tools::PutLE32(out, tools::LE32(s_->user.userID) ^ tools::LE32(last_client_hash_.data() + 8));
    PutEncryptedData(out, s_->user.userKey, s_->salt, static_cast<uint16_t>(s_->base.Overhead), 0,
                     NowSeconds(s_->base), counters_);
    last_server_hash_ = tools::HmacMD5(s_->user.userKey, std::span(out).subspan(uid_at, 20));
    out.insert(out.end(), last_server_hash_.begin(), last_server_hash_.begin() + 4);
    PackData(out, data, rand);
  }

  void PackData(std::vector<uint8_t>& out, std::span<const uint8_t> data, tools::Rand& rand) {
    const size_t start = out.size();
    const auto key = ChunkKey(s_->user.userKey, pack_id_++);
    // The length is masked with the last two bytes of the previous hash, which do not appear on
    // the wire.
    tools::PutLE16(out, static_cast<uint16_t>(data.size() ^ tools::LE16(last_client_hash_.data() + 14)));
    const size_t r = RandLength(data.size(), last_client_hash_, random_client_);
    auto put_data = [&] {
      const size_t at = out.size();
      out.resize(at + data.size());
      Xor(*encrypter_, data, std::span(out).subspan(at));
    };
    if (data.empty()) {
      tools::AppendRandBytes(out, r, rand);
    } else if (r == 0) {
      put_data();
    } else {
      // The padding is split around the data: with r = 100 and q = 30, 30 random bytes go before
      // it and 70 after.
      const size_t q = ChainRandStartPos(r, random_client_);
      tools::AppendRandBytes(out, q, rand);
      put_data();
      tools::AppendRandBytes(out, r - q, rand);
    }
    // Replaced only at the end, because the length mask and the padding above still need the
    // previous hash.
    last_client_hash_ = tools::HmacMD5(key, std::span(out).subspan(start));
    out.insert(out.end(), last_client_hash_.begin(), last_client_hash_.begin() + 2);
  }

  std::shared_ptr<const Shared> s_;
  AuthCounters counters_;
  std::vector<uint8_t> key_;  // client IV followed by the cipher key
  bool sent_header_ = false;
  bool raw_trans_ = false;
  Hash last_client_hash_{};
  Hash last_server_hash_{};
  lib::crypto::KeystreamPtr encrypter_;
  lib::crypto::KeystreamPtr decrypter_;
  tools::XorShift128Plus random_client_;
  tools::XorShift128Plus random_server_;
  uint32_t pack_id_ = 1;
  uint32_t recv_id_ = 1;
};

class ChainPacket final : public PacketCodec {
 public:
  explicit ChainPacket(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}

  // Appends the encrypted payload, r random bytes, 3 random bytes, the masked user id and 1 tag
  // byte. The 3 bytes go out in the clear because r, the RC4 key and the id mask all derive from
  // their hash.
  Result<void> EncodePacket(std::vector<uint8_t>& dst, std::span<const uint8_t> payload) override {
    auto& rand = tools::Or(s_->base.rand);
    uint8_t r3[3];
    rand.Bytes(r3);
    const auto h = tools::HmacMD5(s_->base.Key, r3);
    tools::XorShift128Plus g;
    g.InitFromBin(h);
    const size_t r = g.Next() % 127;
    const size_t start = dst.size();
    dst.resize(start + payload.size());
    Xor(*Rc4(ChainRc4Key(s_->user.userKey, h)), payload, std::span(dst).subspan(start));
    tools::AppendRandBytes(dst, r, rand);
    dst.insert(dst.end(), std::begin(r3), std::end(r3));
    tools::PutLE32(dst, tools::LE32(s_->user.userID) ^ tools::LE32(h.data()));
    const auto tag = tools::HmacMD5(s_->user.userKey, std::span(dst).subspan(start));
    dst.push_back(tag[0]);
    return {};
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> d) override {
    if (d.size() < 9) return common::Fail(ErrLength);
    const auto tag = tools::HmacMD5(s_->user.userKey, d.first(d.size() - 1));
    if (tag[0] != d.back()) return common::Fail(ErrChecksum);
    // A reply's trailer is laid out differently from a sent packet's: 7 bytes feed the hash and 1
    // is the tag, with no user id.
    const auto h = tools::HmacMD5(s_->base.Key, d.subspan(d.size() - 8, 7));
    tools::XorShift128Plus g;
    g.InitFromBin(h);
    const size_t r = g.Next() % 127;
    // Without this check the subtraction below would wrap around on a short packet, since r can be
    // as large as 126.
    if (r > d.size() - 8) return common::Fail(ErrRandLength);
    const auto payload = d.first(d.size() - 8 - r);
    // Decrypts in place, so the returned span points into the caller's buffer and the encrypted
    // bytes are gone.
    Xor(*Rc4(ChainRc4Key(s_->user.userKey, h)), payload, payload);
    return payload;
  }

 private:
  std::shared_ptr<const Shared> s_;
};

class AuthChain final : public Protocol {
 public:
  AuthChain(const Base& base, bool b) {
    auto s = std::make_shared<Shared>();
    s->base = base;
    s->salt = b ? "auth_chain_b" : "auth_chain_a";
    s->b = b;
    s->user = InitUserData(base, s->salt, false, nullptr);
    // Filled before s becomes a pointer to const; after that, connections only read the tables.
    if (b) ChainInitDataSize(base.Key, s->list1, s->list2);
    s_ = std::move(s);
  }
  std::unique_ptr<StreamCodec> NewStreamCodec(std::span<const uint8_t> iv) const override {
    return std::make_unique<ChainCodec>(s_, iv);
  }
  std::unique_ptr<PacketCodec> NewPacketCodec() const override { return std::make_unique<ChainPacket>(s_); }

 private:
  std::shared_ptr<const Shared> s_;
};

}  // namespace

std::unique_ptr<Protocol> NewAuthChainA(const Base& base) { return std::make_unique<AuthChain>(base, false); }
std::unique_ptr<Protocol> NewAuthChainB(const Base& base) { return std::make_unique<AuthChain>(base, true); }

}  // namespace transport::ssr::protocol
