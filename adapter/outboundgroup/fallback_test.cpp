#include "adapter/outboundgroup/fallback.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/group_testutil.h"
#include "common/net/conn_wrappers.h"

namespace adapter::outboundgroup {
namespace {

using adapter::testutil::Await;
using namespace adapter::grouptest;
using constant::AdapterType;

constexpr char kUrl[] = "http://t.test/";

struct FallbackFixture {
  std::vector<Member> ms;
  std::shared_ptr<ScriptedProvider> p =
      std::make_shared<ScriptedProvider>("g", constant::VehicleType::Compatible);
  std::shared_ptr<Fallback> f;
  // `alive` per member, named A, B, ...
  explicit FallbackFixture(std::vector<bool> alive, bool disable_udp = false) {
    std::vector<constant::ProxyPtr> list;
    for (size_t i = 0; i < alive.size(); ++i) {
      ms.push_back(NewMember(std::string(1, static_cast<char>('A' + i))));
      SetAlive(ms.back(), kUrl, alive[i]);
      list.push_back(ms.back().proxy);
    }
    p->SetProxies(list);
    GroupCommonOption o;
    o.Name = "fb";
    o.URL = kUrl;
    o.DisableUDP = disable_udp;
    f = NewFallback(o, {p});
  }
};

TEST(FallbackTest, Choice) {
  EXPECT_EQ(FallbackFixture({false, false}).f->Now(), "A");  // nobody alive: the first member
  EXPECT_EQ(FallbackFixture({false, true, true}).f->Now(), "B");

  FallbackFixture fixed({true, true});
  fixed.f->ForceSet("B");
  EXPECT_EQ(fixed.f->Now(), "B");  // a fixed alive member wins over an earlier one

  // A dead, B alive, C fixed and dead, D dead: the first walk forgets C and, finding nobody after
  // it, uses A; the next walk starts over and uses B.
  FallbackFixture walk({false, true, false, false});
  walk.f->ForceSet("C");
  EXPECT_EQ(walk.f->Now(), "A");
  EXPECT_EQ(nlohmann::json::parse(*walk.f->MarshalJSON())["fixed"], "");
  EXPECT_EQ(walk.f->Now(), "B");
}

TEST(FallbackTest, SetTestsADeadMember) {
  FallbackFixture fx({true, false, true});
  auto err = Await(fx.f->Set("Z"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "proxy not exist");

  fx.ms[1].out->Fail("still down");
  const int before = fx.ms[1].out->dials.load();
  ASSERT_TRUE(Await(fx.f->Set("B")));
  EXPECT_EQ(fx.ms[1].out->dials.load(), before + 1);  // tested before Set returned
  EXPECT_EQ(fx.f->Now(), "C");                        // still dead: forgotten, the next alive after it serves

  fx.ms[1].out->Succeed();
  ASSERT_TRUE(Await(fx.f->Set("B")));  // the test brings it back
  EXPECT_EQ(fx.f->Now(), "B");
  auto j = nlohmann::json::parse(*fx.f->MarshalJSON());
  EXPECT_EQ(j["type"], "Fallback");
  EXPECT_EQ(j["fixed"], "B");
  EXPECT_EQ(j["expectedStatus"], "*");
  EXPECT_EQ(j["all"], (nlohmann::json{"A", "B", "C"}));
}

TEST(FallbackTest, DialFailures) {
  FallbackFixture fx({true, true});
  auto c = Await(fx.f->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"A", "fb"}));

  // A refusal starts the health check of all providers at once.
  fx.ms[0].out->Fail("dial tcp 127.0.0.1:9: connect: connection refused");
  auto refused = Await(fx.f->DialContext(Context::Background(), std::make_shared<constant::Metadata>()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dial tcp 127.0.0.1:9: connect: connection refused");
  ASSERT_TRUE(Eventually([&] { return fx.p->checks.load() == 1; }));

  // An ordinary failure is counted; a UDP one is not.
  fx.ms[0].out->Fail("i/o timeout");
  ASSERT_FALSE(Await(fx.f->DialContext(Context::Background(), std::make_shared<constant::Metadata>())));
  ASSERT_TRUE(Eventually([&] { return fx.f->failedTimes() == 1; }));
  (void)Await(fx.f->ListenPacketContext(Context::Background(), std::make_shared<constant::Metadata>()));
  EXPECT_EQ(fx.f->failedTimes(), 1);
}

TEST(FallbackTest, Udp) {
  EXPECT_FALSE(FallbackFixture({true}, true).f->SupportUDP());
  EXPECT_TRUE(FallbackFixture({true}).f->SupportUDP());
}

}  // namespace
}  // namespace adapter::outboundgroup
