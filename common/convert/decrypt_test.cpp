#include "common/convert/decrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "common/convert/base64.h"

namespace common::convert {
namespace {

const std::string kKey = "0123456789abcdef";
const std::string kIV = "fedcba9876543210";
const std::string kMask = "\x5a\xa5\x0f\xf0";
const std::string kAlphabet = "QWERTYUIOPASDFGHJKLZXCVBNMqwertyuiopasdfghjklzxcvbnm9876543210/+";
const std::string kConfig =
    "mixed-port: 7890\nproxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\n";

std::string HexOf(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : b) {
    out += kDigits[static_cast<uint8_t>(c) >> 4];
    out += kDigits[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

// The pieces as the build stores them: 4 bytes each, XORed with the mask.
std::array<std::string, 4> Pieces(const std::string& secret) {
  std::array<std::string, 4> out;
  for (size_t i = 0; i < 4; ++i) {
    std::string piece = secret.substr(i * 4, 4);
    for (size_t j = 0; j < 4; ++j) piece[j] = static_cast<char>(piece[j] ^ kMask[j]);
    out[i] = HexOf(piece);
  }
  return out;
}

const ConfigSecrets kSecrets{Pieces(kKey), Pieces(kIV), HexOf(kMask), kAlphabet};

std::string Encrypt(const std::string& plain, bool pad = true) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                     reinterpret_cast<const unsigned char*>(kIV.data()));
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  std::string out(plain.size() + 32, '\0');
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Base64 written in the substitution alphabet.
std::string Obfuscate(const std::string& plain) {
  static const std::string kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b = EncodeBase64(plain);
  for (char& c : b) {
    size_t at = kStd.find(c);
    if (at != std::string::npos) c = kAlphabet[at];
  }
  return b;
}

std::string Wrap76(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += 76) out += s.substr(i, 76) + "\n";
  return out;
}

TEST(ConfigDecoder, EachFormComesBackAsTheConfiguration) {
  const std::string json_config = R"({"mode": "rule", "x": 1})";
  const std::string short_text = "a: b";
  // Block-aligned so that its padding is a whole block of 16s.
  const std::string aligned = "port: 1\n# ......";
  // A plaintext whose last byte is 0x03 and whose tail is no padding: nothing is cut.
  const std::string bad_pad = "mode: rule\n####\x03";
  struct Row {
    const char* what;
    std::string in;
    std::string want;
  } rows[] = {
      {"plain YAML", kConfig, kConfig},
      {"short text is no YAML and stays", short_text, short_text},
      {"JSON without markers stays", R"({"a": 1})", R"({"a": 1})"},
      {"JSON with a marker", json_config, json_config},
      {"base64", EncodeBase64(kConfig), kConfig},
      {"base64 with line breaks", Wrap76(EncodeBase64(kConfig)), kConfig},
      {"base64 without padding", EncodeBase64(kConfig, Base64Alphabet::RawStd), kConfig},
      {"AES as base64", EncodeBase64(Encrypt(kConfig)), kConfig},
      {"AES as hexadecimal text", HexOf(Encrypt(kConfig)), kConfig},
      {"AES as raw bytes", Encrypt(kConfig), kConfig},
      {"AES over a base64 layer", EncodeBase64(Encrypt(EncodeBase64(kConfig))), kConfig},
      {"AES of a block-aligned text", EncodeBase64(Encrypt(aligned)), aligned},
      {"AES with bad padding keeps the tail", EncodeBase64(Encrypt(bad_pad, false)), bad_pad},
      {"the substitution alphabet", Obfuscate(kConfig), kConfig},
      {"garbage stays", "!!!! not a config at all !!!!", "!!!! not a config at all !!!!"},
      {"empty", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(DecryptConfig(r.in, kSecrets), r.want);
  }
}

TEST(ConfigDecoder, StepsStandAlone) {
  // Read with the standard alphabet, the substituted text is no configuration.
  const std::string obfuscated = Obfuscate(kConfig);
  EXPECT_FALSE(isValidConfig(DecodeBase64(obfuscated)));
  EXPECT_EQ(DecodeObfuscatedBase64(obfuscated, kSecrets), kConfig);

  // Without key pieces the AES step is left out; a wrong piece leaves it out too.
  const std::string sealed = EncodeBase64(Encrypt(kConfig));
  EXPECT_EQ(DecodeAESBase64(sealed, ConfigSecrets{}), sealed);
  ConfigSecrets broken = kSecrets;
  broken.key[2] = "xyz";
  EXPECT_EQ(DecodeAESBase64(sealed, broken), sealed);
  // A mask that is not 4 bytes counts as zeros, which gives another key.
  ConfigSecrets unmasked = kSecrets;
  unmasked.mask = "00";
  EXPECT_NE(DecodeAESBase64(sealed, unmasked), kConfig);
  EXPECT_EQ(DecodeAESBase64(sealed, kSecrets), kConfig);

  EXPECT_FALSE(aesDecryptCBC("short", kKey, kIV));
  EXPECT_FALSE(aesDecryptCBC(std::string(16, 'x'), "k", kIV));
  // A block that is all padding decrypts to nothing, which fails.
  EXPECT_FALSE(aesDecryptCBC(Encrypt(""), kKey, kIV));

  EXPECT_TRUE(isYAMLConfig("proxies: []"));
  EXPECT_FALSE(isYAMLConfig("port: 1"));  // shorter than 10 bytes
  std::string late(600, '#');
  EXPECT_FALSE(isYAMLConfig(late.append("proxies:")));
  EXPECT_TRUE(isValidConfig(late));
  EXPECT_TRUE(isValidConfig("[]"));
  EXPECT_FALSE(isValidConfig("["));
}

}  // namespace
}  // namespace common::convert
