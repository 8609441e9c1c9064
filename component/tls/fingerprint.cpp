/*
 * Turns a user's fingerprint name into a HelloID. GetFingerprint first replaces an empty name with
 * the process-wide one, then handles "none" and "random" itself and looks up the rest in a table
 * built on first use. Random choices are made once and kept in function-local statics, so a
 * process shows the same random identity throughout.
 */
#include "component/tls/fingerprint.h"

#include <openssl/rand.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "log/log.h"

namespace component::tls {

namespace {

HelloID Fixed(const char* client, const char* version) { return HelloID{client, version, {}, {}}; }

// Called while the table is built, so every later "randomized" lookup returns the same seed.
HelloID RandomizedID() {
  HelloID id{"Randomized", "0", std::array<uint8_t, 32>{}, RandomWeights{1.0, 0.0}};
  RAND_bytes(id.seed->data(), static_cast<int>(id.seed->size()));
  return id;
}

// Built once, read-only afterwards.
const std::map<std::string, HelloID, std::less<>>& FingerprintTable() {
  static const std::map<std::string, HelloID, std::less<>> table = {
      {"chrome", Fixed("Chrome", "133")},
      {"firefox", Fixed("Firefox", "120")},
      {"safari", Fixed("Safari", "16.0")},
      {"ios", Fixed("iOS", "14")},
      {"android", Fixed("Android", "11")},
      {"edge", Fixed("Edge", "85")},
      {"360", Fixed("360Browser", "7.5")},
      {"qq", Fixed("QQBrowser", "11.1")},
      {"chrome120", Fixed("Chrome", "120")},
      {"firefox120", Fixed("Firefox", "120")},
      {"safari16", Fixed("Safari", "16.0")},
      {"chrome_psk", Fixed("Chrome", "100_PSK")},
      {"chrome_psk_shuffle", Fixed("Chrome", "106")},
      {"chrome_padding_psk_shuffle", Fixed("Chrome", "114_PSK")},
      {"chrome_pq", Fixed("Chrome", "115_PQ")},
      {"chrome_pq_psk", Fixed("Chrome", "115_PQ_PSK")},
      {"randomized", RandomizedID()},
  };
  return table;
}

std::optional<HelloID> InitialRandomHelloID() {
  static const std::optional<HelloID> id = []() -> std::optional<HelloID> {
    struct Choice {
      const char* name;
      uint32_t weight;
    };
    // The weights add up to 12, the modulus below; the two must change together.
    static constexpr Choice kChoices[] = {{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
    uint32_t r = 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
    r %= 12;
    const char* picked = kChoices[0].name;
    for (const Choice& c : kChoices) {
      // With r = 7, chrome's 6 is subtracted, leaving 1, which is below 3, so safari is picked.
      // With r = 11 the remainders are 5, 2 and 0, which selects firefox.
      if (r < c.weight) {
        picked = c.name;
        break;
      }
      r -= c.weight;
    }
    logging::Debugln("initial random HelloID:{}", picked);
    const auto& table = FingerprintTable();
    auto it = table.find(picked);
    if (it == table.end()) {
      logging::Warnln("error in initial random HelloID:{}", picked);
      return HelloID{};
    }
    return it->second;
  }();
  return id;
}

// Readers load a shared pointer to an immutable string, so a concurrent change gives them either
// the old name or the new one whole.
std::atomic<std::shared_ptr<const std::string>>& GlobalName() {
  static std::atomic<std::shared_ptr<const std::string>> name{std::make_shared<const std::string>()};
  return name;
}

}  // namespace

std::string GlobalClientFingerprint() { return *GlobalName().load(); }

void SetGlobalClientFingerprint(std::string name) {
  GlobalName().store(std::make_shared<const std::string>(std::move(name)));
}

std::optional<HelloID> GetFingerprint(std::string_view name) {
  // Declared outside the branch because name becomes a view into it and is used until the function
  // returns.
  std::string global;
  if (name.empty()) {
    global = GlobalClientFingerprint();
    name = global;
  }
  if (name.empty() || name == "none") return std::nullopt;
  if (name == "random") {
    auto id = InitialRandomHelloID();
    // The id can be dereferenced unchecked: each path of the draw returns a value, even if the
    // table lacks the picked name.
    logging::Debugln("use initial random HelloID:{}", id->client);
    return id;
  }
  const auto& table = FingerprintTable();
  if (auto it = table.find(name); it != table.end()) {
    logging::Debugln("use specified fingerprint:{}", it->second.client);
    return it->second;
  }
  logging::Warnln("wrong clientFingerprint:{}", name);
  return std::nullopt;
}

}  // namespace component::tls
