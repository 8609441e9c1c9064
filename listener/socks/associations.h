// The client addresses that hold a live UDP ASSOCIATE on a SOCKS or mixed port, so that its UDP
// relay can refuse datagrams from anyone else when the port has users.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "common/netip.h"

namespace listener::socks {

class Associations {
 public:
  void Add(const common::IP& ip);
  void Remove(const common::IP& ip);
  bool Contains(const common::IP& ip) const;

 private:
  mutable std::mutex mu_;
  std::map<common::IP, int> count_;
};
using AssociationsPtr = std::shared_ptr<Associations>;

}  // namespace listener::socks
