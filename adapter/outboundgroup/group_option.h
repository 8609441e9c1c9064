// The decoded proxy-group entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace common::structure {
template <typename T>
class Fields;
}

namespace adapter::outboundgroup {

struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;     // seconds
  // Zero becomes 5000 in the GroupBase constructor.
  int64_t TestTimeout = 0;  // ms
  // Zero becomes 5 in the GroupBase constructor.
  int64_t MaxFailedTimes = 0;
  bool Lazy = true;
  bool DisableUDP = false;
  // Patterns separated by backticks; their order also orders the members. ExcludeFilter is split
  // the same way.
  std::string Filter;
  std::string ExcludeFilter;
  // Type names separated by '|', compared without regard to case.
  std::string ExcludeType;
  std::string ExpectedStatus = "*";
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;

  static void Describe(common::structure::Fields<GroupCommonOption>& f);
};

}  // namespace adapter::outboundgroup
