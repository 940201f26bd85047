#pragma once

// The query tree: one node per query clause, as the parser validated it.
// Nothing in it depends on an index, a mapping or a segment; field kinds,
// analysis and statistics are resolved when the tree is bound.
//
// Every node owns its children outright (a single child in its own heap
// allocation, a list by value), no node is shared, and a tree does not change
// after the parser returns it. Its depth is bounded by the parser's nesting
// limit, so the recursive copy, display and destruction below cannot exhaust
// the stack.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/json.h"
#include "query/parser/score_function.h"
#include "query/parser/span_expression.h"

namespace kest::query {

struct ScoringExpression;
using ExpressionList = std::vector<ScoringExpression>;  // request order

// A point as read from a request, in degrees.
struct GeoPoint {
  double lat = 0.0;
  double lon = 0.0;
};

// Code order is fixed. JSON names are the lower-case words (coveredby,
// contains_properly), also accepted entirely in capitals.
enum class GeoShapeRelation : uint8_t {
  Intersects,
  Within,
  Contains,
  Disjoint,
  Touches,
  Crosses,
  Overlaps,
  Equals,
  Covers,
  CoveredBy,
  ContainsProperly,
};
std::string_view name(GeoShapeRelation relation);
std::optional<GeoShapeRelation> geo_shape_relation_from_name(std::string_view text);

// One bound of a range clause, kept as the request wrote it; its meaning
// depends on the field kind and is settled at binding.
struct RangeBound {
  // Tag order: integer, real, text, boolean.
  std::variant<int64_t, double, std::string, bool> value;

  static RangeBound integer(int64_t v) { return {decltype(value)(std::in_place_index<0>, v)}; }
  static RangeBound real(double v) { return {decltype(value)(std::in_place_index<1>, v)}; }
  static RangeBound text(std::string v) {
    return {decltype(value)(std::in_place_index<2>, std::move(v))};
  }
  static RangeBound boolean(bool v) { return {decltype(value)(std::in_place_index<3>, v)}; }

  // The bare value, as range messages insert it: "-3", "10" for the real
  // 10.0, "2.5", a text as itself without quotes, "true".
  std::string display() const;
  RangeBound clone() const { return *this; }
};

// Inner-hits options of a nested clause; the parser fills in the defaults.
struct InnerHitsConfig {
  std::optional<std::string> name;
  uint64_t size = 3;
  uint64_t from = 0;

  InnerHitsConfig clone() const { return *this; }
};

using ScriptParams = boost::unordered_flat_map<std::string, double>;

struct ScoringExpression {
  // The 27 node kinds, declared in tag order.
  struct Term {
    std::string field;
    std::string value;  // numbers and booleans in their JSON text
  };
  struct Terms {
    std::string field;
    // An empty list matches no document. Binding must not rewrite it into a
    // bool without clauses, which would match every document.
    std::vector<std::string> values;
  };
  struct Match {
    std::string field;
    std::string query;
    std::optional<std::string> analyzer;
  };
  struct MatchPhrase {
    std::string field;
    std::string query;
    std::optional<std::string> analyzer;
  };
  struct MatchBoolPrefix {
    std::string field;
    std::string query;
    std::optional<std::string> analyzer;
  };
  struct Bool {
    ExpressionList must;
    ExpressionList should;
    ExpressionList must_not;
    ExpressionList filter;
    std::optional<uint32_t> minimum_should_match;
  };
  struct DisMax {
    ExpressionList queries;
    float tie_breaker = 0.0f;
  };
  struct Exists {
    std::string field;
  };
  struct Prefix {
    std::string field;
    std::string value;
  };
  struct ConstantScore {
    std::unique_ptr<ScoringExpression> filter;  // never null
    float boost = 1.0f;                         // the constant score itself
  };
  struct Nested {
    std::string path;
    std::unique_ptr<ScoringExpression> query;  // never null
    // Read by the searcher for inner hits; binding ignores it.
    std::optional<InnerHitsConfig> inner_hits;
  };
  struct GeoDistance {
    std::string field;
    std::string distance;  // as written, unit included; converted at binding
    GeoPoint point;
  };
  struct GeoBoundingBox {
    std::string field;
    GeoPoint top_left;
    GeoPoint bottom_right;
  };
  struct GeoShape {
    std::string field;
    json::Value shape;  // exactly as written; read as GeoJSON at binding
    GeoShapeRelation relation = GeoShapeRelation::Intersects;
  };
  struct Range {
    std::string field;
    std::optional<RangeBound> gte;
    std::optional<RangeBound> gt;
    std::optional<RangeBound> lte;
    std::optional<RangeBound> lt;
  };
  // Made by the boost rule, never by a keyword of its own.
  struct Boost {
    std::unique_ptr<ScoringExpression> query;  // never null
    float boost = 1.0f;
  };
  struct ScriptScore {
    std::unique_ptr<ScoringExpression> query;  // never null
    std::string source;
    ScriptParams params;
  };
  struct FunctionScore {
    std::unique_ptr<ScoringExpression> query;  // never null
    std::vector<ScoreFunction> functions;      // evaluation order
    ScoreMode score_mode = ScoreMode::Multiply;
    BoostMode boost_mode = BoostMode::Multiply;
  };
  struct Boosting {
    std::unique_ptr<ScoringExpression> positive;  // never null
    std::unique_ptr<ScoringExpression> negative;  // never null
    float negative_boost = 0.5f;
  };
  struct Fuzzy {
    std::string field;
    std::string value;
    uint32_t fuzziness = 2;  // at most 2 (the parser refuses more)
  };
  struct Regexp {
    std::string field;
    std::string value;  // the pattern, not yet compiled
  };
  struct Wildcard {
    std::string field;
    std::string value;  // the pattern, not yet compiled
  };
  // The clause's "type" is folded into tie_breaker by the parser.
  struct MultiMatch {
    std::vector<std::string> fields;
    std::string query;
    std::optional<std::string> analyzer;
    float tie_breaker = 0.0f;
    // Type bool_prefix: each field's last analysed token matches as a prefix,
    // as in match_bool_prefix (without it the type would silently match
    // whole words only).
    bool last_token_prefix = false;
  };
  struct Span {
    SpanExpression expression;
  };
  struct Knn {
    std::string field;
    std::vector<float> query_vector;  // never empty
    uint64_t k = 10;                  // never 0
    uint64_t num_candidates = 15;
    std::optional<float> threshold;
  };
  struct MatchAll {};
  struct MatchNone {};

  // Binding dispatches in this order; it is not the parser's keyword order.
  using Node = std::variant<Term, Terms, Match, MatchPhrase, MatchBoolPrefix, Bool, DisMax, Exists,
                            Prefix, ConstantScore, Nested, GeoDistance, GeoBoundingBox, GeoShape,
                            Range, Boost, ScriptScore, FunctionScore, Boosting, Fuzzy, Regexp,
                            Wildcard, MultiMatch, Span, Knn, MatchAll, MatchNone>;

  // The tag of each kind, equal to its index in Node.
  enum class Kind : uint8_t {
    Term,
    Terms,
    Match,
    MatchPhrase,
    MatchBoolPrefix,
    Bool,
    DisMax,
    Exists,
    Prefix,
    ConstantScore,
    Nested,
    GeoDistance,
    GeoBoundingBox,
    GeoShape,
    Range,
    Boost,
    ScriptScore,
    FunctionScore,
    Boosting,
    Fuzzy,
    Regexp,
    Wildcard,
    MultiMatch,
    Span,
    Knn,
    MatchAll,
    MatchNone,
  };
  static constexpr size_t kKindCount = 27;

  template <typename K>
    requires std::is_constructible_v<Node, K&&>
  ScoringExpression(K&& kind) : node(std::forward<K>(kind)) {}  // NOLINT: a node is its kind
  ScoringExpression(ScoringExpression&&) noexcept;
  ScoringExpression& operator=(ScoringExpression&&) noexcept;
  ScoringExpression(const ScoringExpression&) = delete;
  ScoringExpression& operator=(const ScoringExpression&) = delete;
  ~ScoringExpression();

  Kind kind() const noexcept { return static_cast<Kind>(node.index()); }

  // Deep copy: new allocations for every child, list, text, the params map,
  // the shape value (object keys in their order) and the span expression.
  // The copy is independent of its source.
  ScoringExpression clone() const;

  // Compact diagnostic text showing every field of every node, e.g.
  // boost(bool(must: [term(status: "open")], minimum_should_match: 1), 2):
  // field names bare, texts quoted, range bounds with their kind visible
  // (10 an integer, 10.0 a real), floats in their shortest form.
  std::string display() const;

  Node node;
};

static_assert(std::variant_size_v<ScoringExpression::Node> == ScoringExpression::kKindCount);

}  // namespace kest::query
