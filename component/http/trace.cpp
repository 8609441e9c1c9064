#include "component/http/trace.h"

#include "component/http/message.h"

namespace component::http {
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

}  // namespace component::http
