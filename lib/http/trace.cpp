/*
 * Stores a ClientTrace in a derived Context under the address of a file-local key; lookup yields a
 * pointer to it, or null when none is found.
 */
#include "lib/http/trace.h"

#include "lib/http/message.h"

namespace lib::http {
namespace {
const int trace_key = 0;
}

const int LocalAddrContextKey = 0;

common::Context WithClientTrace(const common::Context& parent, ClientTrace trace) {
  return common::Context::WithValue(parent, &trace_key, std::move(trace));
}

const ClientTrace* ContextClientTrace(const common::Context& ctx) {
  const std::any* v = ctx.Value(&trace_key);
  return v ? std::any_cast<ClientTrace>(v) : nullptr;
}

}  // namespace lib::http
