/*
 * Wipes through libcrypto's OPENSSL_cleanse, which the optimiser does not remove.
 */
#include "lib/crypto/secret.h"

#include <openssl/crypto.h>

namespace lib::crypto {

void Wipe(void* data, size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace lib::crypto
