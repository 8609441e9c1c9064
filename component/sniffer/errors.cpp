/*
 * Defines the sentinel errors of the sniffers and one error that carries a byte count, which
 * NeedAtLeastData packs and NeedAtLeastLength reads back.
 */
#include "component/sniffer/errors.h"

#include <fmt/format.h>

namespace component::sniffer {

using common::Error;

const Error ErrNoClue = Error::Sentinel("not enough information for making a decision");
const Error ErrNotHTTPMethod = Error::Sentinel("not an HTTP method");
const Error ErrHostIsIP = Error::Sentinel("host is ip");
const Error ErrNotTLSHeader = Error::Sentinel("not TLS header");
const Error ErrNotClientHello = Error::Sentinel("not client hello");
const Error ErrNotQUIC = Error::Sentinel("not QUIC");
const Error ErrNotQUICInitial = Error::Sentinel("not QUIC initial packet");
const Error ErrUnsupported = Error::Sentinel("unsupported sniffer");
const Error ErrAllSnifferFailed = Error::Sentinel("all sniffer failed");

// The count goes into both the text and the detail, so a caller can act on the number without
// parsing the message; err stays reachable through the detail's Unwrap.
Error NeedAtLeastData(size_t length, const Error& err) {
  return Error::WithDetail(fmt::format("{}, need at least length: {}", err.Text(), length),
                           errNeedAtLeastData{length, err});
}

std::optional<size_t> NeedAtLeastLength(const Error& err) {
  if (const auto* d = err.As<errNeedAtLeastData>()) return d->length;
  return std::nullopt;
}

}  // namespace component::sniffer
