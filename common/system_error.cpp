/*
 * Maps Boost error codes to the engine's errors, choosing a sentinel first, then the numeric code,
 * then the plain message text.
 */
#include "common/system_error.h"

#include <boost/asio/error.hpp>

namespace common {

Error FromSystemError(const boost::system::error_code& ec, std::string_view op) {
  auto wrap = [&](const Error& sentinel) {
    return op.empty() ? sentinel : Error::Wrap(fmt::format("{}: {}", op, sentinel), sentinel);
  };
  if (ec == boost::asio::error::eof) return wrap(errors::ErrEOF);
  // This code and timed_out belong to the system category, so both must be tested before the
  // category branch below takes them.
  if (ec == boost::asio::error::operation_aborted) return wrap(errors::ErrClosed);
  if (ec == boost::asio::error::timed_out) return wrap(errors::ErrTimeout);
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return FromErrorCode(ec.value(), op);
  }
  std::string text = ec.message();
  return op.empty() ? Error(std::move(text)) : Error(fmt::format("{}: {}", op, text));
}

}  // namespace common
