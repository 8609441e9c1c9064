// Arbitrary binary rule-set files: the reader must fail cleanly or yield a set whose lookups stay in
// bounds, and never take memory beyond what the content supplies.
//
// The first byte picks the strategy (bit 0: domain or ipcidr) and whether the rest is the file as it
// stands or its decompressed content, compressed here (bit 1) so that mutations reach the header and
// body readers rather than stopping in the decoder.
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "common/netip.h"
#include "rules/provider/domain_strategy.h"
#include "rules/provider/ipcidr_strategy.h"
#include "rules/provider/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::vector<uint8_t> compressed;
  if (mode & 2) {
    compressed.resize(ZSTD_compressBound(rest.size()));
    size_t n = ZSTD_compress(compressed.data(), compressed.size(), rest.data(), rest.size(), 1);
    if (ZSTD_isError(n)) std::abort();
    compressed.resize(n);
    rest = compressed;
  }
  using namespace rules::provider;
  if (mode & 1) {
    auto s = std::make_shared<IpcidrStrategy>();
    auto r = RulesMrsParse(rest, s);
    if (!r) return 0;
    for (const char* ip : {"1.2.3.4", "::ffff:10.0.0.1", "2001:db8::1", "255.255.255.255"}) {
      (void)s->ToIpCidr()->MatchIp(*common::IP::Parse(ip));
    }
  } else {
    auto s = std::make_shared<DomainStrategy>();
    auto r = RulesMrsParse(rest, s);
    if (!r) return 0;
    for (const char* name : {"a.test", "www.example.com", "x.y.z.w", "", "."}) (void)s->MatchDomain(name);
  }
  return 0;
}
