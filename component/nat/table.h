// The NAT table of UDP flows (client address -> the flow's sender) and the replaceable reply target.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/xsync/map.h"
#include "constant/inbound_iface.h"

namespace component::nat {

class Table final : public constant::NatTable {
 public:
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<constant::PacketSenderPtr()>& maker) override;
  void Delete(const std::string& key) override;
  // The sender under `key`, or null.
  constant::PacketSenderPtr Get(const std::string& key) const;

  bool AddForLocalConn(const std::string& lkey, const std::string& rkey,
                       common::net::PacketConnPtr conn) override;
  void DeleteForLocalConn(const std::string& lkey, const std::string& rkey) override;
  void DeleteLockForLocalConn(const std::string& lkey, const std::string& rkey) override;
  common::net::PacketConnPtr GetForLocalConn(const std::string& lkey, const std::string& rkey) override;
  std::pair<std::shared_ptr<void>, bool> GetOrCreateLockForLocalConn(const std::string& lkey,
                                                                     const std::string& rkey) override;
  void RangeForLocalConn(
      const std::string& lkey,
      const std::function<bool(const std::string&, const common::net::PacketConnPtr&)>& visitor) override;

 private:
  common::xsync::Map<std::string, constant::PacketSenderPtr> mapping_;
  // Per-remote sockets of a flow; nothing in the engine uses them yet.
  mutable std::mutex local_mu_;
  std::map<std::string, std::map<std::string, common::net::PacketConnPtr>> local_conns_;
  std::map<std::string, std::map<std::string, std::shared_ptr<void>>> local_locks_;
};

std::shared_ptr<Table> New();

// Replies go to the target stored last; replacing it is one atomic store.
class writeBackProxy final : public constant::WriteBackProxy {
 public:
  explicit writeBackProxy(constant::WriteBackPtr wb) : wb_(std::move(wb)) {}
  common::net::Task<common::Result<size_t>> WriteBack(std::span<const uint8_t> data,
                                                      const common::net::Addr& from) override;
  void UpdateWriteBack(constant::WriteBackPtr wb) override { wb_.store(std::move(wb)); }

 private:
  std::atomic<constant::WriteBackPtr> wb_;
};

std::shared_ptr<constant::WriteBackProxy> NewWriteBackProxy(constant::WriteBackPtr wb);

}  // namespace component::nat
