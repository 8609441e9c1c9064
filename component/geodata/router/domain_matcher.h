// The face of a compiled site list: whether a domain is in it, and how many records it was built from.
#pragma once

#include <string_view>

namespace component::geodata::router {

// Built once, then asked by any number of threads without locks.
class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  virtual int Count() const = 0;
};

}  // namespace component::geodata::router
