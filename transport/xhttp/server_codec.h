// The XHTTP server's reading of a request: which of the client's request kinds it is (by method, path
// and mode), its session and sequence number, and the Host check. No I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace transport::xhttp {

enum class RequestKind { kNotFound, kFallback, kStreamOne, kDownload, kStreamUp, kPacketUp };

struct RequestRoute {
  RequestKind kind = RequestKind::kNotFound;
  std::string session;
  std::string seq;  // the raw sequence part of a packet upload
};

// `base` is the normalised base path ("/x/"); `has_fallback` sends foreign paths to the fallback.
RequestRoute RouteRequest(std::string_view method, std::string_view path, std::string_view base,
                          std::string_view mode, bool has_fallback);

// A sequence part as a decimal unsigned 64-bit number; error "invalid xhttp seq".
common::Result<uint64_t> ParseSeq(std::string_view text);

// Host values compared lower-cased, each without a port.
bool HostMatches(std::string_view configured, std::string_view request_host);

}  // namespace transport::xhttp
