/*
 * Parses a serialized ECHConfigList into structures, copying the bytes it keeps so that results do
 * not depend on the input buffer. ParseECHConfigList walks the list and hands the remaining bytes
 * to ParseECHConfig, which cuts out one entry by its declared length and passes the contents to
 * ReadContents. A malformed field stops the whole parse with an error, while a well-framed entry
 * of another version is left out.
 */
#include "component/ech/echparser/echparser.h"

#include <optional>

namespace component::ech::echparser {

using common::Error;
using common::Result;

namespace {

constexpr char kMalformedConfig[] = "tls: malformed ECHConfig";

// Reads big-endian fields from a fixed window; a read that does not fit consumes nothing.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool Empty() const { return b_.empty(); }

  std::optional<uint8_t> U8() {
    if (b_.empty()) return std::nullopt;
    uint8_t v = b_[0];
    b_ = b_.subspan(1);
    return v;
  }
  std::optional<uint16_t> U16() {
    if (b_.size() < 2) return std::nullopt;
    uint16_t v = static_cast<uint16_t>(b_[0] << 8 | b_[1]);
    b_ = b_.subspan(2);
    return v;
  }
  std::optional<std::span<const uint8_t>> Bytes(size_t n) {
    if (b_.size() < n) return std::nullopt;
    auto v = b_.first(n);
    b_ = b_.subspan(n);
    return v;
  }
  // A field with a length prefix of `width` bytes (1 or 2).
  std::optional<std::span<const uint8_t>> Prefixed(int width) {
    // Works on a copy so that a prefix whose body is missing leaves this reader where it was: with
    // 00 05 and 4 bytes after it, nothing is consumed.
    Reader probe = *this;
    std::optional<size_t> n;
    if (width == 1) {
      if (auto v = probe.U8()) n = *v;
    } else if (auto v = probe.U16()) {
      n = *v;
    }
    if (!n) return std::nullopt;
    auto v = probe.Bytes(*n);
    if (v) *this = probe;
    return v;
  }

 private:
  std::span<const uint8_t> b_;
};

std::vector<uint8_t> Copy(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

Result<void> ReadContents(Reader& r, ECHConfig& c) {
  auto fail = [](const char* field) { return common::Fail(MakeEchConfigErr(field)); };
  auto id = r.U8();
  if (!id) return fail("config_id");
  c.ConfigID = *id;
  auto kem = r.U16();
  if (!kem) return fail("kem_id");
  c.KemID = *kem;
  auto key = r.Prefixed(2);
  if (!key) return fail("public_key");
  c.PublicKey = Copy(*key);
  auto suites = r.Prefixed(2);
  if (!suites) return fail("cipher_suites");
  // Pairs of 2-byte ids until the field is used up; a field of 6 bytes fails at the second pair's
  // aead_id.
  for (Reader s(*suites); !s.Empty();) {
    auto kdf = s.U16();
    if (!kdf) return fail("cipher_suites kdf_id");
    auto aead = s.U16();
    if (!aead) return fail("cipher_suites aead_id");
    c.SymmetricCipherSuite.push_back({*kdf, *aead});
  }
  auto max_name = r.U8();
  if (!max_name) return fail("maximum_name_length");
  c.MaxNameLength = *max_name;
  auto name = r.Prefixed(1);
  if (!name) return fail("public_name");
  c.PublicName = Copy(*name);
  auto exts = r.Prefixed(2);
  if (!exts) return fail("extensions");
  for (Reader e(*exts); !e.Empty();) {
    auto type = e.U16();
    if (!type) return fail("extensions type");
    auto data = e.Prefixed(2);
    if (!data) return fail("extensions data");
    c.Extensions.push_back({*type, Copy(*data)});
  }
  return {};
}

}  // namespace

const Error ErrMalformedECHConfigList = Error::Sentinel("tls: malformed ECHConfigList");

Error MakeEchConfigErr(std::string field) {
  // The text has to be built before `field` is moved into the detail below.
  std::string text =
      field.empty() ? kMalformedConfig : fmt::format("{}, invalid {} field", kMalformedConfig, field);
  return Error::WithDetail(std::move(text), EchConfigErr{std::move(field)});
}

Result<std::pair<bool, ECHConfig>> ParseECHConfig(std::span<const uint8_t> data) {
  Reader r(data);
  ECHConfig c;
  auto version = r.U16();
  if (!version) return common::Fail(MakeEchConfigErr("version"));
  auto length = r.U16();
  if (!length) return common::Fail(MakeEchConfigErr("length"));
  auto contents = r.Bytes(*length);
  if (!contents) return common::Fail(MakeEchConfigErr("length"));
  // Another version is skipped, not refused, but only once its length has proved to fit, because
  // the caller steps over the entry by that length.
  if (*version != ExtensionEncryptedClientHello) return std::pair{true, ECHConfig{}};
  c.Version = *version;
  c.Length = *length;
  // The copy includes the 4 header bytes, 2 for the version and 2 for the length.
  c.raw = Copy(data.first(size_t{*length} + 4));
  // Fields are read from the declared contents only; bytes left after the extensions are ignored.
  Reader body(*contents);
  if (auto ok = ReadContents(body, c); !ok) return common::Fail(ok.error());
  return std::pair{false, std::move(c)};
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data) {
  Reader r(data);
  auto total = r.U16();
  // The missing prefix is tested first, so the subtraction cannot wrap below zero. 00 09 has to be
  // followed by exactly 9 bytes; 00 00 alone gives an empty list.
  if (!total || *total != data.size() - 2) return common::Fail(ErrMalformedECHConfigList);
  std::vector<ECHConfig> out;
  auto rest = data.subspan(2);
  while (!rest.empty()) {
    if (rest.size() < 4) return common::Fail(MakeEchConfigErr(""));
    size_t length = size_t{rest[2]} << 8 | rest[3];
    auto parsed = ParseECHConfig(rest);
    if (!parsed) return common::Fail(parsed.error());
    // Stays in range because ParseECHConfig has already checked that `length` bytes follow the
    // 4-byte header; contents of 5 bytes move on by 9.
    rest = rest.subspan(length + 4);
    if (!parsed->first) out.push_back(std::move(parsed->second));
  }
  return out;
}

}  // namespace component::ech::echparser
