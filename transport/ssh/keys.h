// Keys of the SSH client: the login's private key, host keys in their wire form, and a text secret
// that is wiped when it goes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

struct ssh_key_struct;

namespace transport::ssh {

// A password or passphrase; its bytes are overwritten when it goes.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { Wipe(text_); }

  const std::string& Text() const { return text_; }
  bool empty() const { return text_.empty(); }

  // Overwrites the characters of `s` (its whole capacity) and empties it.
  static void Wipe(std::string& s);

 private:
  std::string text_;
};

// A parsed private key, shared by the logins of one outbound.
class PrivateKey {
 public:
  explicit PrivateKey(ssh_key_struct* key) : key_(key) {}
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();
  ssh_key_struct* get() const { return key_; }

 private:
  ssh_key_struct* key_;
};

// True when `text` holds a PEM or OpenSSH private-key block rather than naming a file.
bool LooksLikePrivateKey(std::string_view text);

// Parses a private key in PEM or OpenSSH form, decrypting it with `passphrase` when that is not empty.
common::Result<std::shared_ptr<const PrivateKey>> ParsePrivateKey(const std::string& text,
                                                                  const std::string& passphrase);

// A public key as the wire sees it: its type name and the standard Base64 of its wire encoding.
struct HostKey {
  std::string type;
  std::string base64;
  bool operator==(const HostKey&) const = default;
};

// Parses one authorized-keys line (options, key type, Base64 key, comment); the key comes out in its
// canonical form, so that two texts of one key compare equal.
common::Result<HostKey> ParseAuthorizedKey(std::string_view line);

// The key of `key` (a public or private libssh key).
common::Result<HostKey> HostKeyOf(ssh_key_struct* key);

}  // namespace transport::ssh
