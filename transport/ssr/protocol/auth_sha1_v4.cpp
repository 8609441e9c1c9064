/*
 * Frames a TCP stream for auth_sha1_v4 and takes the frames apart again. The codec's first Encode
 * puts the head of the data into a packet that is bound to the key by a CRC and an HMAC-SHA1 tag;
 * all that follows goes into plain chunks made by PackSha1V4Data. Decode expects such chunks from
 * the first byte, because the peer sends no authentication packet. Each stream gets its own codec,
 * while the counters come from one AuthData held by the protocol object.
 */
#include <algorithm>

#include "transport/ssr/protocol/chunk.h"
#include "transport/ssr/protocol/protocol.h"

namespace transport::ssr::protocol {

using common::Result;

// The length field counts itself: r = 10 writes 11 and takes 11 bytes in all, r = 200 writes 0xFF
// and 203 and takes 203. The largest short form is 128, so it can't be mistaken for the 0xFF
// marker.
void PackRandData(std::vector<uint8_t>& out, size_t r, bool big_endian, tools::Rand& rand) {
  if (r < 128) {
    out.push_back(uint8_t(r + 1));
  } else {
    out.push_back(0xFF);
    const auto v = static_cast<uint16_t>(r + 3);
    big_endian ? tools::PutBE16(out, v) : tools::PutLE16(out, v);
  }
  tools::AppendRandBytes(out, r, rand);
}

size_t RandDataEnd(std::span<const uint8_t> chunk, bool big_endian) {
  if (chunk.size() < 5) return 0;
  // The stored length includes its own field, so 4 plus it lands on the data: a byte of 11 gives
  // offset 15. The result isn't compared with the chunk size here; Decode does that.
  if (chunk[4] != 0xFF) return 4 + size_t(chunk[4]);
  if (chunk.size() < 7) return 0;
  return 4 + size_t(big_endian ? tools::BE16(chunk.data() + 5) : tools::LE16(chunk.data() + 5));
}

size_t Sha1V4RandLength(size_t n, tools::Rand& rand) {
  if (n > 1200) return 0;
  return n > 400 ? rand.Intn(256) : rand.Intn(512);
}

void PackSha1V4Data(std::vector<uint8_t>& out, std::span<const uint8_t> data, size_t r, tools::Rand& rand) {
  const size_t start = out.size();
  // The 9 is length 2, CRC 2, random length 1 and Adler-32 4; the long random form adds two more.
  // 100 data bytes with r = 10 make 119.
  const size_t total = data.size() + r + (r < 128 ? 9 : 11);
  tools::PutBE16(out, static_cast<uint16_t>(total));
  const uint32_t crc = tools::Crc32(std::span(out).subspan(start, 2));
  tools::PutLE16(out, static_cast<uint16_t>(crc));
  PackRandData(out, r, true, rand);
  out.insert(out.end(), data.begin(), data.end());
  tools::PutLE32(out, tools::Adler32(std::span(out).subspan(start)));
}

namespace {

constexpr size_t kMaxChunk = 8100;
constexpr std::string_view kName = "auth_sha1_v4";

const common::Error ErrCrc("auth_sha1_v4 decode data wrong crc32");
const common::Error ErrLength("auth_sha1_v4 decode data wrong length");
const common::Error ErrAdler("auth_sha1_v4 decode data wrong adler32");
const common::Error ErrStart("auth_sha1_v4 decode data wrong random length");

class Sha1V4Codec final : public StreamCodec {
 public:
  Sha1V4Codec(std::shared_ptr<const Base> base, AuthCounters counters, std::span<const uint8_t> iv)
      : holder_(std::move(base)), base_(*holder_), counters_(counters), iv_(iv.begin(), iv.end()) {}

  Result<void> Encode(std::vector<uint8_t>& dst, std::span<const uint8_t> b) override {
    auto& rand = tools::Or(base_.rand);
    if (!sent_header_) {
      const size_t l1 = GetDataLength(b, rand);
      PackAuthData(dst, b.first(l1), rand);
      sent_header_ = true;
      b = b.subspan(l1);
    }
    while (!b.empty()) {
      const size_t n = std::min(b.size(), kMaxChunk);
      PackSha1V4Data(dst, b.first(n), Sha1V4RandLength(n, rand), rand);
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
    // Drops the unread input. Chunks decoded earlier in the same call stay in dst.
    auto fail = [&](const common::Error& e, bool raw) -> Result<void> {
      src.clear();
      raw_trans_ = raw_trans_ || raw;
      return common::Fail(e);
    };
    while (src.size() - at >= 5) {
      const uint8_t* p = src.data() + at;
      if (uint16_t(tools::Crc32(std::span(p, 2))) != tools::LE16(p + 2)) return fail(ErrCrc, false);
      const size_t total = tools::BE16(p);
      // From here on a failure also sets raw_trans_, after which Decode copies input through
      // unchanged; a CRC mismatch doesn't set it.
      if (total < 7 || total > 8191) return fail(ErrLength, true);
      if (src.size() - at < total) break;
      if (tools::Adler32(std::span(p, total - 4)) != tools::LE32(p + total - 4)) return fail(ErrAdler, true);
      const size_t start = RandDataEnd(std::span(p, total), true);
      if (start > total - 4) return fail(ErrStart, true);
      dst.insert(dst.end(), p + start, p + total - 4);
      at += total;
    }
    src.erase(src.begin(), src.begin() + static_cast<ptrdiff_t>(at));
    return {};
  }

 private:
  void PackAuthData(std::vector<uint8_t>& out, std::span<const uint8_t> data, tools::Rand& rand) {
    const size_t start = out.size();
    // The 12 added here are the time, client id and connection id that PutAuthData writes. They
    // are also part of the 29 below: 2 + 4 + 1 + 12 + 10.
    const size_t r = Sha1V4RandLength(data.size() + 12, rand);
    const size_t total = data.size() + r + (r < 128 ? 29 : 31);
    tools::PutBE16(out, static_cast<uint16_t>(total));
    std::vector<uint8_t> check(out.end() - 2, out.end());
    check.insert(check.end(), kName.begin(), kName.end());
    check.insert(check.end(), base_.Key.begin(), base_.Key.end());
    tools::PutLE32(out, tools::Crc32(check));
    PackRandData(out, r, true, rand);
    PutAuthData(out, NowSeconds(base_), counters_);
    out.insert(out.end(), data.begin(), data.end());
    // The HMAC key is the IV followed by the cipher key. The tag covers everything from the length
    // field on and is cut to 10 bytes.
    std::vector<uint8_t> key = iv_;
    key.insert(key.end(), base_.Key.begin(), base_.Key.end());
    const auto tag = tools::HmacSHA1(key, std::span(out).subspan(start));
    out.insert(out.end(), tag.begin(), tag.begin() + 10);
  }

  // Must stay declared before base_, which is initialised from *holder_.
  std::shared_ptr<const Base> holder_;
  const Base& base_;
  AuthCounters counters_;
  std::vector<uint8_t> iv_;
  bool sent_header_ = false;
  bool raw_trans_ = false;
};

class AuthSHA1V4 final : public Protocol {
 public:
  explicit AuthSHA1V4(const Base& base) : base_(std::make_shared<const Base>(base)) {}
  std::unique_ptr<StreamCodec> NewStreamCodec(std::span<const uint8_t> iv) const override {
    return std::make_unique<Sha1V4Codec>(base_, auth_.Next(tools::Or(base_->rand)), iv);
  }
  std::unique_ptr<PacketCodec> NewPacketCodec() const override { return NewOrigin(*base_)->NewPacketCodec(); }
  bool PassesPackets() const override { return true; }

 private:
  std::shared_ptr<const Base> base_;
  mutable AuthData auth_;
};

}  // namespace

std::unique_ptr<Protocol> NewAuthSHA1V4(const Base& base) { return std::make_unique<AuthSHA1V4>(base); }

}  // namespace transport::ssr::protocol
