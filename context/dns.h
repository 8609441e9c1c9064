// The DNS context: one query's cancellation context with an identifier and the kind of answer the
// handler chain produced.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "constant/inbound_iface.h"

namespace context {

inline constexpr std::string_view DNSTypeHost = "host";
inline constexpr std::string_view DNSTypeFakeIP = "fakeip";
inline constexpr std::string_view DNSTypeRaw = "raw";

class DNSContext {
 public:
  explicit DNSContext(common::Context ctx);

  // Deadline, cancellation and values are those of the context the query arrived with.
  std::optional<common::Context::Clock::time_point> Deadline() const { return ctx_.Deadline(); }
  bool Done() const { return ctx_.Done(); }
  std::optional<common::Error> Err() const { return ctx_.Err(); }
  const std::any* Value(const void* key) const { return ctx_.Value(key); }
  const common::Context& Context() const { return ctx_; }

  // Drawn on first use: most queries are answered without anyone asking for it.
  constant::ContextID ID() const;
  void SetType(std::string tp) { tp_ = std::move(tp); }
  const std::string& Type() const { return tp_; }

 private:
  common::Context ctx_;
  mutable std::optional<constant::ContextID> id_;
  std::string tp_;
};

}  // namespace context
