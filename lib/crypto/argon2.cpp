/*
 * Passes the spans to libargon2's raw Argon2id call and turns its return code into a Result.
 */
#include "lib/crypto/argon2.h"

#include <argon2.h>

namespace lib::crypto {

common::Result<void> Argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                              const Argon2Params& params, std::span<uint8_t> out) {
  // The tag length is hashed too, so a shorter `out` gives an unrelated tag, not a prefix.
  const int rc = argon2id_hash_raw(params.passes, params.memory_kib, params.lanes, password.data(),
                                   password.size(), salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return common::Fail(std::string("argon2id: ") + argon2_error_message(rc));
  return {};
}

}  // namespace lib::crypto
