/*
 * Keeps packet senders by key, and local connections and their locks by a pair of keys. Senders go
 * straight through the mapping's own calls, while both nested local maps share one mutex. The
 * write-back proxy at the end is separate from the table and forwards each call to the target it
 * holds at that moment.
 */
#include "component/nat/table.h"

namespace component::nat {

std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(
    const std::string& key, const std::function<constant::PacketSenderPtr()>& maker) {
  return mapping_.LoadOrStoreFn(key, maker);
}

void Table::Delete(const std::string& key) { mapping_.LoadAndDelete(key); }

constant::PacketSenderPtr Table::Get(const std::string& key) const {
  auto [s, ok] = mapping_.Load(key);
  return ok ? s : nullptr;
}

bool Table::AddForLocalConn(const std::string& lkey, const std::string& rkey,
                            common::net::PacketConnPtr conn) {
  std::lock_guard lock(local_mu_);
  // An existing connection under the same pair stays in place, and the result is then false.
  return local_conns_[lkey].emplace(rkey, std::move(conn)).second;
}

void Table::DeleteForLocalConn(const std::string& lkey, const std::string& rkey) {
  std::lock_guard lock(local_mu_);
  auto it = local_conns_.find(lkey);
  if (it == local_conns_.end()) return;
  it->second.erase(rkey);
  // Drops the outer entry with its last connection, so unused keys don't pile up.
  if (it->second.empty()) local_conns_.erase(it);
}

// Callers that still hold the mutex pointer keep it alive, but a later request for the same pair
// makes a new, unrelated mutex.
void Table::DeleteLockForLocalConn(const std::string& lkey, const std::string& rkey) {
  std::lock_guard lock(local_mu_);
  auto it = local_locks_.find(lkey);
  if (it == local_locks_.end()) return;
  it->second.erase(rkey);
  if (it->second.empty()) local_locks_.erase(it);
}

common::net::PacketConnPtr Table::GetForLocalConn(const std::string& lkey, const std::string& rkey) {
  std::lock_guard lock(local_mu_);
  auto it = local_conns_.find(lkey);
  if (it == local_conns_.end()) return nullptr;
  auto c = it->second.find(rkey);
  return c == it->second.end() ? nullptr : c->second;
}

// Hands out the mutex of a pair without locking it; the flag is false for the caller that created
// it and true afterwards. The pointer is untyped, so its user must cast it back to std::mutex.
std::pair<std::shared_ptr<void>, bool> Table::GetOrCreateLockForLocalConn(const std::string& lkey,
                                                                          const std::string& rkey) {
  std::lock_guard lock(local_mu_);
  auto& slot = local_locks_[lkey][rkey];
  if (slot) return {slot, true};
  slot = std::make_shared<std::mutex>();
  return {slot, false};
}

void Table::RangeForLocalConn(
    const std::string& lkey,
    const std::function<bool(const std::string&, const common::net::PacketConnPtr&)>& visitor) {
  // Visiting a copy lets the visitor run without the lock, so it may call back into the table, for
  // example to delete the entry. A connection removed meanwhile can still be visited.
  std::map<std::string, common::net::PacketConnPtr> copy;
  {
    std::lock_guard lock(local_mu_);
    auto it = local_conns_.find(lkey);
    if (it == local_conns_.end()) return;
    copy = it->second;
  }
  for (const auto& [k, c] : copy)
    if (!visitor(k, c)) return;
}

std::shared_ptr<Table> New() { return std::make_shared<Table>(); }

common::net::Task<common::Result<size_t>> writeBackProxy::WriteBack(std::span<const uint8_t> data,
                                                                    const common::net::Addr& from) {
  // Loaded once, so a target swapped during the wait affects only later calls. The data and the
  // address are not copied here and must stay valid until the task ends.
  auto wb = wb_.load();
  co_return co_await wb->WriteBack(data, from);
}

std::shared_ptr<constant::WriteBackProxy> NewWriteBackProxy(constant::WriteBackPtr wb) {
  return std::make_shared<writeBackProxy>(std::move(wb));
}

}  // namespace component::nat
