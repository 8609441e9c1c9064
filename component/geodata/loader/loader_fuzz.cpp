// Arbitrary list files: the decoders, the lookups the standard loader makes and the framing scan of the
// memory-conserving loader (with its fallback) must end in an answer or an error, never read outside
// the input or allocate beyond it, and agree with each other. Input: one byte n, n bytes of code (at
// most 15), then the file.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "component/geodata/loader/records.h"
#include "component/geodata/loader/scan.h"

namespace {

using namespace component::geodata::loader;

bool IsFramingError(const common::Error& e) {
  return e.Is(ErrFailedToReadBytes) || e.Is(ErrFailedToReadExpectedLenBytes) || e.Is(ErrInvalidGeodataFile) ||
         e.Is(ErrInvalidGeodataVarintLength);
}

template <typename List, typename Entry>
void Check(std::span<const uint8_t> file, std::string_view code,
           common::Result<List> (*decode_list)(std::span<const uint8_t>),
           common::Result<std::optional<Entry>> (*find)(std::span<const uint8_t>, std::string_view),
           common::Result<Entry> (*decode_entry)(std::span<const uint8_t>)) {
  auto list = decode_list(file);
  auto found = find(file, code);
  // The standard loader's lookup is the full decode's first match, and fails exactly when it does.
  if (list.has_value() != found.has_value()) std::abort();
  if (!list && list.error().Text() != found.error().Text()) std::abort();
  if (list) {
    const Entry* first = nullptr;
    for (const Entry& e : list->entry) {
      if (EqualFold(e.country_code, code)) {
        first = &e;
        break;
      }
    }
    if ((first != nullptr) != found->has_value()) std::abort();
    if (first && first->country_code != (*found)->country_code) std::abort();
  }

  MemorySource src(file);
  auto bytes = Decode(src, code);
  if (bytes) {
    if (bytes->size() > file.size()) std::abort();
    (void)decode_entry(*bytes);
  } else if (!bytes.error().Is(ErrCodeNotFound) && !IsFramingError(bytes.error())) {
    std::abort();  // over memory the scan has no other way to fail
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n = std::min<size_t>(data[0] & 0x0F, size - 1);
  const std::string_view code(reinterpret_cast<const char*>(data + 1), n);
  const std::span<const uint8_t> file(data + 1 + n, size - 1 - n);
  Check<GeoIPList, GeoIP>(file, code, DecodeGeoIPList, FindGeoIP, DecodeGeoIP);
  Check<GeoSiteList, GeoSite>(file, code, DecodeGeoSiteList, FindGeoSite, DecodeGeoSite);
  return 0;
}
