// The seed text of a configured key: the text from which the tables and the pre-shared record keys derive.
// A public key (any hex case, any encoding of its point) and the private key that yields it give the same
// seed; any other key is taken as text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "lib/crypto/ed25519_point.h"

namespace transport::sudoku {

std::string ClientAEADSeed(std::string_view key);
std::string ServerAEADSeed(std::string_view key);

// The public point of a hex private key: 32 bytes ("master" scalar) or 64 bytes (two scalars summed).
common::Result<lib::crypto::Ed25519Encoding> RecoverPublicKey(std::string_view hex_key);
// Lower-case hex of a point encoding.
std::string EncodePoint(const lib::crypto::Ed25519Encoding& point);

}  // namespace transport::sudoku
