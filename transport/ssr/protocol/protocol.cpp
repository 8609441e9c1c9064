#include "transport/ssr/protocol/protocol.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "common/net/conn_wrappers.h"
#include "lib/crypto/keystream.h"
#include "log/log.h"
#include "transport/shadowsocks/core/cipher.h"

namespace transport::ssr::protocol {

using common::Result;
using common::net::ConnPtr;
using common::net::PacketConnPtr;
using common::net::Task;

namespace {

constexpr size_t kReadSize = 32768;

class StreamState {
 public:
  StreamState(ConnPtr conn, std::unique_ptr<StreamCodec> codec)
      : conn_(std::move(conn)), codec_(std::move(codec)) {}

  Task<Result<size_t>> Write(std::span<const uint8_t> b) {
    if (b.empty()) co_return size_t{0};
    std::vector<uint8_t> out;
    out.reserve(b.size() + b.size() / 8 + 64);
    if (auto e = codec_->Encode(out, b); !e) co_return common::Fail(e.error());
    auto r = co_await conn_->Write(out);
    if (!r) co_return common::Fail(r.error());
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<uint8_t> out) {
    if (out.empty()) co_return size_t{0};
    for (;;) {
      if (decoded_pos_ < decoded_.size()) {
        const size_t n = std::min(out.size(), decoded_.size() - decoded_pos_);
        std::copy_n(decoded_.begin() + static_cast<ptrdiff_t>(decoded_pos_), n, out.begin());
        decoded_pos_ += n;
        if (decoded_pos_ == decoded_.size()) decoded_.clear(), decoded_pos_ = 0;
        co_return n;
      }
      // An error that came after decoded data is reported once that data has been read.
      if (pending_) co_return common::Fail(*pending_);
      const size_t at = under_decoded_.size();
      under_decoded_.resize(at + kReadSize);
      auto r = co_await conn_->Read(std::span(under_decoded_).subspan(at));
      under_decoded_.resize(at + (r ? *r : 0));
      if (!r) co_return common::Fail(r.error());
      if (auto d = codec_->Decode(decoded_, under_decoded_); !d) pending_ = d.error();
    }
  }

 private:
  ConnPtr conn_;
  std::unique_ptr<StreamCodec> codec_;
  std::vector<uint8_t> decoded_;
  size_t decoded_pos_ = 0;
  std::vector<uint8_t> under_decoded_;
  std::optional<common::Error> pending_;
};

class ProtocolConn final : public common::net::ForwardingConn {
 public:
  ProtocolConn(ConnPtr inner, std::unique_ptr<StreamCodec> codec)
      : common::net::ForwardingConn(inner), state_(std::make_shared<StreamState>(inner, std::move(codec))) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override { return ReadOn(state_, buf); }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override { return WriteOn(state_, buf); }
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer& b) override { return Conn::WriteBuffer(b); }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  static Task<Result<size_t>> ReadOn(std::shared_ptr<StreamState> s, std::span<uint8_t> buf) {
    co_return co_await s->Read(buf);
  }
  static Task<Result<size_t>> WriteOn(std::shared_ptr<StreamState> s, std::span<const uint8_t> buf) {
    co_return co_await s->Write(buf);
  }
  std::shared_ptr<StreamState> state_;
};

class ProtocolPacketConn final : public common::net::PacketConn {
 public:
  ProtocolPacketConn(PacketConnPtr inner, std::unique_ptr<PacketCodec> codec)
      : inner_(std::move(inner)), codec_(std::move(codec)) {}

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    return ReadFromOn(inner_, codec_, buf);
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const common::net::Socksaddr& to) override {
    return WriteToOn(inner_, codec_, buf, to);
  }
  Task<Result<WaitReadResult>> WaitReadFrom() override { return WaitOn(inner_, codec_); }
  Result<void> Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(common::net::Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(common::net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(common::net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  common::net::PacketConn* Upstream() override { return inner_.get(); }

 private:
  using Codec = std::shared_ptr<PacketCodec>;
  static Task<Result<ReadResult>> ReadFromOn(PacketConnPtr inner, Codec codec, std::span<uint8_t> buf) {
    auto r = co_await inner->ReadFrom(buf);
    if (!r) co_return common::Fail(r.error());
    auto p = codec->DecodePacket(buf.first(r->n));
    if (!p) co_return common::Fail(common::net::WithPacketSource(p.error(), r->from));
    std::memmove(buf.data(), p->data(), p->size());
    co_return ReadResult{p->size(), r->from};
  }
  static Task<Result<size_t>> WriteToOn(PacketConnPtr inner, Codec codec, std::span<const uint8_t> buf,
                                        common::net::Socksaddr to) {
    std::vector<uint8_t> out;
    out.reserve(buf.size() + 160);
    if (auto e = codec->EncodePacket(out, buf); !e) co_return common::Fail(e.error());
    auto w = co_await inner->WriteTo(out, to);
    if (!w) co_return common::Fail(w.error());
    co_return buf.size();
  }
  static Task<Result<WaitReadResult>> WaitOn(PacketConnPtr inner, Codec codec) {
    auto r = co_await inner->WaitReadFrom();
    if (!r) co_return common::Fail(r.error());
    auto p = codec->DecodePacket(r->data);
    if (!p) {
      if (r->release) r->release();
      co_return common::Fail(common::net::WithPacketSource(p.error(), r->from));
    }
    r->data = *p;
    co_return std::move(*r);
  }

  PacketConnPtr inner_;
  Codec codec_;
};

}  // namespace

ConnPtr Protocol::StreamConn(ConnPtr conn, std::span<const uint8_t> iv) const {
  return std::make_shared<ProtocolConn>(std::move(conn), NewStreamCodec(iv));
}

PacketConnPtr Protocol::PacketConn(PacketConnPtr pc) const {
  return std::make_shared<ProtocolPacketConn>(std::move(pc), NewPacketCodec());
}

AuthCounters AuthData::Next(tools::Rand& rand) {
  std::lock_guard lock(mu_);
  if (c_.connectionID == 0 || c_.connectionID > 0xFF000000u) {
    rand.Bytes(c_.clientID);
    c_.connectionID = static_cast<uint32_t>(rand.Intn(1u << 24));
  }
  ++c_.connectionID;
  return c_;
}

size_t GetHeadSize(std::span<const uint8_t> data, size_t def) {
  if (data.size() < 2) return def;
  switch (data[0] & 7) {
    case 1:
      return 7;
    case 3:
      return size_t(data[1]) + 4;
    case 4:
      return 19;
    default:
      return def;
  }
}

size_t GetDataLength(std::span<const uint8_t> data, tools::Rand& rand) {
  return std::min(data.size(), GetHeadSize(data) + rand.Intn(32));
}

uint32_t NowSeconds(const Base& base) {
  const auto now = base.clock ? base.clock() : std::chrono::system_clock::now();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

void PutAuthData(std::vector<uint8_t>& out, uint32_t now, const AuthCounters& c) {
  tools::PutLE32(out, now);
  out.insert(out.end(), std::begin(c.clientID), std::end(c.clientID));
  tools::PutLE32(out, c.connectionID);
}

void PutEncryptedData(std::vector<uint8_t>& out, std::span<const uint8_t> user_key, std::string_view salt,
                      uint16_t a, uint16_t b, uint32_t now, const AuthCounters& c) {
  std::vector<uint8_t> block;
  PutAuthData(block, now, c);
  tools::PutLE16(block, a);
  tools::PutLE16(block, b);
  const auto key = shadowsocks::core::Kdf(tools::Base64(user_key) + std::string(salt), 16);
  // CBC over one block with a zero IV is the block cipher itself.
  uint8_t enc[16];
  if (!lib::crypto::AesEncryptBlock(key, block, enc)) std::abort();  // a 16-byte key never fails
  out.insert(out.end(), std::begin(enc), std::end(enc));
}

UserData InitUserData(const Base& base, std::string_view salt, bool digest_key,
                      std::vector<uint8_t> (*digest)(std::span<const uint8_t>)) {
  UserData u;
  const std::string_view param = base.Param;
  if (const size_t colon = param.find(':'); colon != std::string_view::npos) {
    const std::string_view id = param.substr(0, colon);
    std::string_view key = param.substr(colon + 1);
    key = key.substr(0, key.find(':'));
    uint32_t uid = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), uid);
    if (!id.empty() && ec == std::errc() && end == id.data() + id.size()) {
      for (int i = 0; i < 4; ++i) u.userID[i] = uint8_t(uid >> (8 * i));
      const auto text = std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size());
      if (digest_key) {
        u.userKey = digest(text);
      } else {
        u.userKey.assign(text.begin(), text.end());
      }
    } else {
      logging::Warnln("Wrong protocol-param for {}, only digits are expected before ':'", salt);
    }
  }
  if (u.userKey.empty()) {
    u.userKey = base.Key;
    tools::Or(base.rand).Bytes(u.userID);
  }
  return u;
}

namespace {

class Origin final : public Protocol, public StreamCodec, public PacketCodec {
 public:
  std::unique_ptr<StreamCodec> NewStreamCodec(std::span<const uint8_t>) const override {
    return std::make_unique<Origin>();
  }
  std::unique_ptr<PacketCodec> NewPacketCodec() const override { return std::make_unique<Origin>(); }
  ConnPtr StreamConn(ConnPtr conn, std::span<const uint8_t>) const override { return conn; }
  PacketConnPtr PacketConn(PacketConnPtr pc) const override { return pc; }

  Result<void> Encode(std::vector<uint8_t>& dst, std::span<const uint8_t> data) override {
    dst.insert(dst.end(), data.begin(), data.end());
    return {};
  }
  Result<void> Decode(std::vector<uint8_t>& dst, std::vector<uint8_t>& src) override {
    dst.insert(dst.end(), src.begin(), src.end());
    src.clear();
    return {};
  }
  Result<void> EncodePacket(std::vector<uint8_t>& dst, std::span<const uint8_t> payload) override {
    return Encode(dst, payload);
  }
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> datagram) override { return datagram; }
};

struct Kind {
  std::string_view name;
  int overhead;
  std::unique_ptr<Protocol> (*make)(const Base&);
};
constexpr Kind kKinds[] = {
    {"origin", 0, NewOrigin},
    {"auth_sha1_v4", 7, NewAuthSHA1V4},
    {"auth_aes128_md5", 9, NewAuthAES128MD5},
    {"auth_aes128_sha1", 9, NewAuthAES128SHA1},
    {"auth_chain_a", 4, NewAuthChainA},
    {"auth_chain_b", 4, NewAuthChainB},
};

}  // namespace

std::unique_ptr<Protocol> NewOrigin(const Base&) { return std::make_unique<Origin>(); }

Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base) {
  for (const auto& k : kKinds) {
    if (k.name != name) continue;
    base.Overhead += k.overhead;
    return ProtocolPtr(k.make(base));
  }
  return common::Fail(common::Errorf("protocol {} not supported", name));
}

}  // namespace transport::ssr::protocol
