// The interfaces declare the utils types ahead; including the definitions beside them must agree.
#include <gtest/gtest.h>

#include "common/utils/callback.h"
#include "common/utils/hash.h"
#include "common/utils/ranges.h"
#include "constant/interfaces.h"
#include "constant/provider_iface.h"

namespace constant {
namespace {

TEST(UtilsForwardDeclarations, MatchTheDefinitions) {
  common::utils::IntRanges<uint16_t> expected;
  EXPECT_TRUE(expected.empty());
  common::utils::HashType h;
  EXPECT_EQ(h, common::utils::HashType{});
  common::utils::Callback<RuleProviderPtr> cb;
  (void)cb;
}

}  // namespace
}  // namespace constant
