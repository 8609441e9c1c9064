/*
 * Builds random host names that end in a content-delivery suffix, and picks browser user agents
 * from a generated list. A host name starts as a random UUID, is written in base64, reduced to
 * lower-case letters and digits, and cut into pieces around fixed dashes. The suffix and the user
 * agent are both chosen through RandomIndex.
 */
#include "common/utils/http.h"

#include <fmt/format.h>

#include <array>
#include <random>

#include "common/utils/uuid.h"

namespace common::utils {
namespace {

constexpr std::array<std::string_view, 20> kCDNSuffixes = {
    ".cloudfront.net", ".akamaized.net",  ".akamaihd.net",       ".edgekey.net",      ".edgesuite.net",
    ".fastly.net",     ".azureedge.net",  ".azurefd.net",        ".cdn77.org",        ".b-cdn.net",
    ".kxcdn.com",      ".llnwd.net",      ".hwcdn.net",          ".cdngc.net",        ".gcdn.co",
    ".alicdn.com",     ".cloudflare.net", ".trafficmanager.net", ".stackpathdns.com", "-a.akamaihd.net",
};

// Gives an index from 0 to n - 1; n must not be 0, since n - 1 would wrap. Each thread has its own
// generator, so no lock is needed.
size_t RandomIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// Five groups of three bytes give 20 characters and the last byte two more, 22 in all, without
// padding.
std::string Base64URLNoPad(const std::array<uint8_t, 16>& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < in.size()) {  // 16 bytes leave one: two characters
    // The lone byte fills the top 8 of 24 bits: 0xFF gives indexes 63 and 48, written "_w".
    uint32_t v = in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  }
  return out;
}

std::vector<std::string> BuildUserAgents() {
  constexpr std::array<std::string_view, 3> kPlatforms = {"Windows NT 10.0; Win64; x64", "X11; Linux x86_64",
                                                          "Macintosh; Intel Mac OS X 10_15_7"};
  std::vector<std::string> out;
  for (int major = 100; out.size() < 250; ++major) {
    for (std::string_view platform : kPlatforms) {
      // 250 is not a multiple of three: versions 100 to 182 give 249 entries, and 183 adds just
      // the first platform.
      if (out.size() == 250) break;
      out.push_back(
          fmt::format("Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}.0.0.0 Safari/537.36",
                      platform, major));
    }
  }
  return out;
}

}  // namespace

std::string RandHost() {
  std::string base;
  // 22 characters less the removed ones; fewer than 8 left is practically impossible but would not fit.
  while (base.size() < 8) {
    base.clear();
    for (char c : Base64URLNoPad(NewUUIDV4().bytes)) {
      if (c == '-' || c == '_') continue;
      base += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  // The pieces are characters 0-2, 6-7 and the last eight, so "abcdefghijklmnopqrstuv" gives
  // "abc---gh-opqrstuv". With fewer than 14 characters the last piece overlaps the others.
  std::string name = base.substr(0, 3) + "---" + base.substr(6, 2) + "-" + base.substr(base.size() - 8);
  return name + std::string(kCDNSuffixes[RandomIndex(kCDNSuffixes.size())]);
}

const std::vector<std::string>& UserAgents() {
  // Built once on first use and kept until exit, so references into the list stay valid for
  // callers.
  static const std::vector<std::string> agents = BuildUserAgents();
  return agents;
}

const std::string& RandUserAgent() {
  const auto& agents = UserAgents();
  return agents[RandomIndex(agents.size())];
}

}  // namespace common::utils
