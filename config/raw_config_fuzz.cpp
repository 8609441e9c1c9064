// Drives the configuration decoder with arbitrary documents: every document that decodes is also
// written back as JSON, and that JSON must parse.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/json_dump.h"
#include "config/raw_config.h"

// The fuzz build has no geodata service: its mode switch is off.
namespace inner::geodata {
bool GeodataMode() { return false; }
}  // namespace inner::geodata

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto raw = config::UnmarshalRawConfig(doc);
  if (!raw) return 0;
  std::string json = common::DumpJSON(config::ToJson(*raw));
  if (nlohmann::json::parse(json, nullptr, false).is_discarded()) std::abort();
  return 0;
}
