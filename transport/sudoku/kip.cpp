/*
 * Turns messages and hellos into big-endian bytes and back, derives key bases from a seed, and
 * decides whether a hello is timely and new. Decoders check the length before they touch a field,
 * so the fixed offsets after that check stay in range. Framing and hello faults go through one
 * helper, so callers can match them with ErrKIP, while table and key derivation faults carry other
 * errors. The replay protector holds the only state that changes between calls and does its own
 * locking; the rest works on its arguments alone.
 */
#include "transport/sudoku/kip.h"

#include <algorithm>
#include <cctype>

#include "lib/crypto/hkdf.h"
#include "lib/crypto/sha256.h"

namespace transport::sudoku {
namespace {

// Puts the sentinel's text in front and wraps the sentinel, so the result reads "kip protocol
// error: bad magic" and still answers Is(ErrKIP()).
common::Error KIPError(std::string_view what) {
  return common::Error::Wrap(fmt::format("{}: {}", ErrKIP().Text(), what), ErrKIP());
}

// Fills from the last byte backwards, so bits of v above n bytes are dropped: 0x0102 with n = 2
// gives 01 02. Callers check the range first.
void PutBe(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t GetBe(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// A view without a copy: the string must outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The casts to unsigned char are needed because isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

const common::Error& ErrKIP() {
  static const common::Error e = common::Error::Sentinel("kip protocol error");
  return e;
}

common::Result<std::vector<uint8_t>> EncodeKIPMessage(uint8_t type, std::span<const uint8_t> payload) {
  // The length field has two bytes, so 65536 would be written as 0 and the payload would be read
  // as the next message.
  if (payload.size() > 0xFFFF)
    return std::unexpected(KIPError(fmt::format("payload too large: {}", payload.size())));
  std::vector<uint8_t> out(kKIPHeaderSize + payload.size());
  out[0] = 'k';
  out[1] = 'i';
  out[2] = 'p';
  out[3] = type;
  PutBe(out.data() + 4, payload.size(), 2);
  std::copy(payload.begin(), payload.end(), out.begin() + kKIPHeaderSize);
  return out;
}

common::Result<std::optional<std::pair<KIPMessage, size_t>>> DecodeKIPMessage(
    std::span<const uint8_t> bytes) {
  // Too few bytes is not an error: the empty optional tells the caller to come back with more.
  if (bytes.size() < kKIPHeaderSize) return std::nullopt;
  if (bytes[0] != 'k' || bytes[1] != 'i' || bytes[2] != 'p') return std::unexpected(KIPError("bad magic"));
  const size_t len = GetBe(bytes.data() + 4, 2);
  // The subtraction cannot wrap, since the size was checked against the header above.
  if (bytes.size() - kKIPHeaderSize < len) return std::nullopt;
  KIPMessage m;
  m.Type = bytes[3];
  m.Payload.assign(bytes.begin() + kKIPHeaderSize,
                   bytes.begin() + static_cast<std::ptrdiff_t>(kKIPHeaderSize + len));
  // The second value is how far the caller must advance: a 3-byte payload gives 9.
  return std::pair{std::move(m), kKIPHeaderSize + len};
}

std::vector<uint8_t> KIPClientHello::EncodePayload() const {
  // 68 is 8 + 8 + 16 + 32 + 4 bytes of fixed fields; the optional hint adds 4 at the end, so the
  // length alone tells the decoder whether it is there.
  std::vector<uint8_t> out(HasTableHint ? 72 : 68);
  // A negative time travels as two's complement, and the decoder's cast back to int64_t restores
  // it.
  PutBe(out.data(), static_cast<uint64_t>(Timestamp), 8);
  std::copy(UserHash.begin(), UserHash.end(), out.begin() + 8);
  std::copy(Nonce.begin(), Nonce.end(), out.begin() + 16);
  std::copy(ClientPub.begin(), ClientPub.end(), out.begin() + 32);
  PutBe(out.data() + 64, Features, 4);
  if (HasTableHint) PutBe(out.data() + 68, TableHint, 4);
  return out;
}

common::Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> p) {
  if (p.size() < 68) return std::unexpected(KIPError("client hello too short"));
  KIPClientHello h;
  h.Timestamp = static_cast<int64_t>(GetBe(p.data(), 8));
  std::copy_n(p.begin() + 8, 8, h.UserHash.begin());
  std::copy_n(p.begin() + 16, 16, h.Nonce.begin());
  std::copy_n(p.begin() + 32, 32, h.ClientPub.begin());
  h.Features = static_cast<uint32_t>(GetBe(p.data() + 64, 4));
  // A payload of 69 to 71 bytes decodes without a hint, and bytes past 72 are ignored.
  if (p.size() >= 72) {
    h.TableHint = static_cast<uint32_t>(GetBe(p.data() + 68, 4));
    h.HasTableHint = true;
  }
  return h;
}

std::vector<uint8_t> KIPServerHello::EncodePayload() const {
  std::vector<uint8_t> out(52);
  std::copy(Nonce.begin(), Nonce.end(), out.begin());
  std::copy(ServerPub.begin(), ServerPub.end(), out.begin() + 16);
  PutBe(out.data() + 48, SelectedFeats, 4);
  return out;
}

common::Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> p) {
  // Unlike the client hello, this one has no optional tail, so the length must match exactly.
  if (p.size() != 52) return std::unexpected(KIPError(fmt::format("server hello bad len: {}", p.size())));
  KIPServerHello h;
  std::copy_n(p.begin(), 16, h.Nonce.begin());
  std::copy_n(p.begin() + 16, 32, h.ServerPub.begin());
  h.SelectedFeats = static_cast<uint32_t>(GetBe(p.data() + 48, 4));
  return h;
}

// Keeps the probed table unless the hint names another one. The pointer returned is borrowed from
// the caller's table or candidate list, which must stay alive while it is used.
common::Result<const Table*> ResolveClientHelloTable(const Table* selected,
                                                     std::span<const TablePtr> candidates,
                                                     const KIPClientHello& hello) {
  if (selected == nullptr) return std::unexpected(common::Error("nil selected table"));
  if (!hello.HasTableHint || hello.TableHint == selected->Hint()) return selected;
  if (candidates.empty()) return std::unexpected(common::Error("no table candidates"));
  const Table* found = nullptr;
  for (const TablePtr& t : candidates) {
    if (t && t->Hint() == hello.TableHint) {
      found = t.get();
      break;
    }
  }
  if (found == nullptr) return std::unexpected(common::Errorf("unknown table hint: {}", hello.TableHint));
  // A table other than the probed one is accepted only when both are ASCII tables.
  if (found == selected || (found->IsASCII && selected->IsASCII)) return found;
  return std::unexpected(common::Errorf("table hint {} mismatches probed uplink table", hello.TableHint));
}

std::array<uint8_t, 8> kipUserHashFromKey(std::string_view key) {
  std::array<uint8_t, 8> out{};
  const std::string_view t = Trim(key);
  if (t.empty()) return out;
  std::vector<uint8_t> decoded;
  // A key of even length made only of hex digits is hashed as the bytes it spells, so "00ff" and
  // "00FF" agree; any other key is hashed as its trimmed text.
  bool hex = t.size() % 2 == 0;
  for (size_t i = 0; hex && i < t.size(); i += 2) {
    auto nib = [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
             : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
             : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                         : -1;
    };
    const int hi = nib(t[i]), lo = nib(t[i + 1]);
    // A bad digit ends the loop through its condition. The byte still pushed below does no harm,
    // because decoded is read only when hex stays true.
    if (hi < 0 || lo < 0) hex = false;
    decoded.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  const auto digest = hex ? lib::crypto::Sha256(decoded) : lib::crypto::Sha256(Bytes(t));
  std::copy_n(digest.begin(), 8, out.begin());
  return out;
}

std::string UserHashText(const std::array<uint8_t, 8>& hash) {
  std::string out;
  for (uint8_t b : hash) out += fmt::format("{:02x}", b);
  return out;
}

DirectionalBases derivePSKDirectionalBases(std::string_view seed) {
  // The hash of the seed serves directly as the HKDF pseudorandom key, without an extract step.
  // The two labels keep the directions apart, and both ends must use the same ones.
  const auto prk = lib::crypto::Sha256(Bytes(seed));
  DirectionalBases out;
  auto c2s = lib::crypto::HkdfExpandSha256(prk, Bytes("sudoku-psk-c2s"), 32);
  auto s2c = lib::crypto::HkdfExpandSha256(prk, Bytes("sudoku-psk-s2c"), 32);
  if (!c2s || !s2c) std::abort();  // cannot fail at 32 bytes
  std::copy_n(c2s->begin(), 32, out.c2s.begin());
  std::copy_n(s2c->begin(), 32, out.s2c.begin());
  return out;
}

common::Result<DirectionalBases> deriveSessionDirectionalBases(std::string_view seed,
                                                               std::span<const uint8_t> shared_secret,
                                                               std::span<const uint8_t> client_nonce) {
  // The seed's hash is the salt, and the secret followed by the nonce is the input keying
  // material. Both ends must join them in this order or their keys differ.
  const auto salt = lib::crypto::Sha256(Bytes(seed));
  std::vector<uint8_t> ikm(shared_secret.begin(), shared_secret.end());
  ikm.insert(ikm.end(), client_nonce.begin(), client_nonce.end());
  const auto prk = lib::crypto::HkdfExtractSha256(salt, ikm);
  auto c2s = lib::crypto::HkdfExpandSha256(prk, Bytes("sudoku-session-c2s"), 32);
  if (!c2s)
    return std::unexpected(common::Error::Wrap("hkdf expand c2s: " + c2s.error().Text(), c2s.error()));
  auto s2c = lib::crypto::HkdfExpandSha256(prk, Bytes("sudoku-session-s2c"), 32);
  if (!s2c)
    return std::unexpected(common::Error::Wrap("hkdf expand s2c: " + s2c.error().Text(), s2c.error()));
  DirectionalBases out;
  std::copy_n(c2s->begin(), 32, out.c2s.begin());
  std::copy_n(s2c->begin(), 32, out.s2c.begin());
  return out;
}

bool ClockSkewAcceptable(int64_t hello_seconds, int64_t now_seconds) {
  // Differences are taken in 128 bits: a peer's timestamp may be any 64-bit value.
  const __int128 d = static_cast<__int128>(now_seconds) - hello_seconds;
  return d <= kMaxClockSkewSeconds && d >= -kMaxClockSkewSeconds;
}

ReplayProtector& ReplayProtector::Global() {
  // Never deleted, so calls made while other statics are being destroyed still find it alive.
  static ReplayProtector* p = new ReplayProtector();
  return *p;
}

// Finds or creates the user's set under the map lock, then works under that set's own mutex, so
// users do not block each other while nonces are checked. Lookup and insertion share one lock
// hold: of two threads with the same new nonce, only one gets true.
bool ReplayProtector::Allow(std::string_view user_hash, std::span<const uint8_t, 16> nonce,
                            Clock::time_point now) {
  // An empty hash shares its set with a user literally named "_".
  const std::string user = user_hash.empty() ? std::string("_") : std::string(user_hash);
  std::shared_ptr<NonceSet> set;
  {
    std::shared_lock lock(users_mu_);
    if (auto it = users_.find(user); it != users_.end()) set = it->second;
  }
  if (!set) {
    std::unique_lock lock(users_mu_);
    // Looked up again, because another thread may have added the user between the two locks.
    auto& slot = users_[user];
    if (!slot) slot = std::make_shared<NonceSet>();
    set = slot;
  }
  const std::string key(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  std::lock_guard lock(set->mu);
  // Pruning scans the whole set, so it runs only on first use, after more than 60 seconds (121 / 2
  // in whole seconds), or when the set is over its limit.
  if (!set->pruned || now - set->last_prune > kTTL / 2 || set->m.size() > kMaxEntries) {
    std::erase_if(set->m, [now](const auto& e) { return e.second <= now; });
    set->last_prune = now;
    set->pruned = true;
    // Still full of live nonces: the ones that expire first go.
    while (set->m.size() > kMaxEntries) {
      auto oldest = std::min_element(set->m.begin(), set->m.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      set->m.erase(oldest);
    }
  }
  if (auto it = set->m.find(key); it != set->m.end() && now < it->second) return false;
  // Assignment also renews an expired entry that pruning has not yet removed.
  set->m[key] = now + kTTL;
  return true;
}

}  // namespace transport::sudoku
