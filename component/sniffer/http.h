// The Host header of a plain HTTP request, read from the first bytes a client sent.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace component::sniffer {

// The host (without port, lower-cased) of the request's Host header. Fails with ErrNoClue while the
// bytes are too few to tell, ErrNotHTTPMethod, ErrHostIsIP, or the host-port splitter's error.
common::Result<std::string> SniffHTTP(std::span<const uint8_t> data);

}  // namespace component::sniffer
