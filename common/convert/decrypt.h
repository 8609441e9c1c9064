// Encoded configuration files: plain YAML passes; otherwise AES-128-CBC with the built-in key and
// IV, plain base64, and base64 over the substitution alphabet are tried in turn, and the first
// result that looks like a configuration wins. Nothing fails: the last resort is the input itself.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common::convert {

// Key and IV pieces (8 hexadecimal digits each, XORed with the mask) and the substitution alphabet.
// The built-in values are settings of the build; empty pieces leave the AES step out.
struct ConfigSecrets {
  std::array<std::string, 4> key;
  std::array<std::string, 4> iv;
  std::string mask;
  std::string alphabet;
};
const ConfigSecrets& BuiltinConfigSecrets();

std::string DecryptConfig(std::string_view data);
std::string DecryptConfig(std::string_view data, const ConfigSecrets& secrets);

bool isYAMLConfig(std::string_view data);
bool isValidConfig(std::string_view data);

std::string DecodeAESBase64(std::string_view data, const ConfigSecrets& secrets = BuiltinConfigSecrets());
Result<std::string> aesDecryptCBC(std::string_view ciphertext, std::string_view key, std::string_view iv);
std::string DecodeObfuscatedBase64(std::string_view data,
                                   const ConfigSecrets& secrets = BuiltinConfigSecrets());

}  // namespace common::convert
