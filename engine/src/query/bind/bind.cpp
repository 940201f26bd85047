#include "query/bind/bind.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "mapping/mapping.h"
#include "query/bind/bool_query.h"
#include "query/bind/boost_query.h"
#include "query/bind/boosting_query.h"
#include "query/bind/constant_score_query.h"
#include "query/bind/dis_max_query.h"
#include "query/bind/exists_query.h"
#include "query/bind/geo_binding.h"
#include "query/bind/match_all_query.h"
#include "query/bind/match_query.h"
#include "query/bind/range_query.h"
#include "query/bind/terms_query.h"
#include "query/function_score/function_score_query.h"
#include "query/knn/knn_query.h"
#include "query/multi_term/multi_term_query.h"
#include "query/nested/nested_query.h"
#include "query/parser/parser.h"
#include "query/phrase/phrase_query.h"
#include "query/script_score/script_score_query.h"
#include "query/span/span_query.h"
#include "query/term_query.h"
#include "search/searcher.h"
#include "segment/segment_reader.h"

namespace kest::query {
namespace {

using E = ScoringExpression;

std::vector<std::unique_ptr<Query>> sub_queries(const ExpressionList& list) {
  std::vector<std::unique_ptr<Query>> out;
  out.reserve(list.size());
  for (const ScoringExpression& e : list) out.push_back(std::make_unique<ExpressionQuery>(e));
  return out;
}

// Whether two of a short list's clauses are the same term clause: a pass
// over the pairs costs less than building an index of them, and a bool of a
// few distinct terms is the common case.
constexpr size_t kPairwiseRepeatCheckUpTo = 16;

bool has_repeated_term(const ExpressionList& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    const auto* a = std::get_if<E::Term>(&list[i].node);
    if (a == nullptr) continue;
    for (size_t j = i + 1; j < list.size(); ++j) {
      const auto* b = std::get_if<E::Term>(&list[j].node);
      if (b != nullptr && a->value == b->value && a->field == b->field) return true;
    }
  }
  return false;
}

std::vector<std::unique_ptr<Query>> should_queries(const ExpressionList& list) {
  std::vector<std::unique_ptr<Query>> out;
  out.reserve(list.size());
  for (const CountedClause& c : counted_should_clauses(list)) {
    out.push_back(repeated_clause(std::make_unique<ExpressionQuery>(*c.expression), c.count));
  }
  return out;
}

// The span query of a parsed span clause. The parser bounds the nesting of
// span_not and span_first, but a tree may be built by other means: the depth
// is checked again so that converting, binding and dropping stay bounded.
Result<std::unique_ptr<SpanQuery>> span_query(const SpanExpression& e, size_t depth) {
  using S = SpanExpression;
  KEST_TRY(parser::check_query_depth(depth));
  using Out = std::unique_ptr<SpanQuery>;
  if (const auto* t = std::get_if<S::SpanTerm>(&e.node)) {
    return Out(std::make_unique<SpanTermQuery>(t->field, t->value));
  }
  if (const auto* n = std::get_if<S::SpanNear>(&e.node)) {
    return Out(std::make_unique<SpanNearQuery>(n->field, n->terms, n->slop, n->in_order));
  }
  if (const auto* n = std::get_if<S::SpanNot>(&e.node)) {
    KEST_ASSIGN_OR_RETURN(Out include, span_query(*n->include, depth + 1));
    KEST_ASSIGN_OR_RETURN(Out exclude, span_query(*n->exclude, depth + 1));
    return Out(std::make_unique<SpanNotQuery>(std::move(include), std::move(exclude)));
  }
  const auto& f = std::get<S::SpanFirst>(e.node);
  KEST_ASSIGN_OR_RETURN(Out match, span_query(*f.match, depth + 1));
  return Out(std::make_unique<SpanFirstQuery>(std::move(match), f.end));
}

// At most this many field names are listed when a multi_match entry names
// no field: enough to spot the one meant, short enough to read.
constexpr size_t kListedFields = 20;
// ... and no more names once the list passes this many bytes.
constexpr size_t kListedBytes = 400;

// The fields a multi_match could search, ascending: the mapped ones (nested
// fields, in which a match finds nothing, and _id excepted), or without a
// mapping the names the segments hold; cut to kListedFields with a count of
// the rest.
std::string searchable_fields(const search::Searcher& searcher) {
  std::vector<std::string_view> names;
  if (const mapping::Mapping* mapping = searcher.store().mapping()) {
    for (const mapping::FieldMapping& f : mapping->fields()) {
      if (!f.field_type.is(mapping::FieldKind::Nested) && f.name != mapping::kIdField) {
        names.push_back(f.name);
      }
    }
  } else {
    for (const search::StoreSegment& segment : searcher.store().segments()) {
      for (const segment::FieldMeta& f : segment.reader->fields()) {
        if (f.name != mapping::kIdField) names.push_back(f.name);
      }
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) return "the index has no fields yet";
  std::string out = "the fields are ";
  size_t listed = 0;
  for (; listed < names.size() && listed < kListedFields && out.size() < kListedBytes; ++listed) {
    if (listed > 0) out += ", ";
    out += "'" + json::quoted_text(names[listed]) + "'";
  }
  if (listed < names.size()) out += " and " + std::to_string(names.size() - listed) + " more";
  return out;
}

// A multi_match field entry holding "^" or "*" that names no field: the
// boost and pattern syntax of other engines, which would search a field that
// does not exist and silently match nothing there. A field whose name holds
// either is searched.
Result<void> check_field_entry(const search::Searcher& searcher, const std::string& field,
                               float tie_breaker) {
  const size_t caret = field.find('^');
  const bool star = field.find('*') != std::string::npos;
  if (caret == std::string::npos && !star) return ok();
  const mapping::Mapping* mapping = searcher.store().mapping();
  if (mapping != nullptr && mapping->find(field) != nullptr) return ok();
  for (const search::StoreSegment& segment : searcher.store().segments()) {
    if (segment.reader->find_field(field) != nullptr) return ok();
  }
  if (star) {
    return KestError::invalid_query(
        "multi_match: field '" + json::quoted_text(field) +
        "' holds a wildcard, and multi_match fields are names, not patterns; name each field "
        "to search (" + searchable_fields(searcher) + ")");
  }
  // multi_match scores a document by its best field (plus tie_breaker times
  // the others): the rewrite that scores alike is a dis_max of boosted
  // matches, not a bool, which would sum the fields.
  const std::string name = json::quoted_text(field.substr(0, caret));
  const std::string boost = json::quoted_text(field.substr(caret + 1));
  std::string tie;
  if (tie_breaker != 0.0f) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, tie_breaker).ptr;
    tie = ", \"tie_breaker\": " + std::string(buffer, end);
  }
  return KestError::invalid_query(
      "multi_match: field '" + json::quoted_text(field) +
      "' names no mapped field, and a boost is not read from a field name; write the boosts "
      "as a dis_max of match clauses, each with its boost, which scores as the multi_match would: {\"dis_max\": {\"queries\": "
      "[{\"match\": {\"" + name + "\": {\"query\": ..., \"boost\": " + boost +
      "}}}, ...]" + tie + "}}");
}

class Binder {
 public:
  Binder(BindContext& context, Scoring scoring) : context_(context), scoring_(scoring) {}

  using Bound = Result<std::unique_ptr<BoundQuery>>;

  Bound operator()(const E::Term& n) const { return bind(TermQuery(n.field, n.value)); }
  Bound operator()(const E::Terms& n) const {
    // No value, no match: a bool without clauses would match every document.
    if (n.values.empty()) return match_none(uint64_t{0});
    std::vector<std::pair<std::string, uint32_t>> values = counted_values(n.values);
    if (binds_as_union(values.size(), scoring_)) {
      return bind(TermsUnionQuery(n.field, std::move(values)));
    }
    BoolClauses clauses;
    clauses.should.reserve(values.size());
    for (auto& [value, count] : values) {
      clauses.should.push_back(
          repeated_clause(std::make_unique<TermQuery>(n.field, std::move(value)), count));
    }
    return bind(BoolQuery(std::move(clauses), std::nullopt));
  }
  Bound operator()(const E::Match& n) const {
    return bind(MatchQuery(n.field, n.query, n.analyzer));
  }
  Bound operator()(const E::MatchPhrase& n) const {
    return bind(MatchPhraseQuery(n.field, n.query, n.analyzer));
  }
  Bound operator()(const E::MatchBoolPrefix& n) const {
    return bind(MatchQuery(n.field, n.query, n.analyzer, MatchQuery::LastToken::Prefix));
  }
  Bound operator()(const E::Bool& n) const {
    // Repeated should terms add their scores, so they are scored once, with
    // their count, unless minimum_should_match counts them one by one.
    const bool counted = n.minimum_should_match.value_or(0) > 1;
    BoolClauses clauses{sub_queries(n.must),
                        counted ? sub_queries(n.should) : should_queries(n.should),
                        sub_queries(n.must_not), sub_queries(n.filter)};
    return bind(BoolQuery(std::move(clauses), n.minimum_should_match));
  }
  Bound operator()(const E::DisMax& n) const {
    return bind(DisMaxQuery(sub_queries(n.queries), n.tie_breaker));
  }
  Bound operator()(const E::Exists& n) const { return bind(ExistsQuery(n.field)); }
  Bound operator()(const E::Prefix& n) const {
    return bind(MultiTermQuery(MultiTermQuery::Kind::Prefix, n.field, n.value));
  }
  Bound operator()(const E::ConstantScore& n) const {
    return bind(ConstantScoreQuery(std::make_unique<ExpressionQuery>(*n.filter), n.boost));
  }
  Bound operator()(const E::Nested& n) const {
    return bind(NestedQuery(n.path, std::make_unique<ExpressionQuery>(*n.query)));
  }
  Bound operator()(const E::GeoDistance& n) const { return bind_geo_distance(n); }
  Bound operator()(const E::GeoBoundingBox& n) const { return bind_geo_bounding_box(n); }
  Bound operator()(const E::GeoShape& n) const { return bind_geo_shape(n); }
  Bound operator()(const E::Range& n) const { return bind(RangeQuery(n)); }
  Bound operator()(const E::Boost& n) const {
    return bind(BoostQuery(std::make_unique<ExpressionQuery>(*n.query), n.boost));
  }
  Bound operator()(const E::ScriptScore& n) const {
    return bind(ScriptScoreQuery(std::make_unique<ExpressionQuery>(*n.query), n.source, n.params));
  }
  Bound operator()(const E::FunctionScore& n) const {
    return bind(FunctionScoreQuery(std::make_unique<ExpressionQuery>(*n.query),
                                   {n.functions, n.score_mode, n.boost_mode}));
  }
  Bound operator()(const E::Boosting& n) const {
    return bind(BoostingQuery(std::make_unique<ExpressionQuery>(*n.positive),
                              std::make_unique<ExpressionQuery>(*n.negative), n.negative_boost));
  }
  Bound operator()(const E::Fuzzy& n) const {
    return bind(MultiTermQuery(MultiTermQuery::Kind::Fuzzy, n.field, n.value, n.fuzziness));
  }
  Bound operator()(const E::Regexp& n) const {
    return bind(MultiTermQuery(MultiTermQuery::Kind::Regexp, n.field, n.value));
  }
  Bound operator()(const E::Wildcard& n) const {
    return bind(MultiTermQuery(MultiTermQuery::Kind::Wildcard, n.field, n.value));
  }
  Bound operator()(const E::MultiMatch& n) const {
    // Every field as a match (a bool-prefix match for type bool_prefix); the
    // type chose the tie_breaker too.
    const MatchQuery::LastToken last =
        n.last_token_prefix ? MatchQuery::LastToken::Prefix : MatchQuery::LastToken::Term;
    std::vector<std::unique_ptr<Query>> queries;
    queries.reserve(n.fields.size());
    for (const std::string& f : n.fields) {
      KEST_TRY(check_field_entry(context_.searcher(), f, n.tie_breaker));
      queries.push_back(std::make_unique<MatchQuery>(f, n.query, n.analyzer, last));
    }
    return bind(DisMaxQuery(std::move(queries), n.tie_breaker));
  }
  Bound operator()(const E::Span& n) const {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<SpanQuery> query, span_query(n.expression, 1));
    return bind(*query);
  }
  Bound operator()(const E::Knn& n) const {
    return bind(KnnQuery(n.field, n.query_vector, n.k, n.num_candidates, n.threshold));
  }
  Bound operator()(const E::MatchAll&) const { return bind(MatchAllQuery()); }
  Bound operator()(const E::MatchNone&) const { return match_none(std::nullopt); }

 private:
  Bound bind(const Query& query) const { return query.bind(context_, scoring_); }
  static Bound match_none(std::optional<uint64_t> cost_hint) {
    return std::unique_ptr<BoundQuery>(std::make_unique<BoundMatchNoneQuery>(cost_hint));
  }

  BindContext& context_;
  const Scoring scoring_;
};

}  // namespace

std::vector<std::pair<std::string, uint32_t>> counted_values(
    const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, uint32_t>> out;
  std::unordered_map<std::string_view, size_t> seen;  // views the values
  for (const std::string& v : values) {
    const auto [at, added] = seen.try_emplace(v, out.size());
    if (added) {
      out.emplace_back(v, 1);
    } else {
      ++out[at->second].second;
    }
  }
  return out;
}

std::vector<CountedClause> counted_should_clauses(const ExpressionList& list) {
  std::vector<CountedClause> out;
  out.reserve(list.size());
  if (list.size() <= kPairwiseRepeatCheckUpTo && !has_repeated_term(list)) {
    for (const ScoringExpression& e : list) out.push_back({&e, 1});
    return out;
  }
  // The term clauses kept so far, by the hash of their value in a table of
  // open addressing at most half full: one allocation for the whole list,
  // where a tree of (field, value) pairs took one per clause and ten times
  // the time of a wide bool's parse.
  constexpr uint32_t kEmpty = UINT32_MAX;
  const size_t slots = std::bit_ceil(2 * list.size());
  std::vector<uint32_t> table(slots, kEmpty);
  const std::hash<std::string_view> hash;
  for (const ScoringExpression& e : list) {
    const auto* t = std::get_if<E::Term>(&e.node);
    if (t == nullptr) {
      out.push_back({&e, 1});
      continue;
    }
    size_t at = hash(t->value) & (slots - 1);
    for (; table[at] != kEmpty; at = (at + 1) & (slots - 1)) {
      CountedClause& kept = out[table[at]];
      const auto& k = std::get<E::Term>(kept.expression->node);
      if (k.value == t->value && k.field == t->field) break;
    }
    if (table[at] != kEmpty) {
      ++out[table[at]].count;
      continue;
    }
    table[at] = static_cast<uint32_t>(out.size());
    out.push_back({&e, 1});
  }
  return out;
}

Result<std::unique_ptr<BoundQuery>> bind_query(const ScoringExpression& tree,
                                               const search::Searcher& searcher, Scoring scoring) {
  BindContext context(searcher);
  return bind_query(tree, context, scoring);
}

Result<std::unique_ptr<BoundQuery>> bind_query(const ScoringExpression& tree,
                                               BindContext& context, Scoring scoring) {
  return std::visit(Binder(context, scoring), tree.node);
}


}  // namespace kest::query
