/*
 * Keeps one bit per recent counter in a ring of 33 words, clearing the words it moves onto when a
 * higher counter arrives, and refuses a counter whose bit is already set.
 */
#include "transport/wireguard/replay.h"

namespace transport::wireguard {

bool ReplayWindow::Accept(uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  const uint64_t block = counter / 64;
  if (!any_ || counter > last_) {
    // With last_ at 100 and counter 200, current is 1 and block is 3, so words 2 and 3 are
    // cleared. A longer jump clears each word once at most.
    const uint64_t current = any_ ? last_ / 64 : 0;
    uint64_t advance = any_ ? block - current : kBlocks;
    if (advance > kBlocks) advance = kBlocks;
    for (uint64_t i = 1; i <= advance; ++i) bits_[(current + i) % kBlocks] = 0;
    if (!any_) bits_[block % kBlocks] = 0;
    last_ = counter;
    any_ = true;
  } else if (last_ - counter >= kReplayWindow) {
    return false;
  }
  uint64_t& word = bits_[block % kBlocks];
  const uint64_t bit = uint64_t(1) << (counter % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace transport::wireguard
