// Turns one entry of the `listeners` list into a listener object. Parsing opens nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/structure/value.h"
#include "constant/inbound_iface.h"
#include "listener/inbound/base.h"

namespace listener::inbound {

extern const common::Error ErrMissingType;  // "missing type"

// The options of one kind: the common ones and every other key of the entry, defaults included.
class KindOption final : public constant::InboundConfig {
 public:
  std::string Type;
  BaseOption Base;
  common::structure::Value Rest;  // a map

  std::string Name() const override { return Base.NameStr; }
  // Same canonical form: the fields in order, lists in order, map entries by key.
  bool Equal(const constant::InboundConfig& other) const override;
  std::string Canonical() const;
};

// Decodes the entry over its kind's defaults and builds the kind. A known kind whose server is not
// built yet fails with "inbound type %s is not supported yet".
common::Result<std::shared_ptr<constant::InboundListener>> ParseListener(
    const common::structure::Value& mapping);
// The decoding alone: the kind's options with their defaults.
common::Result<std::shared_ptr<KindOption>> DecodeListenerOption(const common::structure::Value& mapping);

}  // namespace listener::inbound
