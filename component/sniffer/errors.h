// The failure texts the byte sniffers return. The dispatcher treats each as a miss of that sniffer.
#pragma once

#include <cstddef>
#include <optional>

#include "common/error.h"

namespace component::sniffer {

extern const common::Error ErrNoClue;            // "not enough information for making a decision"
extern const common::Error ErrNotHTTPMethod;     // "not an HTTP method"
extern const common::Error ErrHostIsIP;          // "host is ip"
extern const common::Error ErrNotTLSHeader;      // "not TLS header"
extern const common::Error ErrNotClientHello;    // "not client hello"
extern const common::Error ErrNotQUIC;           // "not QUIC"
extern const common::Error ErrNotQUICInitial;    // "not QUIC initial packet"
extern const common::Error ErrUnsupported;       // "unsupported sniffer"
extern const common::Error ErrAllSnifferFailed;  // "all sniffer failed"

// The detail of an error that says a decision needs the first `length` bytes of the stream; its text
// is the underlying error's text followed by ", need at least length: <length>".
struct errNeedAtLeastData {
  size_t length;
  common::Error err;
  const common::Error& Unwrap() const { return err; }
};

common::Error NeedAtLeastData(size_t length, const common::Error& err);
// The length an errNeedAtLeastData asks for; none for any other error.
std::optional<size_t> NeedAtLeastLength(const common::Error& err);

}  // namespace component::sniffer
