// The client and server handshakes of the VLESS encryption layer.
#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "lib/crypto/ecdh.h"
#include "lib/crypto/mlkem.h"
#include "transport/vless/encryption/common_conn.h"
#include "transport/vless/encryption/hello.h"
#include "transport/vless/encryption/instance.h"
#include "transport/vless/encryption/xor_conn.h"

namespace transport::vless::encryption {

namespace asio = boost::asio;
using common::Fail;
using common::Result;
using common::net::ConnPtr;
using common::net::Task;

namespace {

// Builds an encrypted CommonConn on each side of a connection, either by a full key exchange or by
// reusing a ticket. The connection key, united_key, is the forward-secret key followed by the
// relay secret, so both ends must join them in that order. A client with a live ticket prepares
// its hello without any network traffic; otherwise it sends a full hello and waits for the
// server's keys and ticket. The server reads the iv and relays first, then a sealed length whose
// value selects the branch. Seals on one side and opens on the other follow the same sequence for
// a given AEAD, so steps cannot be reordered on one end alone.
constexpr size_t kMlKemKey = lib::crypto::kMlKem768EncapsulationKeySize;
constexpr size_t kX25519 = lib::crypto::kX25519KeySize;
constexpr size_t kCiphertext = lib::crypto::kMlKem768CiphertextSize;
constexpr size_t kClientKeys = kMlKemKey + kX25519;    // 1216
constexpr size_t kServerKeys = kCiphertext + kX25519;  // 1120
constexpr int64_t kMinExpiredReply = 1279;
constexpr int64_t kMaxExpiredReply = 2279;  // exclusive

// Fills `buf`; every byte read is appended to `sink` as it arrives, when one is given.
Task<Result<void>> ReadFull(common::net::Conn& conn, std::span<uint8_t> buf,
                            std::vector<uint8_t>* sink = nullptr) {
  // An end of stream before the first byte is passed on as ErrEOF, but after a partial read it
  // becomes ErrUnexpectedEOF: 20 bytes of a wanted 48 give the second. An empty buffer succeeds
  // without reading.
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await conn.Read(buf.subspan(got));
    // Appending before the next read means that a later failure still leaves the bytes received so
    // far in the sink.
    if (r && sink)
      sink->insert(sink->end(), buf.begin() + static_cast<ptrdiff_t>(got),
                   buf.begin() + static_cast<ptrdiff_t>(got + *r));
    if (!r) {
      if (got && r.error().Is(common::errors::ErrEOF)) co_return Fail(common::errors::ErrUnexpectedEOF);
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Result<void>{};
}

Task<void> Pause(int64_t ms) {
  if (ms <= 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::chrono::milliseconds(ms));
  boost::system::error_code ec;
  // A wait error lands in ec and is ignored instead of being thrown, so it merely ends the pause.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Writes `hello` in the drawn segments (the first carries the `fixed` part too), pausing between.
Task<Result<void>> SendShaped(common::net::Conn& conn, std::span<const uint8_t> hello, size_t fixed,
                              const PaddingShape& shape) {
  // The lengths in shape.lens plus `fixed` must not exceed the hello. With fixed = 2418, lens =
  // {100, 50} and a gap of 5 ms, 2518 bytes go out, then a pause, then the last 50.
  size_t off = 0;
  for (size_t i = 0; i < shape.lens.size(); ++i) {
    const size_t n = static_cast<size_t>(shape.lens[i]) + (i == 0 ? fixed : 0);
    if (n > 0) {
      auto w = co_await conn.Write(hello.subspan(off, n));
      if (!w) co_return Fail(w.error());
      off += n;
    }
    // The pause belongs to the segment's position, not to its write, so a segment of length zero
    // sends nothing but still waits.
    if (i < shape.gaps_ms.size()) co_await Pause(shape.gaps_ms[i]);
  }
  // Whatever the segments did not cover goes out in one last write; with no segments at all that
  // is the whole hello, fixed part included.
  if (off < hello.size()) {
    auto w = co_await conn.Write(hello.subspan(off));
    if (!w) co_return Fail(w.error());
  }
  co_return Result<void>{};
}

// Seals `n` zero bytes into `out` (n + 16 bytes).
Result<void> SealZeros(AEAD& aead, size_t n, std::span<uint8_t> out) {
  // Plaintext and ciphertext share the buffer: the zeros are written first and then sealed in
  // place, with the tag behind them.
  std::fill_n(out.begin(), n, 0);
  return aead.Seal(out.first(n), {}, out.first(n + kTagSize));
}

std::vector<uint8_t> Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> v(a.begin(), a.end());
  v.insert(v.end(), b.begin(), b.end());
  return v;
}

// A stranger's ticket is answered with random bytes that a client cannot take for the server's
// random followed by a record: neither the first five bytes nor the five after the 16-byte random
// form a valid header.
std::vector<uint8_t> ExpiredTicketReply() {
  std::vector<uint8_t> r(static_cast<size_t>(RandBetween(kMinExpiredReply, kMaxExpiredReply)));
  // The whole buffer is redrawn until both checks fail. The shortest reply has 1279 bytes, so the
  // second window, starting at offset 16, is within bounds.
  do {
    FillRandom(r);
  } while (IsValidHeader(std::span<const uint8_t, kHeaderSize>(r.data(), kHeaderSize)) ||
           IsValidHeader(std::span<const uint8_t, kHeaderSize>(r.data() + kServerRandomSize, kHeaderSize)));
  return r;
}

}  // namespace

// ---- client ----

Task<Result<std::shared_ptr<CommonConn>>> ClientInstance::Handshake(ConnPtr conn) {
  // Holds a reference to the instance while the coroutine is suspended, since the coroutine
  // otherwise has only a raw this pointer.
  auto self = shared_from_this();
  if (keys_.empty()) co_return Fail("uninitialized");
  auto ticket = LiveTicket();
  if (ticket) co_return TicketHandshake(std::move(conn), *ticket);
  co_return co_await FullHandshake(std::move(conn));
}

// Nothing is sent here: the hello is left in pre_write and travels with the first record. A
// refusal by the server therefore surfaces only when the returned connection is read, not as an
// error of the handshake. With one X25519 relay the hello is 16 + 32 + 18 + 32 = 98 bytes.
Result<std::shared_ptr<CommonConn>> ClientInstance::TicketHandshake(ConnPtr conn, const StoredTicket& t) {
  const size_t r = relays_length_;
  std::vector<uint8_t> hello(TicketClientHelloSize(r));
  std::span<uint8_t, kIVSize> iv(hello.data(), kIVSize);
  FillRandom(iv);
  auto secret = BuildRelays(keys_, xor_mode_, iv, std::span(hello).subspan(kIVSize, r));
  if (!secret) return Fail(secret.error());
  auto hs = HandshakeAEAD(iv, *secret, use_aes_);
  if (!hs) return Fail(hs.error());
  const size_t at = kIVSize + r;
  // The value 32 is what tells the server that a ticket follows and not client keys.
  if (auto s = SealLength(*hs, kSealedTicketSize, std::span(hello).subspan(at)); !s) return Fail(s.error());
  auto sealed_ticket = std::span(hello).subspan(at + kLengthSize, kSealedTicketSize);
  if (auto s = hs->Seal(t.ticket, {}, sealed_ticket); !s) return Fail(s.error());

  CommonConn::Setup setup;
  setup.use_aes = use_aes_;
  setup.united_key = Concat(t.pfs_key, *secret);
  // The sealed ticket, as it appears on the wire, is the context for the client's sending key; the
  // server passes the same bytes for its peer AEAD. No peer AEAD can be made yet, because it
  // depends on the random the server has still to send.
  auto aead = AEAD::New(sealed_ticket, setup.united_key, use_aes_);
  if (!aead) return Fail(aead.error());
  setup.aead = std::move(*aead);
  setup.client = shared_from_this();
  setup.conn = conn;
  if (xor_mode_ == kXorRandom) {
    // The incoming mask is left out for the same reason as the peer AEAD. The two sizes account
    // for what precedes the first record: the hello going out and the server's random coming in.
    // hello.size() has to be read before the vector is moved into pre_write.
    auto ctr = CTR::New(setup.united_key, iv);
    if (!ctr) return Fail(ctr.error());
    setup.xor_conn =
        std::make_shared<XorConn>(conn, std::move(*ctr), std::nullopt, hello.size(), kServerRandomSize);
    setup.conn = setup.xor_conn;
  }
  setup.pre_write = std::move(hello);
  return CommonConn::New(std::move(setup));
}

Task<Result<std::shared_ptr<CommonConn>>> ClientInstance::FullHandshake(ConnPtr conn) {
  const size_t r = relays_length_;
  const PaddingShape shape = CreatPadding(lens_, gaps_);
  const size_t t = static_cast<size_t>(shape.total);
  // Layout: iv, relays, sealed key length, sealed keys, sealed padding length, sealed zeros. The
  // drawn total t covers the last two including their tags, so it must be at least 34 or the
  // subtractions below wrap around.
  std::vector<uint8_t> hello(FullClientHelloSize(r, t));
  std::span<uint8_t, kIVSize> iv(hello.data(), kIVSize);
  FillRandom(iv);
  auto secret = BuildRelays(keys_, xor_mode_, iv, std::span(hello).subspan(kIVSize, r));
  if (!secret) co_return Fail(secret.error());
  auto hs = HandshakeAEAD(iv, *secret, use_aes_);
  if (!hs) co_return Fail(hs.error());

  // The forward-secret keys of this connection.
  auto dk = lib::crypto::MlKem768DecapsulationKey::Generate();
  if (!dk) co_return Fail(dk.error());
  auto x_priv = lib::crypto::X25519GeneratePrivateKey();
  if (!x_priv) co_return Fail(x_priv.error());
  auto x_pub = lib::crypto::X25519PublicKey(*x_priv);
  if (!x_pub) co_return Fail(x_pub.error());
  std::vector<uint8_t> client_keys = Concat(dk->EncapsulationKey(), *x_pub);

  size_t at = kIVSize + r;
  auto sealed = SealLength(*hs, kClientKeysSize, std::span(hello).subspan(at));
  at += kLengthSize;
  // A failed seal skips the later ones while the offset keeps advancing, and the single check at
  // the end reports the first error.
  if (sealed) sealed = hs->Seal(client_keys, {}, std::span(hello).subspan(at, kClientKeysSize));
  at += kClientKeysSize;
  // This length counts the tag, as the server reads exactly that many bytes before opening them.
  // For t = 150 it is 132: 116 zeros and a 16-byte tag.
  if (sealed) sealed = SealLength(*hs, static_cast<uint16_t>(t - kLengthSize), std::span(hello).subspan(at));
  at += kLengthSize;
  if (sealed) sealed = SealZeros(*hs, t - kLengthSize - kTagSize, std::span(hello).subspan(at));
  if (!sealed) co_return Fail(sealed.error());

  auto sent = co_await SendShaped(*conn, hello, FullClientHelloSize(r, 0), shape);
  if (!sent) co_return Fail(sent.error());

  std::array<uint8_t, kServerKeysSize> server_hello;
  auto got = co_await ReadFull(*conn, server_hello);
  if (!got) co_return Fail(got.error());
  std::array<uint8_t, kServerKeys> server_keys;
  // The server's keys are sealed under the same AEAD as the client's own messages, so they use a
  // reserved nonce, matching SealWith on the server.
  auto opened = hs->OpenWith(kAllOnesNonce, server_hello, {}, server_keys);
  if (!opened) co_return Fail(opened.error());
  auto mlkem_secret = dk->Decapsulate(std::span(server_keys).first(kCiphertext));
  if (!mlkem_secret) co_return Fail(mlkem_secret.error());
  auto x_secret = lib::crypto::X25519(*x_priv, std::span(server_keys).subspan(kCiphertext));
  if (!x_secret) co_return Fail(x_secret.error());
  // The ML-KEM secret fills the first half and the X25519 secret the second; the server must fill
  // its copy in the same order.
  PfsKey pfs;
  std::copy_n(mlkem_secret->data(), 32, pfs.data());
  std::copy_n(x_secret->data(), 32, pfs.data() + 32);

  CommonConn::Setup setup;
  setup.use_aes = use_aes_;
  setup.united_key = Concat(pfs, *secret);
  // Each direction has its own key: the sender's unsealed public keys are the context. The server
  // makes the same pair with the roles swapped.
  auto aead = AEAD::New(client_keys, setup.united_key, use_aes_);
  if (!aead) co_return Fail(aead.error());
  auto peer = AEAD::New(server_keys, setup.united_key, use_aes_);
  if (!peer) co_return Fail(peer.error());

  std::array<uint8_t, kSealedTicketSize> sealed_ticket;
  got = co_await ReadFull(*conn, sealed_ticket);
  if (!got) co_return Fail(got.error());
  Ticket ticket;
  auto ticket_opened = peer->Open(sealed_ticket, {}, ticket);
  if (!ticket_opened) co_return Fail(ticket_opened.error());
  // The ticket starts with its lifetime in seconds, high byte first: 0x02 0x58 is 600. A lifetime
  // of zero stores nothing and leaves an earlier ticket in place.
  const uint16_t lifetime = static_cast<uint16_t>(ticket[0] << 8 | ticket[1]);
  if (seconds_ > 0 && lifetime != 0) {
    // Expiry, key and ticket change under one lock, so a reader holding mu_ cannot pair a ticket
    // with another connection's key.
    std::unique_lock lock(mu_);
    expire_ = Now() + std::chrono::seconds(lifetime);
    pfs_key_ = pfs;
    ticket_ = ticket;
  }

  // Only the padding's length is read here. Its body is left to the connection through
  // peer_padding, so the handshake need not wait for segments the server sends after a pause.
  std::array<uint8_t, kLengthSize> sealed_padding;
  got = co_await ReadFull(*conn, sealed_padding);
  if (!got) co_return Fail(got.error());
  auto padding = OpenLength(*peer, sealed_padding);
  if (!padding) co_return Fail(padding.error());

  setup.aead = std::move(*aead);
  setup.peer_aead = std::move(*peer);
  setup.peer_padding = *padding;
  setup.conn = conn;
  if (xor_mode_ == kXorRandom) {
    auto ctr = CTR::New(setup.united_key, iv);
    auto peer_ctr = CTR::New(setup.united_key, ticket);
    if (!ctr || !peer_ctr) co_return Fail("crypto: cipher setup failed");
    // The client's hello is already out, hence 0 for sending, while the server's padding is still
    // to come and is counted for receiving.
    setup.xor_conn = std::make_shared<XorConn>(conn, std::move(*ctr), std::move(*peer_ctr), 0, *padding);
    setup.conn = setup.xor_conn;
  }
  co_return CommonConn::New(std::move(setup));
}

// ---- server ----

Task<Result<std::shared_ptr<CommonConn>>> ServerInstance::Handshake(ConnPtr conn,
                                                                    std::vector<uint8_t>* sink) {
  auto self = shared_from_this();
  if (keys_.empty()) co_return Fail("uninitialized");
  const size_t r = relays_length_;
  std::vector<uint8_t> head(kIVSize + r + kLengthSize);
  // The relays are read and checked before the length is requested, so a mismatch is reported
  // without waiting for more input.
  auto got = co_await ReadFull(*conn, std::span(head).first(kIVSize + r), sink);
  if (!got) co_return Fail(got.error());
  std::array<uint8_t, kIVSize> iv;
  std::copy_n(head.begin(), kIVSize, iv.begin());
  auto secret = ReadRelays(keys_, xor_mode_, iv, std::span(head).subspan(kIVSize, r));
  if (!secret) co_return Fail(secret.error());
  auto length_bytes = std::span(head).subspan(kIVSize + r);
  got = co_await ReadFull(*conn, length_bytes, sink);
  if (!got) co_return Fail(got.error());
  auto length = OpenClientLength(iv, *secret, length_bytes);
  if (!length) co_return Fail(length.error());
  // Once the length has been authenticated the peer is speaking this protocol, and the recorded
  // bytes are dropped. Failures before this point leave them for the caller; later reads are not
  // recorded.
  if (sink) sink->clear();
  AEAD& hs = length->aead;
  // The server follows the cipher found while opening the length, not a setting of its own.
  const bool use_aes = length->use_aes;

  CommonConn::Setup setup;
  setup.use_aes = use_aes;
  setup.conn = conn;

  // A ticket's 32 cannot be confused with a full hello, which needs at least 1232; other values
  // below that are rejected further down.
  if (length->value == kSealedTicketSize) {
    if (!ZeroRTT()) co_return Fail("0-RTT is not allowed");
    std::array<uint8_t, kSealedTicketSize> sealed_ticket;
    got = co_await ReadFull(*conn, sealed_ticket);
    if (!got) co_return Fail(got.error());
    Ticket ticket;
    auto opened = hs.Open(sealed_ticket, {}, ticket);
    if (!opened) co_return Fail(opened.error());
    auto session = FindSession(ticket);
    if (!session) {
      const auto reply = ExpiredTicketReply();
      (void)co_await conn->Write(reply);
      co_return Fail("expired ticket");
    }
    Hash32 used;
    // The relay secret identifies the hello: reusing a ticket with a new secret is accepted, while
    // the same hello sent twice yields the same secret and is refused.
    std::copy_n(secret->data(), used.size(), used.begin());
    if (!session->AddUsedKey(used)) co_return Fail("replay detected");
    setup.united_key = Concat(session->pfs_key, *secret);
    // This is the server's fresh contribution to its sending key. It waits in pre_write and leaves
    // in front of the first record, so this branch writes nothing itself.
    std::array<uint8_t, kServerRandomSize> random;
    FillRandom(random);
    setup.pre_write.assign(random.begin(), random.end());
    auto aead = AEAD::New(random, setup.united_key, use_aes);
    auto peer = AEAD::New(sealed_ticket, setup.united_key, use_aes);
    if (!aead || !peer) co_return Fail("crypto: cipher setup failed");
    setup.aead = std::move(*aead);
    setup.peer_aead = std::move(*peer);
    if (xor_mode_ == kXorRandom) {
      auto ctr = CTR::New(setup.united_key, random);
      auto peer_ctr = CTR::New(setup.united_key, iv);
      if (!ctr || !peer_ctr) co_return Fail("crypto: cipher setup failed");
      setup.xor_conn =
          std::make_shared<XorConn>(conn, std::move(*ctr), std::move(*peer_ctr), kServerRandomSize, 0);
      setup.conn = setup.xor_conn;
    }
    co_return CommonConn::New(std::move(setup));
  }
  if (length->value < kClientKeysSize) co_return Fail("too short length");

  std::vector<uint8_t> client_keys(length->value);
  got = co_await ReadFull(*conn, client_keys);
  if (!got) co_return Fail(got.error());
  auto opened = hs.Open(client_keys, {}, client_keys);
  if (!opened) co_return Fail(opened.error());
  // Opening in place leaves the tag's space at the end. Cutting 1232 bytes back to 1216 makes the
  // buffer equal to the client's unsealed keys, which the peer AEAD below needs as its context.
  client_keys.resize(kClientKeys);
  auto enc = lib::crypto::MlKem768Encapsulate(std::span(client_keys).first(kMlKemKey));
  if (!enc) co_return Fail(enc.error());
  auto x_priv = lib::crypto::X25519GeneratePrivateKey();
  if (!x_priv) co_return Fail(x_priv.error());
  auto x_pub = lib::crypto::X25519PublicKey(*x_priv);
  if (!x_pub) co_return Fail(x_pub.error());
  auto x_secret = lib::crypto::X25519(*x_priv, std::span(client_keys).subspan(kMlKemKey));
  if (!x_secret) co_return Fail(x_secret.error());
  PfsKey pfs;
  std::copy_n(enc->shared_secret.data(), 32, pfs.data());
  std::copy_n(x_secret->data(), 32, pfs.data() + 32);
  setup.united_key = Concat(pfs, *secret);
  const std::vector<uint8_t> server_keys = Concat(enc->ciphertext, *x_pub);
  auto aead = AEAD::New(server_keys, setup.united_key, use_aes);
  auto peer = AEAD::New(client_keys, setup.united_key, use_aes);
  if (!aead || !peer) co_return Fail("crypto: cipher setup failed");
  const Ticket ticket = IssueTicket(pfs);

  const PaddingShape shape = CreatPadding(lens_, gaps_);
  const size_t t = static_cast<size_t>(shape.total);
  std::vector<uint8_t> hello(FullServerHelloSize(t));
  auto sealed = hs.SealWith(kAllOnesNonce, server_keys, {}, std::span(hello).first(kServerKeysSize));
  size_t at = kServerKeysSize;
  // From here on the new connection AEAD is used instead of hs, so the client can read the ticket
  // only after deriving united_key.
  if (sealed) sealed = aead->Seal(ticket, {}, std::span(hello).subspan(at, kSealedTicketSize));
  at += kSealedTicketSize;
  if (sealed)
    sealed = SealLength(*aead, static_cast<uint16_t>(t - kLengthSize), std::span(hello).subspan(at));
  at += kLengthSize;
  if (sealed) sealed = SealZeros(*aead, t - kLengthSize - kTagSize, std::span(hello).subspan(at));
  if (!sealed) co_return Fail(sealed.error());
  // The reply starts before the client's padding is read, so pauses within that padding do not
  // hold it up.
  auto sent = co_await SendShaped(*conn, hello, FullServerHelloSize(0), shape);
  if (!sent) co_return Fail(sent.error());

  // The client's padding.
  std::array<uint8_t, kLengthSize> sealed_padding;
  got = co_await ReadFull(*conn, sealed_padding);
  if (!got) co_return Fail(got.error());
  auto padding = OpenLength(hs, sealed_padding);
  if (!padding) co_return Fail(padding.error());
  // The padding has to be consumed in full, since the client's first record follows it directly in
  // the stream. The length already includes the tag.
  std::vector<uint8_t> client_padding(*padding);
  got = co_await ReadFull(*conn, client_padding);
  if (!got) co_return Fail(got.error());
  auto padding_opened = hs.Open(client_padding, {}, client_padding);
  if (!padding_opened) co_return Fail(padding_opened.error());

  // The same AEAD that sealed the ticket and padding carries on for the records, as the client's
  // peer AEAD does on its side.
  setup.aead = std::move(*aead);
  setup.peer_aead = std::move(*peer);
  if (xor_mode_ == kXorRandom) {
    // The masks mirror the client's: the ticket starts the server's outgoing one and the client's
    // iv the incoming one. Both sizes are 0 because no handshake bytes remain in either direction.
    auto ctr = CTR::New(setup.united_key, ticket);
    auto peer_ctr = CTR::New(setup.united_key, iv);
    if (!ctr || !peer_ctr) co_return Fail("crypto: cipher setup failed");
    setup.xor_conn = std::make_shared<XorConn>(conn, std::move(*ctr), std::move(*peer_ctr), 0, 0);
    setup.conn = setup.xor_conn;
  }
  co_return CommonConn::New(std::move(setup));
}

}  // namespace transport::vless::encryption
