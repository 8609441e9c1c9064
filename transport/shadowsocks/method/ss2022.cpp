/*
 * Runs the 2022 edition's streams and datagram sessions on top of the byte-level codec. A dialled
 * or accepted connection becomes a Stream2022, which builds and reads the sealed heads and then
 * carries chunks with one Sealer per direction; callers hold it through a Conn2022. A Sealer
 * counts its own nonces, so bytes must be sealed and opened in exactly the order they travel.
 * Datagrams carry their own packet ids instead, and a replay window moves only after a packet has
 * opened. Create2022 picks the method by name, and the objects it makes share one Config, with it
 * the record of accepted salts.
 */
#include "transport/shadowsocks/method/ss2022.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/convert/base64.h"
#include "lib/crypto/blake3.h"
#include "lib/crypto/chacha.h"
#include "lib/crypto/digest.h"
#include "lib/crypto/keystream.h"
#include "lib/crypto/library_aead.h"
#include "lib/crypto/nonce_counter.h"
#include "ntp/offset.h"
#include "transport/shadowsocks/method/request.h"
#include "transport/shadowsocks/method/ss2022_codec.h"
#include "transport/socks5/stream.h"

namespace transport::shadowsocks::method {

namespace {

using namespace ss2022;
using common::Result;
using common::net::ConnPtr;
using common::net::PacketConnPtr;
using common::net::Socksaddr;
using common::net::Task;
using Bytes = std::vector<uint8_t>;
// After a refused handshake the server reveals nothing of what it read: it sends nothing, not even
// the end of its direction, and reads to the peer's end (or the caller's deadline), so every refusal
// looks alike on the wire and no header length shows.
Task<void> Drain(common::net::Conn& conn) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await conn.Read(buf);
    if (!n) co_return;
  }
}

enum class Role { kClient, kServer };

// Holds both directions of one connection. w_ stays empty until the first head has been written;
// r_ stays empty on a client until the response head arrives, while a server stream starts with
// the reader that opened the request. Writes must follow one another, and so must reads, because
// each direction has a single nonce counter.
class Stream2022 {
 public:
  // A client stream; the request goes out with the first write (empty for an at-once dial).
  Stream2022(ConnPtr inner, ConfigPtr cfg, Result<Bytes> destination)
      : conn_(std::move(inner)),
        cfg_(std::move(cfg)),
        role_(Role::kClient),
        destination_(std::move(destination)) {}
  // An accepted stream whose request was read: its key, salt, session reader and first payload.
  Stream2022(ConnPtr inner, ConfigPtr cfg, Bytes user_key, Bytes request_salt, Sealer reader, Bytes first)
      : conn_(std::move(inner)),
        cfg_(std::move(cfg)),
        role_(Role::kServer),
        user_key_(std::move(user_key)),
        request_salt_(std::move(request_salt)),
        r_(std::move(reader)),
        pending_(std::move(first)) {}

  // Returns the count of plaintext bytes, not of sealed ones. The first call sends the head with
  // the data inside it, later calls send chunks. A second call must wait for the first to finish:
  // it could still find w_ empty and send another head.
  Task<Result<size_t>> Write(std::span<const uint8_t> data) {
    if (w_) {
      if (data.empty()) co_return size_t{0};
      Bytes out;
      if (auto ok = w_->SealChunks(out, data); !ok) co_return common::Fail(ok.error());
      auto wrote = co_await conn_->Write(out);
      if (!wrote) co_return common::Fail(wrote.error());
      co_return data.size();
    }
    // An empty client write still has to send the request, but a server has nothing to announce
    // yet, so its head waits for real data.
    if (role_ == Role::kServer && data.empty()) co_return size_t{0};
    auto head = role_ == Role::kClient ? RequestHead(data) : ResponseHead(data);
    if (!head) co_return common::Fail(head.error());
    auto wrote = co_await conn_->Write(head->bytes);
    if (!wrote) co_return common::Fail(wrote.error());
    // Kept only once the head is written, with its counter already past the head. After a failed
    // first write, w_ is still empty and another try builds a new head with a new salt.
    w_.emplace(std::move(head->sealer));
    co_return data.size();
  }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) {
    if (buf.empty()) co_return size_t{0};
    // A loop, because a chunk or a response head may carry zero payload bytes; a non-empty buf
    // therefore never gets a result of 0.
    while (pos_ == pending_.size()) {
      auto ok = co_await ReadNext();
      if (!ok) co_return common::Fail(ok.error());
    }
    const size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::memcpy(buf.data(), pending_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  Task<Result<void>> CloseWrite() {
    // A client that closes without writing must send its request first, or the server would never
    // learn the destination.
    if (!w_ && role_ == Role::kClient) {
      const std::span<const uint8_t> nothing;
      auto sent = co_await Write(nothing);
      if (!sent) co_return common::Fail(sent.error());
    }
    co_return co_await conn_->CloseWrite();
  }
  bool NeedHandshake() const { return role_ == Role::kClient && !w_; }

  // Client at-once dial: the request with padding and no payload.
  Task<Result<void>> SendRequest() {
    const std::span<const uint8_t> nothing;
    auto wrote = co_await Write(nothing);
    if (!wrote) co_return common::Fail(wrote.error());
    co_return Result<void>{};
  }

 private:
  // The sealed bytes travel with the sealer that made them, so that Write can install the sealer
  // after the bytes are sent.
  struct Head {
    Bytes bytes;
    Sealer sealer;
  };

  // salt | identity headers | seal(fixed header) | seal(variable header) | chunks of the rest.
  Result<Head> RequestHead(std::span<const uint8_t> data) {
    // An address that could not be encoded is reported here, at the first write, because
    // DialEarlyConn has no way to return an error.
    if (!destination_) return common::Fail(destination_.error());
    const size_t key_size = cfg_->spec.key_size;
    auto salt = Random(key_size);
    if (!salt) return common::Fail(salt.error());
    Bytes out = *salt;
    // Each key but the last encrypts the hash of the key after it, under a subkey bound to this
    // salt. With keys k0, k1, k2 there are two 16-byte blocks: hash(k1) under k0, then hash(k2)
    // under k1. A single key adds no block.
    for (size_t i = 0; i + 1 < cfg_->keys.size(); ++i) {
      auto sub = Derive(kIdentityContext, cfg_->keys[i], *salt);
      auto hash = KeyHash(cfg_->keys[i + 1]);
      std::array<uint8_t, 16> block;
      if (auto ok = lib::crypto::AesEncryptBlock(sub, hash, block); !ok) return common::Fail(ok.error());
      out.insert(out.end(), block.begin(), block.end());
    }
    auto aead = MakeAead(cfg_->spec.kind, Derive(kSessionContext, cfg_->UserKey(), *salt));
    if (!aead) return common::Fail(aead.error());
    Sealer sealer(std::move(*aead));

    // Address, padding length and payload share one 16-bit length, so the payload gets what is
    // left. With a 7-byte address that is 65535 - 7 - 2 = 65526 bytes; of a 70000-byte write, the
    // other 4474 follow as chunks.
    const size_t room = kMaxChunk - destination_->size() - 2;
    const auto first = data.first(std::min(data.size(), room));
    size_t padding = 0;
    // ParseVariable refuses a header with neither payload nor padding, so an empty request gets 1
    // to 900 bytes: a random 1000 gives 1000 % 900 + 1 = 101.
    if (first.empty()) {
      auto r = Random(2);
      if (!r) return common::Fail(r.error());
      padding = GetU16(r->data()) % kMaxPadding + 1;
    }
    Bytes var = *destination_;
    PutU16(var, padding);
    // The padding is zero bytes; it is sealed with the rest, so the zeros do not show on the wire.
    var.resize(var.size() + padding);
    var.insert(var.end(), first.begin(), first.end());
    // Type, time and length make 1 + 8 + 2 = 11 bytes, the size Accept counts on. The length is
    // that of the plaintext; the reader adds the tag itself.
    Bytes fixed = {kTypeClient};
    PutU64(fixed, static_cast<uint64_t>(cfg_->Now()));
    PutU16(fixed, var.size());
    if (auto ok = sealer.Seal(out, fixed); !ok) return common::Fail(ok.error());
    if (auto ok = sealer.Seal(out, var); !ok) return common::Fail(ok.error());
    if (auto ok = sealer.SealChunks(out, data.subspan(first.size())); !ok) return common::Fail(ok.error());
    // Remembered for ReadResponseHead, which expects the server to echo it. The move comes last
    // because the salt is still needed for the keys above.
    request_salt_ = std::move(*salt);
    return Head{std::move(out), std::move(sealer)};
  }

  // salt | seal(type, time, request salt, first length) | seal(first payload) | chunks of the rest.
  Result<Head> ResponseHead(std::span<const uint8_t> data) {
    auto salt = Random(cfg_->spec.key_size);
    if (!salt) return common::Fail(salt.error());
    // The response has its own random salt and so its own key, which keeps the two directions from
    // sharing key and nonce although both counters start alike.
    auto aead = MakeAead(cfg_->spec.kind, Derive(kSessionContext, user_key_, *salt));
    if (!aead) return common::Fail(aead.error());
    Sealer sealer(std::move(*aead));
    // The first payload needs no length chunk, since the fixed header carries its size. Of 70000
    // bytes, 65535 go here and 4465 in a chunk.
    const auto first = data.first(std::min(data.size(), kMaxChunk));
    Bytes out = *salt;
    Bytes fixed = {kTypeServer};
    PutU64(fixed, static_cast<uint64_t>(cfg_->Now()));
    fixed.insert(fixed.end(), request_salt_.begin(), request_salt_.end());
    PutU16(fixed, first.size());
    if (auto ok = sealer.Seal(out, fixed); !ok) return common::Fail(ok.error());
    if (auto ok = sealer.Seal(out, first); !ok) return common::Fail(ok.error());
    if (auto ok = sealer.SealChunks(out, data.subspan(first.size())); !ok) return common::Fail(ok.error());
    return Head{std::move(out), std::move(sealer)};
  }

  // Reads the next piece of plaintext into pending_: the response head first (client), then chunks.
  Task<Result<void>> ReadNext() {
    // Emptied before the read, so that a failure leaves nothing that a later Read could hand out a
    // second time.
    pending_.clear();
    pos_ = 0;
    if (!r_) co_return co_await ReadResponseHead();
    // A chunk starts with a two-byte length sealed on its own, 18 bytes in all. It must be opened
    // before its value can be used.
    Bytes len(2 + kTag);
    auto got = co_await socks5::ReadFull(*conn_, len);
    if (!got) co_return common::Fail(got.error());
    if (auto ok = r_->Open(len); !ok) co_return common::Fail(ok.error());
    co_return co_await ReadPayload(GetU16(len.data()));
  }

  // Reads n payload bytes and their tag. With n = 0 there are still 16 bytes to read and open,
  // which also keeps the nonce counter in step with the sender's.
  Task<Result<void>> ReadPayload(size_t n) {
    Bytes body(n + kTag);
    auto got = co_await socks5::ReadFull(*conn_, body);
    if (!got) {
      // The length was already announced, so an end here means a cut-off stream and must not look
      // like a normal end.
      if (got.error().Is(common::errors::ErrEOF)) co_return common::Fail(common::errors::ErrUnexpectedEOF);
      co_return common::Fail(got.error());
    }
    if (auto ok = r_->Open(body); !ok) co_return common::Fail(ok.error());
    // Open works in place and leaves the plaintext at the front, so cutting off the tag is enough.
    body.resize(n);
    pending_ = std::move(body);
    co_return Result<void>{};
  }

  Task<Result<void>> ReadResponseHead() {
    const size_t key_size = cfg_->spec.key_size;
    // Salt, type, time, echoed request salt, length and tag: 59 bytes for a 16-byte key, 91 for a
    // 32-byte one.
    Bytes head(key_size + 1 + 8 + key_size + 2 + kTag);
    auto got = co_await socks5::ReadFull(*conn_, head);
    if (!got) co_return common::Fail(got.error());
    // Tested after the read, not before it: on an early-dialled stream a read may already be
    // waiting when the first write chooses the salt.
    if (request_salt_.empty()) co_return common::Fail(ErrBadHeader);
    auto salt = std::span(head).first(key_size);
    auto aead = MakeAead(cfg_->spec.kind, Derive(kSessionContext, cfg_->UserKey(), salt));
    if (!aead) co_return common::Fail(aead.error());
    r_.emplace(std::move(*aead));
    auto fixed = std::span(head).subspan(key_size);
    if (auto ok = r_->Open(fixed); !ok) co_return common::Fail(ok.error());
    if (fixed[0] != kTypeServer) co_return common::Fail(ErrBadHeader);
    if (!cfg_->Fresh(GetU64(fixed.data() + 1))) co_return common::Fail(ErrBadTimestamp);
    // The echo ties the response to this very request; a response recorded from another connection
    // carries a different salt. It sits at offset 9, after the type and the time.
    if (!std::equal(request_salt_.begin(), request_salt_.end(), fixed.begin() + 9)) {
      co_return common::Fail(ErrBadHeader);
    }
    co_return co_await ReadPayload(GetU16(fixed.data() + 9 + key_size));
  }

  ConnPtr conn_;
  ConfigPtr cfg_;
  Role role_;
  // Used by clients only; a server stream keeps the empty default.
  Result<Bytes> destination_ = Bytes{};
  Bytes user_key_;
  Bytes request_salt_;
  std::optional<Sealer> w_;
  std::optional<Sealer> r_;
  Bytes pending_;
  size_t pos_ = 0;
};

// The shared pointer is taken by value so that the coroutine frame keeps the stream alive even if
// its Conn2022 goes away meanwhile. The memory behind buf is not held and must outlast the
// operation.
Task<Result<size_t>> ReadOn(std::shared_ptr<Stream2022> s, std::span<uint8_t> buf) {
  co_return co_await s->Read(buf);
}
Task<Result<size_t>> WriteOn(std::shared_ptr<Stream2022> s, std::span<const uint8_t> buf) {
  co_return co_await s->Write(buf);
}
Task<Result<void>> CloseWriteOn(std::shared_ptr<Stream2022> s) { co_return co_await s->CloseWrite(); }

// The stream face; the state lives in a Stream2022 that pending operations hold too.
class Conn2022 final : public common::net::ForwardingConn {
 public:
  Conn2022(ConnPtr inner, std::shared_ptr<Stream2022> s)
      : common::net::ForwardingConn(std::move(inner)), s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override { return ReadOn(s_, buf); }
  Task<Result<size_t>> Write(std::span<const uint8_t> buf) override { return WriteOn(s_, buf); }
  // Names the Conn version to pass over ForwardingConn's; buffers have to go through the opening
  // and sealing calls above, not directly to the inner connection.
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return common::net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer& b) override {
    return common::net::Conn::WriteBuffer(b);
  }
  Task<Result<void>> CloseWrite() override { return CloseWriteOn(s_); }
  // The inner connection carries sealed bytes for its whole life, so it cannot take this one's
  // place in either direction.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  bool NeedHandshake() const override { return s_->NeedHandshake(); }

 private:
  std::shared_ptr<Stream2022> s_;
};

// Reads and checks a request; the refusal is returned after the stream has been drained.
Task<Result<Method::Request>> Accept(ConnPtr conn, ConfigPtr cfg) {
  const size_t key_size = cfg->spec.key_size;
  const size_t id_size = cfg->MultiUser() ? 16 : 0;
  // Salt, identity block if there are several keys, 11 header bytes and the tag: with 16-byte keys
  // 43 bytes for one user and 59 for many.
  Bytes head(key_size + id_size + 11 + kTag);
  auto got = co_await socks5::ReadFull(*conn, head);
  if (!got) co_return common::Fail(got.error());
  auto salt = std::span(head).first(key_size);

  Result<Method::Request> refused = common::Fail(ErrBadHeader);
  Bytes user = cfg->UserKey();
  if (cfg->MultiUser()) {
    // Undoes the client's identity block: the result is the first 16 bytes of the user key's hash,
    // which is how the users map is keyed. A failed decryption is handled like an unknown user.
    auto sub = Derive(kIdentityContext, cfg->keys.front(), salt);
    std::array<uint8_t, 16> hash;
    auto ok = lib::crypto::AesDecryptBlock(sub, std::span(head).subspan(key_size, 16), hash);
    auto it = ok ? cfg->users.find(hash) : cfg->users.end();
    if (it == cfg->users.end()) {
      co_await Drain(*conn);
      co_return common::Fail(ErrUnknownUser);
    }
    user = it->second;
  }
  auto aead = MakeAead(cfg->spec.kind, Derive(kSessionContext, user, salt));
  if (!aead) co_return common::Fail(aead.error());
  Sealer reader(std::move(*aead));
  auto fixed = std::span(head).subspan(key_size + id_size);
  // The order matters. AcceptSalt stores the salt, so it comes last, once the header has opened
  // and its time is fresh. The lifetimes fit together: a request stamped 1030 and accepted at 1000
  // stays fresh up to 1060, and its salt is dropped only after 1060.
  if (auto ok = reader.Open(fixed); !ok) {
    refused = common::Fail(ok.error());
  } else if (fixed[0] != kTypeClient) {
    refused = common::Fail(ErrBadHeader);
  } else if (!cfg->Fresh(GetU64(fixed.data() + 1))) {
    refused = common::Fail(ErrBadTimestamp);
  } else if (!cfg->AcceptSalt(salt)) {
    refused = common::Fail(ErrSaltReplayed);
  } else {
    Bytes var(GetU16(fixed.data() + 9) + kTag);
    got = co_await socks5::ReadFull(*conn, var);
    if (!got) co_return common::Fail(got.error());
    if (auto ok = reader.Open(var); !ok) {
      refused = common::Fail(ok.error());
    } else {
      auto parsed = ParseVariable(std::span(var).first(var.size() - kTag));
      if (parsed) {
        // Both copies are needed: the parsed payload points into var and the salt into head, and
        // these buffers end with this coroutine.
        Bytes first(parsed->first.begin(), parsed->first.end());
        Bytes request_salt(salt.begin(), salt.end());
        // The reader moves along with two nonces spent on the headers, so the next Open meets the
        // first chunk's length.
        auto state = std::make_shared<Stream2022>(conn, cfg, std::move(user), std::move(request_salt),
                                                  std::move(reader), std::move(first));
        ConnPtr stream = std::make_shared<Conn2022>(conn, std::move(state));
        co_return Method::Request{std::move(stream), std::move(parsed->destination)};
      }
      refused = common::Fail(ErrBadHeader);
    }
  }
  co_await Drain(*conn);
  co_return refused;
}

// One client session: a random session id for the object's whole life and packet ids counting up
// from 0. The inner socket talks to server_; the addresses that callers pass and receive travel
// inside the sealed body.
class ClientPacketConn2022 final : public common::net::PacketConn {
 public:
  ClientPacketConn2022(PacketConnPtr inner, Socksaddr server, ConfigPtr cfg)
      : inner_(std::move(inner)), server_(std::move(server)), cfg_(std::move(cfg)), session_(RandomU64()) {}

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> payload, const Socksaddr& to) override {
    auto buf = common::buf::Buffer::New(kPacketBufSize);
    // The id goes into the nonce in the AES forms, so it must not repeat within a session. The
    // atomic step gives concurrent writers different ids, and an id is spent even when sending
    // fails.
    const uint64_t id = packet_.fetch_add(1, std::memory_order_relaxed);
    auto pkt = SealPacket(*cfg_, std::span(buf.Data(), kPacketBufSize), kTypeClient, session_, id, 0, to,
                          payload, cfg_->UserKey(), true);
    if (!pkt) co_return common::Fail(pkt.error());
    auto sent = co_await inner_->WriteTo(*pkt, server_);
    if (!sent) co_return common::Fail(sent.error());
    co_return payload.size();
  }

  // The sealed datagram is read into the caller's buffer and opened there, so buf must have room
  // for headers and tag as well as the payload, which is then moved to the front.
  Task<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto got = co_await inner_->ReadFrom(buf);
    if (!got) co_return common::Fail(got.error());
    auto d = OpenReply(buf.first(got->n));
    if (!d) co_return common::Fail(common::net::WithPacketSource(d.error(), got->from));
    std::memmove(buf.data(), d->payload.data(), d->payload.size());
    co_return ReadResult{d->payload.size(), std::move(d->addr)};
  }

  Task<Result<WaitReadResult>> WaitReadFrom() override {
    auto got = co_await inner_->WaitReadFrom();
    if (!got) co_return common::Fail(got.error());
    auto d = OpenReply(got->data);
    if (!d) {
      // The caller gets no result to release on this path, so the storage is given back here.
      if (got->release) got->release();
      co_return common::Fail(common::net::WithPacketSource(d.error(), got->from));
    }
    // The payload still points into the received storage, so the release function stays with the
    // result and is not called here.
    got->data = d->payload;
    got->from = std::move(d->addr);
    co_return std::move(*got);
  }

  Result<void> Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(common::net::Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(common::net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(common::net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  common::net::PacketConn* Upstream() override { return inner_.get(); }

 private:
  // Opens a reply in place, then checks it against this session and the replay window. Only a
  // packet that opened and names our session reaches servers_, so a forged one cannot push out an
  // entry.
  Result<Datagram> OpenReply(std::span<uint8_t> pkt) {
    std::array<uint8_t, 16> header{};
    std::span<uint8_t> body = pkt;
    // The AES forms put both ids in a separate encrypted block; in the others the ids lie inside
    // the sealed body, and the zero header goes unread.
    if (IsAes(cfg_->spec.kind)) {
      if (pkt.size() < 16 + kTag) return common::Fail(ErrBadHeader);
      if (auto ok = lib::crypto::AesDecryptBlock(cfg_->UserKey(), pkt.first(16), header); !ok) {
        return common::Fail(ok.error());
      }
      body = pkt.subspan(16);
    }
    auto d = OpenBody(*cfg_, kTypeServer, header, body, cfg_->UserKey());
    if (!d) return d;
    if (d->client_session != session_) return common::Fail(ErrBadHeader);
    std::lock_guard lock(mu_);
    // The current server session and the one before it (a restarted server).
    auto it =
        std::find_if(servers_.begin(), servers_.end(), [&](const auto& s) { return s.first == d->session; });
    if (it == servers_.end()) {
      // The older entry makes room: with sessions A and B known, a packet from C drops A. The
      // iterator is taken again because changing the vector invalidates it.
      if (servers_.size() == 2) servers_.erase(servers_.begin());
      servers_.emplace_back(d->session, ReplayWindow());
      it = servers_.end() - 1;
    }
    // Check and Update stay under one lock, so that of two equal packets only one passes. With
    // 5000 as the highest id, 2953 is still accepted if unseen, while 2952 is too old.
    if (!it->second.Check(d->packet)) return common::Fail(ErrPacketReplayed);
    it->second.Update(d->packet);
    return d;
  }

  PacketConnPtr inner_;
  Socksaddr server_;
  ConfigPtr cfg_;
  const uint64_t session_;
  std::atomic<uint64_t> packet_{0};
  std::mutex mu_;
  std::vector<std::pair<uint64_t, ReplayWindow>> servers_;
};

// One client's session as the server sees it. The ids and the key are set on creation and then
// only read, which lets Seal use them without the lock; window and last_seen belong under the
// server's mu_.
struct ServerSession {
  uint64_t client_session;
  uint64_t server_session;
  // Counts replies; atomic because Seal takes no lock.
  std::atomic<uint64_t> packet{0};
  Bytes key;
  ReplayWindow window;
  int64_t last_seen = 0;
};

class PacketServer2022 final : public PacketServer {
 public:
  explicit PacketServer2022(ConfigPtr cfg) : cfg_(std::move(cfg)) {}

  // Opens a client datagram in place and finds or creates its session. mu_ is held for the table
  // only, not while the body is decrypted. The returned payload points into pkt.
  Result<Incoming> Open(std::span<uint8_t> pkt, const Socksaddr&) override {
    std::array<uint8_t, 16> header{};
    std::span<uint8_t> body = pkt;
    Bytes key = cfg_->UserKey();
    if (IsAes(cfg_->spec.kind)) {
      const size_t ids = cfg_->MultiUser() ? 16 : 0;
      if (pkt.size() < 16 + ids + kTag) return common::Fail(ErrBadHeader);
      // The first key covers the separate header: the identity key when there are several users,
      // else the only key.
      if (auto ok = lib::crypto::AesDecryptBlock(cfg_->keys.front(), pkt.first(16), header); !ok) {
        return common::Fail(ok.error());
      }
      if (cfg_->MultiUser()) {
        std::array<uint8_t, 16> hash;
        if (auto ok = lib::crypto::AesDecryptBlock(cfg_->keys.front(), pkt.subspan(16, 16), hash); !ok) {
          return common::Fail(ok.error());
        }
        // SealPacket mixed the header into the hash before encrypting, so that the block changes
        // with each packet; the same XOR gives the hash back.
        for (size_t j = 0; j < 16; ++j) hash[j] ^= header[j];
        auto it = cfg_->users.find(hash);
        if (it == cfg_->users.end()) return common::Fail(ErrUnknownUser);
        key = it->second;
      }
      body = pkt.subspan(16 + ids);
      // A replayed packet id is refused before the body is opened; the window moves only after.
      std::lock_guard lock(mu_);
      auto s = sessions_.find(GetU64(header.data()));
      if (s != sessions_.end() && !s->second->window.Check(GetU64(header.data() + 8))) {
        return common::Fail(ErrPacketReplayed);
      }
    }
    auto d = OpenBody(*cfg_, kTypeClient, header, body, key);
    if (!d) return common::Fail(d.error());

    const int64_t now = cfg_->Now();
    std::lock_guard lock(mu_);
    auto& slot = sessions_[d->session];
    if (!slot) {
      if (sessions_.size() > kMaxUdpSessions) {
        Sweep(now);
        if (sessions_.size() > kMaxUdpSessions) {
          sessions_.erase(d->session);
          return common::Fail(ErrBadHeader);
        }
      }
      slot = std::make_shared<ServerSession>();
      slot->client_session = d->session;
      slot->server_session = RandomU64();
      slot->key = key;
    } else if (slot->key != key) {
      // A session id belongs to the user key that opened it; another user's packet with the same
      // id must not join or move that session.
      return common::Fail(ErrUnknownUser);
    }
    // Needed despite the earlier check: two copies may have been decrypted at the same time, and
    // the non-AES forms have no ids to check before opening.
    if (!slot->window.Check(d->packet)) return common::Fail(ErrPacketReplayed);
    slot->window.Update(d->packet);
    slot->last_seen = now;
    // Runs on every 1024th accepted packet. The slot in use was just stamped with now, so this
    // sweep cannot remove it before it is returned.
    if (++opens_ % 1024 == 0) Sweep(now);
    return Incoming{d->payload, std::move(d->addr), slot};
  }

  // The session must be one that Open returned, as the cast does not check its type. Holding the
  // pointer keeps the session usable for replies even after it has been swept from the table.
  Result<std::span<uint8_t>> Seal(const std::shared_ptr<void>& session, std::span<uint8_t> dst,
                                  std::span<const uint8_t> payload, const Socksaddr& source) override {
    auto s = std::static_pointer_cast<ServerSession>(session);
    if (!s) return common::Fail(ErrBadHeader);
    const uint64_t id = s->packet.fetch_add(1, std::memory_order_relaxed);
    // No identity blocks in this direction: the header is encrypted with the user's own key, the
    // one the client opens it with, and the client's session id goes into the body.
    return SealPacket(*cfg_, dst, kTypeServer, s->server_session, id, s->client_session, source, payload,
                      s->key, false);
  }

 private:
  // The caller holds mu_. A session last seen at 1000 is kept through 1300 and dropped from 1301
  // on.
  void Sweep(int64_t now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      it = it->second->last_seen + kUdpSessionTimeout < now ? sessions_.erase(it) : std::next(it);
    }
  }

  ConfigPtr cfg_;
  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<ServerSession>> sessions_;
  uint64_t opens_ = 0;
};

// Carries nothing but the shared Config, so a salt accepted on one connection is refused on the
// method's other connections too.
class Method2022 final : public Method {
 public:
  explicit Method2022(ConfigPtr cfg) : cfg_(std::move(cfg)) {}

  // Sends the request at once, with padding in place of payload, so an address that cannot be
  // encoded or a failed write is reported by the dial itself.
  Task<Result<ConnPtr>> DialConn(ConnPtr conn, Socksaddr destination) const override {
    auto state = std::make_shared<Stream2022>(conn, cfg_, EncodeDestination(destination));
    auto sent = co_await state->SendRequest();
    if (!sent) co_return common::Fail(sent.error());
    co_return ConnPtr(std::make_shared<Conn2022>(std::move(conn), std::move(state)));
  }
  // Sends nothing yet: the request leaves with the first write and carries its data, and
  // NeedHandshake stays true until then.
  ConnPtr DialEarlyConn(ConnPtr conn, Socksaddr destination) const override {
    auto state = std::make_shared<Stream2022>(conn, cfg_, EncodeDestination(destination));
    return std::make_shared<Conn2022>(std::move(conn), std::move(state));
  }
  PacketConnPtr DialPacketConn(PacketConnPtr pc, Socksaddr server) const override {
    return std::make_shared<ClientPacketConn2022>(std::move(pc), std::move(server), cfg_);
  }
  Task<Result<Request>> AcceptConn(ConnPtr conn) const override { return Accept(std::move(conn), cfg_); }
  // Each packet server has its own session table; only the Config is shared.
  std::unique_ptr<PacketServer> NewPacketServer() const override {
    return std::make_unique<PacketServer2022>(cfg_);
  }

 private:
  ConfigPtr cfg_;
};

}  // namespace

// Three outcomes: nothing when the name is not in kSpecs, an error when the name fits but the
// password gives no usable keys, else the method.
std::optional<common::Result<MethodPtr>> Create2022(std::string_view name, std::string_view password,
                                                    common::SystemClock clock) {
  auto spec = std::find_if(ss2022::kSpecs.begin(), ss2022::kSpecs.end(),
                           [&](const ss2022::Spec& s) { return s.name == name; });
  if (spec == ss2022::kSpecs.end()) return std::nullopt;
  auto cfg = ss2022::ParseConfig(*spec, password, std::move(clock));
  if (!cfg) return common::Result<MethodPtr>(common::Fail(cfg.error()));
  return MethodPtr(std::make_shared<Method2022>(std::move(*cfg)));
}

}  // namespace transport::shadowsocks::method
