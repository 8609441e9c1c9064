// A protocol-buffers wire-format reader over bytes. Every varint is bounded to ten bytes and every
// length is checked against the bytes left before it is used, so hostile input ends in an error, never
// in a read outside the input or an allocation larger than it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.h"

namespace component::geodata::loader {

enum class WireType : uint8_t {
  Varint = 0,
  Fixed64 = 1,
  Bytes = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5
};

struct FieldKey {
  uint32_t number;
  WireType type;
};

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> in) : in_(in) {}

  bool Done() const { return pos_ == in_.size(); }
  size_t Offset() const { return pos_; }

  common::Result<FieldKey> Key();
  common::Result<uint64_t> Varint();
  // The payload of a length-delimited field.
  common::Result<std::span<const uint8_t>> Bytes();
  // Skips the value of a field whose key was just read; groups are skipped with their nested fields.
  common::Result<void> Skip(FieldKey key);

 private:
  common::Result<void> skipScalar(WireType type);
  common::Error fail(std::string_view what) const;

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// The value of exactly these bytes read as one varint; nullopt when they are not one.
std::optional<uint64_t> ParseVarint(std::span<const uint8_t> bytes);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool ValidUTF8(std::span<const uint8_t> bytes);

}  // namespace component::geodata::loader
