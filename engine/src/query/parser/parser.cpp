/*
 * Turns a JSON query into a scoring tree, or at the top of a search into a rank fusion of such
 * queries. Each public entry point first walks the whole JSON value to bound its nesting, then
 * hands one query object to parse_query_node_at. That function checks the clause depth, refuses
 * misplaced members, takes the object's single member and calls the handler that kKeywords pairs
 * with its key. Compound handlers recurse back through parse_query_node_at or parse_query_array
 * one level deeper, so the depth number travels down every path. Fusion is accepted only through
 * parse_query_expression_at, which also parses each fusion source.
 */
#include "query/parser/parser.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_reader.h"
#include "query/parser/compound.h"
#include "query/parser/full_text.h"
#include "query/parser/geo_clauses.h"
#include "query/parser/knn_geo.h"
#include "query/parser/numbers.h"
#include "query/parser/scoring_clauses.h"
#include "query/parser/span_clauses.h"
#include "query/parser/term_level.h"

namespace kest::query::parser {

namespace {

using E = ScoringExpression;
using Handler = Result<ScoringExpression> (*)(const json::Value& clause, size_t depth);
using json::view;

// Used when a fusion body has no "rank_constant"; it is narrowed with to_f32 like a given value.
constexpr double kDefaultRankConstant = 60.0;
// A fusion with fewer sources than this fails in parse_fusion_query before any source is parsed.
constexpr size_t kMinFusionSources = 2;
constexpr std::string_view kQueryObjectLabel = "query object";

// Leaf clauses hold no queries and ignore the nesting level.
template <Result<ScoringExpression> (*Parse)(const json::Value&)>
Result<ScoringExpression> leaf(const json::Value& clause, size_t /*depth*/) {
  return Parse(clause);
}

// match_all scores every document with its boost (1 by default); match_none
// takes nothing. Both bodies are objects, read like every other body.
Result<ScoringExpression> match_all(const json::Value& body, size_t /*depth*/) {
  // The reader accepts only the keys requested with get, and finish fails on any other member, so
  // an unknown key is reported before the boost's type is checked.
  KEST_ASSIGN_OR_RETURN(json::ObjectReader r,
                        json::ObjectReader::of(body, "match_all", json::KeyList::Plain));
  r.get("boost");
  KEST_TRY(r.finish());
  // An absent boost leaves match_all unwrapped; {"boost": 2} gives a Boost node with factor 2
  // around MatchAll.
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, r.opt_f64("boost"));
  return maybe_boost(E(E::MatchAll{}), boost);
}

Result<ScoringExpression> match_none(const json::Value& body, size_t /*depth*/) {
  KEST_ASSIGN_OR_RETURN(json::ObjectReader r,
                        json::ObjectReader::of(body, "match_none", json::KeyList::Plain));
  // No key is requested before finish, so any member fails here, boost included: only {} is
  // accepted.
  KEST_TRY(r.finish());
  return E(E::MatchNone{});
}

// Pairs a clause keyword with its handler; one-argument parsers are adapted to the Handler form
// through leaf.
struct Keyword {
  std::string_view name;
  Handler parse;
};

// Every keyword and its clause parser. A query object holds exactly one of
// them.
constexpr std::array<Keyword, 29> kKeywords = {{
    {"term", leaf<parse_term_query>},
    {"terms", leaf<parse_terms_query>},
    {"match", leaf<parse_match_query>},
    {"match_phrase", leaf<parse_match_phrase_query>},
    {"match_bool_prefix", leaf<parse_match_bool_prefix_query>},
    {"multi_match", leaf<parse_multi_match_query>},
    {"bool", parse_bool_query},
    {"dis_max", parse_dis_max_query},
    {"exists", leaf<parse_exists_query>},
    {"prefix", leaf<parse_prefix_query>},
    {"script_score", parse_script_score_query},
    {"function_score", parse_function_score_query},
    {"boosting", parse_boosting_query},
    {"fuzzy", leaf<parse_fuzzy_query>},
    {"regexp", leaf<parse_regexp_query>},
    {"wildcard", leaf<parse_wildcard_query>},
    {"range", leaf<parse_range_query>},
    {"span_term", leaf<parse_span_term_query>},
    {"span_near", leaf<parse_span_near_query>},
    {"span_not", parse_span_not_query},
    {"span_first", parse_span_first_query},
    {"constant_score", parse_constant_score_query},
    {"nested", parse_nested_query},
    {"geo_distance", leaf<parse_geo_distance_query>},
    {"geo_bounding_box", leaf<parse_geo_bbox_query>},
    {"geo_shape", leaf<parse_geo_shape_query>},
    {"knn", leaf<parse_knn_query>},
    {"match_all", match_all},
    {"match_none", match_none},
}};

// Container nesting of value, walked with an explicit stack so that the
// check itself cannot overflow on the values it exists to refuse. Counts as
// the JSON text parser does: [[]] is 2, a scalar 0. Only containers are
// stacked: a request's bulk is often one long array of numbers.
Result<void> check_json_depth(const json::Value& value) {
  // Each entry is a container and the number of containers above it; the root has 0 above it, so
  // its own depth is 1.
  std::vector<std::pair<const json::Value*, size_t>> pending;
  auto push = [&pending](const json::Value& v, size_t above) {
    if (v.is_array() || v.is_object()) pending.emplace_back(&v, above);
  };
  push(value, 0);
  while (!pending.empty()) {
    auto [v, above] = pending.back();
    pending.pop_back();
    // A container's depth is above + 1, checked when it is popped, so the first container deeper
    // than json::kMaxDepth stops the walk before its children are stacked.
    if (above + 1 > json::kMaxDepth) {
      return KestError::invalid_query("JSON nesting deeper than " +
                                      std::to_string(json::kMaxDepth) + " levels");
    }
    // Arrays stack their elements and objects their member values; member keys are never walked.
    if (const json::Array* array = v->if_array()) {
      for (const json::Value& e : *array) push(e, above + 1);
    } else {
      for (const auto& member : v->get_object()) push(member.value(), above + 1);
    }
  }
  return ok();
}

namespace {

// A member that belongs to the request or to a hit, not to a query: refused
// with where it goes, before the query object's one-clause check would
// name it as a second clause.
Result<void> refuse_misplaced(const json::Object& object) {
  if (object.contains("highlight")) {
    return KestError::invalid_query(
        "query: `highlight` is not a query clause: highlight a hit after the search with "
        "hit.highlight(field) or hit.highlight_with_config(config)");
  }
  return ok();
}

}  // namespace

Result<QueryExpression> parse_query_expression_at(const json::Value& value, size_t depth) {
  KEST_TRY(check_query_depth(depth));
  // Same checks as parse_query_node_at, in the same order, so a fusion and a plain query fail
  // alike on depth, type, misplaced members and extra members.
  const json::Object* object = value.if_object();
  if (object == nullptr) return KestError::invalid_query("query must be a JSON object");
  KEST_TRY(refuse_misplaced(*object));
  KEST_ASSIGN_OR_RETURN(const json::Object::value_type* member,
                        json::sole_member(*object, kQueryObjectLabel, "clause"));
  // An empty object gives a null member and falls through to parse_query_node_at, which reports
  // "empty query object".
  if (member != nullptr && view(member->key()) == "fusion") {
    KEST_ASSIGN_OR_RETURN(RankingExpression ranking, parse_fusion_query(member->value(), depth));
    return QueryExpression(std::move(ranking));
  }
  KEST_ASSIGN_OR_RETURN(ScoringExpression tree, parse_query_node_at(value, depth));
  return QueryExpression(std::move(tree));
}

Result<FusionMethod> fusion_method(std::optional<std::string_view> method) {
  // An absent "method" means reciprocal rank fusion.
  if (!method) return FusionMethod::Rrf;
  struct Alias {
    std::string_view name;
    FusionMethod method;
  };
  // Several spellings map to one method. Matching is exact and case-sensitive, so "RRF" fails;
  // display later shows the method's own name, so "arithmetic_mean" prints as avg.
  static constexpr Alias kAliases[] = {
      {"rrf", FusionMethod::Rrf},
      {"reciprocal_rank", FusionMethod::Rrf},
      {"sum", FusionMethod::Sum},
      {"avg", FusionMethod::Avg},
      {"arithmetic_mean", FusionMethod::Avg},
      {"harmonic_mean", FusionMethod::HarmonicMean},
      {"geometric_mean", FusionMethod::GeometricMean},
  };
  for (const Alias& a : kAliases) {
    if (a.name == *method) return a.method;
  }
  return KestError::invalid_query("unknown fusion method: '" + json::quoted_text(*method) + "'");
}

Result<std::optional<std::vector<float>>> fusion_weights(const json::Value* weights,
                                                         size_t source_count) {
  // Absent weights stay absent rather than becoming one weight per source.
  if (weights == nullptr) return std::optional<std::vector<float>>();
  const json::Array* array = weights->if_array();
  if (array == nullptr) {
    return KestError::invalid_query("fusion: \"weights\" must be an array of numbers");
  }
  std::vector<float> out;
  out.reserve(array->size());
  for (const json::Value& w : *array) {
    // Each weight is read as a double and narrowed with to_f32, so 1e300 becomes infinity instead
    // of reaching an undefined cast.
    std::optional<double> number = json::number_as_f64(w);
    if (!number) {
      return KestError::invalid_query("fusion: weights[] entries must be numbers, got " +
                                      json::quoted(w));
    }
    out.push_back(to_f32(*number));
  }
  // The length is checked only after every entry's type, so a non-number is reported first; three
  // sources with [1, 0.5] fail with "fusion weights length (2) must match sources length (3)".
  if (out.size() != source_count) {
    return KestError::invalid_query("fusion weights length (" + std::to_string(out.size()) +
                                    ") must match sources length (" +
                                    std::to_string(source_count) + ")");
  }
  return std::optional(std::move(out));
}

}  // namespace

bool is_query_keyword(std::string_view key) {
  // fusion is not in kKeywords, because parse_query_node_at refuses it, yet it still names a
  // clause.
  if (key == "fusion") return true;
  for (const Keyword& keyword : kKeywords) {
    if (keyword.name == key) return true;
  }
  return false;
}

Result<void> check_query_depth(size_t depth) {
  // Level 128 passes; level 129 fails.
  if (depth <= kMaxQueryDepth) return ok();
  return KestError::invalid_query("query nesting deeper than " + std::to_string(kMaxQueryDepth) +
                                  " levels");
}

Result<const json::Value*> unwrap_query(const json::Value& value, std::string_view label) {
  const json::Object* object = value.if_object();
  // A non-object, or an object without "query", is returned as is and then parsed as one query
  // object.
  if (object == nullptr || !object->contains("query")) return &value;
  json::ObjectReader r(*object, label);
  const json::Value* inner = r.get("query");
  KEST_TRY(r.finish());
  return inner;
}

Result<ScoringExpression> parse_query(const json::Value& value) {
  // The depth walk runs before unwrapping, so the wrapper object counts toward json::kMaxDepth.
  KEST_TRY(check_json_depth(value));
  KEST_ASSIGN_OR_RETURN(const json::Value* target, unwrap_query(value, "query"));
  return parse_query_node_at(*target, 1);
}

Result<ScoringExpression> parse_query_node(const json::Value& value) {
  KEST_TRY(check_json_depth(value));
  return parse_query_node_at(value, 1);
}

Result<QueryExpression> parse_query_expression_node(const json::Value& value) {
  KEST_TRY(check_json_depth(value));
  return parse_query_expression_at(value, 1);
}

Result<ScoringExpression> parse_query_node_at(const json::Value& value, size_t depth) {
  KEST_TRY(check_query_depth(depth));
  const json::Object* object = value.if_object();
  if (object == nullptr) return KestError::invalid_query("query must be a JSON object");
  KEST_TRY(refuse_misplaced(*object));
  KEST_ASSIGN_OR_RETURN(const json::Object::value_type* member,
                        json::sole_member(*object, kQueryObjectLabel, "clause"));
  // sole_member gives null for {}; a second member has already failed inside it as an extra
  // clause.
  if (member == nullptr) return KestError::invalid_query("empty query object");
  std::string_view name = view(member->key());
  // Linear scan of the table; the handler gets the clause body and this same depth, and compound
  // handlers pass depth + 1 to their children.
  for (const Keyword& keyword : kKeywords) {
    if (keyword.name == name) return keyword.parse(member->value(), depth);
  }
  if (name == "fusion") {
    // A fusion ranks the hits of its sources and selects no documents of
    // its own, so no query can hold it.
    return KestError::invalid_query(
        "fusion: a rank fusion ranks documents and selects none, so it stands only as the whole "
        "query of a search, as {\"query\": {\"fusion\": ...}}, never inside another query");
  }
  return KestError::invalid_query("unknown query type: " + json::quoted_text(name));
}

Result<ExpressionList> parse_query_array(const json::Array& array, size_t depth) {
  ExpressionList list;
  // Every element is parsed at the given depth, not one deeper: the caller chooses the level of
  // its children.
  list.reserve(array.size());
  for (const json::Value& element : array) {
    KEST_ASSIGN_OR_RETURN(ScoringExpression node, parse_query_node_at(element, depth));
    list.push_back(std::move(node));
  }
  return list;
}

Result<RankingExpression> parse_fusion_query(const json::Value& body_value, size_t depth) {
  KEST_ASSIGN_OR_RETURN(json::ObjectReader r,
                        json::ObjectReader::of(body_value, "fusion", json::KeyList::Plain));
  // Every member a fusion body may hold is requested before finish, so an unknown member fails
  // before sources or values are checked.
  const json::Value* sources = r.get("sources");
  r.get("method");
  r.get("rank_constant");
  r.get("rank_window_size");
  const json::Value* weights = r.get("weights");
  KEST_TRY(r.finish());
  if (sources == nullptr || !sources->is_array()) {
    return KestError::invalid_query("fusion requires 'sources' array");
  }
  if (sources->get_array().size() < kMinFusionSources) {
    return KestError::invalid_query("fusion requires at least 2 sources");
  }
  RankingExpression ranking;
  ranking.sources.reserve(sources->get_array().size());
  // Sources are parsed before method, rank_constant, window and weights are read, so a bad source
  // is reported first. A source may itself be a fusion.
  for (const json::Value& source : sources->get_array()) {
    KEST_ASSIGN_OR_RETURN(QueryExpression parsed, parse_query_expression_at(source, depth + 1));
    ranking.sources.push_back(std::move(parsed));
  }
  KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> method, r.opt_str("method"));
  KEST_ASSIGN_OR_RETURN(ranking.method, fusion_method(method));
  KEST_ASSIGN_OR_RETURN(std::optional<double> rank_constant, r.opt_f64("rank_constant"));
  // No rank_constant gives 60.0f; 10.5 gives 10.5f.
  ranking.rank_constant = to_f32(rank_constant.value_or(kDefaultRankConstant));
  KEST_ASSIGN_OR_RETURN(ranking.rank_window_size, r.opt_u64("rank_window_size"));
  KEST_ASSIGN_OR_RETURN(ranking.weights, fusion_weights(weights, ranking.sources.size()));
  return ranking;
}

ScoringExpression maybe_boost(ScoringExpression node, std::optional<double> boost) {
  // The negated comparison also returns node unwrapped for a NaN boost, since every comparison
  // with NaN is false. A boost of 1.0 leaves node as is; 1.5 wraps it with factor 1.5f, and 0
  // wraps it with factor 0.
  if (!boost || !(std::fabs(*boost - 1.0) > DBL_EPSILON)) return node;
  return E(E::Boost{std::make_unique<ScoringExpression>(std::move(node)), to_f32(*boost)});
}

}  // namespace kest::query::parser
