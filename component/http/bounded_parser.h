// Beast's message parser, but a header or trailer field too long for Beast's field table fails the
// parse with header_limit instead of throwing std::length_error out of the read. Beast keeps field
// offsets in 16 bits, so a name or value of 65,534 bytes or more cannot be stored at all. Private to
// component/http: include it from .cpp files only.
#pragma once

#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <limits>

namespace component::http {

// The longest field name or value a parsed message holds.
inline constexpr size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

template <bool isRequest, class Body>
class BoundedParser final : public boost::beast::http::parser<isRequest, Body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

template <class Body>
using BoundedRequestParser = BoundedParser<true, Body>;
template <class Body>
using BoundedResponseParser = BoundedParser<false, Body>;

}  // namespace component::http
