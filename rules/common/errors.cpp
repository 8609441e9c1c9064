/*
 * Defines the one payload error value that its header declares.
 */
#include "rules/common/errors.h"

namespace rules::common {

const ::common::Error ErrPayload = ::common::Error::Sentinel("payloadRule error");

}  // namespace rules::common
