/*
 * Turns the bytes of GeoIP and GeoSite messages into structs, or just checks them when no output
 * is given. One field loop hands each key to a handler and skips what the handler declines; lists,
 * entries and nested records are all read by running that loop again on a sub-span. A lookup
 * decodes the matching entry twice: first without output, to check it and learn its code, then
 * into the result. Views passed between these functions point into the caller's bytes until a
 * struct copies them.
 */
#include "component/geodata/loader/records.h"

#include "component/geodata/loader/wire.h"
#include "component/trie/text.h"

namespace component::geodata::loader {
namespace {

using common::Result;
using Bytes = std::span<const uint8_t>;

std::string_view AsText(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Each decoder walks a whole message; with `out` null it only checks it. A field whose wire type is
// not the one its number calls for is skipped, as an unknown field would be.
template <typename OnField>
Result<void> Walk(Bytes bytes, OnField&& on_field) {
  WireReader r(bytes);
  while (!r.Done()) {
    auto key = r.Key();
    if (!key) return common::Unexpected(key.error());
    // A handler that answers true must have moved the reader past the value; one that answers
    // false must not have touched it, because Skip then reads the value from where the key ended.
    auto handled = on_field(r, *key);
    if (!handled) return common::Unexpected(handled.error());
    if (*handled) continue;
    if (auto s = r.Skip(*key); !s) return s;
  }
  return {};
}

Result<std::string_view> Text(WireReader& r) {
  // Taken before the length is read, so the error names the field's length prefix and not the byte
  // that broke the encoding.
  const size_t at = r.Offset();
  auto b = r.Bytes();
  if (!b) return common::Unexpected(b.error());
  if (!ValidUTF8(*b))
    return common::Fail(common::Errorf("proto: invalid UTF-8 in a text field at offset {}", at));
  return AsText(*b);
}

// Handlers answer true when they consumed the field's value.
using Handled = Result<bool>;

// A field that occurs twice overwrites the earlier value, and one that never occurs leaves the
// struct's default, such as prefix 0.
Result<void> DecodeCIDR(Bytes bytes, CIDR* out) {
  return Walk(bytes, [&](WireReader& r, FieldKey k) -> Handled {
    if (k.number == 1 && k.type == WireType::Bytes) {
      auto b = r.Bytes();
      if (!b) return common::Unexpected(b.error());
      if (out) out->ip.assign(AsText(*b));
      return true;
    }
    if (k.number == 2 && k.type == WireType::Varint) {
      auto v = r.Varint();
      if (!v) return common::Unexpected(v.error());
      // Keeps the low 32 bits, as protobuf does for a uint32: a varint of 4294967320 (2^32 + 24)
      // becomes 24.
      if (out) out->prefix = static_cast<uint32_t>(*v);
      return true;
    }
    return false;
  });
}

// The shape both list entries share: the code (field 1) and repeated records (field 2) decoded by
// `decode_item`; `more` gets every other field.
template <typename Entry, typename Item, typename More>
Result<void> DecodeCodedEntry(Bytes bytes, Entry* out, std::string_view* code,
                              std::vector<Item> Entry::*items, Result<void> (*decode_item)(Bytes, Item*),
                              More&& more) {
  return Walk(bytes, [&](WireReader& r, FieldKey k) -> Handled {
    if (k.number == 1 && k.type == WireType::Bytes) {
      auto t = Text(r);
      if (!t) return common::Unexpected(t.error());
      // This is a view into the input, so it lives only as long as the caller's bytes, while the
      // struct below takes its own copy.
      if (code) *code = *t;
      if (out) out->country_code.assign(*t);
      return true;
    }
    if (k.number == 2 && k.type == WireType::Bytes) {
      auto b = r.Bytes();
      if (!b) return common::Unexpected(b.error());
      Item* item = nullptr;
      // The item is appended first and filled in place. The pointer serves this one decode only,
      // since the next emplace_back may move the items. With a null `out` the record is still
      // walked, so its errors surface in the checking pass too.
      if (out) item = &(out->*items).emplace_back();
      if (auto d = decode_item(*b, item); !d) return common::Unexpected(d.error());
      return true;
    }
    return more(r, k);
  });
}

// Adds field 3 to the shared entry shape; any non-zero varint counts as true.
Result<void> DecodeGeoIPEntry(Bytes bytes, GeoIP* out, std::string_view* code) {
  auto reverse_match = [&](WireReader& r, FieldKey k) -> Handled {
    if (k.number != 3 || k.type != WireType::Varint) return false;
    auto v = r.Varint();
    if (!v) return common::Unexpected(v.error());
    if (out) out->reverse_match = *v != 0;
    return true;
  };
  return DecodeCodedEntry(bytes, out, code, &GeoIP::cidr, &DecodeCIDR, reverse_match);
}

Result<void> DecodeAttribute(Bytes bytes, Domain::Attribute* out) {
  return Walk(bytes, [&](WireReader& r, FieldKey k) -> Handled {
    if (k.number == 1 && k.type == WireType::Bytes) {
      auto t = Text(r);
      if (!t) return common::Unexpected(t.error());
      if (out) out->key.assign(*t);
      return true;
    }
    // Both fields write the same variant, so the one that comes last in the message wins, and with
    // neither it stays std::monostate.
    if ((k.number == 2 || k.number == 3) && k.type == WireType::Varint) {
      auto v = r.Varint();
      if (!v) return common::Unexpected(v.error());
      if (out) {
        if (k.number == 2) {
          out->typed_value = *v != 0;
        } else {
          // Negative numbers arrive as 64-bit two's complement, so the varint 2^64 - 1 becomes -1.
          out->typed_value = static_cast<int64_t>(*v);
        }
      }
      return true;
    }
    return false;
  });
}

Result<void> DecodeDomain(Bytes bytes, Domain* out) {
  return Walk(bytes, [&](WireReader& r, FieldKey k) -> Handled {
    if (k.number == 1 && k.type == WireType::Varint) {
      auto v = r.Varint();
      if (!v) return common::Unexpected(v.error());
      // Cut to 32 bits and then read as signed, the way protobuf reads an enum. The enum's
      // underlying type is int32_t, so a number without an enumerator is still a valid value of
      // it.
      if (out) out->type = static_cast<Domain::Type>(static_cast<int32_t>(static_cast<uint32_t>(*v)));
      return true;
    }
    if (k.number == 2 && k.type == WireType::Bytes) {
      auto t = Text(r);
      if (!t) return common::Unexpected(t.error());
      if (out) out->value.assign(*t);
      return true;
    }
    if (k.number == 3 && k.type == WireType::Bytes) {
      auto b = r.Bytes();
      if (!b) return common::Unexpected(b.error());
      Domain::Attribute* a = nullptr;
      if (out) a = &out->attribute.emplace_back();
      if (auto d = DecodeAttribute(*b, a); !d) return common::Unexpected(d.error());
      return true;
    }
    return false;
  });
}

Result<void> DecodeGeoSiteEntry(Bytes bytes, GeoSite* out, std::string_view* code) {
  return DecodeCodedEntry(bytes, out, code, &GeoSite::domain, &DecodeDomain,
                          [](WireReader&, FieldKey) -> Handled { return false; });
}

// Walks a list's entries (field 1); `on_entry` gets each entry's bytes.
template <typename OnEntry>
Result<void> WalkList(Bytes list, OnEntry&& on_entry) {
  return Walk(list, [&](WireReader& r, FieldKey k) -> Handled {
    if (k.number != 1 || k.type != WireType::Bytes) return false;
    auto b = r.Bytes();
    if (!b) return common::Unexpected(b.error());
    // An error from one entry ends the walk, so entries after it are not looked at.
    if (auto e = on_entry(*b); !e) return common::Unexpected(e.error());
    return true;
  });
}

// Checks each entry with a null output, then decodes the first match into `found`. The walk goes
// on after the match, so a malformed later entry still fails the whole lookup. With entries CN,
// JP, jp and the code "jp", the second is returned and the third is only checked.
template <typename Entry, typename DecodeEntry>
Result<std::optional<Entry>> Find(Bytes list, std::string_view code, DecodeEntry decode) {
  std::optional<Entry> found;
  auto walked = WalkList(list, [&](Bytes entry) -> Result<void> {
    // Fresh for each entry: one without a code field compares as an empty string instead of
    // keeping the code of the entry before it.
    std::string_view entry_code;
    if (auto d = decode(entry, nullptr, &entry_code); !d) return d;
    if (!found && EqualFold(entry_code, code)) {
      found.emplace();
      return decode(entry, &*found, nullptr);
    }
    return {};
  });
  if (!walked) return common::Unexpected(walked.error());
  return found;
}

}  // namespace

// Two ASCII strings are compared byte by byte without building lower-cased copies; if either holds
// a byte of 0x80 or more, both are lower-cased in full.
bool EqualFold(std::string_view a, std::string_view b) {
  auto ascii = [](std::string_view s) {
    for (char c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  };
  if (ascii(a) && ascii(b)) {
    // Unequal lengths settle the matter only for ASCII. Elsewhere lower-casing can change the byte
    // count: the Kelvin sign takes three bytes and its lower case, "k", takes one.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
      if (x != y) return false;
    }
    return true;
  }
  return trie::ToLowerText(a) == trie::ToLowerText(b);
}

Result<GeoIP> DecodeGeoIP(Bytes bytes) {
  GeoIP out;
  if (auto d = DecodeGeoIPEntry(bytes, &out, nullptr); !d) return common::Unexpected(d.error());
  return out;
}

Result<GeoSite> DecodeGeoSite(Bytes bytes) {
  GeoSite out;
  if (auto d = DecodeGeoSiteEntry(bytes, &out, nullptr); !d) return common::Unexpected(d.error());
  return out;
}

Result<GeoIPList> DecodeGeoIPList(Bytes bytes) {
  GeoIPList out;
  // Entries stay in the order of the list, and those with equal codes are all kept. On an error
  // the partly filled list is dropped with `out`.
  auto walked = WalkList(
      bytes, [&](Bytes entry) { return DecodeGeoIPEntry(entry, &out.entry.emplace_back(), nullptr); });
  if (!walked) return common::Unexpected(walked.error());
  return out;
}

Result<GeoSiteList> DecodeGeoSiteList(Bytes bytes) {
  GeoSiteList out;
  auto walked = WalkList(
      bytes, [&](Bytes entry) { return DecodeGeoSiteEntry(entry, &out.entry.emplace_back(), nullptr); });
  if (!walked) return common::Unexpected(walked.error());
  return out;
}

// An empty list is a valid message and gives nullopt, not an error.
Result<std::optional<GeoIP>> FindGeoIP(Bytes list, std::string_view code) {
  return Find<GeoIP>(list, code, DecodeGeoIPEntry);
}

Result<std::optional<GeoSite>> FindGeoSite(Bytes list, std::string_view code) {
  return Find<GeoSite>(list, code, DecodeGeoSiteEntry);
}

}  // namespace component::geodata::loader
