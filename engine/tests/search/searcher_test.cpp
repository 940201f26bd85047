#include "search/searcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "analysis/analyzer.h"
#include "mapping/mapping.h"
#include "search/segment_store.h"

namespace kest::search {
namespace {

using mapping::FieldKind;
using mapping::FieldMapping;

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

SegmentStore make_store(std::shared_ptr<const mapping::Mapping> m) {
  return SegmentStore({}, std::move(m), std::make_shared<const analysis::AnalyzerRegistry>(),
                      {{"title", FieldStats{12, 3.5f}}});
}

std::string message(const Result<FieldId>& r) { return r ? "ok" : r.error().message(); }

TEST(Searcher, NestedFieldChecksThePathAgainstTheEnclosingScope) {
  const SegmentStore store = make_store(make_mapping());
  Searcher s(store);
  EXPECT_EQ(s.nested_scope(), std::nullopt);
  // At the root level any nested field is accepted.
  EXPECT_EQ(s.nested_field("nested", "commentsx.y").value(), FieldId(2));
  EXPECT_EQ(message(s.nested_field("nested", "title")), "nested: \"title\" is not a nested field");
  EXPECT_EQ(message(s.nested_field("nested", "nope")), "nested: \"nope\" is not a nested field");
  {
    NestedScopeGuard outer = s.enter_nested(FieldId(0));
    EXPECT_EQ(s.nested_scope(), FieldId(0));
    EXPECT_EQ(s.nested_field("nested", "comments.replies").value(), FieldId(1));
    for (const char* path : {"comments", "commentsx.y"}) {
      SCOPED_TRACE(path);
      const Result<FieldId> r = s.nested_field("nested aggregation", path);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
      EXPECT_EQ(r.error().message(), "nested aggregation: \"" + std::string(path) +
                                         "\" is not under the enclosing nested path \"comments\"");
    }
    {
      // reverse_nested: back to the root level, where any path goes.
      NestedScopeGuard root = s.enter_nested(std::nullopt);
      EXPECT_EQ(s.nested_scope(), std::nullopt);
      EXPECT_TRUE(s.nested_field("nested", "commentsx.y").has_value());
    }
    EXPECT_EQ(s.nested_scope(), FieldId(0));
  }
  EXPECT_EQ(s.nested_scope(), std::nullopt);
}

TEST(Searcher, NestedFieldWithoutMapping) {
  const SegmentStore store = make_store(nullptr);
  Searcher s(store);
  EXPECT_EQ(message(s.nested_field("nested", "comments")), "nested: index has no mapping");
}

TEST(SegmentStore, SearchAnalyzerAndFieldStatistics) {
  const SegmentStore store = make_store(make_mapping());
  EXPECT_EQ(store.resolve_search_analyzer("both", std::nullopt), "simple");
  EXPECT_EQ(store.resolve_search_analyzer("body", std::nullopt), "english");
  EXPECT_EQ(store.resolve_search_analyzer("title", std::nullopt), "standard");
  EXPECT_EQ(store.resolve_search_analyzer("unmapped", std::nullopt), "standard");
  EXPECT_EQ(store.resolve_search_analyzer("both", "whitespace"), "whitespace");
  EXPECT_EQ(make_store(nullptr).resolve_search_analyzer("body", std::nullopt), "standard");
  EXPECT_EQ(store.field_stats("title"), (FieldStats{12, 3.5f}));
  EXPECT_EQ(store.field_stats("body"), (FieldStats{0, 1.0f}));
  EXPECT_FALSE(store.find_field_stats("body").has_value());
}

}  // namespace
}  // namespace kest::search
