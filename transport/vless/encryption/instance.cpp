/*
 * Turns the option texts into client and server instances and manages the server's 0-RTT tickets.
 * NewClient and NewServer parse the shared grammar, then Init checks the keys, derives hashes and
 * block size, and stores the result. Init takes no lock, so it must finish before connections
 * share the instance; the ticket state that changes later is guarded by mu_. On the server,
 * IssueTicket files sessions, FindSession looks them up, and a coroutine calls PurgeOnce every
 * minute until Close or destruction.
 */
#include "transport/vless/encryption/instance.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>

#include "component/tls/base64.h"
#include "lib/crypto/blake3.h"
#include "lib/crypto/ecdh.h"
#include "transport/vless/encryption/cipher.h"

namespace transport::vless::encryption {

namespace asio = boost::asio;
using common::Fail;
using common::Result;

namespace {

constexpr std::string_view kScheme = "mlkem768x25519plus";
// A 32-byte key is already 43 characters in unpadded base64, so the shortest valid key is well
// above this.
constexpr size_t kKeyItemMin = 20;  // shorter items are padding items
constexpr int64_t kMaxLifetime = 65535;
constexpr auto kPurgeInterval = std::chrono::seconds(60);

// Keeps empty items: "a..b" gives "a", "" and "b", and an empty text gives one empty item. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

Result<uint32_t> ParseMode(std::string_view s) {
  if (s == "native") return kXorNative;
  if (s == "xorpub") return kXorPub;
  if (s == "random") return kXorRandom;
  return Fail("unknown mode");
}

// A lifetime bound in seconds: decimal, 0 to 65535 (the ticket holds it in two bytes).
std::optional<int64_t> ParseLifetime(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing characters, as in "60x", and the sign check catches the second
  // bound of "10--5".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0 || v > kMaxLifetime) {
    return std::nullopt;
  }
  return v;
}

// The decryption text as it may be shown: key items (private keys) replaced.
std::string Redacted(std::string_view text) {
  std::string out;
  const auto items = Split(text, '.');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += '.';
    out += i >= 3 && items[i].size() >= kKeyItemMin ? std::string_view("***") : items[i];
  }
  return out;
}

// The third item is a view into the parsed text and must not outlive it; keys and padding are
// copies.
struct ParsedText {
  uint32_t mode = 0;
  std::string_view third;
  std::vector<std::vector<uint8_t>> keys;
  std::string padding;
};

// The shared grammar of both texts: scheme, mode, a third item, then keys and padding items.
std::optional<ParsedText> ParseText(std::string_view text, std::initializer_list<size_t> key_sizes) {
  const auto items = Split(text, '.');
  if (items.size() < 4 || items[0] != kScheme) return std::nullopt;
  auto mode = ParseMode(items[1]);
  if (!mode) return std::nullopt;
  ParsedText p;
  p.mode = *mode;
  p.third = items[2];
  for (size_t i = 3; i < items.size(); ++i) {
    if (items[i].size() < kKeyItemMin) {
      if (!p.padding.empty()) p.padding += '.';
      p.padding += items[i];
      continue;
    }
    auto key = component::tls::DecodeBase64RawURL(items[i]);
    if (!key || std::find(key_sizes.begin(), key_sizes.end(), key->size()) == key_sizes.end()) {
      return std::nullopt;
    }
    p.keys.push_back(std::move(*key));
  }
  return p;
}

}  // namespace

// The processor is asked once, on the first call. Builds for other architectures get false
// whatever the processor offers.
bool PreferAES() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  return has;
#else
  return false;
#endif
}

// ---- client ----

ClientInstance::ClientInstance(common::SteadyClock clock) : clock_(std::move(clock)), use_aes_(PreferAES()) {}

std::chrono::steady_clock::time_point ClientInstance::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Works on local copies and assigns the members only once everything has passed, so a failed call
// leaves the instance unset and may be repeated. A non-empty keys_ marks it as initialized.
Result<void> ClientInstance::Init(const std::vector<std::vector<uint8_t>>& public_keys, uint32_t xor_mode,
                                  uint32_t seconds, std::string_view padding) {
  if (!keys_.empty()) return Fail("already initialized");
  if (public_keys.empty()) return Fail("empty nfsPKeysBytes");
  std::vector<ClientKey> keys;
  size_t relays = 0;
  for (const auto& bytes : public_keys) {
    ClientKey k;
    if (bytes.size() == lib::crypto::kX25519KeySize) {
      // Each hop counts its part plus a 32-byte hash: 32 + 32 here, 1088 + 32 for ML-KEM.
      relays += 64;
    } else {
      // The encapsulation key is checked the way every later encapsulation would check it.
      auto trial = lib::crypto::MlKem768Encapsulate(bytes);
      if (!trial) return Fail(trial.error());
      k.mlkem = true;
      relays += 1120;
    }
    k.public_bytes = bytes;
    k.hash = lib::crypto::Blake3Hash(bytes);
    keys.push_back(std::move(k));
  }
  std::vector<PaddingRule> lens, gaps;
  if (auto r = ParsePadding(padding, lens, gaps); !r) return r;
  keys_ = std::move(keys);
  // No hash follows the last hop, so one is taken off again: a single X25519 key gives 64 - 32 =
  // 32.
  relays_length_ = relays - 32;
  xor_mode_ = xor_mode;
  seconds_ = seconds;
  lens_ = std::move(lens);
  gaps_ = std::move(gaps);
  return {};
}

// Copies key and ticket under one lock, so the pair matches even if another handshake replaces
// them right after. The initial expire_ is the clock's epoch, which counts as expired.
std::optional<ClientInstance::StoredTicket> ClientInstance::LiveTicket() const {
  if (seconds_ == 0) return std::nullopt;
  std::shared_lock lock(mu_);
  if (!(Now() < expire_)) return std::nullopt;
  return StoredTicket{pfs_key_, ticket_};
}

void ClientInstance::GiveUpTicket(std::span<const uint8_t> united_key) {
  std::unique_lock lock(mu_);
  // The united key begins with the forward-secret key of the ticket it came from. Comparing that
  // prefix keeps a late failure on an old stream from expiring a newer ticket.
  if (united_key.size() >= pfs_key_.size() &&
      std::memcmp(united_key.data(), pfs_key_.data(), pfs_key_.size()) == 0) {
    // LiveTicket wants a time strictly before expire_, so the ticket is dead from this instant.
    expire_ = Now();
  }
}

Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view encryption, common::SteadyClock clock) {
  if (encryption.empty() || encryption == "none") return nullptr;
  auto invalid = [&] { return Fail(common::Errorf("invaild vless encryption value: {}", encryption)); };
  auto p = ParseText(encryption, {lib::crypto::kX25519KeySize, lib::crypto::kMlKem768EncapsulationKeySize});
  if (!p) return invalid();
  uint32_t seconds = 0;
  if (p->third == "0rtt") {
    // Serves as an on switch: LiveTicket only compares it with zero.
    seconds = 1;
  } else if (p->third != "1rtt") {
    return invalid();
  }
  auto c = std::make_shared<ClientInstance>(std::move(clock));
  if (auto r = c->Init(p->keys, p->mode, seconds, p->padding); !r) {
    return Fail(common::Wrapf(r.error(), "failed to use encryption: {}", r.error()));
  }
  return c;
}

// ---- server ----

bool ServerSession::AddUsedKey(const Hash32& secret) {
  std::lock_guard lock(mu_);
  // Lookup and insertion are one step under the lock, so of two connections racing with the same
  // secret only one gets true.
  return used_.insert(secret).second;
}

// Bytes 0 and 1 hold the lifetime and repeat across tickets, so the hash takes the last eight
// bytes. Their byte order is irrelevant, as the hash serves only the in-memory map.
size_t TicketHash::operator()(const Ticket& t) const noexcept {
  // Bytes 2-15 are random.
  uint64_t v;
  std::memcpy(&v, t.data() + 8, sizeof v);
  return static_cast<size_t>(v);
}

// The strand is declared first because the timer is constructed from it. Waiting and cancelling
// both run on the strand, as a timer must not be used from two threads at once.
struct ServerInstance::PurgeTimer {
  explicit PurgeTimer(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
};

ServerInstance::ServerInstance(asio::any_io_executor executor, common::SystemClock clock)
    : executor_(std::move(executor)), clock_(std::move(clock)) {}

ServerInstance::~ServerInstance() { (void)Close(); }

int64_t ServerInstance::UnixNow() const {
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// Like the client's Init, it assigns members only after all checks. The public half of each key is
// derived because masks and hop hashes are made from public bytes, and both sides must arrive at
// the same ones.
Result<void> ServerInstance::Init(const std::vector<std::vector<uint8_t>>& private_keys, uint32_t xor_mode,
                                  int64_t seconds_from, int64_t seconds_to, std::string_view padding) {
  if (!keys_.empty()) return Fail("already initialized");
  if (private_keys.empty()) return Fail("empty nfsSKeysBytes");
  std::vector<ServerKey> keys;
  size_t relays = 0;
  for (const auto& bytes : private_keys) {
    ServerKey k;
    if (bytes.size() == lib::crypto::kX25519KeySize) {
      auto pub = lib::crypto::X25519PublicKey(bytes);
      if (!pub) return Fail(pub.error());
      k.x25519 = lib::crypto::Secret<32>(std::span<const uint8_t, 32>(bytes.data(), 32));
      k.public_bytes.assign(pub->begin(), pub->end());
      relays += 64;
    } else {
      if (bytes.size() != 2 * lib::crypto::kMlKemSeedSize) return Fail("mlkem: invalid seed length");
      auto dk = lib::crypto::MlKem768DecapsulationKey::FromSeed(
          std::span(bytes).first(lib::crypto::kMlKemSeedSize),
          std::span(bytes).subspan(lib::crypto::kMlKemSeedSize));
      if (!dk) return Fail(dk.error());
      const auto ek = dk->EncapsulationKey();
      k.public_bytes.assign(ek.begin(), ek.end());
      k.dk = std::move(*dk);
      k.mlkem = true;
      relays += 1120;
    }
    k.hash = lib::crypto::Blake3Hash(k.public_bytes);
    keys.push_back(std::move(k));
  }
  std::vector<PaddingRule> lens, gaps;
  if (auto r = ParsePadding(padding, lens, gaps); !r) return r;
  keys_ = std::move(keys);
  relays_length_ = relays - 32;
  xor_mode_ = xor_mode;
  seconds_from_ = seconds_from;
  seconds_to_ = seconds_to;
  lens_ = std::move(lens);
  gaps_ = std::move(gaps);
  // Comes last, since the loop may run on another thread at once. The instance must already be
  // owned by a shared_ptr, because StartPurge passes on a weak reference.
  if (ZeroRTT()) StartPurge();
  return {};
}

namespace {

// Holds only a weak reference while it waits, so the task does not keep the instance alive. A
// cancelled wait arrives in ec instead of throwing; the loop then ends because the instance is
// gone or PurgeOnce reports it closed.
asio::awaitable<void> PurgeLoop(std::weak_ptr<ServerInstance> weak,
                                std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    timer->expires_after(kPurgeInterval);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    if (!self || !self->PurgeOnce(self->UnixNow())) co_return;
  }
}

}  // namespace

void ServerInstance::StartPurge() {
  // Init gets here only with 0-RTT on, so an empty executor is accepted otherwise.
  if (!executor_)
    throw std::invalid_argument("vless encryption: 0-RTT needs an executor for the ticket purge");
  purge_ = std::make_shared<PurgeTimer>(executor_);
  // Points at the timer but shares ownership of the whole PurgeTimer, so strand and timer outlive
  // the instance until the coroutine ends.
  std::shared_ptr<asio::steady_timer> timer(purge_, &purge_->timer);
  asio::co_spawn(purge_->strand, PurgeLoop(weak_from_this(), std::move(timer)), asio::detached);
}

Result<void> ServerInstance::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  // Queued on the strand, even when the destructor runs inside the purge loop itself: the cancel
  // then comes after the loop has begun its next wait and wakes it. The captured pointer keeps the
  // timer alive until then. Without 0-RTT there is no timer to stop.
  if (purge_) asio::post(purge_->strand, [p = purge_] { p->timer.cancel(); });
  return {};
}

// tickets_ is in order of issue, and lasts_ names the final ticket of each minute, so dropping
// from the front through that ticket clears the minute. With A and B filed under 10 and C under
// 11, a round at minute 10 drops A and B; a late one at 11 drops all three.
bool ServerInstance::PurgeOnce(int64_t unix_seconds) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  const int64_t m = unix_seconds / 60;
  // Every minute up to now, so that a round that comes late (timer drift) still purges the minute
  // it missed.
  std::optional<Ticket> last;
  for (auto it = lasts_.begin(); it != lasts_.end() && it->first <= m;) {
    last = it->second;
    it = lasts_.erase(it);
  }
  if (!last) return true;
  while (!tickets_.empty()) {
    const Ticket t = tickets_.front();
    tickets_.pop_front();
    sessions_.erase(t);
    if (t == *last) break;
  }
  return true;
}

Ticket ServerInstance::IssueTicket(const PfsKey& pfs_key) {
  Ticket t;
  FillRandom(t);
  // With a single bound the lifetime is a random percentage of it: 600 seconds at a draw of 75
  // gives 450, stored as 0x01 0xC2.
  const int64_t lifetime =
      seconds_to_ != 0 ? RandBetween(seconds_from_, seconds_to_) : seconds_from_ * RandBetween(50, 100) / 100;
  t[0] = static_cast<uint8_t>(lifetime >> 8);
  t[1] = static_cast<uint8_t>(lifetime);
  // A ticket with lifetime 0 is still returned, but FindSession will not know it.
  if (lifetime > 0) {
    // Uses the largest possible lifetime, not the drawn one, so that filing minutes follow the
    // order of issue. At second 1200 with a bound of 600 this is 1800 / 60 + 2 = 32, purged from
    // second 1920. The 2 leaves more than a minute after the latest expiry despite the rounding
    // down.
    const int64_t minute = (UnixNow() + std::max(seconds_from_, seconds_to_)) / 60 + 2;
    std::unique_lock lock(mu_);
    // Overwrites an earlier ticket of the same minute, so the entry is the last one.
    lasts_[minute] = t;
    tickets_.push_back(t);
    sessions_[t] = std::make_shared<ServerSession>(pfs_key);
  }
  return t;
}

// Does not check the lifetime; a session is found until it is purged. The shared pointer lets a
// connection go on using it after that.
std::shared_ptr<ServerSession> ServerInstance::FindSession(const Ticket& ticket) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(ticket);
  return it == sessions_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view decryption, asio::any_io_executor executor,
                                                  common::SystemClock clock) {
  if (decryption.empty() || decryption == "none") return nullptr;
  // This text holds private keys, unlike the client's, so it is redacted before it enters an
  // error.
  auto invalid = [&] {
    return Fail(common::Errorf("invaild vless decryption value: {}", Redacted(decryption)));
  };
  auto p = ParseText(decryption, {lib::crypto::kX25519KeySize, 2 * lib::crypto::kMlKemSeedSize});
  if (!p) return invalid();
  std::string_view life = p->third;
  if (!life.empty() && life.back() == 's') life.remove_suffix(1);
  const size_t dash = life.find('-');
  auto from = ParseLifetime(life.substr(0, dash));
  // "300-600s" gives 300 and 600. "600s" gives 600 and 0, where 0 makes IssueTicket derive the
  // range from the first bound. "0s" leaves 0-RTT off.
  std::optional<int64_t> to = 0;
  if (dash != std::string_view::npos) to = ParseLifetime(life.substr(dash + 1));
  if (!from || !to) return invalid();
  auto s = std::make_shared<ServerInstance>(std::move(executor), std::move(clock));
  if (auto r = s->Init(p->keys, p->mode, *from, *to, p->padding); !r) {
    return Fail(common::Wrapf(r.error(), "failed to use decryption: {}", r.error()));
  }
  return s;
}

}  // namespace transport::vless::encryption
