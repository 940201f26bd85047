/*
 * Deep copy and diagnostic text for the query tree, plus the name table for geo-shape relations.
 * clone() and display() both dispatch with std::visit to an overload set keyed on the node's kind.
 * clone_kind copies plain kinds by value and rebuilds owned children through clone_ptr and
 * clone_list. display_kind appends one kind's text to a shared output string and calls display()
 * on children, each of which builds its own string that is then appended. kRelationNames is
 * indexed by the numeric value of GeoShapeRelation, so its order must follow the enum's
 * declaration order.
 */
#include "query/parser/scoring_expression.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "query/parser/numbers.h"
#include "query/parser/overloaded.h"

namespace kest::query {

namespace {

using E = ScoringExpression;

// A name's position is the enum value it maps to: name() indexes by the cast enumerator, and
// geo_shape_relation_from_name casts the matching index back. Reordering either list breaks both
// directions; for example "coveredby" at index 9 yields CoveredBy, the tenth enumerator.
constexpr std::array<std::string_view, 11> kRelationNames = {
    "intersects", "within", "contains", "disjoint",  "touches",          "crosses",
    "overlaps",   "equals", "covers",   "coveredby", "contains_properly"};

// Holds only when both texts have the same length and each character of text equals the
// upper-cased counterpart in lower. "WITHIN" matches "within" but "Within" does not, so mixed case
// is refused. '_' is unchanged by toupper, so "CONTAINS_PROPERLY" matches. The unsigned char cast
// keeps toupper's argument in range for bytes above 127.
bool equals_upper(std::string_view text, std::string_view lower) {
  return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char t, char l) {
    return t == static_cast<char>(std::toupper(static_cast<unsigned char>(l)));
  });
}

// ---- deep copy ------------------------------------------------------------

std::unique_ptr<E> clone_ptr(const std::unique_ptr<E>& child) {
  // Dereferences child without a check and relies on the header's rule that single-child fields
  // are never null.
  return std::make_unique<E>(child->clone());
}

// Reserves once, so pushing the clones never reallocates; request order is kept.
ExpressionList clone_list(const ExpressionList& list) {
  ExpressionList out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(e.clone());
  return out;
}

// Kinds without children are plain values; the overloads below take the
// kinds that own children.
template <typename K>
K clone_kind(const K& kind) {
  // Non-template overloads below are exact matches and win over this template for the kinds that
  // own children. A new owning kind without its own overload would fail to compile here, because
  // unique_ptr and ScoringExpression cannot be copied.
  return kind;
}
// Each of the four clause lists is cloned element by element; minimum_should_match is a plain
// optional and is copied as is.
E::Bool clone_kind(const E::Bool& n) {
  return {clone_list(n.must), clone_list(n.should), clone_list(n.must_not), clone_list(n.filter),
          n.minimum_should_match};
}
E::DisMax clone_kind(const E::DisMax& n) { return {clone_list(n.queries), n.tie_breaker}; }
E::ConstantScore clone_kind(const E::ConstantScore& n) { return {clone_ptr(n.filter), n.boost}; }
E::Nested clone_kind(const E::Nested& n) { return {n.path, clone_ptr(n.query), n.inner_hits}; }
E::Boost clone_kind(const E::Boost& n) { return {clone_ptr(n.query), n.boost}; }
E::ScriptScore clone_kind(const E::ScriptScore& n) {
  return {clone_ptr(n.query), n.source, n.params};
}
E::FunctionScore clone_kind(const E::FunctionScore& n) {
  return {clone_ptr(n.query), n.functions, n.score_mode, n.boost_mode};
}
E::Boosting clone_kind(const E::Boosting& n) {
  return {clone_ptr(n.positive), clone_ptr(n.negative), n.negative_boost};
}
// The span expression has its own clone, which is called instead of copying the SpanExpression.
E::Span clone_kind(const E::Span& n) { return {n.expression.clone()}; }

// ---- display --------------------------------------------------------------

void quoted(std::string_view text, std::string& out) { json::write_string(text, out); }

// kind(field: "value"), the form of the queries of one field and one text.
void field_text(std::string_view kind, const std::string& field, std::string_view text,
                std::string& out) {
  // For example, term on field status with text open gives term(status: "open"). The field is
  // written bare and the text is quoted through json::write_string.
  out += kind;
  out += '(' + field + ": ";
  quoted(text, out);
  out += ')';
}

void quoted_list(const std::vector<std::string>& texts, std::string& out) {
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    quoted(texts[i], out);
  }
  out += ']';
}

void analyzed(std::string_view keyword, const std::string& field, const std::string& query,
              const std::optional<std::string>& analyzer, std::string& out) {
  out += keyword;
  out += '(' + field + ": ";
  quoted(query, out);
  if (analyzer) {
    out += ", analyzer: ";
    quoted(*analyzer, out);
  }
  out += ')';
}

// Writes nothing for an empty list. first is shared across all of a node's list calls, so ", " is
// placed only before the second and later non-empty groups. For example, an empty must and a
// single should give bool(should: [...]).
void list(std::string_view name, const ExpressionList& items, bool& first, std::string& out) {
  if (items.empty()) return;
  if (!first) out += ", ";
  first = false;
  out += name;
  out += ": [";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i].display();
  }
  out += ']';
}

void point(const GeoPoint& p, std::string& out) {
  out += "(lat: " + plain_decimal(p.lat) + ", lon: " + plain_decimal(p.lon) + ")";
}

// Range bounds keep their kind visible: 10 is an integer, 10.0 a real.
void typed_bound(std::string_view key, const std::optional<RangeBound>& bound, std::string& out) {
  // An absent bound writes nothing, not even the separator. The kind of the active variant
  // alternative decides the form: integers print via to_string, reals via json::write_double,
  // texts quoted, booleans as bare words.
  if (!bound) return;
  out += ", ";
  out += key;
  out += ": ";
  std::visit(detail::Overloaded{
                 [&](int64_t v) { out += std::to_string(v); },
                 [&](double v) { json::write_double(v, out); },
                 [&](const std::string& v) { quoted(v, out); },
                 [&](bool v) { out += v ? "true" : "false"; },
             },
             bound->value);
}

// One overload per kind, as clone_kind has.
void display_kind(const E::Term& n, std::string& out) {
  field_text("term", n.field, n.value, out);
}

void display_kind(const E::Terms& n, std::string& out) {
  out += "terms(" + n.field + ": ";
  quoted_list(n.values, out);
  out += ')';
}

void display_kind(const E::Match& n, std::string& out) {
  analyzed("match", n.field, n.query, n.analyzer, out);
}

void display_kind(const E::MatchPhrase& n, std::string& out) {
  analyzed("match_phrase", n.field, n.query, n.analyzer, out);
}

void display_kind(const E::MatchBoolPrefix& n, std::string& out) {
  analyzed("match_bool_prefix", n.field, n.query, n.analyzer, out);
}

void display_kind(const E::Bool& n, std::string& out) {
  // A Bool with no clauses and no minimum_should_match prints as bool().
  out += "bool(";
  bool first = true;
  list("must", n.must, first, out);
  list("should", n.should, first, out);
  list("must_not", n.must_not, first, out);
  list("filter", n.filter, first, out);
  if (n.minimum_should_match) {
    // Uses the same first flag as the lists, so minimum_should_match takes a separator only when a
    // list came before it.
    if (!first) out += ", ";
    out += "minimum_should_match: " + std::to_string(*n.minimum_should_match);
  }
  out += ')';
}

void display_kind(const E::DisMax& n, std::string& out) {
  // Unlike bool, the queries list is always written, even when it is empty.
  out += "dis_max(queries: [";
  for (size_t i = 0; i < n.queries.size(); ++i) {
    if (i > 0) out += ", ";
    out += n.queries[i].display();
  }
  out += "], tie_breaker: " + plain_decimal(n.tie_breaker) + ')';
}

void display_kind(const E::Exists& n, std::string& out) { out += "exists(" + n.field + ')'; }

void display_kind(const E::Prefix& n, std::string& out) {
  field_text("prefix", n.field, n.value, out);
}

void display_kind(const E::ConstantScore& n, std::string& out) {
  out += "constant_score(filter: " + n.filter->display() +
         ", boost: " + plain_decimal(n.boost) + ')';
}

void display_kind(const E::Nested& n, std::string& out) {
  out += "nested(path: ";
  quoted(n.path, out);
  out += ", query: " + n.query->display();
  if (n.inner_hits) {
    out += ", inner_hits: (";
    // The name is optional and is written only when present; size and from are always written.
    if (n.inner_hits->name) {
      out += "name: ";
      quoted(*n.inner_hits->name, out);
      out += ", ";
    }
    out += "size: " + std::to_string(n.inner_hits->size) +
           ", from: " + std::to_string(n.inner_hits->from) + ')';
  }
  out += ')';
}

void display_kind(const E::GeoDistance& n, std::string& out) {
  out += "geo_distance(" + n.field + ": ";
  point(n.point, out);
  out += ", distance: ";
  quoted(n.distance, out);
  out += ')';
}

void display_kind(const E::GeoBoundingBox& n, std::string& out) {
  out += "geo_bounding_box(" + n.field + ", top_left: ";
  point(n.top_left, out);
  out += ", bottom_right: ";
  point(n.bottom_right, out);
  out += ')';
}

void display_kind(const E::GeoShape& n, std::string& out) {
  out += "geo_shape(" + n.field + ", shape: " + json::to_string(n.shape) +
         ", relation: ";
  out += name(n.relation);
  out += ')';
}

void display_kind(const E::Range& n, std::string& out) {
  out += "range(" + n.field;
  typed_bound("gte", n.gte, out);
  typed_bound("gt", n.gt, out);
  typed_bound("lte", n.lte, out);
  typed_bound("lt", n.lt, out);
  out += ')';
}

void display_kind(const E::Boost& n, std::string& out) {
  out += "boost(" + n.query->display() + ", " + plain_decimal(n.boost) + ')';
}

void display_kind(const E::ScriptScore& n, std::string& out) {
  out += "script_score(query: " + n.query->display() + ", source: ";
  quoted(n.source, out);
  if (!n.params.empty()) {
    // The map has no order of its own; sort for a stable text.
    std::vector<std::pair<std::string, double>> params(n.params.begin(),
                                                       n.params.end());
    std::sort(params.begin(), params.end());
    out += ", params: {";
    for (size_t i = 0; i < params.size(); ++i) {
      if (i > 0) out += ", ";
      quoted(params[i].first, out);
      out += ": " + plain_decimal(params[i].second);
    }
    out += '}';
  }
  out += ')';
}

void display_kind(const E::FunctionScore& n, std::string& out) {
  // Each ScoreFunction formats itself. The two modes are written through their name() overloads.
  out += "function_score(query: " + n.query->display() + ", functions: [";
  for (size_t i = 0; i < n.functions.size(); ++i) {
    if (i > 0) out += ", ";
    out += n.functions[i].display();
  }
  out += "], score_mode: ";
  out += name(n.score_mode);
  out += ", boost_mode: ";
  out += name(n.boost_mode);
  out += ')';
}

void display_kind(const E::Boosting& n, std::string& out) {
  out += "boosting(positive: " + n.positive->display() +
         ", negative: " + n.negative->display() +
         ", negative_boost: " + plain_decimal(n.negative_boost) + ')';
}

void display_kind(const E::Fuzzy& n, std::string& out) {
  out += "fuzzy(" + n.field + ": ";
  quoted(n.value, out);
  out += ", fuzziness: " + std::to_string(n.fuzziness) + ')';
}

void display_kind(const E::Regexp& n, std::string& out) {
  field_text("regexp", n.field, n.value, out);
}

void display_kind(const E::Wildcard& n, std::string& out) {
  field_text("wildcard", n.field, n.value, out);
}

void display_kind(const E::MultiMatch& n, std::string& out) {
  out += "multi_match(fields: ";
  quoted_list(n.fields, out);
  out += ", query: ";
  quoted(n.query, out);
  if (n.analyzer) {
    out += ", analyzer: ";
    quoted(*n.analyzer, out);
  }
  out += ", tie_breaker: " + plain_decimal(n.tie_breaker);
  // Appears only when the flag is true, so the default bool_prefix-off form prints nothing for it.
  if (n.last_token_prefix) out += ", last_token: prefix";
  out += ')';
}

// No wrapper is added, so a span node displays exactly as its span expression does.
void display_kind(const E::Span& n, std::string& out) { out += n.expression.display(); }

void display_kind(const E::Knn& n, std::string& out) {
  out += "knn(field: ";
  quoted(n.field, out);
  out += ", query_vector: [";
  for (size_t i = 0; i < n.query_vector.size(); ++i) {
    if (i > 0) out += ", ";
    out += plain_decimal(n.query_vector[i]);
  }
  out += "], k: " + std::to_string(n.k) +
         ", num_candidates: " + std::to_string(n.num_candidates);
  if (n.threshold) out += ", threshold: " + plain_decimal(*n.threshold);
  out += ')';
}

void display_kind(const E::MatchAll&, std::string& out) { out += "match_all"; }

void display_kind(const E::MatchNone&, std::string& out) { out += "match_none"; }

// The generic lambda picks the display_kind overload for the active alternative. Every Node
// alternative needs one, or this line does not compile.
void display_into(const E& e, std::string& out) {
  std::visit([&](const auto& kind) { display_kind(kind, out); }, e.node);
}

}  // namespace

std::string_view name(GeoShapeRelation relation) {
  // There is no bounds check: relation must be one of the eleven declared enumerators.
  return kRelationNames[static_cast<size_t>(relation)];
}

std::optional<GeoShapeRelation> geo_shape_relation_from_name(std::string_view text) {
  for (size_t i = 0; i < kRelationNames.size(); ++i) {
    // Accepts either the exact lower-case word or its all-capitals form, and returns the first
    // index that matches. For example, "CONTAINS_PROPERLY" gives index 10, ContainsProperly. Any
    // other text gives nullopt.
    if (text == kRelationNames[i] || equals_upper(text, kRelationNames[i])) {
      return static_cast<GeoShapeRelation>(i);
    }
  }
  return std::nullopt;
}

std::string RangeBound::display() const {
  // Unlike typed_bound, a text is returned without quotes and a real goes through plain_decimal,
  // so 10.0 shows as "10" and the bound's kind is not visible.
  return std::visit(detail::Overloaded{
                        [](int64_t v) { return std::to_string(v); },
                        [](double v) { return plain_decimal(v); },
                        [](const std::string& v) { return v; },
                        [](bool v) { return std::string(v ? "true" : "false"); },
                    },
                    value);
}

// The move operations and destructor are defaulted here, outside the class body.
ScoringExpression::ScoringExpression(ScoringExpression&&) noexcept = default;
ScoringExpression& ScoringExpression::operator=(ScoringExpression&&) noexcept = default;
ScoringExpression::~ScoringExpression() = default;

ScoringExpression ScoringExpression::clone() const {
  // The visited kind's clone is wrapped in a new ScoringExpression through the forwarding
  // constructor.
  return std::visit([](const auto& kind) { return ScoringExpression(clone_kind(kind)); }, node);
}

std::string ScoringExpression::display() const {
  std::string out;
  display_into(*this, out);
  return out;
}

}  // namespace kest::query
