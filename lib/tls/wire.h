// Big-endian readers and writers over TLS's length-prefixed vectors. A Reader fails closed: once a
// read runs past the end every later read fails too, so a parser checks Ok() once at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lib::tls {

// Holds a view and copies nothing: the spans it hands out point into the input, which must outlive
// them.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  // A failed read leaves both `v` and the position as they were; this holds for the other
  // fixed-width reads too.
  bool U8(uint8_t& v) {
    if (!Need(1)) return false;
    v = data_[pos_++];
    return true;
  }
  bool U16(uint16_t& v) {
    if (!Need(2)) return false;
    // The high byte comes first: 01 02 gives 0x0102, which is 258.
    v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U24(uint32_t& v) {
    if (!Need(3)) return false;
    v = uint32_t{data_[pos_]} << 16 | uint32_t{data_[pos_ + 1]} << 8 | data_[pos_ + 2];
    pos_ += 3;
    return true;
  }
  bool U32(uint32_t& v) {
    if (!Need(4)) return false;
    // Each byte is widened to unsigned before the shift; as an int, a top byte of 0x80 or more
    // would reach the sign bit.
    v = uint32_t{data_[pos_]} << 24 | uint32_t{data_[pos_ + 1]} << 16 | uint32_t{data_[pos_ + 2]} << 8 |
        data_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  // A length of zero succeeds with an empty span, even at the end of the data, unless an earlier
  // read failed.
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (!Need(n)) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A vector with a 1-, 2- or 3-byte length prefix.
  bool Vec8(std::span<const uint8_t>& out) {
    // The bytes 03 61 62 63 give a span of the last three. If the body is too short, the prefix
    // stays consumed and the Reader is failed.
    uint8_t n = 0;
    return U8(n) && Bytes(n, out);
  }
  bool Vec16(std::span<const uint8_t>& out) {
    uint16_t n = 0;
    return U16(n) && Bytes(n, out);
  }
  bool Vec24(std::span<const uint8_t>& out) {
    uint32_t n = 0;
    return U24(n) && Bytes(n, out);
  }
  // Takes whatever follows the current position without looking at or changing the failure state.
  std::span<const uint8_t> Rest() {
    auto r = data_.subspan(pos_);
    pos_ = data_.size();
    return r;
  }
  bool Empty() const { return pos_ == data_.size(); }
  size_t Left() const { return data_.size() - pos_; }
  size_t Pos() const { return pos_; }
  bool Ok() const { return ok_; }
  // True when every read succeeded and nothing is left over.
  bool Done() const { return ok_ && Empty(); }

 private:
  // Compares with the bytes left rather than computing `pos_ + n`, which could overflow. `pos_`
  // never exceeds the size, so the subtraction cannot wrap.
  bool Need(size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Appends to the caller's vector, which may already hold data and must outlive the Writer.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U24(uint32_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 16));
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Opens a vector with an n-byte length prefix; Close patches the length in.
  size_t Open(int prefix) {
    // The mark holds the offset in its low 56 bits and the prefix width in the top 8. An offset
    // stays valid when the vector reallocates. At size 10, Open(2) grows it to 12 and returns 10
    // with a 2 on top.
    const size_t at = out_.size();
    out_.resize(at + static_cast<size_t>(prefix));
    return at | static_cast<size_t>(prefix) << 56;
  }
  void Close(size_t mark) {
    // Everything after the prefix counts as the body, so Close must come before later fields are
    // added, and inner vectors close before outer ones. With offset 10, width 2 and size 17, n is
    // 5 and bytes 10 and 11 become 00 05.
    const size_t prefix = mark >> 56, at = mark & ((size_t{1} << 56) - 1);
    const size_t n = out_.size() - at - prefix;
    for (size_t i = 0; i < prefix; ++i) out_[at + i] = static_cast<uint8_t>(n >> (8 * (prefix - 1 - i)));
  }
  void Vec8(std::span<const uint8_t> b) {
    U8(static_cast<uint8_t>(b.size()));
    Bytes(b);
  }
  void Vec16(std::span<const uint8_t> b) {
    U16(static_cast<uint16_t>(b.size()));
    Bytes(b);
  }
  void Vec24(std::span<const uint8_t> b) {
    U24(static_cast<uint32_t>(b.size()));
    Bytes(b);
  }
  std::vector<uint8_t>& Out() { return out_; }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace lib::tls
