// Conversion of Boost.System error codes (as Asio reports them) into Error values.
#pragma once

#include <boost/system/error_code.hpp>

#include <string_view>

#include "common/error.h"

namespace common {

// End of stream becomes ErrEOF, an aborted operation ErrClosed, a time-out ErrTimeout; other codes keep
// the system's text, prefixed by `op` when given.
Error FromSystemError(const boost::system::error_code& ec, std::string_view op = {});

}  // namespace common
