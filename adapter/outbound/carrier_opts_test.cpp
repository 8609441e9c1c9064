#include "adapter/outbound/carrier_opts.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace adapter::outbound
