#include "adapter/outbound/carrier_opts.h"

#include <gtest/gtest.h>

#include "adapter/outbound/carrier.h"
#include "common/utils/maphash.h"

namespace adapter::outbound {
namespace {

TEST(CarrierOpts, HeaderNamesInCanonicalForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"host", "Host"},
               {"HOST", "Host"},
               {"x-forwarded-for", "X-Forwarded-For"},
               {"USER-agent", "User-Agent"},
               {"-a", "-A"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  // Names equal but for case end up under one header, each value kept.
  const auto copied = CopyWSHeaders({{"host", "a.example"}, {"HOST", "b.example"}, {"Origin", "o"}});
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(copied.at("Host").size(), 2u);
  EXPECT_EQ(copied.at("Origin"), std::vector<std::string>{"o"});
}

// The XUDP global id: the source address's hash, least significant byte first, the same for every flow
// of one source; all zero without a source port or IP.
TEST(CarrierOpts, XUDPGlobalID) {
  auto of = [](const char* ip, uint16_t port) {
    Metadata m;
    if (*ip) m.SrcIP = *common::IP::Parse(ip);
    m.SrcPort = port;
    return XUDPGlobalID(m);
  };
  const transport::vmess::xudp::GlobalID zero{};
  EXPECT_EQ(of("", 5000), zero);
  EXPECT_EQ(of("10.0.0.2", 0), zero);
  const auto id = of("10.0.0.2", 5000);
  EXPECT_NE(id, zero);
  EXPECT_EQ(of("10.0.0.2", 5000), id);
  EXPECT_NE(of("10.0.0.2", 5001), id);
  const uint64_t h = common::utils::MapHash("[2001:db8::1]:53");
  const auto v6 = of("2001:db8::1", 53);
  for (size_t i = 0; i < v6.size(); ++i) EXPECT_EQ(v6[i], static_cast<uint8_t>(h >> (8 * i))) << i;
}

}  // namespace
}  // namespace adapter::outbound
