/*
 * Keeps the key_share extension of a ClientHello and the private halves of those shares in step
 * while the hello is edited, and carries alerts as error details that AlertError attaches and
 * AlertOf reads back.
 */
#include "lib/tls/handshake.h"

#include <algorithm>

namespace lib::tls {

const common::Error ErrDowngrade = common::Error::Sentinel(
    "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox");

common::Error AlertError(Alert alert, std::string text) {
  return common::Error::WithDetail(std::move(text), alert);
}

Alert AlertOf(const common::Error& err) {
  if (const Alert* a = err.As<Alert>()) return *a;
  return Alert::kInternalError;
}

common::Result<void> ClientHelloState::AddKeyShare(uint16_t group) {
  auto kx = NewKeyExchange(group);
  if (!kx) return common::Fail(kx.error());
  std::vector<KeyShareEntry> shares;
  // Shares already in the extension are decoded and written back with the new one last, so entries
  // put there by an edit survive.
  if (const Extension* e = hello.Find(ext::kKeyShare)) {
    auto have = read::KeyShares(e->data);
    if (!have) return common::Fail(have.error());
    shares = std::move(*have);
  }
  const auto share = (*kx)->Share();
  shares.push_back({group, std::vector<uint8_t>(share.begin(), share.end())});
  hello.Set(build::KeyShare(shares));
  // Stored last, so an error returned above leaves both the hello and key_shares as they were.
  key_shares.push_back(std::move(*kx));
  return {};
}

void ClientHelloState::RemoveGroup(uint16_t group) {
  if (Extension* e = hello.Find(ext::kSupportedGroups)) {
    // An extension that does not parse is left as it stands.
    if (auto groups = read::U16List(e->data)) {
      std::erase(*groups, group);
      *e = build::SupportedGroups(*groups);
    }
  }
  if (Extension* e = hello.Find(ext::kKeyShare)) {
    if (auto shares = read::KeyShares(e->data)) {
      std::erase_if(*shares, [group](const KeyShareEntry& s) { return s.group == group; });
      *e = build::KeyShare(*shares);
    }
  }
  std::erase_if(key_shares, [group](const auto& k) { return k->Group() == group; });
}

}  // namespace lib::tls
