// Nesting limits: no query, however it is built, may exhaust the stack of the
// parser or of any later recursive pass over its tree.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/json.h"
#include "query/parser/parser.h"

namespace kest::query::parser {
namespace {

// Wraps inner into one more clause level.
using Wrap = std::function<json::Value(json::Value inner)>;

json::Value object(std::string_view key, json::Value v) {
  json::Object o;
  o[key] = std::move(v);
  return o;
}

json::Value match_all() { return object("match_all", json::Object()); }

json::Value chain(const Wrap& wrap, size_t levels) {
  json::Value v = match_all();
  for (size_t i = 1; i < levels; ++i) v = wrap(std::move(v));
  return v;
}

// Takes a linear chain apart from the top, so that destroying it does not
// recurse once per level.
void dismantle(json::Value v) {
  while (true) {
    json::Value* next = nullptr;
    if (json::Object* o = v.if_object()) {
      for (auto& member : *o) {
        if (member.value().is_object() || member.value().is_array()) next = &member.value();
      }
    } else if (json::Array* a = v.if_array()) {
      for (auto& e : *a) {
        if (e.is_object() || e.is_array()) next = &e;
      }
    }
    if (next == nullptr) return;
    json::Value child = std::move(*next);
    v = std::move(child);
  }
}

struct ChainCase {
  const char* name;
  Wrap wrap;
};

const ChainCase kChains[] = {
    {"bool_must_object",
     [](json::Value q) { return object("bool", object("must", std::move(q))); }},
    {"bool_filter_array",
     [](json::Value q) {
       return object("bool", object("filter", json::Array{std::move(q)}));
     }},
    {"dis_max",
     [](json::Value q) { return object("dis_max", object("queries", json::Array{std::move(q)})); }},
    {"constant_score",
     [](json::Value q) { return object("constant_score", object("filter", std::move(q))); }},
    {"nested",
     [](json::Value q) {
       json::Object body;
       body["path"] = "a";
       body["query"] = std::move(q);
       return object("nested", std::move(body));
     }},
    {"function_score",
     [](json::Value q) { return object("function_score", object("query", std::move(q))); }},
};

TEST(QueryDepth, EveryCompoundClauseStopsAtTheLimit) {
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(c.name);
    json::Value at_limit = chain(c.wrap, kMaxQueryDepth);
    auto tree = parse_query_node(at_limit);
    ASSERT_TRUE(tree.has_value()) << tree.error().display();
    // The passes that recurse over a tree run fine at the deepest admitted level.
    ScoringExpression copy = tree->clone();
    EXPECT_EQ(copy.display(), tree->display());

    json::Value beyond = c.wrap(std::move(at_limit));
    auto refused = parse_query_node(beyond);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(refused.error().message(), "query nesting deeper than 128 levels");
  }
}

TEST(QueryDepth, SpanAndFusionNestingCountToo) {
  auto span_first = [](json::Value inner) {
    json::Object body;
    body["match"] = std::move(inner);
    body["end"] = 1;
    return object("span_first", std::move(body));
  };
  auto fusion = [](json::Value source) {
    return object("fusion", object("sources", json::Array{std::move(source), match_all()}));
  };
  struct Case {
    const char* name;
    std::function<json::Value(json::Value)> wrap;
    json::Value leaf;
  };
  Case cases[] = {
      {"span_first", span_first, object("span_term", object("f", "x"))},
      {"fusion", fusion, match_all()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value v = std::move(c.leaf);
    for (size_t i = 1; i < kMaxQueryDepth; ++i) v = c.wrap(std::move(v));
    auto at_limit = parse_query_expression_node(v);
    EXPECT_TRUE(at_limit.has_value()) << at_limit.error().display();
    auto beyond = parse_query_expression_node(c.wrap(std::move(v)));
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().message(), "query nesting deeper than 128 levels");
  }
}

TEST(QueryDepth, TenThousandNestedBoolsAreRefusedNotACrash) {
  constexpr size_t kLevels = 10000;
  Wrap bool_must = kChains[0].wrap;

  // As text, the JSON reader itself refuses it.
  std::string text;
  for (size_t i = 0; i < kLevels; ++i) text += R"({"bool": {"must": )";
  text += R"({"match_all": {}})";
  for (size_t i = 0; i < kLevels; ++i) text += "}}";
  auto parsed = json::parse(text, ErrorKind::InvalidQuery);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidQuery);

  // Built in code, it reaches the parser, whose every entry refuses it.
  json::Value deep = chain(bool_must, kLevels);
  const std::string kMessage = "JSON nesting deeper than 512 levels";
  auto node = parse_query_node(deep);
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(node.error().message(), kMessage);
  auto query = parse_query(deep);
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error().message(), kMessage);
  auto expression = parse_query_expression_node(deep);
  ASSERT_FALSE(expression.has_value());
  EXPECT_EQ(expression.error().message(), kMessage);
  dismantle(std::move(deep));
}

TEST(QueryDepth, DeepValuesInsideALeafClauseAreRefusedBeforeTheyArePrinted) {
  // A boost of the wrong type is printed into the message; a value too deep
  // to print is refused first. A deep shape would likewise be copied.
  json::Value deep_array = json::Array();
  for (size_t i = 0; i < 10000; ++i) deep_array = json::Array{std::move(deep_array)};
  json::Object body;
  body["value"] = "x";
  body["boost"] = std::move(deep_array);
  json::Value q = object("term", object("a", std::move(body)));
  auto r = parse_query_node(q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "JSON nesting deeper than 512 levels");
  dismantle(std::move(q));

  // Exactly 512 nested containers are accepted, as the JSON reader accepts them.
  auto geo_shape = [](size_t containers) {
    json::Value shape = json::Array();
    for (size_t i = 3 + 1; i < containers; ++i) shape = json::Array{std::move(shape)};
    json::Object body;
    body["shape"] = std::move(shape);
    return object("geo_shape", object("loc", std::move(body)));
  };
  json::Value at_limit = geo_shape(json::kMaxDepth);
  ASSERT_EQ(json::depth(at_limit), json::kMaxDepth);
  EXPECT_TRUE(parse_query_node(at_limit).has_value());
  auto beyond = parse_query_node(geo_shape(json::kMaxDepth + 1));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "JSON nesting deeper than 512 levels");
}

}  // namespace
}  // namespace kest::query::parser
