/*
 * Opens MaxMind DB files through libmaxminddb and turns the record found for an address into
 * country codes, or into an AS number and a name. A private handle class owns the opened file; the
 * two readers wrap it and read its records by the database type named in the metadata. The
 * process-wide readers sit in two slots, each with its own mutex, filled by the first successful
 * open and emptied by a reload. Opening reports an error, while a lookup turns its failures into
 * an empty answer or "0" and takes no lock.
 */
#include "component/mmdb/mmdb.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "component/trie/text.h"
#include "constant/path.h"
#include "log/log.h"

namespace component::mmdb {

// Sole owner of one MMDB_s handle. Copying is deleted because two owners would close the same
// handle twice.
class Database {
 public:
  static common::Result<std::unique_ptr<Database>> Open(const std::string& path) {
    auto db = std::unique_ptr<Database>(new Database);
    const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->db_);
    if (status != MMDB_SUCCESS) {
      // Saved before the calls below can overwrite errno. It adds detail only for the two statuses
      // that come from a failed system call.
      const int err = errno;
      std::string text = MMDB_strerror(status);
      if ((status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) && err != 0) {
        text += ": " + common::FromErrorCode(err).Text();
      }
      return common::Fail(common::Errorf("open {}: {}", path, text));
    }
    // Set only after a successful open: when the function returns an error above, db is destroyed
    // with the flag still false and the destructor leaves the handle alone.
    db->open_ = true;
    return db;
  }
  ~Database() {
    if (open_) MMDB_close(&db_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The view points into the handle's metadata and must not outlive this object. A null type
  // becomes an empty view, since a string_view can't be built from a null pointer.
  std::string_view Type() const {
    return db_.metadata.database_type != nullptr ? db_.metadata.database_type : std::string_view();
  }

  // The record of an address of 4 or 16 bytes; lookup errors count as no record.
  std::optional<MMDB_entry_s> Lookup(std::span<const uint8_t> ip) const {
    // Zeroed storage with room for either address family. The address bytes are already in network
    // order, so they are copied without swapping.
    sockaddr_storage ss{};
    if (ip.size() == 4) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      std::memcpy(&sin->sin_addr, ip.data(), 4);
    } else if (ip.size() == 16) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      std::memcpy(&sin6->sin6_addr, ip.data(), 16);
    } else {
      return std::nullopt;
    }
    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&db_, reinterpret_cast<const sockaddr*>(&ss), &mmdb_error);
    // An IPv6 address looked up in an IPv4-only tree also ends here, as a library error.
    if (mmdb_error != MMDB_SUCCESS || !r.found_entry) return std::nullopt;
    // The entry refers back to the handle, so it can be used only while this Database lives.
    return r.entry;
  }

 private:
  Database() = default;
  MMDB_s db_{};
  bool open_ = false;
};

namespace {

// A text at `path` below the record (the record itself for an empty path), or nullopt.
std::optional<std::string> TextAt(MMDB_entry_s entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  // The library's text is not null-terminated; its length comes from data_size alone.
  return std::string(data.utf8_string, data.data_size);
}

// An unsigned number that fits 32 bits, as the ASN layouts store it.
std::optional<uint32_t> Uint32At(MMDB_entry_s entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
      return data.uint16;
    case MMDB_DATA_TYPE_UINT32:
      return data.uint32;
    case MMDB_DATA_TYPE_UINT64:
      // Refused rather than cut down: 4294967296 would otherwise turn into 0.
      if (data.uint64 <= UINT32_MAX) return static_cast<uint32_t>(data.uint64);
      return std::nullopt;
    case MMDB_DATA_TYPE_INT32:
      // A negative number is refused too, as -1 would turn into 4294967295.
      if (data.int32 >= 0) return static_cast<uint32_t>(data.int32);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// More codes than any record can sensibly name; each element costs a walk over the ones before it.
constexpr uint32_t kMaxCodes = 1024;

// Gives one code for a text record, even an empty one, and the text elements in stored order for
// an array. Any other record gives no codes.
std::vector<std::string> CodesOf(MMDB_entry_s entry) {
  const char* const top[] = {nullptr};
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, top) != MMDB_SUCCESS || !data.has_data) return {};
  if (data.type == MMDB_DATA_TYPE_UTF8_STRING) return {std::string(data.utf8_string, data.data_size)};
  if (data.type != MMDB_DATA_TYPE_ARRAY) return {};
  std::vector<std::string> codes;
  // For an array data_size counts elements, not bytes.
  const uint32_t n = std::min(data.data_size, kMaxCodes);
  for (uint32_t i = 0; i < n; ++i) {
    const std::string index = std::to_string(i);
    // The library takes array indexes as decimal text, so the third element is asked for as "2".
    // The path only points into index, which must live through the call.
    const char* const path[] = {index.c_str(), nullptr};
    // Elements other than texts are skipped.
    if (auto code = TextAt(entry, path)) codes.push_back(std::move(*code));
  }
  return codes;
}

// Holds one shared reader, guarded by mu. The void pointer lets both reader types use the same
// slot type, and the shared_ptr still destroys the reader as its real type.
struct Slot {
  std::mutex mu;
  std::shared_ptr<const void> reader;
};

// Returns the slot's reader, opening it when the slot is empty. The lock is held during the open,
// so concurrent first callers wait and then get the same reader. A failure leaves the slot empty,
// which makes the next call try again. A slot must always be used with the same Reader, because
// the cast is unchecked.
template <typename Reader>
common::Result<std::shared_ptr<const Reader>> Instance(Slot& slot,
                                                       std::string (constant::PathRecord::*find)(),
                                                       std::string_view load_line,
                                                       std::string_view fail_line) {
  std::lock_guard lock(slot.mu);
  if (slot.reader) return std::static_pointer_cast<const Reader>(slot.reader);
  // Asked for on each attempt instead of being remembered, so a retry can pick another file.
  const std::string path = (constant::Path().*find)();
  logging::Infoln(fmt::runtime(load_line), path);
  auto r = Reader::Open(path);
  if (!r) {
    logging::Errorln(fmt::runtime(fail_line), r.error());
    return common::Unexpected(r.error());
  }
  slot.reader = *r;
  return *r;
}

Slot& IPSlot() {
  static Slot s;
  return s;
}
Slot& ASNSlot() {
  static Slot s;
  return s;
}

// Drops only the slot's reference; the file stays open until the last holder of the reader lets
// go.
void Reset(Slot& slot) {
  std::lock_guard lock(slot.mu);
  slot.reader.reset();
}

}  // namespace

IPReader::IPReader(std::unique_ptr<Database> db, IPLayout layout) : db_(std::move(db)), layout_(layout) {}
// Defined here, where Database is complete, because unique_ptr needs the full type to delete it.
IPReader::~IPReader() = default;

common::Result<std::shared_ptr<const IPReader>> IPReader::Open(const std::string& path) {
  auto db = Database::Open(path);
  if (!db) return common::Unexpected(db.error());
  // The fallback for every type other than the two compared below, including an empty one.
  IPLayout layout = IPLayout::MaxMind;
  if ((*db)->Type() == kSingGeoIPType) layout = IPLayout::Sing;
  if ((*db)->Type() == kQuorvGeoIPType) layout = IPLayout::Quorv;
  return std::shared_ptr<const IPReader>(new IPReader(std::move(*db), layout));
}

std::vector<std::string> IPReader::LookupCode(std::span<const uint8_t> ip) const {
  auto entry = db_->Lookup(ip);
  if (!entry) return {};
  switch (layout_) {
    case IPLayout::MaxMind: {
      const char* const path[] = {"country", "iso_code", nullptr};
      auto code = TextAt(*entry, path);
      if (!code || code->empty()) return {};
      return {trie::ToLowerText(*code)};
    }
    case IPLayout::Sing: {
      const char* const top[] = {nullptr};
      auto code = TextAt(*entry, top);
      if (!code || code->empty()) return {};
      return {std::move(*code)};
    }
    case IPLayout::Quorv:
      // Unlike the two layouts above, an empty text is kept here and gives a list with one empty
      // code.
      return CodesOf(*entry);
  }
  return {};
}

ASNReader::ASNReader(std::unique_ptr<Database> db) : db_(std::move(db)) {}
ASNReader::~ASNReader() = default;

common::Result<std::shared_ptr<const ASNReader>> ASNReader::Open(const std::string& path) {
  auto db = Database::Open(path);
  if (!db) return common::Unexpected(db.error());
  return std::shared_ptr<const ASNReader>(new ASNReader(std::move(*db)));
}

std::string ASNReader::DatabaseType() const { return std::string(db_->Type()); }

std::pair<std::string, std::string> ASNReader::LookupASN(std::span<const uint8_t> ip) const {
  const std::string_view type = db_->Type();
  if (type == kGeoLite2ASNType || type == kDBIPASNType) {
    auto entry = db_->Lookup(ip);
    if (!entry) return {"0", ""};
    const char* const number[] = {"autonomous_system_number", nullptr};
    const char* const org[] = {"autonomous_system_organization", nullptr};
    // A number that is missing or of the wrong type becomes "0", the same as for an address
    // without a record.
    return {std::to_string(Uint32At(*entry, number).value_or(0)), TextAt(*entry, org).value_or("")};
  }
  if (type == kIPInfoASNType) {
    auto entry = db_->Lookup(ip);
    if (!entry) return {"", ""};
    const char* const asn[] = {"asn", nullptr};
    const char* const name[] = {"name", nullptr};
    std::string number = TextAt(*entry, asn).value_or("");
    // Cuts the two-character prefix: "AS13335" becomes "13335". The length check comes first
    // because substr(2) throws on a shorter text.
    number = number.size() < 2 ? std::string() : number.substr(2);
    return {std::move(number), TextAt(*entry, name).value_or("")};
  }
  logging::Warnln("Unsupported ASN type: {}", type);
  return {"", ""};
}

bool Verify(const std::string& path) { return Database::Open(path).has_value(); }

common::Result<std::shared_ptr<const IPReader>> IPInstance() {
  return Instance<IPReader>(IPSlot(), &constant::PathRecord::MMDB, "Load MMDB file: {}",
                            "Can't load MMDB: {}");
}

common::Result<std::shared_ptr<const ASNReader>> ASNInstance() {
  return Instance<ASNReader>(ASNSlot(), &constant::PathRecord::ASN, "Load ASN file: {}",
                             "Can't load ASN: {}");
}

void ReloadIP() { Reset(IPSlot()); }
void ReloadASN() { Reset(ASNSlot()); }

}  // namespace component::mmdb
