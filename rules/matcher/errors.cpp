/*
 * Defines the error value shared by rules whose payload doesn't parse.
 */
#include "rules/matcher/errors.h"

namespace rules::matcher {

const common::Error ErrPayload = common::Error::Sentinel("payloadRule error");

}  // namespace rules::matcher
