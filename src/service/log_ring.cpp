/*
 * Keeps recent text lines in a bounded ring guarded by a mutex, splits a byte stream into lines
 * and checks UTF-8. LineSplitter has no lock and carries an unfinished line from one Feed to the
 * next, so each stream needs its own splitter, fed in order and closed with Finish.
 */
#include "src/service/log_ring.h"

namespace service {
namespace {

// Where to cut `text` at `limit` or up to three bytes before it, so that no UTF-8 sequence is split.
std::size_t CutBefore(std::string_view text, std::size_t limit) {
  // The caller holds more than limit bytes, so text[limit] exists. With limit 65536, a three-byte
  // character at 65534 to 65536 moves the cut back to 65534. Four continuation bytes in a row are
  // not valid UTF-8, and the cut then stays at limit.
  for (std::size_t cut = limit; cut + 3 >= limit && cut > 0; --cut) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) return cut;
  }
  return limit;
}

}  // namespace

void LogRing::push_log(std::string_view text) {
  std::string entry;
  entry.reserve(text.size() + 1);
  entry.append(text);
  entry.push_back('\n');
  std::lock_guard lock(mutex_);
  if (entries_.size() == kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::string LogRing::Joined() const {
  // Built under the lock: the ring can hold 100 lines of 64 KiB, too much to copy twice.
  std::lock_guard lock(mutex_);
  std::size_t size = entries_.empty() ? 0 : entries_.size() - 1;
  for (const auto& entry : entries_) size += entry.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i != 0) out.push_back('\n');
    out += entries_[i];
  }
  return out;
}

std::vector<std::string> LineSplitter::Feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    auto newline = bytes.find('\n');
    std::string_view piece = bytes.substr(0, newline);
    pending_.append(piece);
    bytes.remove_prefix(piece.size());
    while (pending_.size() > kMaxLine) {
      std::size_t cut = CutBefore(pending_, kMaxLine);
      lines.emplace_back(std::string_view(pending_).substr(0, cut));
      pending_.erase(0, cut);
    }
    // No newline was found: the rest waits in pending_ for the next call.
    if (bytes.empty()) break;
    bytes.remove_prefix(1);  // the newline
    // The "\r" may have come in an earlier call; pending_ still holds it.
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    lines.push_back(std::move(pending_));
    pending_.clear();
  }
  return lines;
}

std::optional<std::string> LineSplitter::Finish() {
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

bool IsValidUtf8(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = byte(i);
    std::size_t length;
    char32_t min;
    char32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, min = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, min = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, code = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // min rejects overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 gives 0xD800, a
    // surrogate, and F4 90 80 80 gives 0x110000, past the last code point.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace service
