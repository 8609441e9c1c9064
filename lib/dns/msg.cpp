/*
 * Converts DNS messages between wire bytes and Msg, and builds and reads the values of service
 * parameters and of the client subnet option. Packing runs from Prepare through the header, the
 * questions and the three record sections into one Writer, which holds the output and the offsets
 * of names that later names can point to. Unpacking shares one Reader, so its position and its
 * budget of decoded bytes carry over from record to record. Errors are passed up as Result and the
 * first one ends the work. Truncate uses the packing functions to measure which records fit.
 */
#include "lib/dns/msg.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

namespace lib::dns {

using common::Fail;
using common::Result;

namespace {

constexpr size_t kHeaderLen = 12;
constexpr size_t kMaxNameWire = 255;
// A length byte with both top bits set is a compression pointer, which leaves six bits for the
// length of a label.
constexpr size_t kMaxLabel = 63;
constexpr int kMaxPointers = 126;  // a 255-byte name has at most 127 labels
// A pointer has 14 bits for its offset, so a name that starts further into the message cannot be a
// target.
constexpr uint16_t kMaxCompressOffset = 0x3FFF;
// Compression lets a 2-byte pointer stand for a 255-byte name, so what a message decodes to is bounded
// by its size: this many bytes of records, names and data per wire byte, plus a little.
constexpr size_t kDecodedPerWireByte = 32;
// Keeps short messages from running out of budget: 12 wire bytes allow 12 * 32 + 8192 = 8576
// decoded bytes.
constexpr size_t kDecodedSlack = 8192;

// Malformed is for bytes that cannot be read, Invalid for messages that cannot be written; the
// prefix tells a caller which direction failed.
common::Error Malformed(std::string_view what) { return common::Errorf("dns: malformed message: {}", what); }
common::Error Invalid(std::string_view what) { return common::Errorf("dns: cannot pack: {}", what); }

// ---- presentation names ----

bool PlainLabelChar(uint8_t c) { return c > 0x20 && c < 0x7f && c != '.' && c != '\\'; }

// Writes a raw label so that SplitName and EncodeName read the same bytes back: a dot inside it
// becomes "\.", a space "\032" and the byte 200 "\200". One byte gives at most four characters,
// which the buffer in Reader::Name counts on. The template lets it append to that buffer.
template <typename Out>
void AppendEscapedLabel(Out& out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (PlainLabelChar(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      char esc[4] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                     static_cast<char>('0' + c % 10)};
      out.append(esc, 4);
    }
  }
}

// Splits a presentation name into raw labels. "" and "." are the root.
Result<std::vector<std::string>> SplitName(std::string_view name) {
  std::vector<std::string> labels;
  if (name.empty() || name == ".") return labels;
  std::string cur;
  // Starts at 1 for the zero byte of the root that ends a name on the wire.
  size_t wire = 1;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\') {
      if (i + 1 >= name.size()) return Fail(Invalid("bad escape in name"));
      char d = name[i + 1];
      if (d >= '0' && d <= '9') {
        // A numeric escape takes exactly three digits, so "\65" is refused while "\065" is the
        // letter A.
        if (i + 3 >= name.size()) return Fail(Invalid("bad escape in name"));
        int v = 0;
        for (int k = 1; k <= 3; ++k) {
          char e = name[i + k];
          if (e < '0' || e > '9') return Fail(Invalid("bad escape in name"));
          v = v * 10 + (e - '0');
        }
        // Three digits reach 999, but a label byte ends at 255.
        if (v > 255) return Fail(Invalid("bad escape in name"));
        cur.push_back(static_cast<char>(v));
        i += 3;
      } else {
        cur.push_back(d);
        i += 1;
      }
    } else if (c == '.') {
      // Catches a leading dot as well as two dots in a row.
      if (cur.empty()) return Fail(Invalid("empty label in name"));
      if (cur.size() > kMaxLabel) return Fail(Invalid("label too long"));
      wire += cur.size() + 1;
      labels.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The final dot is optional: "a.b" and "a.b." give the same two labels.
  if (!cur.empty()) {
    if (cur.size() > kMaxLabel) return Fail(Invalid("label too long"));
    wire += cur.size() + 1;
    labels.push_back(std::move(cur));
  }
  if (wire > kMaxNameWire) return Fail(Invalid("name too long"));
  return labels;
}

// A name in uncompressed wire form, with where each label starts.
struct WireName {
  // Sized for the longest legal name, its closing zero byte included.
  uint8_t bytes[kMaxNameWire];
  size_t size = 0;
  // A label takes at least two bytes, so a name has at most 127 of them, and their offsets below
  // 255 fit in a byte.
  uint8_t label_at[kMaxNameWire / 2 + 1];
  size_t labels = 0;
};

// Encodes a presentation name ("" and "." are the root) without allocating; false when it is not a
// valid name (SplitName then tells why).
bool EncodeName(std::string_view name, WireName& out) {
  out.size = 0;
  out.labels = 0;
  if (name == ".") name = {};
  // The length byte is written as 0 when a label opens and counted up with each byte, since
  // escapes hide the final length. "ab.c" becomes 2 a b 1 c 0, with labels at offsets 0 and 3.
  size_t start = 0;  // the length byte of the current label
  bool in_label = false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    uint8_t v;
    if (c == '\\') {
      if (i + 1 >= name.size()) return false;
      char d = name[i + 1];
      if (d >= '0' && d <= '9') {
        if (i + 3 >= name.size()) return false;
        int n = 0;
        for (int k = 1; k <= 3; ++k) {
          char e = name[i + k];
          if (e < '0' || e > '9') return false;
          n = n * 10 + (e - '0');
        }
        if (n > 255) return false;
        v = static_cast<uint8_t>(n);
        i += 3;
      } else {
        v = static_cast<uint8_t>(d);
        i += 1;
      }
    } else if (c == '.') {
      // No label is open at a leading dot or at the second of two dots.
      if (!in_label) return false;
      // The dot is not stored; the next character opens a new label with its own length byte.
      in_label = false;
      continue;
    } else {
      v = static_cast<uint8_t>(c);
    }
    if (!in_label) {
      if (out.size + 2 > kMaxNameWire) return false;
      start = out.size;
      out.label_at[out.labels++] = static_cast<uint8_t>(start);
      out.bytes[out.size++] = 0;
      in_label = true;
    }
    // The size limit keeps one byte free for the closing zero below, so `bytes` cannot overflow:
    // the last character goes in at index 253 at most and the zero at 254.
    if (out.bytes[start] == kMaxLabel || out.size + 1 >= kMaxNameWire) return false;
    out.bytes[out.size++] = v;
    ++out.bytes[start];
  }
  out.bytes[out.size++] = 0;
  return true;
}

// ---- writer ----

class Writer {
 public:
  // Writes into the caller's buffer while the message fits, then moves to the heap and stays
  // there. An empty target therefore means the heap from the first byte on. The target is not
  // owned and must outlive the Writer.
  Writer(std::span<uint8_t> target, bool compress)
      : data_(target.data()), cap_(target.size()), compress_(compress) {}

  size_t Size() const { return size_; }
  bool InTarget() const { return !on_heap_; }
  const uint8_t* Data() const { return on_heap_ ? heap_.data() : data_; }
  Bytes TakeHeap() {
    // The heap buffer grows ahead of need, so it is cut to the message before it is given away.
    // The Writer must not be used after this.
    heap_.resize(size_);
    return std::move(heap_);
  }
  // Cuts the message back to `n` bytes; names written past it are no longer pointer targets.
  void Resize(size_t n) {
    // Removing single entries would break the probe runs of the others, so the table is cleared
    // and the entries that stay are put in again.
    if (n < size_ && slots_used_ > 0) {
      std::vector<Slot> kept;
      for (size_t j = 0; j < slots_cap_; ++j) {
        if (slots_[j].used && slots_[j].off < n) kept.push_back(slots_[j]);
      }
      for (size_t j = 0; j < slots_cap_; ++j) slots_[j] = Slot{};
      slots_used_ = 0;
      for (const Slot& k : kept) AddSuffix(k.hash, k.off);
    }
    size_ = n;
  }

  void U8(uint8_t v) { Put(&v, 1); }
  void U16(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    Put(b, 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    Put(b, 4);
  }
  // The target address is taken after Ensure, which may move the message to the heap. With n = 0
  // nothing is copied, so `p` may then be null.
  void Put(const void* p, size_t n) {
    Ensure(n);
    if (n) std::memcpy(Ptr() + size_, p, n);
    size_ += n;
  }
  // Overwrites two bytes that are already written; it does not grow the message.
  void SetU16(size_t at, uint16_t v) {
    Ptr()[at] = static_cast<uint8_t>(v >> 8);
    Ptr()[at + 1] = static_cast<uint8_t>(v);
  }

  // Writes labels from the left until the rest of the name already occurs in the message, then
  // ends with a pointer to it. With "a.example." at offset 12, "b.example." becomes the label b
  // and the pointer 0xC00E, as "example." starts at 14.
  Result<void> Name(std::string_view name, bool compressible) {
    WireName w;
    if (!EncodeName(name, w)) {
      // EncodeName only says that the name is bad, so the slower parser runs again to get the
      // reason. Valid names do not pay for it.
      auto labels = SplitName(name);
      return Fail(labels ? Invalid("bad name") : labels.error());
    }
    for (size_t i = 0; i < w.labels; ++i) {
      size_t at = w.label_at[i];
      if (compress_) {
        std::span<const uint8_t> suffix(w.bytes + at, w.size - at);
        uint32_t hash = Hash(suffix);
        if (auto off = FindSuffix(hash, suffix)) {
          // When pointers are not allowed the label is written out. No new entry is made, as the
          // earlier offset already serves this suffix.
          if (compressible) {
            U16(static_cast<uint16_t>(0xC000 | *off));
            return {};
          }
        } else if (size_ <= kMaxCompressOffset) {
          // Names written uncompressed are still targets for later pointers.
          AddSuffix(hash, static_cast<uint16_t>(size_));
        }
      }
      Put(w.bytes + at, size_t{w.bytes[at]} + 1);
    }
    // Reached only when no pointer ended the name, and at once for the root, which has no labels.
    U8(0);
    return {};
  }

 private:
  // Where earlier names' suffixes lie in the message: an open-addressing table, inline while small.
  struct Slot {
    // Kept so that growing the table need not read names again, and so that most mismatches are
    // settled without a byte comparison.
    uint32_t hash = 0;
    uint16_t off = 0;
    bool used = false;
  };

  // Bytes are hashed and compared as they are, so names that differ only in upper and lower case
  // do not share a pointer and keep their spelling.
  static uint32_t Hash(std::span<const uint8_t> b) {
    uint32_t h = 2166136261u;
    for (uint8_t c : b) h = (h ^ c) * 16777619u;
    return h;
  }

  // True when the name at `off` in the message (pointers followed) is `suffix` byte for byte.
  bool SameName(size_t off, std::span<const uint8_t> suffix) const {
    const uint8_t* m = Data();
    size_t i = 0;
    // Stored names may themselves end in a pointer, so the walk follows them; the hop limit bounds
    // it.
    for (int hops = 0; hops <= kMaxPointers;) {
      uint8_t c = m[off];
      if ((c & 0xC0) == 0xC0) {
        off = static_cast<size_t>(c & 0x3F) << 8 | m[off + 1];
        ++hops;
        continue;
      }
      if (i >= suffix.size() || suffix[i] != c) return false;
      if (c == 0) return true;
      // The length is compared first, so memcmp cannot read past the end of `suffix`.
      if (i + 1 + c > suffix.size() || std::memcmp(m + off + 1, suffix.data() + i + 1, c) != 0) return false;
      i += 1 + c;
      off += 1 + c;
    }
    return false;
  }

  std::optional<uint16_t> FindSuffix(uint32_t hash, std::span<const uint8_t> suffix) const {
    // The capacity is a power of two, so the mask does the work of a modulo. At least half the
    // slots are empty, so the search ends at a free one.
    size_t mask = slots_cap_ - 1;
    for (size_t i = hash & mask; slots_[i].used; i = (i + 1) & mask) {
      if (slots_[i].hash == hash && SameName(slots_[i].off, suffix)) return slots_[i].off;
    }
    return std::nullopt;
  }

  void AddSuffix(uint32_t hash, uint16_t off) {
    // The 17th entry finds 16 of 32 slots taken and doubles the table to 64.
    if ((slots_used_ + 1) * 2 > slots_cap_) {
      std::vector<Slot> grown(slots_cap_ * 2);
      size_t mask = grown.size() - 1;
      for (size_t j = 0; j < slots_cap_; ++j) {
        if (!slots_[j].used) continue;
        size_t i = slots_[j].hash & mask;
        while (grown[i].used) i = (i + 1) & mask;
        grown[i] = slots_[j];
      }
      // Comes after the copy loop, because the old entries may live in big_slots_, whose storage
      // this assignment releases.
      big_slots_ = std::move(grown);
      slots_ = big_slots_.data();
      slots_cap_ = big_slots_.size();
    }
    size_t mask = slots_cap_ - 1;
    size_t i = hash & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = {hash, off, true};
    ++slots_used_;
  }

  uint8_t* Ptr() { return on_heap_ ? heap_.data() : data_; }
  // Makes room for `n` more bytes. It may change where the message lies, so pointers from Ptr() or
  // Data() must be fetched again afterwards; offsets stay valid.
  void Ensure(size_t n) {
    size_t need = size_ + n;
    if (!on_heap_) {
      if (need <= cap_) return;
      // At least doubles the target and starts at 512 bytes or more, so many small writes cause
      // few moves.
      heap_.resize(std::max<size_t>(need, std::max<size_t>(cap_ * 2, 512)));
      if (size_) std::memcpy(heap_.data(), data_, size_);
      on_heap_ = true;
      return;
    }
    if (need > heap_.size()) heap_.resize(std::max(need, heap_.size() * 2));
  }

  uint8_t* data_;
  size_t cap_;
  size_t size_ = 0;
  bool on_heap_ = false;
  Bytes heap_;
  bool compress_;
  std::array<Slot, 32> small_slots_{};
  std::vector<Slot> big_slots_;
  // Points into this same object until the table grows, so a Writer has to stay where it was made;
  // the pack functions take it by reference.
  Slot* slots_ = small_slots_.data();
  size_t slots_cap_ = small_slots_.size();
  size_t slots_used_ = 0;
};

// ---- SvcParam checks ----

Result<void> CheckSvcParam(const SvcParam& p) {
  // Checks the form of a value, both when packing and when unpacking. The Parse functions call it
  // too and then index the value without further tests. Keys without a rule here are accepted with
  // any value.
  const Bytes& v = p.value;
  switch (p.key) {
    case SvcMandatory:
      // The value is a list of 16-bit keys, so it has an even length and is not empty.
      if (v.empty() || v.size() % 2) return Fail(Malformed("svcparam mandatory"));
      return {};
    case SvcAlpn: {
      if (v.empty()) return Fail(Malformed("svcparam alpn"));
      for (size_t i = 0; i < v.size();) {
        size_t n = v[i];
        // A list of ids, each after its length byte: 2 h 2 passes, while 3 h 2 runs past the end
        // and a zero length is refused.
        if (n == 0 || i + 1 + n > v.size()) return Fail(Malformed("svcparam alpn"));
        i += 1 + n;
      }
      return {};
    }
    case SvcNoDefaultAlpn:
      if (!v.empty()) return Fail(Malformed("svcparam no-default-alpn"));
      return {};
    case SvcPort:
      if (v.size() != 2) return Fail(Malformed("svcparam port"));
      return {};
    case SvcIPv4Hint:
      if (v.empty() || v.size() % 4) return Fail(Malformed("svcparam ipv4hint"));
      return {};
    case SvcIPv6Hint:
      if (v.empty() || v.size() % 16) return Fail(Malformed("svcparam ipv6hint"));
      return {};
    default:
      return {};
  }
}

// ---- rdata pack ----

Result<void> PackRData(Writer& w, const RR& rr) {
  // The branch follows the type held in `data` and not rr.rrtype; CheckRRShape is what ties the
  // two together.
  return std::visit(
      [&](const auto& d) -> Result<void> {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, RawData>) {
          w.Put(d.data.data(), d.data.size());
          return {};
        } else if constexpr (std::is_same_v<T, A>) {
          w.Put(d.addr.data(), 4);
          return {};
        } else if constexpr (std::is_same_v<T, AAAA>) {
          w.Put(d.addr.data(), 16);
          return {};
        } else if constexpr (std::is_same_v<T, CNAME>) {
          return w.Name(d.target, true);
        } else if constexpr (std::is_same_v<T, NS>) {
          return w.Name(d.ns, true);
        } else if constexpr (std::is_same_v<T, PTR>) {
          return w.Name(d.ptr, true);
        } else if constexpr (std::is_same_v<T, MX>) {
          w.U16(d.preference);
          return w.Name(d.mx, true);
        } else if constexpr (std::is_same_v<T, TXT>) {
          for (const auto& s : d.txt) {
            // The length byte in front of a string cannot express more than 255.
            if (s.size() > 255) return Fail(Invalid("txt string too long"));
            w.U8(static_cast<uint8_t>(s.size()));
            w.Put(s.data(), s.size());
          }
          return {};
        } else if constexpr (std::is_same_v<T, SOA>) {
          if (auto r = w.Name(d.ns, true); !r) return r;
          if (auto r = w.Name(d.mbox, true); !r) return r;
          w.U32(d.serial);
          w.U32(d.refresh);
          w.U32(d.retry);
          w.U32(d.expire);
          w.U32(d.minttl);
          return {};
        } else if constexpr (std::is_same_v<T, SRV>) {
          w.U16(d.priority);
          w.U16(d.weight);
          w.U16(d.port);
          // SRV forbids compression of its target, so it is written in full; later names may still
          // point into it.
          return w.Name(d.target, false);
        } else if constexpr (std::is_same_v<T, OPT>) {
          for (const auto& o : d.options) {
            if (o.data.size() > 0xFFFF) return Fail(Invalid("edns0 option too long"));
            w.U16(o.code);
            w.U16(static_cast<uint16_t>(o.data.size()));
            w.Put(o.data.data(), o.data.size());
          }
          return {};
        } else if constexpr (std::is_same_v<T, SVCB>) {
          w.U16(d.priority);
          if (auto r = w.Name(d.target, false); !r) return r;
          // An int, so that -1 lies below key 0 and that key can come first. Keys must rise
          // strictly, which refuses duplicates as well.
          int prev = -1;
          for (const auto& p : d.params) {
            if (static_cast<int>(p.key) <= prev) return Fail(Invalid("svcparam keys out of order"));
            prev = p.key;
            if (auto r = CheckSvcParam(p); !r) return Fail(Invalid(r.error().Text()));
            if (p.value.size() > 0xFFFF) return Fail(Invalid("svcparam too long"));
            w.U16(p.key);
            w.U16(static_cast<uint16_t>(p.value.size()));
            w.Put(p.value.data(), p.value.size());
          }
          return {};
        }
      },
      rr.data);
}

// On failure part of the record may already be written; a caller that goes on must cut the Writer
// back, as Truncate does.
Result<void> PackRR(Writer& w, const RR& rr, std::optional<uint32_t> ttl_override = {}) {
  if (auto r = w.Name(rr.name, true); !r) return r;
  w.U16(rr.rrtype);
  w.U16(rr.rrclass);
  w.U32(ttl_override.value_or(rr.ttl));
  size_t len_at = w.Size();
  // The length depends on how names compress, so a zero holds the place until the data is written.
  w.U16(0);
  if (auto r = PackRData(w, rr); !r) return r;
  // The 2 leaves out the length field itself: an A record ends 6 bytes after len_at, which gives
  // 4.
  size_t n = w.Size() - len_at - 2;
  if (n > 0xFFFF) return Fail(Invalid("rdata too long"));
  w.SetU16(len_at, static_cast<uint16_t>(n));
  return {};
}

// ---- reader ----

class Reader {
 public:
  // Only views the message, so the bytes must outlive the Reader. The budget is fixed here from
  // the message size and only goes down.
  explicit Reader(std::span<const uint8_t> msg)
      : msg_(msg), budget_(msg.size() * kDecodedPerWireByte + kDecodedSlack) {}

  // Counts `n` decoded bytes against the message's budget.
  Result<void> Charge(size_t n) {
    // Tested before the subtraction, as an unsigned budget would wrap to a huge value.
    if (n > budget_) return Fail(Malformed("message decodes too large"));
    budget_ -= n;
    return {};
  }
  size_t Off() const { return off_; }
  // Relies on off_ not passing the end, so the read methods check before they advance.
  size_t Left() const { return msg_.size() - off_; }
  void Seek(size_t off) { off_ = off; }

  Result<uint8_t> U8() {
    if (Left() < 1) return Fail(Malformed("short buffer"));
    return msg_[off_++];
  }
  Result<uint16_t> U16() {
    if (Left() < 2) return Fail(Malformed("short buffer"));
    uint16_t v = static_cast<uint16_t>(msg_[off_] << 8 | msg_[off_ + 1]);
    off_ += 2;
    return v;
  }
  Result<uint32_t> U32() {
    if (Left() < 4) return Fail(Malformed("short buffer"));
    uint32_t v = uint32_t{msg_[off_]} << 24 | uint32_t{msg_[off_ + 1]} << 16 | uint32_t{msg_[off_ + 2]} << 8 |
                 msg_[off_ + 3];
    off_ += 4;
    return v;
  }
  Result<std::span<const uint8_t>> Take(size_t n) {
    if (Left() < n) return Fail(Malformed("short buffer"));
    auto s = msg_.subspan(off_, n);
    off_ += n;
    return s;
  }

  // Reads a possibly compressed name. Every pointer must point before the previous jump's target
  // (before the name itself for the first), so decompression always ends.
  Result<std::string> Name() {
    // Escaping at most quadruples a label; the name is built on the stack and copied once.
    struct Buf {
      // A legal name has at most 255 wire bytes, at most four characters each, so the unchecked
      // appends below stay inside.
      char data[kMaxNameWire * 4 + 1];
      size_t size = 0;
      void push_back(char c) { data[size++] = c; }
      void append(const char* p, size_t n) {
        std::memcpy(data + size, p, n);
        size += n;
      }
      bool empty() const { return size == 0; }
    } out;
    size_t pos = off_;
    // The highest offset, not included, that the next pointer may name. A name at 40 may jump to
    // 12, and from there only below 12.
    size_t limit = off_;
    bool jumped = false;
    int hops = 0;
    size_t wire = 1;
    for (;;) {
      if (pos >= msg_.size()) return Fail(Malformed("name overflows message"));
      uint8_t c = msg_[pos];
      if (c == 0) {
        ++pos;
        break;
      }
      if ((c & 0xC0) == 0xC0) {
        if (pos + 1 >= msg_.size()) return Fail(Malformed("name overflows message"));
        size_t ptr = static_cast<size_t>(c & 0x3F) << 8 | msg_[pos + 1];
        if (ptr >= limit) return Fail(Malformed("bad compression pointer"));
        if (++hops > kMaxPointers) return Fail(Malformed("too many compression pointers"));
        // Reading goes on right after the first pointer, wherever the jumps lead, so the position
        // is set once and then left alone.
        if (!jumped) off_ = pos + 2;
        jumped = true;
        limit = ptr;
        pos = ptr;
        continue;
      }
      // Only 00 and 11 are valid top bits; 01 and 10 do not mark a plain label or a pointer.
      if (c & 0xC0) return Fail(Malformed("bad label type"));
      if (pos + 1 + c > msg_.size()) return Fail(Malformed("name overflows message"));
      // Counts the labels as if the name were written out, so pointers cannot be used to build a
      // name over the limit.
      wire += c + 1;
      if (wire > kMaxNameWire) return Fail(Malformed("name too long"));
      AppendEscapedLabel(out, &msg_[pos + 1], c);
      out.push_back('.');
      pos += 1 + c;
    }
    if (!jumped) off_ = pos;
    // Other names already end in the dot of their last label, so what comes out is always fully
    // qualified.
    if (out.empty()) out.push_back('.');
    if (out.size > 15) {  // beyond the short-string buffer
      if (auto c = Charge(out.size); !c) return Fail(c.error());
    }
    return std::string(out.data, out.size);
  }

 private:
  std::span<const uint8_t> msg_;
  size_t off_ = 0;
  size_t budget_;
};

// Declares two variables, `var` and `var_r`, and returns from the surrounding function on an
// error, so it needs a block of its own and cannot be the single statement of an `if`.
#define TRY_ASSIGN(var, expr)                 \
  auto var##_r = (expr);                      \
  if (!var##_r) return Fail(var##_r.error()); \
  auto var = std::move(*var##_r)

Result<RData> UnpackRData(Reader& r, uint16_t type, size_t rdlen) {
  // UnpackRR has checked that the data lies inside the message, so `end` does too.
  size_t end = r.Off() + rdlen;
  // The fields must use up the data exactly; bytes left over, or read from the next record, are an
  // error.
  auto finish = [&](RData d) -> Result<RData> {
    if (r.Off() != end) return Fail(Malformed("rdata length mismatch"));
    return d;
  };
  auto name_in_rdata = [&]() -> Result<std::string> {
    auto n = r.Name();
    // A pointer may lead out of the data, but the name's own bytes must end inside it. This also
    // keeps `end - r.Off()` from wrapping below.
    if (n && r.Off() > end) return Fail(Malformed("rdata length mismatch"));
    return n;
  };
  switch (type) {
    case TypeA: {
      if (rdlen != 4) return Fail(Malformed("bad A rdata"));
      TRY_ASSIGN(b, r.Take(4));
      A a;
      std::copy(b.begin(), b.end(), a.addr.begin());
      return a;
    }
    case TypeAAAA: {
      if (rdlen != 16) return Fail(Malformed("bad AAAA rdata"));
      TRY_ASSIGN(b, r.Take(16));
      AAAA a;
      std::copy(b.begin(), b.end(), a.addr.begin());
      return a;
    }
    case TypeCNAME: {
      TRY_ASSIGN(n, name_in_rdata());
      return finish(CNAME{std::move(n)});
    }
    case TypeNS: {
      TRY_ASSIGN(n, name_in_rdata());
      return finish(NS{std::move(n)});
    }
    case TypePTR: {
      TRY_ASSIGN(n, name_in_rdata());
      return finish(PTR{std::move(n)});
    }
    case TypeMX: {
      TRY_ASSIGN(pref, r.U16());
      TRY_ASSIGN(n, name_in_rdata());
      return finish(MX{pref, std::move(n)});
    }
    case TypeTXT: {
      TXT t;
      while (r.Off() < end) {
        TRY_ASSIGN(n, r.U8());
        if (r.Off() + n > end) return Fail(Malformed("bad TXT rdata"));
        TRY_ASSIGN(s, r.Take(n));
        // Counts the string object as well as its text: an empty string is one byte on the wire
        // but a whole std::string in memory.
        if (auto c = r.Charge(sizeof(std::string) + n); !c) return Fail(c.error());
        t.txt.emplace_back(s.begin(), s.end());
      }
      return finish(std::move(t));
    }
    case TypeSOA: {
      SOA s;
      TRY_ASSIGN(ns, name_in_rdata());
      TRY_ASSIGN(mbox, name_in_rdata());
      // Five 32-bit numbers must remain, so the reads below cannot fail and their results are used
      // without a test.
      if (end - r.Off() != 20) return Fail(Malformed("bad SOA rdata"));
      s.ns = std::move(ns);
      s.mbox = std::move(mbox);
      s.serial = *r.U32();
      s.refresh = *r.U32();
      s.retry = *r.U32();
      s.expire = *r.U32();
      s.minttl = *r.U32();
      return finish(std::move(s));
    }
    case TypeSRV: {
      // Three 16-bit numbers and at least the single byte of a root name.
      if (rdlen < 7) return Fail(Malformed("bad SRV rdata"));
      SRV s;
      s.priority = *r.U16();
      s.weight = *r.U16();
      s.port = *r.U16();
      TRY_ASSIGN(n, name_in_rdata());
      s.target = std::move(n);
      return finish(std::move(s));
    }
    case TypeOPT: {
      OPT o;
      while (r.Off() < end) {
        // An option starts with a 16-bit code and a 16-bit length, so fewer than 4 bytes cannot
        // hold one.
        if (end - r.Off() < 4) return Fail(Malformed("bad OPT rdata"));
        uint16_t code = *r.U16();
        uint16_t len = *r.U16();
        if (r.Off() + len > end) return Fail(Malformed("bad OPT rdata"));
        auto b = *r.Take(len);
        if (auto c = r.Charge(sizeof(EDNS0Option) + len); !c) return Fail(c.error());
        o.options.push_back(EDNS0Option{code, Bytes(b.begin(), b.end())});
      }
      return finish(std::move(o));
    }
    case TypeSVCB:
    // Both types have the same layout; which one it was stays in rr.rrtype.
    case TypeHTTPS: {
      if (rdlen < 3) return Fail(Malformed("bad SVCB rdata"));
      SVCB s;
      s.priority = *r.U16();
      TRY_ASSIGN(n, name_in_rdata());
      s.target = std::move(n);
      int prev = -1;
      while (r.Off() < end) {
        if (end - r.Off() < 4) return Fail(Malformed("bad SVCB rdata"));
        uint16_t key = *r.U16();
        uint16_t len = *r.U16();
        if (r.Off() + len > end) return Fail(Malformed("bad SVCB rdata"));
        if (static_cast<int>(key) <= prev) return Fail(Malformed("svcparam keys out of order"));
        prev = key;
        auto b = *r.Take(len);
        if (auto c = r.Charge(sizeof(SvcParam) + len); !c) return Fail(c.error());
        SvcParam p{key, Bytes(b.begin(), b.end())};
        // The same test guards PackRData, so parameters that were read also pass it when they are
        // written again.
        if (auto c = CheckSvcParam(p); !c) return Fail(c.error());
        s.params.push_back(std::move(p));
      }
      return finish(std::move(s));
    }
    default: {
      // Types without a parser keep their bytes unchanged, and PackRData writes them back the same
      // way.
      TRY_ASSIGN(b, r.Take(rdlen));
      return RawData{Bytes(b.begin(), b.end())};
    }
  }
}

Result<RR> UnpackRR(Reader& r) {
  RR rr;
  TRY_ASSIGN(name, r.Name());
  rr.name = std::move(name);
  TRY_ASSIGN(type, r.U16());
  TRY_ASSIGN(cls, r.U16());
  TRY_ASSIGN(ttl, r.U32());
  TRY_ASSIGN(rdlen, r.U16());
  // Has to come before UnpackRData, which takes the end of the data for granted.
  if (r.Left() < rdlen) return Fail(Malformed("rdata overflows message"));
  rr.rrtype = type;
  rr.rrclass = cls;
  rr.ttl = ttl;
  TRY_ASSIGN(data, UnpackRData(r, type, rdlen));
  rr.data = std::move(data);
  return rr;
}

// Gives the record type that belongs to the stored data; raw data has none, so the fallback is
// returned. A new alternative in RData does not compile until it gets an operator here. SVCB data
// also serves HTTPS records, which callers must handle.
uint16_t TypeOf(const RData& d, uint16_t fallback) {
  struct V {
    uint16_t fb;
    uint16_t operator()(const RawData&) const { return fb; }
    uint16_t operator()(const A&) const { return TypeA; }
    uint16_t operator()(const AAAA&) const { return TypeAAAA; }
    uint16_t operator()(const CNAME&) const { return TypeCNAME; }
    uint16_t operator()(const NS&) const { return TypeNS; }
    uint16_t operator()(const PTR&) const { return TypePTR; }
    uint16_t operator()(const MX&) const { return TypeMX; }
    uint16_t operator()(const TXT&) const { return TypeTXT; }
    uint16_t operator()(const SOA&) const { return TypeSOA; }
    uint16_t operator()(const SRV&) const { return TypeSRV; }
    uint16_t operator()(const OPT&) const { return TypeOPT; }
    uint16_t operator()(const SVCB&) const { return TypeSVCB; }
  };
  return std::visit(V{fallback}, d);
}

// Checks that the data variant matches the record type, so a record never packs as another type.
Result<void> CheckRRShape(const RR& rr) {
  // Raw data is accepted only for types without a form of their own, so a hand-made A record
  // cannot carry, say, 5 bytes.
  if (std::holds_alternative<RawData>(rr.data)) {
    switch (rr.rrtype) {
      case TypeA:
      case TypeAAAA:
      case TypeCNAME:
      case TypeNS:
      case TypePTR:
      case TypeMX:
      case TypeTXT:
      case TypeSOA:
      case TypeSRV:
      case TypeOPT:
      case TypeSVCB:
      case TypeHTTPS:
        return Fail(Invalid(fmt::format("raw data for type {}", TypeToString(rr.rrtype))));
      default:
        return {};
    }
  }
  uint16_t t = TypeOf(rr.data, rr.rrtype);
  // HTTPS records hold SVCB data, the one case where the two types may differ.
  if (t == rr.rrtype || (t == TypeSVCB && rr.rrtype == TypeHTTPS)) return {};
  return Fail(Invalid(fmt::format("data does not match type {}", TypeToString(rr.rrtype))));
}

// `opt` points into the message's extra section, so the message must not change while this is in
// use.
struct PackState {
  const RR* opt = nullptr;
  uint32_t opt_ttl = 0;
};

Result<PackState> Prepare(const Msg& m) {
  PackState st;
  for (const auto& rr : m.extra) {
    if (rr.rrtype == TypeOPT) {
      // Only the first OPT record gets the rcode bits, the same one IsEdns0 returns.
      st.opt = &rr;
      break;
    }
  }
  // An rcode has 12 bits: 4 in the header and 8 in the OPT record. Above 15 it cannot be expressed
  // without that record.
  if (m.rcode > 0xFFF) return Fail(Invalid("rcode out of range"));
  if (m.rcode > 0xF) {
    if (!st.opt) return Fail(Invalid("extended rcode needs an OPT record"));
  }
  // The upper 8 bits replace the top byte of the OPT TTL: rcode 16 leaves 0 in the header and puts
  // 1 there. It is done for small rcodes too, so old bits in the record do not survive.
  if (st.opt) st.opt_ttl = (st.opt->ttl & 0x00FFFFFF) | (uint32_t{static_cast<uint8_t>(m.rcode >> 4)} << 24);
  // The header stores these counts in 16 bits.
  if (m.question.size() > 0xFFFF || m.answer.size() > 0xFFFF || m.ns.size() > 0xFFFF ||
      m.extra.size() > 0xFFFF)
    return Fail(Invalid("too many records"));
  if (m.opcode > 0xF) return Fail(Invalid("opcode out of range"));
  return st;
}

// The record counts are passed in because Truncate writes the header before it knows them; its
// size is the same either way.
void PackHeader(Writer& w, const Msg& m, size_t an, size_t ns, size_t ar) {
  w.U16(m.id);
  uint16_t flags = 0;
  if (m.response) flags |= 0x8000;
  flags |= static_cast<uint16_t>((m.opcode & 0xF) << 11);
  if (m.authoritative) flags |= 0x0400;
  if (m.truncated) flags |= 0x0200;
  if (m.recursion_desired) flags |= 0x0100;
  if (m.recursion_available) flags |= 0x0080;
  if (m.zero) flags |= 0x0040;
  if (m.authenticated_data) flags |= 0x0020;
  if (m.checking_disabled) flags |= 0x0010;
  flags |= m.rcode & 0xF;
  w.U16(flags);
  w.U16(static_cast<uint16_t>(m.question.size()));
  w.U16(static_cast<uint16_t>(an));
  w.U16(static_cast<uint16_t>(ns));
  w.U16(static_cast<uint16_t>(ar));
}

Result<void> PackQuestions(Writer& w, const Msg& m) {
  for (const auto& q : m.question) {
    if (auto r = w.Name(q.name, true); !r) return r;
    w.U16(q.qtype);
    w.U16(q.qclass);
  }
  return {};
}

Result<void> PackSection(Writer& w, const std::vector<RR>& rrs, const PackState& st) {
  for (const auto& rr : rrs) {
    if (auto r = CheckRRShape(rr); !r) return r;
    std::optional<uint32_t> ttl;
    // Compares addresses, not contents, so the adjusted TTL goes to just the record that Prepare
    // picked.
    if (&rr == st.opt) ttl = st.opt_ttl;
    if (auto r = PackRR(w, rr, ttl); !r) return r;
  }
  return {};
}

Result<void> PackInto(Writer& w, const Msg& m) {
  // Runs first, so a message it refuses has written nothing.
  TRY_ASSIGN(st, Prepare(m));
  PackHeader(w, m, m.answer.size(), m.ns.size(), m.extra.size());
  if (auto r = PackQuestions(w, m); !r) return r;
  if (auto r = PackSection(w, m.answer, st); !r) return r;
  if (auto r = PackSection(w, m.ns, st); !r) return r;
  if (auto r = PackSection(w, m.extra, st); !r) return r;
  // Tested at the end, since compression decides the size.
  if (w.Size() > MaxMsgSize) return Fail(Invalid("message too large"));
  return {};
}

}  // namespace

std::string TypeToString(uint16_t type) {
  switch (type) {
    case TypeNone:
      return "None";
    case TypeA:
      return "A";
    case TypeNS:
      return "NS";
    case TypeCNAME:
      return "CNAME";
    case TypeSOA:
      return "SOA";
    case TypePTR:
      return "PTR";
    case TypeMX:
      return "MX";
    case TypeTXT:
      return "TXT";
    case TypeAAAA:
      return "AAAA";
    case TypeSRV:
      return "SRV";
    case TypeOPT:
      return "OPT";
    case TypeSVCB:
      return "SVCB";
    case TypeHTTPS:
      return "HTTPS";
    case TypeANY:
      return "ANY";
    default:
      // Unknown numbers stay readable, for example TYPE999.
      return fmt::format("TYPE{}", type);
  }
}

std::string RcodeToString(uint16_t rcode) {
  switch (rcode) {
    case RcodeSuccess:
      return "NOERROR";
    case RcodeFormatError:
      return "FORMERR";
    case RcodeServerFailure:
      return "SERVFAIL";
    case RcodeNameError:
      return "NXDOMAIN";
    case RcodeNotImplemented:
      return "NOTIMP";
    case RcodeRefused:
      return "REFUSED";
    default:
      return fmt::format("RCODE{}", rcode);
  }
}

bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  // A trailing "\." is an escaped dot, not the root: count the backslashes before it.
  size_t n = 0;
  for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++n;
  // In "a\." the one backslash escapes the dot, so the name is not complete; in "a\\." the two
  // form an escaped backslash and the dot is real.
  return n % 2 == 0;
}

std::string Fqdn(std::string_view name) {
  if (IsFqdn(name)) return std::string(name);
  // The empty name becomes ".", the root.
  return std::string(name) + ".";
}

const SvcParam* SVCB::Find(uint16_t key) const {
  // The pointer leads into `params` and is lost when that vector changes; null means the key is
  // not there.
  for (const auto& p : params)
    if (p.key == key) return &p;
  return nullptr;
}

SvcParam SvcParamMandatory(const std::vector<uint16_t>& keys) {
  SvcParam p{SvcMandatory, {}};
  // Keys are written high byte first and in the order given; nothing is sorted or removed.
  for (uint16_t k : keys) {
    p.value.push_back(static_cast<uint8_t>(k >> 8));
    p.value.push_back(static_cast<uint8_t>(k));
  }
  return p;
}

SvcParam SvcParamAlpn(const std::vector<std::string>& ids) {
  SvcParam p{SvcAlpn, {}};
  for (const auto& id : ids) {
    // Length byte and text are cut at the same 255, so the list stays readable even with an id
    // that is too long.
    p.value.push_back(static_cast<uint8_t>(std::min<size_t>(id.size(), 255)));
    p.value.insert(p.value.end(), id.begin(), id.begin() + std::min<size_t>(id.size(), 255));
  }
  return p;
}

SvcParam SvcParamNoDefaultAlpn() { return SvcParam{SvcNoDefaultAlpn, {}}; }

SvcParam SvcParamPort(uint16_t port) {
  return SvcParam{SvcPort, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}};
}

SvcParam SvcParamIPv4Hint(const std::vector<std::array<uint8_t, 4>>& addrs) {
  SvcParam p{SvcIPv4Hint, {}};
  // The addresses are simply joined. An empty list gives an empty value, which CheckSvcParam
  // refuses when the record is packed.
  for (const auto& a : addrs) p.value.insert(p.value.end(), a.begin(), a.end());
  return p;
}

SvcParam SvcParamECH(Bytes config_list) { return SvcParam{SvcECH, std::move(config_list)}; }

SvcParam SvcParamIPv6Hint(const std::vector<std::array<uint8_t, 16>>& addrs) {
  SvcParam p{SvcIPv6Hint, {}};
  for (const auto& a : addrs) p.value.insert(p.value.end(), a.begin(), a.end());
  return p;
}

Result<std::vector<uint16_t>> ParseMandatory(const SvcParam& p) {
  if (p.key != SvcMandatory) return Fail(Malformed("not a mandatory svcparam"));
  // The parameter may have been put together by hand, and the loop below needs an even number of
  // bytes.
  if (auto c = CheckSvcParam(p); !c) return Fail(c.error());
  std::vector<uint16_t> keys;
  for (size_t i = 0; i < p.value.size(); i += 2)
    keys.push_back(static_cast<uint16_t>(p.value[i] << 8 | p.value[i + 1]));
  return keys;
}

Result<std::vector<std::string>> ParseAlpn(const SvcParam& p) {
  if (p.key != SvcAlpn) return Fail(Malformed("not an alpn svcparam"));
  if (auto c = CheckSvcParam(p); !c) return Fail(c.error());
  std::vector<std::string> ids;
  for (size_t i = 0; i < p.value.size();) {
    // CheckSvcParam has walked the same lengths, so the id ends within the value.
    size_t n = p.value[i];
    ids.emplace_back(p.value.begin() + i + 1, p.value.begin() + i + 1 + n);
    i += 1 + n;
  }
  return ids;
}

Result<uint16_t> ParsePort(const SvcParam& p) {
  if (p.key != SvcPort) return Fail(Malformed("not a port svcparam"));
  if (auto c = CheckSvcParam(p); !c) return Fail(c.error());
  return static_cast<uint16_t>(p.value[0] << 8 | p.value[1]);
}

// Shared by both address families. `N` must match the size that CheckSvcParam enforces for `key`,
// which makes the division below exact.
template <size_t N>
static Result<std::vector<std::array<uint8_t, N>>> ParseHints(const SvcParam& p, uint16_t key) {
  if (p.key != key) return Fail(Malformed("not an address hint svcparam"));
  if (auto c = CheckSvcParam(p); !c) return Fail(c.error());
  std::vector<std::array<uint8_t, N>> out(p.value.size() / N);
  for (size_t i = 0; i < out.size(); ++i) std::copy_n(p.value.begin() + i * N, N, out[i].begin());
  return out;
}

Result<std::vector<std::array<uint8_t, 4>>> ParseIPv4Hint(const SvcParam& p) {
  return ParseHints<4>(p, SvcIPv4Hint);
}
Result<std::vector<std::array<uint8_t, 16>>> ParseIPv6Hint(const SvcParam& p) {
  return ParseHints<16>(p, SvcIPv6Hint);
}

RR NewRR(std::string name, uint32_t ttl, RData data) {
  RR rr;
  rr.name = std::move(name);
  // Read before the data is moved away below. Raw data gives TypeNone, so the caller has to set
  // the type afterwards.
  rr.rrtype = TypeOf(data, TypeNone);
  rr.ttl = ttl;
  rr.data = std::move(data);
  return rr;
}

RR NewHTTPS(std::string name, uint32_t ttl, SVCB data) {
  RR rr = NewRR(std::move(name), ttl, std::move(data));
  // NewRR derives SVCB from the data, so the type is corrected here.
  rr.rrtype = TypeHTTPS;
  return rr;
}

RR NewOPT(uint16_t udp_size, bool do_bit) {
  // An OPT record uses the TTL for flags, here the DO bit 0x8000, and the class for the UDP
  // payload size. The upper TTL byte is filled in from the rcode when packing.
  RR rr = NewRR(".", do_bit ? 0x8000 : 0, OPT{});
  rr.rrclass = udp_size;
  return rr;
}

Result<ClientSubnet> ParseClientSubnet(const EDNS0Option& opt) {
  if (opt.code != EDNS0Subnet || opt.data.size() < 4) return Fail(Malformed("bad client subnet option"));
  ClientSubnet s;
  s.family = static_cast<uint16_t>(opt.data[0] << 8 | opt.data[1]);
  s.source_prefix = opt.data[2];
  s.scope_prefix = opt.data[3];
  // Family 1 is IPv4 and 2 is IPv6; others give 0 and are refused, as their address length is not
  // known.
  size_t full = s.family == 1 ? 4 : s.family == 2 ? 16 : 0;
  if (full == 0) return Fail(Malformed("bad client subnet family"));
  if (s.source_prefix > full * 8 || s.scope_prefix > full * 8)
    return Fail(Malformed("bad client subnet prefix"));
  size_t n = opt.data.size() - 4;
  // Only the bytes the prefix covers are sent: a /20 needs (20 + 7) / 8 = 3.
  if (n != (s.source_prefix + 7u) / 8) return Fail(Malformed("bad client subnet address length"));
  // The address is filled up with zeros to its full length, the form PackClientSubnet expects.
  s.address.assign(full, 0);
  std::copy(opt.data.begin() + 4, opt.data.end(), s.address.begin());
  return s;
}

Result<EDNS0Option> PackClientSubnet(const ClientSubnet& s) {
  size_t full = s.family == 1 ? 4 : s.family == 2 ? 16 : 0;
  if (full == 0) return Fail(Invalid("bad client subnet family"));
  if (s.source_prefix > full * 8 || s.scope_prefix > full * 8)
    return Fail(Invalid("bad client subnet prefix"));
  if (s.address.size() != full) return Fail(Invalid("bad client subnet address"));
  EDNS0Option o{EDNS0Subnet, {}};
  o.data = {static_cast<uint8_t>(s.family >> 8), static_cast<uint8_t>(s.family), s.source_prefix,
            s.scope_prefix};
  size_t n = (s.source_prefix + 7u) / 8;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = s.address[i];
    size_t bits = s.source_prefix - i * 8;
    // Clears the bits past the prefix in the last byte: for a /20 the third byte has 4 bits left
    // and is masked with 0xF0.
    if (bits < 8) b &= static_cast<uint8_t>(0xFF << (8 - bits));
    o.data.push_back(b);
  }
  return o;
}

Result<Msg> Msg::Unpack(std::span<const uint8_t> wire) {
  // Twelve bytes hold the id, the flags and the four counts, so the reads down to the counts
  // cannot fail.
  if (wire.size() < kHeaderLen) return Fail(Malformed("short header"));
  Reader r(wire);
  Msg m;
  m.id = *r.U16();
  uint16_t flags = *r.U16();
  m.response = flags & 0x8000;
  m.opcode = static_cast<uint8_t>((flags >> 11) & 0xF);
  m.authoritative = flags & 0x0400;
  m.truncated = flags & 0x0200;
  m.recursion_desired = flags & 0x0100;
  m.recursion_available = flags & 0x0080;
  m.zero = flags & 0x0040;
  m.authenticated_data = flags & 0x0020;
  m.checking_disabled = flags & 0x0010;
  // Only the low 4 bits so far; the rest is added at the end, once the OPT record has been read.
  m.rcode = flags & 0xF;
  uint16_t qd = *r.U16(), an = *r.U16(), ns = *r.U16(), ar = *r.U16();
  // A question takes at least 5 bytes and a record 11, which bounds what a forged count reserves.
  size_t qd_room = std::min<size_t>(qd, r.Left() / 5);
  // The memory is charged before it is reserved, so the budget covers the vectors and not just the
  // names.
  if (auto c = r.Charge(qd_room * sizeof(Question)); !c) return Fail(c.error());
  m.question.reserve(qd_room);
  // Runs to the count in the header, not to the reserved room, so a count larger than the message
  // ends in an error and is not cut short silently.
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    TRY_ASSIGN(name, r.Name());
    TRY_ASSIGN(t, r.U16());
    TRY_ASSIGN(c, r.U16());
    q.name = std::move(name);
    q.qtype = t;
    q.qclass = c;
    m.question.push_back(std::move(q));
  }
  auto section = [&](std::vector<RR>& out, uint16_t count) -> Result<void> {
    // Worked out for each section from the bytes still left, so later sections reserve less.
    size_t room = std::min<size_t>(count, r.Left() / 11);
    if (auto c = r.Charge(room * sizeof(RR)); !c) return Fail(c.error());
    out.reserve(room);
    for (uint16_t i = 0; i < count; ++i) {
      TRY_ASSIGN(rr, UnpackRR(r));
      out.push_back(std::move(rr));
    }
    return {};
  };
  // The sections follow each other on the wire and share the Reader, so this order is fixed. Bytes
  // after the last counted record are ignored.
  if (auto s = section(m.answer, an); !s) return Fail(s.error());
  if (auto s = section(m.ns, ns); !s) return Fail(s.error());
  if (auto s = section(m.extra, ar); !s) return Fail(s.error());
  // Joins both parts of the rcode: an extended part of 1 over a header value of 0 gives 16.
  if (const RR* opt = m.IsEdns0())
    m.rcode = static_cast<uint16_t>(m.rcode | uint16_t{opt->ExtendedRcode()} << 4);
  return m;
}

Result<Bytes> Msg::Pack() const {
  // With an empty target the message is built on the heap, as TakeHeap needs.
  Writer w({}, compress);
  if (auto r = PackInto(w, *this); !r) return Fail(r.error());
  return w.TakeHeap();
}

Result<Msg::Packed> Msg::PackBuffer(std::span<uint8_t> target) const {
  Writer w(target, compress);
  if (auto r = PackInto(w, *this); !r) return Fail(r.error());
  Packed p;
  if (w.InTarget()) {
    // Only a view of the caller's buffer, valid as long as that buffer is. A message that did not
    // fit is returned in `owned` instead.
    p.in_target = std::span<const uint8_t>(target.data(), w.Size());
  } else {
    p.owned = w.TakeHeap();
  }
  return p;
}

size_t Msg::Len() const {
  // Packs the whole message to measure it, so a call costs as much as Pack. A result of 0 means it
  // cannot be packed.
  Writer w({}, compress);
  if (!PackInto(w, *this)) return 0;
  return w.Size();
}

Msg& Msg::SetQuestion(std::string name, uint16_t qtype) {
  recursion_desired = true;
  // Replaces earlier questions; the id is left for the caller to set.
  question = {Question{std::move(name), qtype, ClassINET}};
  return *this;
}

Msg& Msg::SetReply(const Msg& request) {
  id = request.id;
  response = true;
  opcode = request.opcode;
  // These two flags are copied for plain queries only; with another opcode they keep the value
  // they had.
  if (opcode == OpcodeQuery) {
    recursion_desired = request.recursion_desired;
    checking_disabled = request.checking_disabled;
  }
  question.clear();
  // Echoes only the first question. Records already in this message and its rcode are not touched.
  if (!request.question.empty()) question.push_back(request.question.front());
  return *this;
}

Msg& Msg::SetRcode(const Msg& request, uint16_t code) {
  SetReply(request);
  rcode = code;
  return *this;
}

const RR* Msg::IsEdns0() const {
  // Finds the first OPT record, which is also the one Prepare uses.
  for (const auto& rr : extra)
    if (rr.rrtype == TypeOPT) return &rr;
  return nullptr;
}

RR* Msg::IsEdns0() {
  for (auto& rr : extra)
    if (rr.rrtype == TypeOPT) return &rr;
  return nullptr;
}

void Msg::Truncate(size_t size) {
  compress = true;
  // A length of 0 means the message cannot be packed as it is; the code below then drops records
  // from the first bad one on.
  if (size_t len = Len(); len != 0 && len <= size) return;

  // The OPT record is set aside with its space taken from the budget, so it outlives the other
  // extra records.
  std::optional<RR> opt;
  if (const RR* o = IsEdns0()) opt = *o;
  size_t opt_len = 0;
  if (opt) {
    // An OPT record belongs to the root name and has none in its data, so measuring it without
    // compression gives its true size.
    Writer ow({}, false);
    if (PackRR(ow, *opt)) opt_len = ow.Size();
  }
  size_t budget = size > opt_len ? size - opt_len : 0;

  Writer w({}, true);
  auto st = Prepare(*this);
  // This Writer only measures, so zeros serve as counts; they take the same 12 bytes.
  PackHeader(w, *this, 0, 0, 0);
  // If even the header and questions do not fit, or cannot be packed, all records but the OPT are
  // dropped.
  bool full = !st || !PackQuestions(w, *this) || w.Size() > budget;

  // Keeps records while they fit. The Writer and `full` are shared between the calls, so after the
  // first record that fails, later ones go too, even if they are smaller, and no section gets
  // gaps.
  auto keep = [&](std::vector<RR>& rrs, bool skip_opt) -> size_t {
    std::vector<RR> kept;
    size_t dropped = 0;
    for (auto& rr : rrs) {
      if (skip_opt && rr.rrtype == TypeOPT) continue;
      if (!full) {
        size_t mark = w.Size();
        if (CheckRRShape(rr) && PackRR(w, rr) && w.Size() <= budget) {
          kept.push_back(std::move(rr));
          continue;
        }
        // Takes the partial record back out, together with the names it added as pointer targets.
        w.Resize(mark);
        full = true;
      }
      ++dropped;
    }
    rrs = std::move(kept);
    return dropped;
  };
  size_t dropped = keep(answer, false) + keep(ns, false);
  // The result is not counted: losing extra records alone does not mark the message as truncated.
  keep(extra, true);
  if (opt) extra.push_back(std::move(*opt));
  if (dropped) truncated = true;
}

}  // namespace lib::dns
