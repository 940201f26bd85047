#include "query/bind/bind.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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
#include "query/field_kind.h"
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

// Whether a multi_match (of type bool_prefix when `prefix`) finds what a field
// holds, rather than refusing it or matching nothing: text by its terms;
// keyword by its terms, or whole values by its doc values; ip, numbers,
// dates and booleans by their doc values (an ip by its terms too), and never
// by prefix; vectors, geo and nested fields not at all.
bool multi_match_searches(const mapping::FieldMapping& f, bool prefix) {
  using mapping::FieldKind;
  switch (f.field_type.kind) {
    case FieldKind::Text:
      return f.index;
    case FieldKind::Keyword:
      return f.index || (!prefix && f.doc_values);
    case FieldKind::Ip:
      return !prefix && (f.index || f.doc_values);
    case FieldKind::Integer:
    case FieldKind::Long:
    case FieldKind::Float:
    case FieldKind::Double:
    case FieldKind::Boolean:
    case FieldKind::Date:
    case FieldKind::TokenCount:
      return !prefix && f.doc_values;
    case FieldKind::DenseVector:
    case FieldKind::GeoPoint:
    case FieldKind::GeoShape:
    case FieldKind::Nested:
      return false;
  }
  return false;
}

// The innermost nested field whose documents hold the field's values; empty
// for a field of the root documents.
std::string_view enclosing_nested(const mapping::Mapping& mapping, std::string_view field) {
  std::string_view enclosing;
  for (const mapping::FieldMapping& f : mapping.fields()) {
    if (f.field_type.is(mapping::FieldKind::Nested) && f.name.size() > enclosing.size() &&
        field.size() > f.name.size() && field.starts_with(f.name) &&
        field[f.name.size()] == '.') {
      enclosing = f.name;
    }
  }
  return enclosing;
}

// The fields a multi_match could search where it stands, ascending: the
// mapped ones it finds values in (_id excepted) whose values are the
// documents of the nested scope (at the root, of no nested field), or
// without a mapping the indexed names the segments hold; cut to
// kListedFields with a count of the rest.
std::string searchable_fields(const BindContext& context, bool prefix) {
  const search::Searcher& searcher = context.searcher();
  std::vector<std::string_view> names;
  if (const mapping::Mapping* mapping = searcher.store().mapping()) {
    const std::optional<FieldId> scope = context.nested_scope();
    const std::string_view scope_name = scope ? std::string_view(mapping->field(*scope).name)
                                              : std::string_view();
    for (const mapping::FieldMapping& f : mapping->fields()) {
      if (multi_match_searches(f, prefix) && f.name != mapping::kIdField &&
          enclosing_nested(*mapping, f.name) == scope_name) {
        names.push_back(f.name);
      }
    }
  } else {
    for (const search::StoreSegment& segment : searcher.store().segments()) {
      for (const segment::FieldMeta& f : segment.reader->fields()) {
        if ((f.flags & segment::kFlagIndex) != 0 && f.name != mapping::kIdField) {
          names.push_back(f.name);
        }
      }
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) return "the index has no fields it can search yet";
  std::string out = "the fields are ";
  size_t listed = 0;
  for (; listed < names.size() && listed < kListedFields && out.size() < kListedBytes; ++listed) {
    if (listed > 0) out += ", ";
    out += "'" + json::quoted_text(names[listed]) + "'";
  }
  if (listed < names.size()) out += " and " + std::to_string(names.size() - listed) + " more";
  return out;
}

bool names_a_field(const search::Searcher& searcher, const std::string& field) {
  const mapping::Mapping* mapping = searcher.store().mapping();
  if (mapping != nullptr && mapping->find(field) != nullptr) return true;
  for (const search::StoreSegment& segment : searcher.store().segments()) {
    if (segment.reader->find_field(field) != nullptr) return true;
  }
  return false;
}

// A field entry written as "name^boost": the name and the boost, when the
// text after the first "^" is a finite number.
struct BoostedEntry {
  std::string_view name;
  std::optional<double> boost;
};

BoostedEntry boosted_entry(std::string_view entry, size_t caret) {
  const std::string_view text = entry.substr(caret + 1);
  double boost = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), boost);
  const bool number = !text.empty() && error == std::errc() &&
                      end == text.data() + text.size() && std::isfinite(boost);
  return {entry.substr(0, caret), number ? std::optional<double>(boost) : std::nullopt};
}

// A float as the JSON number that reads back to it: 0.3f, not
// 0.30000001192092896.
double shortest(float v) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
  double out = 0.0;
  std::from_chars(buffer, end, out);
  return out;
}

// The dis_max that scores as the multi_match would if its "name^boost"
// entries were read as boosted fields: one clause per entry, the multi_match's
// own clause for its type (match, or match_bool_prefix, which takes no boost
// and is boosted by a bool of it alone), and the type's tie_breaker, which is
// how multi_match combines its fields.
json::Value boost_rewrite(const search::Searcher& searcher, const E::MultiMatch& n) {
  const char* clause = n.last_token_prefix ? "match_bool_prefix" : "match";
  json::Array queries;
  for (const std::string& entry : n.fields) {
    std::string_view name = entry;
    std::optional<double> boost;
    const size_t caret = entry.find('^');
    if (caret != std::string::npos && !names_a_field(searcher, entry)) {
      const BoostedEntry b = boosted_entry(entry, caret);
      name = b.name;
      boost = b.boost;
    }
    json::Object options;
    options.emplace("query", n.query);
    if (n.analyzer) options.emplace("analyzer", *n.analyzer);
    if (boost && !n.last_token_prefix) options.emplace("boost", *boost);
    json::Object field;
    field.emplace(name, std::move(options));
    json::Object query;
    query.emplace(clause, std::move(field));
    if (boost && n.last_token_prefix) {
      json::Object wrapper;
      wrapper.emplace("should", json::Array{json::Value(std::move(query))});
      wrapper.emplace("boost", *boost);
      query = json::Object();
      query.emplace("bool", std::move(wrapper));
    }
    queries.emplace_back(std::move(query));
  }
  json::Object dis_max;
  dis_max.emplace("queries", std::move(queries));
  if (n.tie_breaker != 0.0f) dis_max.emplace("tie_breaker", shortest(n.tie_breaker));
  json::Object out;
  out.emplace("dis_max", std::move(dis_max));
  return out;
}

// The longest rewrite a boost refusal gives whole: a few fields with a
// sentence of query text, where a quoted value is cut at a line or two.
constexpr size_t kMaxRewriteBytes = 2000;

bool wildcard_entry(const std::string& field) {
  return field.find_first_of("*?") != std::string::npos;
}

}  // namespace

// A field that keeps no terms would match nothing: refused as a match of it
// alone is, whatever the other fields find.
Result<void> check_multi_match_terms(const search::Searcher& searcher, const E::MultiMatch& n) {
  for (const std::string& field : n.fields) {
    const mapping::FieldMapping* f = field_kind::mapped_field(searcher, field);
    if (f != nullptr && (n.last_token_prefix || f->field_type.is(mapping::FieldKind::Text))) {
      KEST_TRY(field_kind::require_terms(f, field, "multi_match"));
    }
  }
  return ok();
}

// Field entries are refused in three passes, so that each message is about
// the first entry of its kind and a suggested rewrite holds no entry that
// would itself be refused.
Result<void> check_multi_match_fields(const BindContext& context, const E::MultiMatch& n) {
  const search::Searcher& searcher = context.searcher();
  const bool prefix = n.last_token_prefix;
  // "*" and "?": the pattern syntax of other engines, which would search a
  // field that does not exist and silently match nothing there. A field
  // whose name holds either is searched.
  for (const std::string& field : n.fields) {
    if (wildcard_entry(field) && !names_a_field(searcher, field)) {
      return KestError::invalid_query(
          "multi_match: field '" + json::quoted_text(field) +
          "' holds a wildcard, and multi_match fields are names, not patterns; name each field "
          "to search (" + searchable_fields(context, prefix) + ")");
    }
  }
  KEST_TRY(check_multi_match_terms(searcher, n));
  // "^": the boost syntax of other engines, which names no field either.
  // One whose boost is no number is named first: the rewrite has no boost
  // to give it.
  const auto boost_head = [](const std::string& field) {
    return "multi_match: field '" + json::quoted_text(field) +
           "' names no mapped field, and a boost is not read from a field name";
  };
  for (const std::string& field : n.fields) {
    const size_t caret = field.find('^');
    if (caret == std::string::npos || names_a_field(searcher, field)) continue;
    if (!boosted_entry(field, caret).boost) {
      return KestError::invalid_query(boost_head(field) + ", nor is '" +
                                      json::quoted_text(field.substr(caret + 1)) +
                                      "' a boost, which is a number");
    }
  }
  for (const std::string& field : n.fields) {
    const size_t caret = field.find('^');
    if (caret == std::string::npos || names_a_field(searcher, field)) continue;
    const std::string head = boost_head(field);
    // The fields' best score (plus tie_breaker times the others') is what a
    // dis_max computes; a bool would sum the fields.
    const std::string clauses =
        prefix ? "match_bool_prefix clauses, each boosted by a bool around it alone"
               : "match clauses, each with its boost";
    // Whole, so that it can be run as it is, unless it is longer than a
    // message should be; then cut as any quoted value.
    const json::Value rewrite = boost_rewrite(searcher, n);
    std::string text = json::to_string(rewrite);
    if (text.size() > kMaxRewriteBytes) text = json::quoted(rewrite);
    return KestError::invalid_query(head + "; write the boosts as a dis_max of " + clauses +
                                    ", which scores as the multi_match would: " + text);
  }
  return ok();
}

namespace {

class Binder {
 public:
  Binder(BindContext& context, Scoring scoring) : context_(context), scoring_(scoring) {}

  using Bound = Result<std::unique_ptr<BoundQuery>>;

  Bound operator()(const E::Term& n) const { return bind(TermQuery(n.field, n.value)); }
  Bound operator()(const E::Terms& n) const {
    // A keyword field's values are matched from its doc values when it keeps
    // no terms; a text field's are not.
    const mapping::FieldMapping* f = field_kind::mapped_field(context_.searcher(), n.field);
    if (f != nullptr && f->field_type.is(mapping::FieldKind::Text)) {
      KEST_TRY(field_kind::require_terms(f, n.field, "terms"));
    }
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
    KEST_TRY(check_multi_match_fields(context_, n));
    for (const std::string& f : n.fields) {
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
