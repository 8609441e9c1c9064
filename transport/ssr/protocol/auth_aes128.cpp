/*
 * Frames a TCP stream and UDP packets with HMAC tags made from per-user keys; the MD5 and SHA-1
 * kinds differ only in the function table they pass in. AuthAES128 builds one Shared, and the
 * codecs it makes hold on to it, each stream codec taking its own counters from the shared
 * AuthData. On a stream the first non-empty write starts with an authentication header, and the
 * rest is cut into chunks whose tag key includes a running number. Decode counts the server's
 * chunks in the same way, so chunks must be handled once and in order.
 */
#include <algorithm>
#include <cmath>

#include "transport/ssr/protocol/chunk.h"
#include "transport/ssr/protocol/protocol.h"

namespace transport::ssr::protocol {

using common::Result;

namespace {

// Copies a fixed-size digest into a vector, so that MD5's 16 bytes and SHA-1's 20 fit the same
// function type.
template <auto F>
std::vector<uint8_t> AsVector(std::span<const uint8_t> data) {
  const auto a = F(data);
  return {a.begin(), a.end()};
}
template <auto F>
std::vector<uint8_t> AsVector2(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  const auto a = F(key, data);
  return {a.begin(), a.end()};
}

}  // namespace

// The table is a function-local static, so the pointer that Shared keeps to it stays valid for the
// life of the program.
const Aes128Functions& Aes128MD5Functions() {
  static const Aes128Functions f{"auth_aes128_md5", AsVector2<tools::HmacMD5>, AsVector<tools::MD5Sum>};
  return f;
}
const Aes128Functions& Aes128SHA1Functions() {
  static const Aes128Functions f{"auth_aes128_sha1", AsVector2<tools::HmacSHA1>, AsVector<tools::SHA1Sum>};
  return f;
}

// The number is appended as 4 little-endian bytes, so a chunk that is repeated or moved no longer
// matches its tag.
std::vector<uint8_t> ChunkKey(std::span<const uint8_t> user_key, uint32_t id) {
  std::vector<uint8_t> k(user_key.begin(), user_key.end());
  tools::PutLE32(k, id);
  return k;
}

// Appends a 2-byte total, 2 bytes of tag over it, the padding with its own length field, the data
// and a 4-byte tag over all of that. The padding's length field takes 1 byte below 128 and 3 from
// there on, hence 9 or 11: 100 data bytes with r = 10 give a total of 119, which counts the total
// field itself.
void PackAes128Data(std::vector<uint8_t>& out, std::span<const uint8_t> data, size_t r,
                    std::span<const uint8_t> chunk_key, const Aes128Functions& f, tools::Rand& rand) {
  const size_t start = out.size();
  const size_t total = data.size() + r + (r < 128 ? 9 : 11);
  tools::PutLE16(out, static_cast<uint16_t>(total));
  const auto len_tag = f.hmac(chunk_key, std::span(out).subspan(start, 2));
  out.insert(out.end(), len_tag.begin(), len_tag.begin() + 2);
  PackRandData(out, r, false, rand);
  out.insert(out.end(), data.begin(), data.end());
  const auto tag = f.hmac(chunk_key, std::span(out).subspan(start));
  out.insert(out.end(), tag.begin(), tag.begin() + 4);
}

// Maps a uniform s from 0..1 to v by solving (1 - kD)v + kD v² = s, so small results are somewhat
// likelier than large ones. With m = 1000, s = 0.5 gives v = 0.4266 and a result of 426. The plain
// s branch avoids a division by zero if kD is ever set to about 0.
size_t TrapezoidRandom(size_t m, tools::Rand& rand) {
  constexpr double kD = -0.3;
  const double s = rand.Float64();
  const double v =
      std::abs(kD) > 0.000001 ? (std::sqrt((1 - kD) * (1 - kD) + 4 * kD * s) - (1 - kD)) / (2 * kD) : s;
  return static_cast<size_t>(double(m) * v);
}

// Here n is the chunk's size and w that of the whole write; large writes get no padding. The order
// of the tests matters: 1451 is dealt with first because 1451 - n would be 0, and sizes above 2910
// go before 2911 - n could wrap around. A chunk of 1000 bytes draws from a range of 451.
size_t Aes128RandLength(size_t n, size_t w, int overhead, tools::Rand& rand) {
  if (static_cast<long long>(w) >= 32768 - overhead || n == 1451) return 0;
  if (n > 2910) return rand.Intn(32);
  if (n > 1451) return TrapezoidRandom(2911 - n, rand);
  if (n <= 900) return TrapezoidRandom(1451 - n, rand);
  return rand.Intn(1451 - n);
}

namespace {

// A full chunk gets at most 31 bytes of padding, so its total is at most 8100 + 31 + 9 = 8140,
// under the 8191 that Decode takes as its own limit.
constexpr size_t kMaxChunk = 8100;

const common::Error ErrMac("auth_aes128 decode data wrong mac");
const common::Error ErrLength("auth_aes128 decode data wrong length");
const common::Error ErrChecksum("auth_aes128 decode data wrong checksum");
const common::Error ErrStart("auth_aes128 decode data wrong random length");

// What every connection of a proxy shares.
struct Shared {
  Base base;
  const Aes128Functions* f;
  UserData user;
  // Mutable because each new stream codec draws its counters from it through a pointer to const.
  mutable AuthData auth;
};

class Aes128Codec final : public StreamCodec {
 public:
  Aes128Codec(std::shared_ptr<const Shared> s, std::span<const uint8_t> iv)
      : s_(std::move(s)), counters_(s_->auth.Next(tools::Or(s_->base.rand))) {
    key_.assign(iv.begin(), iv.end());
    key_.insert(key_.end(), s_->base.Key.begin(), s_->base.Key.end());
  }

  Result<void> Encode(std::vector<uint8_t>& dst, std::span<const uint8_t> b) override {
    auto& rand = tools::Or(s_->base.rand);
    // Taken before the header uses up part of b, since the padding rule looks at the size of the
    // whole write.
    const size_t w = b.size();
    if (!sent_header_) {
      const size_t l1 = GetDataLength(b, rand);
      if (l1 > 0) PackAuthData(dst, b.first(l1), rand);
      sent_header_ = true;
      b = b.subspan(l1);
    }
    while (!b.empty()) {
      const size_t n = std::min(b.size(), kMaxChunk);
      const size_t r = Aes128RandLength(n, w, s_->base.Overhead, rand);
      // Numbers start at 1 with the first chunk after the header; the header itself uses none.
      PackAes128Data(dst, b.first(n), r, ChunkKey(s_->user.userKey, pack_id_++), *s_->f, rand);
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
    size_t at = 0;
    // Drops the rest of the input, while dst keeps what earlier chunks of this call gave. With raw
    // set, later calls pass bytes through unchanged.
    auto fail = [&](const common::Error& e, bool raw) -> Result<void> {
      src.clear();
      raw_trans_ = raw_trans_ || raw;
      return common::Fail(e);
    };
    while (src.size() - at >= 5) {
      const uint8_t* p = src.data() + at;
      const auto key = ChunkKey(s_->user.userKey, recv_id_);
      const auto len_tag = s_->f->hmac(key, std::span(p, 2));
      // The length has its own tag so that it can be checked before the rest of the chunk is
      // waited for.
      if (!std::equal(len_tag.begin(), len_tag.begin() + 2, p + 2)) return fail(ErrMac, false);
      const size_t total = tools::LE16(p);
      if (total < 7 || total > 8191) return fail(ErrLength, true);
      // The partial chunk stays in src and recv_id_ is unchanged, so the next call starts again at
      // its first byte.
      if (src.size() - at < total) break;
      const auto tag = s_->f->hmac(key, std::span(p, total - 4));
      if (!std::equal(tag.begin(), tag.begin() + 4, p + total - 4)) return fail(ErrChecksum, true);
      ++recv_id_;
      const size_t start = RandDataEnd(std::span(p, total), false);
      // A padding end beyond the data would turn the range copied below backwards.
      if (start > total - 4) return fail(ErrStart, true);
      dst.insert(dst.end(), p + start, p + total - 4);
      at += total;
    }
    src.erase(src.begin(), src.begin() + static_cast<ptrdiff_t>(at));
    return {};
  }

 private:
  // The fixed parts add up to the 35 used below: 1 check byte, 6 tag bytes, 4 of user id, 16 of
  // encrypted data and two 4-byte tags. With 100 data bytes and r = 50 the length field says 185.
  void PackAuthData(std::vector<uint8_t>& out, std::span<const uint8_t> data, tools::Rand& rand) {
    const size_t start = out.size();
    const size_t r = data.size() <= 400 ? rand.Intn(1024) : rand.Intn(512);
    uint8_t check = 0;
    rand.Bytes(std::span(&check, 1));
    out.push_back(check);
    const auto check_tag = s_->f->hmac(key_, std::span(&check, 1));
    out.insert(out.end(), check_tag.begin(), check_tag.begin() + 6);
    const size_t uid_at = out.size();
    out.insert(out.end(), std::begin(s_->user.userID), std::end(s_->user.userID));
    PutEncryptedData(out, s_->user.userKey, s_->f->salt, static_cast<uint16_t>(data.size() + r + 35),
                     static_cast<uint16_t>(r), NowSeconds(s_->base), counters_);
    // This tag covers the user id and the encrypted block, and is keyed with IV and cipher key;
    // the closing tag is keyed with the user key and covers the header from its first byte.
    const auto block_tag = s_->f->hmac(key_, std::span(out).subspan(uid_at, 20));
    out.insert(out.end(), block_tag.begin(), block_tag.begin() + 4);
    tools::AppendRandBytes(out, r, rand);
    out.insert(out.end(), data.begin(), data.end());
    const auto tag = s_->f->hmac(s_->user.userKey, std::span(out).subspan(start));
    out.insert(out.end(), tag.begin(), tag.begin() + 4);
  }

  std::shared_ptr<const Shared> s_;
  AuthCounters counters_;
  std::vector<uint8_t> key_;  // client IV followed by the cipher key
  bool sent_header_ = false;
  bool raw_trans_ = false;
  uint32_t pack_id_ = 1;
  uint32_t recv_id_ = 1;
};

class Aes128Packet final : public PacketCodec {
 public:
  explicit Aes128Packet(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}

  Result<void> EncodePacket(std::vector<uint8_t>& dst, std::span<const uint8_t> payload) override {
    const size_t start = dst.size();
    dst.insert(dst.end(), payload.begin(), payload.end());
    dst.insert(dst.end(), std::begin(s_->user.userID), std::end(s_->user.userID));
    const auto tag = s_->f->hmac(s_->user.userKey, std::span(dst).subspan(start));
    dst.insert(dst.end(), tag.begin(), tag.begin() + 4);
    return {};
  }

  // Replies are checked with the cipher key, not the user key that EncodePacket uses, and no user
  // id is removed. The result is a view into d, so it lives only as long as that buffer.
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> d) override {
    if (d.size() < 4) return common::Fail(ErrLength);
    const auto tag = s_->f->hmac(s_->base.Key, d.first(d.size() - 4));
    if (!std::equal(tag.begin(), tag.begin() + 4, d.end() - 4)) return common::Fail(ErrChecksum);
    return d.first(d.size() - 4);
  }

 private:
  std::shared_ptr<const Shared> s_;
};

class AuthAES128 final : public Protocol {
 public:
  AuthAES128(const Base& base, const Aes128Functions& f) {
    auto s = std::make_shared<Shared>();
    s->base = base;
    s->f = &f;
    s->user = InitUserData(base, f.salt, true, f.digest);
    s_ = std::move(s);
  }
  std::unique_ptr<StreamCodec> NewStreamCodec(std::span<const uint8_t> iv) const override {
    return std::make_unique<Aes128Codec>(s_, iv);
  }
  std::unique_ptr<PacketCodec> NewPacketCodec() const override { return std::make_unique<Aes128Packet>(s_); }

 private:
  std::shared_ptr<const Shared> s_;
};

}  // namespace

std::unique_ptr<Protocol> NewAuthAES128MD5(const Base& base) {
  return std::make_unique<AuthAES128>(base, Aes128MD5Functions());
}
std::unique_ptr<Protocol> NewAuthAES128SHA1(const Base& base) {
  return std::make_unique<AuthAES128>(base, Aes128SHA1Functions());
}

}  // namespace transport::ssr::protocol
