#include "transport/ssh/keys.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <vector>

namespace transport::ssh {

void SecretText::Wipe(std::string& s) {
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

PrivateKey::~PrivateKey() { ssh_key_free(key_); }

bool LooksLikePrivateKey(std::string_view text) {
  const size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return false;
  const size_t end = text.find("-----", begin + 11);
  return end != std::string_view::npos &&
         text.substr(begin, end - begin).find("PRIVATE KEY") != std::string_view::npos;
}

namespace {

// Records that the key parser asked for a passphrase, and refuses to give one.
int RefusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

}  // namespace

common::Result<std::shared_ptr<const PrivateKey>> ParsePrivateKey(const std::string& text,
                                                                  const std::string& passphrase) {
  ssh_key key = nullptr;
  bool asked = false;
  const int rc =
      passphrase.empty()
          ? ssh_pki_import_privkey_base64(text.c_str(), nullptr, RefusePassphrase, &asked, &key)
          : ssh_pki_import_privkey_base64(text.c_str(), passphrase.c_str(), nullptr, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key != nullptr) ssh_key_free(key);
    if (asked) return common::Fail(common::Error("ssh: this private key is passphrase protected"));
    return common::Fail(common::Error("ssh: cannot parse private key (wrong passphrase or not a key)"));
  }
  return std::make_shared<const PrivateKey>(key);
}

common::Result<HostKey> HostKeyOf(ssh_key_struct* key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    return common::Fail(common::Error("ssh: cannot encode public key"));
  }
  HostKey out;
  out.base64 = b64;
  ssh_string_free_char(b64);
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  out.type = type != nullptr ? type : "";
  return out;
}

common::Result<HostKey> ParseAuthorizedKey(std::string_view line) {
  std::vector<std::string> fields;
  // Options may hold quoted spaces; a field is a run of non-space characters outside quotes.
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string field;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '"') quoted = !quoted;
      field += line[i++];
    }
    fields.push_back(std::move(field));
  }
  for (size_t k = 0; k + 1 < fields.size(); ++k) {
    const enum ssh_keytypes_e type = ssh_key_type_from_name(fields[k].c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) continue;
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(fields[k + 1].c_str(), type, &key) != SSH_OK || key == nullptr) break;
    auto out = HostKeyOf(key);
    ssh_key_free(key);
    if (!out) break;
    return out;
  }
  return common::Fail(common::Errorf("parse host key :{}", line));
}

}  // namespace transport::ssh
