/*
 * Steps a nonce through the values of its size, lowest byte first, until every byte is 0xff.
 */
#include "lib/crypto/nonce_counter.h"

#include <cassert>

#include "lib/crypto/aead_util.h"

namespace lib::crypto {

const common::Error ErrNonceExhausted = common::Error::Sentinel("crypto: nonce counter exhausted");

NonceCounter::NonceCounter(size_t size) : size_(size) { assert(size >= 1 && size <= kMaxSize); }

NonceCounter::~NonceCounter() { detail::Wipe(value_.data(), value_.size()); }

common::Result<void> NonceCounter::Increment() {
  if (exhausted_) return common::Fail(ErrNonceExhausted);
  for (size_t i = 0; i < size_; ++i) {
    if (value_[i] != 0xff) {
      ++value_[i];
      // The bytes below the one raised were all 0xff and carry into it: ff ff 01 becomes 00 00 02.
      for (size_t j = 0; j < i; ++j) value_[j] = 0;
      return {};
    }
  }
  exhausted_ = true;
  return common::Fail(ErrNonceExhausted);
}

}  // namespace lib::crypto
