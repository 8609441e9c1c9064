// Test-only generator of GeoIP and GeoSite list files: the records of records.h in protocol-buffers
// wire bytes, fields in number order, as the list files carry them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "component/geodata/loader/records.h"
#include "constant/path.h"
#include "test/kit/temp_dir.h"

namespace component::geodata::loader::testutil {

// Puts out seven bits a byte, lowest group first, with the top bit set on every byte but the last:
// 300 becomes 0xAC 0x02. Zero still takes one byte.
inline void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The wire type fills the low three bits and must stay below 8, or it would change the field
// number. Field 1 with wire type 2 gives 0x0A.
inline void PutKey(std::string& out, uint32_t field, uint8_t wire_type) {
  PutVarint(out, (uint64_t{field} << 3) | wire_type);
}

inline void PutBytes(std::string& out, uint32_t field, std::string_view bytes) {
  PutKey(out, field, 2);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

inline void PutUint(std::string& out, uint32_t field, uint64_t v) {
  PutKey(out, field, 0);
  PutVarint(out, v);
}

// A zero prefix and a false reverse_match are left out, so the decoder has to read an absent field
// as its default. The code is written even when empty.
inline std::string EncodeGeoIP(const GeoIP& e) {
  std::string out;
  PutBytes(out, 1, e.country_code);
  for (const CIDR& c : e.cidr) {
    std::string cidr;
    PutBytes(cidr, 1, c.ip);
    if (c.prefix != 0) PutUint(cidr, 2, c.prefix);
    PutBytes(out, 2, cidr);
  }
  if (e.reverse_match) PutUint(out, 3, 1);
  return out;
}

inline std::string EncodeDomain(const Domain& d) {
  std::string out;
  if (d.type != Domain::Type::Plain) PutUint(out, 1, static_cast<uint32_t>(d.type));
  PutBytes(out, 2, d.value);
  for (const Domain::Attribute& a : d.attribute) {
    std::string attr;
    PutBytes(attr, 1, a.key);
    // The variant holds one alternative, so at most one of the two fields is written. A false is
    // written too, since the field's presence is what tells a bool from an integer.
    if (const bool* b = std::get_if<bool>(&a.typed_value)) PutUint(attr, 2, *b ? 1 : 0);
    // The cast keeps the two's complement bits, so a negative weight such as -3 takes a ten-byte
    // varint.
    if (const int64_t* i = std::get_if<int64_t>(&a.typed_value)) PutUint(attr, 3, static_cast<uint64_t>(*i));
    PutBytes(out, 3, attr);
  }
  return out;
}

inline std::string EncodeGeoSite(const GeoSite& e) {
  std::string out;
  PutBytes(out, 1, e.country_code);
  for (const Domain& d : e.domain) PutBytes(out, 2, EncodeDomain(d));
  return out;
}

inline std::string EncodeGeoIPList(const std::vector<GeoIP>& entries) {
  std::string out;
  for (const GeoIP& e : entries) PutBytes(out, 1, EncodeGeoIP(e));
  return out;
}

inline std::string EncodeGeoSiteList(const std::vector<GeoSite>& entries) {
  std::string out;
  for (const GeoSite& e : entries) PutBytes(out, 1, EncodeGeoSite(e));
  return out;
}

inline CIDR V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t prefix) {
  return {std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)},
          prefix};
}

// The stream is a temporary that closes at the end of the statement, so the bytes can be read back
// as soon as this returns.
inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A temporary home directory for one test; the previous home directory comes back afterwards.
class TempHome {
 public:
  TempHome() : saved_(constant::Path().HomeDir()) { constant::Path().SetHomeDir(path_); }
  // Runs before the members are destroyed, so the old home is back in place before dir_ goes.
  ~TempHome() { constant::Path().SetHomeDir(saved_); }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, std::string_view bytes) const {
    std::string p = path_ + "/" + name;
    WriteFile(p, bytes);
    // The list names the loaders open are the ones the finders last recorded.
    constant::Path().GeoIP();
    constant::Path().GeoSite();
    return p;
  }

 private:
  std::string saved_;
  testkit::TempDir dir_{"korvex-geo"};
  // Must be declared after dir_, because members are initialised in declaration order and this one
  // reads dir_.
  std::string path_ = dir_.Path().string();
};

}  // namespace component::geodata::loader::testutil
