/*
 * Implements the methods whose request is just a destination in front of the data. CreateClassic
 * maps a name to a Family, which hides how streams are wrapped and datagrams sealed, and gives it
 * to a ClassicMethod. The client and server packet classes both go through SealDatagram and
 * OpenDatagram, so the two directions share one layout: prefix, destination, payload. For streams,
 * DialConn writes the destination through the wrapper and AcceptConn reads it back. AcceptConn
 * also uses a salt filter that lives as long as the method.
 */
#include "transport/shadowsocks/method/classic.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/buf/buffer.h"
#include "common/net/conn_wrappers.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/method/request.h"
#include "transport/shadowsocks/method/salt_filter.h"
#include "transport/shadowsocks/shadowaead/packet.h"
#include "transport/shadowsocks/shadowaead/stream.h"
#include "transport/shadowsocks/shadowstream/packet.h"
#include "transport/shadowsocks/shadowstream/stream.h"
#include "transport/socks5/stream.h"

namespace transport::shadowsocks::method {

using common::Result;
using common::net::ConnPtr;
using common::net::PacketConnPtr;
using common::net::Socksaddr;
using common::net::Task;

namespace {

// Upper bound for one outgoing datagram: prefix, destination and payload must fit together, or
// SealDatagram returns ErrShortBuffer.
constexpr size_t kPacketBufSize = 64 * 1024;
// Bytes the server's first read of a stream takes: the salt, the request's chunk and some payload.
constexpr size_t kFirstRead = 4096;

// Matched exactly and in lower case, unlike the names given to PickCipher. Being listed only
// claims the name; CreateClassic still has to find the cipher.
constexpr std::array<std::string_view, 22> kAeadMethods = {"aes-128-gcm",
                                                           "aes-192-gcm",
                                                           "aes-256-gcm",
                                                           "chacha20-ietf-poly1305",
                                                           "xchacha20-ietf-poly1305",
                                                           "chacha8-ietf-poly1305",
                                                           "xchacha8-ietf-poly1305",
                                                           "rabbit128-poly1305",
                                                           "aes-128-ccm",
                                                           "aes-192-ccm",
                                                           "aes-256-ccm",
                                                           "aes-128-gcm-siv",
                                                           "aes-256-gcm-siv",
                                                           "aegis-128l",
                                                           "aegis-256",
                                                           "aez-384",
                                                           "deoxys-ii-256-128",
                                                           "lea-128-gcm",
                                                           "lea-192-gcm",
                                                           "lea-256-gcm",
                                                           "ascon128",
                                                           "ascon128a"};

// Each name, once upper-cased, has a row in the registry's stream table; CreateClassic's cast to
// StreamCipher relies on that.
constexpr std::array<std::string_view, 10> kStreamMethods = {
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",   "aes-128-cfb", "aes-192-cfb",
    "aes-256-cfb", "rc4-md5",     "chacha20-ietf", "xchacha20",   "chacha20"};

// One family's stream wrapper and datagram sealing.
class Family {
 public:
  virtual ~Family() = default;
  virtual ConnPtr Wrap(ConnPtr conn) const = 0;
  // Bytes before the plaintext in a sealed datagram.
  virtual size_t Prefix() const = 0;
  // Seals the plaintext that sits at dst[Prefix()...] already; returns the datagram.
  virtual Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst, size_t plain) const = 0;
  // Opens in place; the plaintext is inside `pkt`.
  virtual Result<std::span<uint8_t>> Open(std::span<uint8_t> pkt) const = 0;
  // The size of the salt that leads an accepted stream and must not repeat; 0 for none.
  virtual size_t StreamSalt() const { return 0; }
};

// Plain pass-through: no prefix, and sealing only trims dst to the plaintext already in it.
// StreamSalt stays 0, so AcceptConn skips the salt step.
class NoneFamily final : public Family {
 public:
  ConnPtr Wrap(ConnPtr conn) const override { return conn; }
  size_t Prefix() const override { return 0; }
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst, size_t plain) const override {
    return dst.first(plain);
  }
  Result<std::span<uint8_t>> Open(std::span<uint8_t> pkt) const override { return pkt; }
};

class AeadFamily final : public Family {
 public:
  explicit AeadFamily(shadowaead::CipherPtr c) : c_(std::move(c)) {}
  ConnPtr Wrap(ConnPtr conn) const override {
    return std::make_shared<shadowaead::Conn>(std::move(conn), c_);
  }
  size_t Prefix() const override { return c_->SaltSize(); }
  size_t StreamSalt() const override { return c_->SaltSize(); }
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst, size_t plain) const override {
    // The plaintext already lies inside dst behind the room for the salt, so output and input
    // share one buffer.
    return shadowaead::Pack(dst, dst.subspan(Prefix(), plain), *c_);
  }
  Result<std::span<uint8_t>> Open(std::span<uint8_t> pkt) const override {
    // Must come before the subspan below, which is undefined for an offset past the end.
    if (pkt.size() < Prefix()) return common::Fail(shadowaead::ErrShortPacket);
    // The output begins right behind the salt, so the datagram is opened over its own bytes.
    return shadowaead::Unpack(pkt.subspan(Prefix()), pkt, *c_);
  }

 private:
  shadowaead::CipherPtr c_;
};

// The prefix is the cipher's IV. StreamSalt is left at 0, so AcceptConn reads the destination
// directly through the wrapper.
class StreamFamily final : public Family {
 public:
  explicit StreamFamily(shadowstream::CipherPtr c) : c_(std::move(c)) {}
  ConnPtr Wrap(ConnPtr conn) const override {
    return std::make_shared<shadowstream::Conn>(std::move(conn), c_);
  }
  size_t Prefix() const override { return c_->IVSize(); }
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst, size_t plain) const override {
    return shadowstream::Pack(dst, dst.subspan(Prefix(), plain), *c_);
  }
  Result<std::span<uint8_t>> Open(std::span<uint8_t> pkt) const override {
    return shadowstream::UnpackInplace(pkt, *c_);
  }

 private:
  shadowstream::CipherPtr c_;
};

using FamilyPtr = std::shared_ptr<const Family>;

// Puts the destination and the payload behind the family's prefix in `dst` and seals them.
Result<std::span<uint8_t>> SealDatagram(const Family& f, std::span<uint8_t> dst,
                                        std::span<const uint8_t> payload, const Socksaddr& addr) {
  auto header = EncodeDestination(addr);
  if (!header) return common::Fail(header.error());
  // Checked before the first byte is copied. With a 16-byte salt, a 7-byte IPv4 destination and
  // 100 bytes of payload, dst needs at least 123 bytes.
  if (f.Prefix() + header->size() + payload.size() > dst.size())
    return common::Fail(common::errors::ErrShortBuffer);
  uint8_t* p = dst.data() + f.Prefix();
  std::memcpy(p, header->data(), header->size());
  // memmove allows a payload that already lies in dst and overlaps its new place. The destination
  // is written first, so such a payload must not start inside the bytes it covers.
  std::memmove(p + header->size(), payload.data(), payload.size());
  return f.Seal(dst, header->size() + payload.size());
}

// The payload points into the datagram that was opened and is valid only as long as that buffer;
// the address is a separate value.
struct Opened {
  std::span<uint8_t> payload;
  Socksaddr addr;
};
Result<Opened> OpenDatagram(const Family& f, std::span<uint8_t> pkt) {
  auto plain = f.Open(pkt);
  if (!plain) return common::Fail(plain.error());
  auto dest = DecodeDestination(*plain);
  if (!dest) return common::Fail(dest.error());
  // The payload starts where the destination ends: after 7 bytes for IPv4 (type, 4 address bytes,
  // 2 port bytes). It may be empty.
  return Opened{plain->subspan(dest->size), std::move(dest->addr)};
}

// Sends each datagram to the one server and carries the real peer inside the sealed part. Callers
// see the inner address, both as the target of a write and as the source of a read.
class ClientPacketConn final : public common::net::PacketConn {
 public:
  ClientPacketConn(PacketConnPtr inner, Socksaddr server, FamilyPtr f)
      : inner_(std::move(inner)), server_(std::move(server)), f_(std::move(f)) {}

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> payload, const Socksaddr& to) override {
    // The payload is read-only and has no room in front for prefix and destination, so it is built
    // in a fresh buffer. The buffer lives in the coroutine frame, which keeps pkt valid until the
    // send completes.
    auto buf = common::buf::Buffer::New(kPacketBufSize);
    auto pkt = SealDatagram(*f_, std::span(buf.Data(), kPacketBufSize), payload, to);
    if (!pkt) co_return common::Fail(pkt.error());
    auto sent = co_await inner_->WriteTo(*pkt, server_);
    if (!sent) co_return common::Fail(sent.error());
    // Reports the caller's bytes, not the longer sealed size.
    co_return payload.size();
  }

  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    // The sealed datagram is read into the caller's buffer, so that buffer needs room for prefix
    // and destination as well as the payload.
    auto got = co_await inner_->ReadFrom(buf);
    if (!got) co_return common::Fail(got.error());
    auto opened = OpenDatagram(*f_, buf.first(got->n));
    // The inner address is unknown when opening fails, so the error carries the outer sender
    // instead.
    if (!opened) co_return common::Fail(common::net::WithPacketSource(opened.error(), got->from));
    // Callers expect the payload at the start of buf, but it was opened further in, for example at
    // byte 23 behind a 16-byte salt and an IPv4 destination. The two ranges can overlap, hence
    // memmove.
    std::memmove(buf.data(), opened->payload.data(), opened->payload.size());
    co_return ReadResult{opened->payload.size(), std::move(opened->addr)};
  }

  Task<Result<WaitReadResult>> WaitReadFrom() override {
    auto got = co_await inner_->WaitReadFrom();
    if (!got) co_return common::Fail(got.error());
    auto opened = OpenDatagram(*f_, got->data);
    if (!opened) {
      // On failure the caller gets no result to release, so the buffer has to be given back here.
      if (got->release) got->release();
      co_return common::Fail(common::net::WithPacketSource(opened.error(), got->from));
    }
    // No copy: the view is narrowed to the payload inside the same buffer. The release function
    // stays in the result, so the caller must call it only when done with the data.
    got->data = opened->payload;
    got->from = std::move(opened->addr);
    co_return std::move(*got);
  }

  Result<void> Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(common::net::Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(common::net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(common::net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  common::net::PacketConn* Upstream() override { return inner_.get(); }

 private:
  PacketConnPtr inner_;
  Socksaddr server_;
  FamilyPtr f_;
};

// Keeps no state between datagrams: Open leaves the last field of Incoming null and Seal ignores
// its first argument.
class ClassicPacketServer final : public PacketServer {
 public:
  explicit ClassicPacketServer(FamilyPtr f) : f_(std::move(f)) {}
  Result<Incoming> Open(std::span<uint8_t> pkt, const Socksaddr&) override {
    auto opened = OpenDatagram(*f_, pkt);
    if (!opened) return common::Fail(opened.error());
    // The payload still points into pkt, so the caller must keep that buffer while using it.
    return Incoming{opened->payload, std::move(opened->addr), nullptr};
  }
  Result<std::span<uint8_t>> Seal(const std::shared_ptr<void>&, std::span<uint8_t> dst,
                                  std::span<const uint8_t> payload, const Socksaddr& source) override {
    // A reply has the same layout as a request, with the source address in the destination's
    // place.
    return SealDatagram(*f_, dst, payload, source);
  }

 private:
  FamilyPtr f_;
};

class ClassicMethod final : public Method {
 public:
  explicit ClassicMethod(FamilyPtr f) : f_(std::move(f)) {}

  Task<Result<ConnPtr>> DialConn(ConnPtr conn, Socksaddr destination) const override {
    // Encoded before anything is written, so a bad address fails without sending a byte.
    auto header = EncodeDestination(destination);
    if (!header) co_return common::Fail(header.error());
    ConnPtr enc = f_->Wrap(std::move(conn));
    // The destination goes out at once, in a write of its own, before the caller has any payload.
    auto wrote = co_await enc->Write(*header);
    if (!wrote) co_return common::Fail(wrote.error());
    co_return enc;
  }

  ConnPtr DialEarlyConn(ConnPtr conn, Socksaddr destination) const override {
    // The encoded destination is passed on as a Result, error included, since this method has no
    // way to report a failure itself.
    return std::make_shared<EarlyRequestConn>(f_->Wrap(std::move(conn)), EncodeDestination(destination));
  }

  PacketConnPtr DialPacketConn(PacketConnPtr pc, Socksaddr server) const override {
    return std::make_shared<ClientPacketConn>(std::move(pc), std::move(server), f_);
  }

  // An AEAD stream whose salt this server accepted before is a replay: refused before it is opened.
  // The salt is remembered once the request has decrypted.
  Task<Result<Request>> AcceptConn(ConnPtr conn) const override {
    // Empty for "none" and the stream ciphers, which skips both the early read and the filter.
    std::vector<uint8_t> salt(f_->StreamSalt());
    if (!salt.empty()) {
      // One read usually brings the salt with the request's chunk: what came after the salt is served
      // again from memory rather than read in pieces from the socket.
      std::vector<uint8_t> head(kFirstRead);
      size_t got = 0;
      // Reads until the whole salt is there. With a 32-byte salt, reads of 20 and then 500 bytes
      // end the loop with got at 520, of which the last 488 came after the salt.
      while (got < salt.size()) {
        auto n = co_await conn->Read(std::span(head).subspan(got));
        if (!n) {
          // An end of stream inside the salt is a cut-off request; one before the first byte is
          // passed on as a plain end of stream.
          if (got > 0 && n.error().Is(common::errors::ErrEOF))
            co_return common::Fail(common::errors::ErrUnexpectedEOF);
          co_return common::Fail(n.error());
        }
        // Without this, a connection that keeps returning zero bytes would loop forever.
        if (*n == 0) co_return common::Fail(common::errors::ErrNoProgress);
        got += *n;
      }
      // Copied out now, because head is moved into the cached connection below and the salt is
      // needed again at the end.
      std::copy_n(head.begin(), salt.size(), salt.begin());
      if (salts_->Seen(salt)) co_return common::Fail(ErrSaltReused);
      // Drops the unfilled tail, which would otherwise be served as if it had been received. The
      // salt stays in, because the AEAD wrapper has to read it too.
      head.resize(got);
      conn = common::net::NewCachedConn(std::move(conn), std::move(head));
    }
    ConnPtr enc = f_->Wrap(std::move(conn));
    // The first read through the wrapper, and so the point where the request is decrypted. A
    // failure here or in the decoding below returns before the salt is stored.
    auto addr = co_await socks5::ReadAddr0(*enc);
    if (!addr) co_return common::Fail(addr.error());
    auto dest = socks5::DecodeAddr(*addr);
    if (!dest) co_return common::Fail("shadowsocks: bad address");
    // Seen alone is not enough: the coroutine can be suspended between the two calls while another
    // connection with the same salt gets through. Add reports whether this one was first.
    if (!salt.empty() && !salts_->Add(salt)) co_return common::Fail(ErrSaltReused);
    co_return Request{std::move(enc), std::move(*dest)};
  }

  std::unique_ptr<PacketServer> NewPacketServer() const override {
    return std::make_unique<ClassicPacketServer>(f_);
  }

 private:
  FamilyPtr f_;
  // One filter for every stream this method accepts. Being held by pointer, it can be changed from
  // the const AcceptConn.
  std::shared_ptr<SaltFilter> salts_ = std::make_shared<SaltFilter>();
};

bool Listed(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Has three outcomes: nullopt for a name that is not of these kinds, an error for a listed name
// whose cipher cannot be made, or the method. "none" ignores the password.
std::optional<Result<MethodPtr>> CreateClassic(std::string_view name, std::string_view password) {
  if (name == "none") return MethodPtr(std::make_shared<ClassicMethod>(std::make_shared<NoneFamily>()));
  if (Listed(kAeadMethods, name)) {
    // Looked up first because Kdf needs the key size. A listed name without an entry is an error,
    // not nullopt, so the caller can tell it from a foreign name.
    const lib::crypto::AeadKind* kind = lib::crypto::FindAead(name);
    if (!kind) return Result<MethodPtr>(common::Fail(core::ErrCipherNotSupported));
    auto cipher = shadowaead::NewNamed(name, core::Kdf(password, kind->key_size));
    if (!cipher) return Result<MethodPtr>(common::Fail(cipher.error()));
    return MethodPtr(std::make_shared<ClassicMethod>(std::make_shared<AeadFamily>(std::move(*cipher))));
  }
  if (Listed(kStreamMethods, name)) {
    auto picked = core::PickCipher(name, {}, password);
    if (!picked) return Result<MethodPtr>(common::Fail(picked.error()));
    // Only the low-level cipher is kept; it is shared, so it outlives the registry object in
    // picked.
    const auto& stream = dynamic_cast<const core::StreamCipher&>(**picked);
    return MethodPtr(std::make_shared<ClassicMethod>(std::make_shared<StreamFamily>(stream.Stream())));
  }
  return std::nullopt;
}

}  // namespace transport::shadowsocks::method
