// libFuzzer target of the router's request path: matching, parameter capture and percent-decoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hub/route/router.h"

namespace {

// The table is built on first use and shared by later inputs. Its handlers are empty functions,
// which is enough because the target checks just the pointer Find returns and never calls through
// it.
const hub::route::Router& Table() {
  static const hub::route::Router r = [] {
    hub::route::Router t;
    hub::route::RouteHandler none;
    for (const char* p :
         {"/", "/logs", "/proxies", "/proxies/{name}", "/proxies/{name}/delay", "/group/{name}",
          "/providers/proxies/{providerName}", "/providers/proxies/{providerName}/healthcheck",
          "/providers/proxies/{providerName}/{name}", "/providers/proxies/{providerName}/{name}/healthcheck",
          "/connections/{id}", "/ui/*"}) {
      t.Add("GET", p, none);
    }
    t.Add("PUT", "/proxies/{name}", none);
    return t;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The low bit of the first byte picks the method and the rest is the path: byte 1 before "/logs"
  // looks up GET, byte 2 looks up PUT.
  std::string_view method = (data[0] & 1) ? "GET" : "PUT";
  std::string_view path(reinterpret_cast<const char*>(data + 1), size - 1);
  auto m = Table().Find(method, path);
  if (m.status == 200 && !m.handler) __builtin_trap();
  for (const auto& [name, raw] : m.params) {
    auto decoded = hub::route::PercentDecode(raw, false);
    // An escape turns three characters into one, so decoding can shorten a segment but not
    // lengthen it.
    if (decoded && decoded->size() > raw.size()) __builtin_trap();
  }
  (void)hub::route::PercentDecode(path, true);
  return 0;
}
