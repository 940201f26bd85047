/*
 * Checks how Searcher::nested_field resolves a nested path against an optional enclosing nested
 * field. Also checks how SegmentStore picks a search analyzer and reports per-field statistics.
 * Both tests build the store from one six-field mapping whose fields get ids in push order, so the
 * expected ids in the cases are those indices.
 */
#include "search/searcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "analysis/analyzer.h"
#include "mapping/mapping.h"
#include "search/segment_store.h"

namespace kest::search {
namespace {

using mapping::FieldKind;
using mapping::FieldMapping;

// Fields 0 to 2 are nested. commentsx.y shares the prefix "comments" but not the dot, which the
// prefix case below relies on. body sets only an analyzer, both sets an index and a search
// analyzer, and title sets neither.
std::shared_ptr<const mapping::Mapping> make_mapping() {
  mapping::MappingBuilder b;
  b.fields.push_back(FieldMapping::with_defaults("comments", FieldKind::Nested));      // 0
  b.fields.push_back(FieldMapping::with_defaults("comments.replies", FieldKind::Nested));  // 1
  b.fields.push_back(FieldMapping::with_defaults("commentsx.y", FieldKind::Nested));   // 2
  b.fields.push_back(FieldMapping::with_defaults("title", FieldKind::Text));           // 3
  FieldMapping body = FieldMapping::with_defaults("body", FieldKind::Text);
  body.analyzer = "english";
  b.fields.push_back(body);  // 4
  FieldMapping both = FieldMapping::with_defaults("both", FieldKind::Text);
  both.analyzer = "english";
  both.search_analyzer = "simple";
  b.fields.push_back(both);  // 5
  return std::make_shared<const mapping::Mapping>(std::move(b).build());
}

// The segment list and analyzer registry are empty. Statistics are recorded for title only, so
// body exercises the default in the last test.
SegmentStore make_store(std::shared_ptr<const mapping::Mapping> m) {
  return SegmentStore({}, std::move(m), std::make_shared<const analysis::AnalyzerRegistry>(),
                      {{"title", scoring::FieldStats{12, 3.5f}}});
}

// Collapses a result to "ok" or its error message, so expectations fit on one line.
std::string message(const Result<FieldId>& r) { return r ? "ok" : r.error().message(); }

TEST(Searcher, NestedFieldChecksThePathAgainstTheEnclosingScope) {
  const SegmentStore store = make_store(make_mapping());
  const Searcher s(store);
  struct Case {
    std::optional<FieldId> enclosing;
    const char* label;
    const char* path;
    std::string expected;  // the field id, or the error message
  };
  const Case cases[] = {
      // At the root level any nested field is accepted.
      {std::nullopt, "nested", "commentsx.y", "2"},
      {std::nullopt, "nested", "comments", "0"},
      {std::nullopt, "nested", "title", "nested: \"title\" is not a nested field"},
      {std::nullopt, "nested", "nope", "nested: \"nope\" is not a nested field"},
      {FieldId(0), "nested", "comments.replies", "1"},
      // Under comments, neither comments itself nor a path that merely starts
      // with its name.
      {FieldId(0), "nested aggregation", "comments",
       "nested aggregation: \"comments\" is not under the enclosing nested path \"comments\""},
      {FieldId(0), "nested aggregation", "commentsx.y",
       "nested aggregation: \"commentsx.y\" is not under the enclosing nested path "
       "\"comments\""},
      {FieldId(1), "nested", "comments.replies",
       "nested: \"comments.replies\" is not under the enclosing nested path "
       "\"comments.replies\""},
      {FieldId(0), "nested", "title", "nested: \"title\" is not a nested field"},
  };
  // Each case is resolved on its own. A success is compared as the decimal id; a failure must be
  // InvalidQuery with the label-prefixed message.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under " +
                 (c.enclosing ? std::to_string(c.enclosing->value) : "root"));
    const Result<FieldId> r = s.nested_field(c.label, c.path, c.enclosing);
    if (r) {
      EXPECT_EQ(std::to_string(r->value), c.expected);
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
      EXPECT_EQ(r.error().message(), c.expected);
    }
  }
}

TEST(Searcher, NestedFieldWithoutMapping) {
  // With no mapping the lookup fails before any path check, and the label still prefixes the
  // message.
  const SegmentStore store = make_store(nullptr);
  Searcher s(store);
  EXPECT_EQ(message(s.nested_field("nested", "comments", std::nullopt)),
            "nested: index has no mapping");
}

TEST(SegmentStore, SearchAnalyzerAndFieldStatistics) {
  const SegmentStore store = make_store(make_mapping());
  // The resolution order shown by these cases: an explicit analyzer (last argument) wins, then the
  // field's search_analyzer, then its analyzer, and otherwise standard, also for unmapped fields
  // and for a store without a mapping.
  EXPECT_EQ(store.resolve_search_analyzer("both", std::nullopt), "simple");
  EXPECT_EQ(store.resolve_search_analyzer("body", std::nullopt), "english");
  EXPECT_EQ(store.resolve_search_analyzer("title", std::nullopt), "standard");
  EXPECT_EQ(store.resolve_search_analyzer("unmapped", std::nullopt), "standard");
  EXPECT_EQ(store.resolve_search_analyzer("both", "whitespace"), "whitespace");
  EXPECT_EQ(make_store(nullptr).resolve_search_analyzer("body", std::nullopt), "standard");
  EXPECT_EQ(store.field_stats("title"), (scoring::FieldStats{12, 3.5f}));
  // field_stats falls back to {0, 1.0} for a field without recorded statistics, while
  // find_field_stats reports the absence as an empty optional.
  EXPECT_EQ(store.field_stats("body"), (scoring::FieldStats{0, 1.0f}));
  EXPECT_FALSE(store.find_field_stats("body").has_value());
}

}  // namespace
}  // namespace kest::search
