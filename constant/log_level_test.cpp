/*
 * Checks that a log level reads the same way from plain text, JSON, YAML and the option decoder,
 * and that bad input is refused in each. The first two tests call the readers directly; the last
 * goes through a small record, so it also shows that the decoder picks the text parser for the
 * field.
 */
#include "constant/log_level.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/structure/decoder.h"
#include "constant/yaml.h"

namespace constant {
namespace {

TEST(LogLevelTest, TextReader) {
  struct Case {
    const char* text;
    LogLevel level;
  } cases[] = {{"debug", LogLevel::Debug},
               {"INFO", LogLevel::Info},
               {"Warning", LogLevel::Warning},
               {"error", LogLevel::Error},
               {"SILENT", LogLevel::Silent}};
  for (const auto& c : cases) {
    LogLevel v = LogLevel::Silent;
    ASSERT_TRUE(UnmarshalText(v, c.text)) << c.text;
    EXPECT_EQ(v, c.level) << c.text;
  }
  // Near misses: a short form, empty text, an unlisted name, a trailing space and a digit.
  // Matching ignores case but neither trims nor abbreviates.
  for (const char* bad : {"warn", "", "fatal", "info ", "3"}) {
    // Starts from a level that no bad text names, so a write before the failure would show.
    LogLevel v = LogLevel::Error;
    auto r = UnmarshalText(v, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid log-level");
    EXPECT_EQ(v, LogLevel::Error);  // unchanged
  }
}

TEST(LogLevelTest, JSONAndYAMLForms) {
  EXPECT_EQ(nlohmann::json(LogLevel::Warning).dump(), "\"warning\"");
  nlohmann::ordered_json o = {{"level", LogLevel::Silent}};
  EXPECT_EQ(o.dump(), R"({"level":"silent"})");
  EXPECT_EQ(nlohmann::json::parse("\"ERROR\"").get<LogLevel>(), LogLevel::Error);
  try {
    (void)nlohmann::json::parse("\"warn\"").get<LogLevel>();
    // Reached only when the read did not throw.
    ADD_FAILURE() << "warn was read";
  } catch (const nlohmann::json::exception& e) {
    EXPECT_NE(std::string(e.what()).find("invalid log-level"), std::string::npos) << e.what();
  }
  // A JSON number is refused even though the enumeration has integer values underneath.
  EXPECT_THROW((void)nlohmann::json::parse("2").get<LogLevel>(), nlohmann::json::exception);

  YAML::Node n;
  n["log-level"] = LogLevel::Debug;
  EXPECT_EQ(n["log-level"].as<std::string>(), "debug");
  EXPECT_EQ(YAML::Load("Warning").as<LogLevel>(), LogLevel::Warning);
  EXPECT_THROW((void)YAML::Load("warn").as<LogLevel>(), YAML::Exception);
}

// The smallest record the decoder can fill; its Info default is what the failing rows below expect
// to find afterwards.
struct General {
  LogLevel Level = LogLevel::Info;
  static void Describe(common::structure::Fields<General>& f) {
    f.Field("Level", &General::Level, R"(proxy:"log-level,omitempty")");
  }
};

TEST(LogLevelTest, DecoderReadsTheText) {
  using common::structure::ParseYaml;
  struct Case {
    const char* yaml;
    LogLevel want;
    const char* error;
  } cases[] = {
      {"{log-level: WARNING}", LogLevel::Warning, nullptr},
      {"{log_level: silent}", LogLevel::Silent, nullptr},
      {"{log-level: warn}", LogLevel::Info,
       "cannot parse 'log-level' as logging.LogLevel: invalid log-level"},
      // A number is not a level, although the enumeration is an integer underneath.
      {"{log-level: 0}", LogLevel::Info, "cannot parse 'log-level' as logging.LogLevel: invalid log-level"},
      {"{log-level: [info]}", LogLevel::Info,
       "'log-level' expected type 'logging.LogLevel', got unconvertible type '[]interface {}'"},
  };
  // A null error marks a row that must decode. The list row fails with a type message instead of
  // the level parser's own, and the log_level row shows that an underscore is accepted for the
  // hyphen in the key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    General g;
    auto r = common::structure::ProxyDecoder().Decode(*ParseYaml(c.yaml), &g);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
    }
    // Checked on both paths: a failed decode must leave the default Info in place.
    EXPECT_EQ(g.Level, c.want);
  }
}

}  // namespace
}  // namespace constant
