/*
 * Tests two analysis checks. unknown_analyzer reports an analyzer named by a mapped text field
 * that the registry lacks, giving the field, the option and the registry's lookup message.
 * persisted_analysis rebuilds stored analysis settings into a registry, returns nothing when none
 * are stored, and reports damaged settings as IndexCorrupted.
 */
#include "index/analysis_check.h"

#include <gtest/gtest.h>

namespace kest::index {
namespace {

// Two text fields: plain keeps the defaults, so only body carries the analyzer names under test.
mapping::Mapping text_fields(std::optional<std::string> analyzer,
                             std::optional<std::string> search_analyzer) {
  mapping::MappingBuilder b;
  b.fields.push_back(mapping::FieldMapping::with_defaults("plain", mapping::FieldKind::Text));
  auto body = mapping::FieldMapping::with_defaults("body", mapping::FieldKind::Text);
  body.analyzer = std::move(analyzer);
  body.search_analyzer = std::move(search_analyzer);
  b.fields.push_back(body);
  return std::move(b).build();
}

TEST(UnknownAnalyzer, NamesFieldThenOptionThenLookupMessage) {
  // A default registry, whose names the expected lookup message lists.
  const analysis::AnalyzerRegistry registry;
  const std::string lookup =
      "unknown analyzer \"nope\" (this index has: keyword, simple, standard, stop, whitespace)";
  struct Case {
    const char* name;
    std::optional<std::string> analyzer, search_analyzer;
    std::optional<std::string> expected;
  };
  // When both names are unknown only analyzer is reported, so it is checked before
  // search_analyzer. The message prefixes the field and the option to the lookup message.
  const Case cases[] = {
      {"all_known", "simple", "keyword", std::nullopt},
      {"none_named", std::nullopt, std::nullopt, std::nullopt},
      {"analyzer_unknown", "nope", "also_unknown", "field \"body\": \"analyzer\": " + lookup},
      {"search_analyzer_unknown", "simple", "nope",
       "field \"body\": \"search_analyzer\": " + lookup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unknown_analyzer(text_fields(c.analyzer, c.search_analyzer), registry), c.expected);
  }
}

TEST(PersistedAnalysis, ParsesBuildsOrReportsDamage) {
  // No stored settings is a success with nothing to rebuild, not an error.
  auto none = persisted_analysis(std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto good = persisted_analysis(json::parse(
      R"({"analyzer":{"folded":{"type":"custom","tokenizer":"standard","filter":["lowercase"]}}})")
                                     .value());
  ASSERT_TRUE(good.has_value()) << good.error().display();
  ASSERT_TRUE(good->has_value());
  EXPECT_TRUE((*good)->registry.get("folded").has_value());
  // A field naming folded passes against the rebuilt registry, though folded is absent from the
  // default registry's list.
  EXPECT_EQ(unknown_analyzer(text_fields("folded", std::nullopt), (*good)->registry), std::nullopt);

  // An inline definition in an analyzer's lists, refused at creation, is
  // skipped when stored settings are read back.
  auto inline_entry = persisted_analysis(json::parse(
      R"({"analyzer":{"a":{"tokenizer":"standard","filter":["lowercase",{"type":"nope"}]}}})")
                                             .value());
  ASSERT_TRUE(inline_entry.has_value()) << inline_entry.error().display();
  EXPECT_TRUE((*inline_entry)->registry.get("a").has_value());

  struct Case {
    const char* settings;
    const char* prefix;
  };
  // The two prefixes tell apart settings refused as they are read from settings that read but
  // cannot be built into analyzers.
  const Case damaged[] = {
      {R"({"normalizer":{}})", "invalid analysis settings: "},
      {R"({"analyzer":{"x":{"type":"custom","tokenizer":"no_such_tokenizer"}}})",
       "analysis settings cannot be rebuilt: "},
  };
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.settings);
    auto r = persisted_analysis(json::parse(c.settings).value());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the prefix.
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace kest::index
