/*
 * Checks the atomic values through their text, JSON and YAML forms, and under contention. Decoding
 * tests mix good and bad input and reload the value after a failure to show it is unchanged. The
 * threaded tests count increments from several threads, so a lost update would leave the total too
 * low.
 */
#include "common/atomic/type.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/atomic/yaml.h"

namespace common::atomic {
namespace {

TEST(AtomicBool, TextJSONAndYAML) {
  Bool b;
  EXPECT_EQ(b.String(), "false");
  ASSERT_TRUE(b.UnmarshalJSON("true"));
  EXPECT_TRUE(b.Load());
  EXPECT_EQ(b.MarshalJSON(), "true");
  EXPECT_EQ(nlohmann::json(b).dump(), "true");

  Bool f;
  // Valid JSON of the wrong type, so the error comes from the strict reader; "tru" below already
  // fails in the parser.
  auto r = f.UnmarshalJSON("1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("type must be boolean"), std::string::npos) << r.error().Text();
  EXPECT_FALSE(f.Load());
  EXPECT_FALSE(f.UnmarshalJSON("tru"));
  // Conversion through the JSON library reports by exception, not by Result.
  EXPECT_THROW(nlohmann::json(1).get_to(f), nlohmann::json::exception);

  YAML::Node n;
  n["alive"] = b;
  EXPECT_EQ(n["alive"].as<bool>(), true);
  ASSERT_TRUE(UnmarshalYAML(f, YAML::Load("true")));
  EXPECT_TRUE(f.Load());
  EXPECT_FALSE(UnmarshalYAML(f, YAML::Load("[1]")));
  EXPECT_TRUE(f.Load());
}

TEST(AtomicInt64, JSONReadingIsStrict) {
  Int64 i;
  ASSERT_TRUE(i.UnmarshalJSON("-42"));
  EXPECT_EQ(i.Load(), -42);
  EXPECT_EQ(i.String(), "-42");
  EXPECT_EQ(nlohmann::ordered_json(i).dump(), "-42");
  // 9223372036854775808 is INT64_MAX + 1: it parses as unsigned, and the range check rejects it
  // before a conversion could wrap it.
  for (const char* bad : {"1.5", "\"1\"", "9223372036854775808", "null", ""}) {
    EXPECT_FALSE(i.UnmarshalJSON(bad)) << bad;
  }
  ASSERT_TRUE(i.UnmarshalJSON("9223372036854775807"));
  EXPECT_EQ(i.Load(), INT64_MAX);
  i.Store(0);
  ASSERT_TRUE(UnmarshalYAML(i, YAML::Load("123")));
  EXPECT_EQ(i.Load(), 123);
  EXPECT_FALSE(UnmarshalYAML(i, YAML::Load("abc")));
  EXPECT_EQ(i.Load(), 123);
  EXPECT_EQ(MarshalYAML(i).as<int64_t>(), 123);
}

TEST(AtomicInt64, ConcurrentAdds) {
  Int64 counter;
  auto work = [&] {
    for (int k = 0; k < 1000000; ++k) counter.Add(1);
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter.Load(), 2000000);
  EXPECT_EQ(counter.Add(-5), 1999995);
}

TEST(TypedValue, ZeroValueAndJSON) {
  TypedValue<std::string> s;
  EXPECT_EQ(s.Load(), "");
  EXPECT_EQ(s.MarshalJSON(), "\"\"");
  ASSERT_TRUE(s.UnmarshalJSON("\"eth0\""));
  EXPECT_EQ(s.Load(), "eth0");
  EXPECT_FALSE(s.UnmarshalJSON("5"));
  EXPECT_EQ(s.Load(), "eth0");
  YAML::Node n;
  n["iface"] = s;
  EXPECT_EQ(n["iface"].as<std::string>(), "eth0");
  ASSERT_TRUE(UnmarshalYAML(s, YAML::Load("wlan0")));
  EXPECT_EQ(s.Load(), "wlan0");
}

struct Finder {
  virtual ~Finder() = default;
};

TEST(TypedValue, CompareAndSwap) {
  TypedValue<std::shared_ptr<Finder>> v;
  auto x = std::make_shared<Finder>();
  // Nothing is stored yet, so the expected value is compared with T{}, here a null pointer.
  EXPECT_TRUE(v.CompareAndSwap(nullptr, x));
  EXPECT_FALSE(v.CompareAndSwap(nullptr, x));
  EXPECT_EQ(v.Load(), x);
  auto y = std::make_shared<Finder>();
  EXPECT_FALSE(v.CompareAndSwap(y, nullptr));  // same type, other object
  EXPECT_TRUE(v.CompareAndSwap(x, y));
  EXPECT_EQ(v.Load(), y);

  TypedValue<std::string> s;
  EXPECT_TRUE(s.CompareAndSwap("", "a"));
  EXPECT_TRUE(s.CompareAndSwap(std::string("a"), "b"));  // by content
  EXPECT_EQ(s.Load(), "b");
}

TEST(TypedValue, ConcurrentCompareAndSwapCounts) {
  TypedValue<int> v;
  auto work = [&] {
    for (int k = 0; k < 10000; ++k) {
      for (;;) {
        // Another thread may store between Load and the swap; the swap then fails and the loop
        // retries from a fresh value, giving 3 * 10000 in the end.
        int cur = v.Load();
        if (v.CompareAndSwap(cur, cur + 1)) break;
      }
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(v.Load(), 30000);
}

enum class Status : int { Running, Suspend, Inner };

TEST(Int32Enum, LoadStore) {
  Int32Enum<Status> s;
  EXPECT_EQ(s.Load(), Status::Running);
  s.Store(Status::Inner);
  EXPECT_EQ(s.Load(), Status::Inner);
  // A time point works as T without a JSON conversion, because a template's member functions are
  // instantiated only when used.
  TypedValue<std::chrono::steady_clock::time_point> deadline;
  EXPECT_EQ(deadline.Load(), std::chrono::steady_clock::time_point{});
}

}  // namespace
}  // namespace common::atomic
