/*
 * Recovers configuration text by trying several decodings and judging each result by its look.
 * Decrypt runs the AES, base64 and substituted-alphabet steps in that order; since a step may hand
 * back its input or text that is no configuration, isValidConfig decides whether to stop. The key
 * and IV are put together from masked pieces for each AES attempt and held in Secret objects,
 * which wipe them on leaving scope. The table for the built-in alphabet is built once and kept,
 * while other secrets get a new table per call.
 */
#include "common/convert/decrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/convert/base64.h"

namespace common::convert {

namespace {

// isYAMLConfig looks for these near the start of the text, isValidConfig anywhere in it. The
// second list is used by isValidConfig alone.
constexpr std::string_view kYamlMarkers[] = {"proxies:", "proxy-groups:", "rules:", "mixed-port:", "port:"};
constexpr std::string_view kOtherMarkers[] = {"socks-port:", "allow-lan:", "mode:"};
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes digits of either case and gives nullopt for an odd length or a foreign character. Empty
// text succeeds with an empty result, so callers also check the size.
std::optional<std::string> Hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Key material wiped when it goes out of scope.
struct Secret {
  std::string bytes;
  // Tells a usable value from a wiped one: zeroize overwrites the bytes but leaves the length, so
  // the size of bytes is no proof of a key.
  bool present = false;
  ~Secret() { zeroize(bytes); }
  static void zeroize(std::string& s) {
    // OPENSSL_cleanse is used because a plain memset on memory about to be released may be
    // optimized away.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

// A mask that is not exactly 8 hexadecimal digits gives four zero bytes, and XOR with those leaves
// the pieces unchanged.
std::array<uint8_t, 4> obfuscationMask(std::string_view text) {
  std::array<uint8_t, 4> mask{};
  auto m = Hex(text);
  if (m && m->size() == 4) {
    for (size_t i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>((*m)[i]);
  }
  if (m) Secret::zeroize(*m);
  return mask;
}

// Joins four pieces of 4 bytes into the 16 that AES-128 needs, applying the same mask to each.
// Piece "00010203" with mask "a5a5a5a5" gives the bytes a5 a4 a7 a6. One bad piece wipes what has
// been joined so far and leaves present false.
void assembleParts(const std::array<std::string, 4>& pieces, std::string_view mask_text, Secret& out) {
  const auto mask = obfuscationMask(mask_text);
  out.bytes.clear();
  for (const auto& piece : pieces) {
    auto b = Hex(piece);
    if (!b || b->size() != 4) {
      if (b) Secret::zeroize(*b);
      Secret::zeroize(out.bytes);
      out.present = false;
      return;
    }
    for (size_t i = 0; i < 4; ++i) out.bytes += static_cast<char>(static_cast<uint8_t>((*b)[i]) ^ mask[i]);
    Secret::zeroize(*b);
  }
  out.present = out.bytes.size() == 16;
}

// Alphabet character -> standard character; 0 leaves the byte as it is.
using ReverseTable = std::array<char, 256>;

ReverseTable BuildReverse(std::string_view alphabet) {
  ReverseTable t{};
  if (alphabet.size() != kStdAlphabet.size()) return t;
  // Only a permutation of the standard alphabet maps; anything else leaves every byte alone.
  std::array<bool, 256> seen{};
  for (char c : alphabet) {
    auto u = static_cast<uint8_t>(c);
    if (seen[u] || kStdAlphabet.find(c) == std::string_view::npos) return ReverseTable{};
    seen[u] = true;
  }
  // Position links the two alphabets: if the custom one starts with "zy", then 'z' maps to 'A' and
  // 'y' to 'B'. The padding sign "=" is in neither, so its slot stays 0 and it passes through.
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = kStdAlphabet[i];
  return t;
}

// The local static is built on the first call, with thread-safe initialization, and reused
// afterwards.
const ReverseTable& BuiltinReverse() {
  static const ReverseTable table = BuildReverse(BuiltinConfigSecrets().alphabet);
  return table;
}

std::string DecodeObfuscated(std::string_view data, const ReverseTable& table) {
  if (data.empty()) return std::string(data);
  std::string mapped(data);
  for (char& c : mapped) {
    char r = table[static_cast<uint8_t>(c)];
    if (r != 0) c = r;
  }
  auto decoded = DecodeBase64As(mapped, Base64Alphabet::Std);
  // The check is made here too, so the caller gets either text that looks like a configuration or
  // its own input back.
  if (decoded && !decoded->empty() && isValidConfig(*decoded)) return std::move(*decoded);
  return std::string(data);
}

std::string Decrypt(std::string_view data, const ConfigSecrets& secrets, const ReverseTable& table) {
  // Readable YAML leaves before any decoding, so it cannot be altered by a step that happens to
  // accept it.
  if (data.empty() || isYAMLConfig(data)) return std::string(data);
  if (std::string aes = DecodeAESBase64(data, secrets); isValidConfig(aes)) return aes;
  if (std::string b = DecodeBase64(data); isValidConfig(b) && b != data) return b;
  if (std::string o = DecodeObfuscated(data, table); isValidConfig(o) && o != data) return o;
  return std::string(data);
}

}  // namespace

bool isYAMLConfig(std::string_view data) {
  if (data.size() < 10) return false;
  // Limits the search to the first 512 bytes, so a marker further in does not count here.
  std::string_view head = data.substr(0, 512);
  for (auto m : kYamlMarkers)
    if (head.find(m) != std::string_view::npos) return true;
  return false;
}

bool isValidConfig(std::string_view data) {
  if (data.empty()) return false;
  for (auto m : kYamlMarkers)
    if (data.find(m) != std::string_view::npos) return true;
  for (auto m : kOtherMarkers)
    if (data.find(m) != std::string_view::npos) return true;
  if (data.size() >= 2) {
    // JSON is recognized by its very first and last bytes, without trimming or parsing.
    if (data.front() == '{' && data.back() == '}') return true;
    if (data.front() == '[' && data.back() == ']') return true;
  }
  return false;
}

Result<std::string> aesDecryptCBC(std::string_view ciphertext, std::string_view key, std::string_view iv) {
  if (key.size() != 16 || iv.size() != 16) return Fail("invalid key or IV size");
  if (ciphertext.empty() || ciphertext.size() % 16 != 0)
    return Fail("ciphertext is not a multiple of the block size");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx) return Fail("cipher context: out of memory");
  auto u8 = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, u8(key), u8(iv)) != 1)
    return Fail("cipher init failed");
  // OpenSSL's own padding check would fail the whole decryption on a malformed ending. It is
  // switched off so that the code below can strip padding when it is there and keep the plaintext
  // when it is not.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(ciphertext.size(), '\0');
  int n = 0, tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptUpdate(ctx.get(), dst, &n, u8(ciphertext), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + n, &tail) != 1) {
    Secret::zeroize(out);
    return Fail("decryption failed");
  }
  out.resize(static_cast<size_t>(n + tail));
  // Standard padding is removed when it is well formed; anything else stays as it is.
  if (!out.empty()) {
    // The last byte gives the padding length, and that many final bytes must all hold the same
    // value. A 16-byte result ending in four bytes of 4 shrinks to 12; if one of the four differs,
    // all 16 stay.
    size_t pad = static_cast<uint8_t>(out.back());
    if (pad >= 1 && pad <= 16 && pad <= out.size()) {
      bool ok = true;
      for (size_t i = out.size() - pad; i < out.size(); ++i) ok = ok && static_cast<uint8_t>(out[i]) == pad;
      if (ok) out.resize(out.size() - pad);
    }
  }
  // Reached when the plaintext was nothing but padding, such as one block of sixteen bytes of 16.
  if (out.empty()) return Fail("empty plaintext");
  return out;
}

std::string DecodeAESBase64(std::string_view data, const ConfigSecrets& secrets) {
  if (data.size() < 16) return std::string(data);
  Secret key, iv;
  assembleParts(secrets.key, secrets.mask, key);
  assembleParts(secrets.iv, secrets.mask, iv);
  if (!key.present || !iv.present) return std::string(data);

  // Hexadecimal digits are base64 symbols too, so a hex text also decodes as base64: every form that
  // gives whole blocks is tried, and the first whose plaintext looks like a configuration wins.
  std::vector<std::string> candidates;
  if (auto b = tryDecodeBase64(data)) candidates.push_back(std::move(*b));
  if (auto h = Hex(data); h && h->size() >= 16) candidates.push_back(std::move(*h));
  // The input may also be raw ciphertext. It comes last, after the text forms have had their turn.
  if (data.size() % 16 == 0) candidates.emplace_back(data);
  std::optional<std::string> first;
  for (auto& ciphertext : candidates) {
    if (ciphertext.size() < 16 || ciphertext.size() % 16 != 0) continue;
    auto plain = aesDecryptCBC(ciphertext, key.bytes, iv.bytes);
    if (!plain || plain->empty()) continue;
    // The plaintext may be base64 once more. The inner text is preferred when it is longer than 9
    // bytes; otherwise the plaintext itself is used.
    std::string inner = DecodeBase64(*plain);
    std::string result = inner.size() > 9 ? std::move(inner) : std::move(*plain);
    if (isValidConfig(result)) return result;
    if (!first) first = std::move(result);
  }
  // When no candidate looks like a configuration, the first one that decrypted is returned, so the
  // caller has to test the result with isValidConfig as Decrypt does.
  return first ? std::move(*first) : std::string(data);
}

std::string DecodeObfuscatedBase64(std::string_view data, const ConfigSecrets& secrets) {
  // Compares addresses, not contents: the default argument is the built-in object and gets the
  // cached table. An equal copy has its table built anew, with the same result.
  if (&secrets == &BuiltinConfigSecrets()) return DecodeObfuscated(data, BuiltinReverse());
  return DecodeObfuscated(data, BuildReverse(secrets.alphabet));
}

std::string DecryptConfig(std::string_view data) {
  return Decrypt(data, BuiltinConfigSecrets(), BuiltinReverse());
}

std::string DecryptConfig(std::string_view data, const ConfigSecrets& secrets) {
  return Decrypt(data, secrets, BuildReverse(secrets.alphabet));
}

}  // namespace common::convert
