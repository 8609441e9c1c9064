/*
 * Derives the reply value for a WebSocket handshake by hashing the client's key followed by a
 * fixed GUID and encoding the digest as base64 in one call.
 */
#include "common/net/websocket_accept.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>

namespace common::net {

std::string WebSocketAccept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGuid;
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
  // 20 digest bytes become 4 * 7 = 28 characters; the extra byte takes the terminator that
  // EVP_EncodeBlock writes and `n` does not count.
  char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, SHA_DIGEST_LENGTH);
  return std::string(out, static_cast<size_t>(n));
}

}  // namespace common::net
