// The one way the engine writes JSON. Strings in a document may hold outside bytes (names from a
// configuration or a subscription, log text, peer data) that are not UTF-8; nlohmann's plain dump()
// throws type_error.316 on them. DumpJSON writes each invalid byte as U+FFFD instead.
#pragma once

#include <string>

namespace common {

// `indent` < 0: one line.
template <typename Json>
std::string DumpJSON(const Json& j, int indent = -1) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace common
