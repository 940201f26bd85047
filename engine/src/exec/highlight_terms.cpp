/*
 * Walks a query tree with a visitor and gathers, per field, the term texts the highlighter will
 * look for. Collector visits scoring-expression nodes: leaf clauses add their value, match-family
 * clauses go through add_analysed, wrappers recurse through inner and all, and span clauses are
 * handed to add_span. Every path writes into one caller-owned TermMap, so terms from several calls
 * accumulate and duplicates collapse in each field's set. The first analyzer failure stops the
 * walk and is returned, and terms added before it stay in the map.
 */
#include "exec/highlight_terms.h"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/analyzer.h"
#include "mapping/field_mapping.h"
#include "query/field_kind.h"
#include "query/parser/overloaded.h"

namespace kest::exec::highlight {
namespace {

using E = query::ScoringExpression;
using S = query::SpanExpression;

// The terms a match-family clause looks for in `field`, chosen as the match
// query binds them: a keyword field holds its values whole, so the whole
// text is its one term unless the clause names an analyzer; a mapped field
// of another kind than text or keyword is matched by the unanalysed text.
Result<void> add_analysed(const search::Searcher& searcher, const std::string& field,
                          const std::string& text, const std::optional<std::string>& analyzer,
                          TermMap& terms) {
  // Null for an unmapped field, which then falls through to analysis with whatever analyzer the
  // store resolves for it.
  const mapping::FieldMapping* mapped = query::field_kind::mapped_field(searcher, field);
  const bool keyword = mapped != nullptr && mapped->field_type.is(mapping::FieldKind::Keyword);
  // The field's entry is created here, before any analysis, so a field can end up present with an
  // empty set when the text yields no token or the analyzer lookup fails.
  TermSet& set = terms[field];
  // For a query text "42" on such a field, "42" is inserted as written and no analyzer is
  // consulted.
  if (mapped != nullptr && !keyword && !mapped->field_type.is(mapping::FieldKind::Text)) {
    set.insert(text);
    return {};
  }
  // The clause's own analyzer wins over the keyword default; with neither, the store alone picks
  // the name from the field.
  std::optional<std::string_view> explicit_name;
  if (analyzer) {
    explicit_name = *analyzer;
  } else if (keyword) {
    explicit_name = "keyword";
  }
  const std::string name = searcher.store().resolve_search_analyzer(field, explicit_name);
  KEST_ASSIGN_OR_RETURN(const analysis::Analyzer* a, searcher.store().analyzers().get(name));
  // Tokens are moved into the set, so a repeated token is kept once: "the the cat", with an
  // analyzer that keeps every word, adds "the" and "cat".
  for (analysis::Token& token : a->analyze(text)) set.insert(std::move(token.text));
  return {};
}

// Only positive span sides are followed: span_not's exclude side is never visited. Nothing here
// can fail, so no Result is returned.
void add_span(const S& span, TermMap& terms) {
  std::visit(query::detail::Overloaded{
                 [&](const S::SpanTerm& n) { terms[n.field].insert(n.value); },
                 [&](const S::SpanNear& n) {
                   TermSet& set = terms[n.field];
                   for (const std::string& t : n.terms) set.insert(t);
                 },
                 [&](const S::SpanNot& n) { add_span(*n.include, terms); },
                 [&](const S::SpanFirst& n) { add_span(*n.match, terms); },
             },
             span.node);
}

// One overload per node kind. The members are const, but they still add to the caller's map
// through the stored reference.
class Collector {
 public:
  Collector(const search::Searcher& searcher, TermMap& terms)
      : searcher_(searcher), terms_(terms) {}

  Result<void> operator()(const E::Term& n) const { return literal(n.field, n.value); }
  Result<void> operator()(const E::Prefix& n) const { return literal(n.field, n.value); }
  Result<void> operator()(const E::Fuzzy& n) const { return literal(n.field, n.value); }
  Result<void> operator()(const E::Wildcard& n) const { return literal(n.field, n.value); }
  Result<void> operator()(const E::Terms& n) const {
    TermSet& set = terms_[n.field];
    for (const std::string& v : n.values) set.insert(v);
    return {};
  }
  Result<void> operator()(const E::Match& n) const {
    return add_analysed(searcher_, n.field, n.query, n.analyzer, terms_);
  }
  Result<void> operator()(const E::MatchPhrase& n) const {
    return add_analysed(searcher_, n.field, n.query, n.analyzer, terms_);
  }
  Result<void> operator()(const E::MatchBoolPrefix& n) const {
    return add_analysed(searcher_, n.field, n.query, n.analyzer, terms_);
  }
  // Each field as the query binds it: a plain match of its own.
  Result<void> operator()(const E::MultiMatch& n) const {
    // Each field is resolved on its own, so one query text can give different tokens per field.
    // The first failing field stops the loop, and the earlier fields keep their terms.
    for (const std::string& field : n.fields) {
      KEST_TRY(add_analysed(searcher_, field, n.query, n.analyzer, terms_));
    }
    return {};
  }
  // The order only decides which analyzer error surfaces first. must_not is left out.
  Result<void> operator()(const E::Bool& n) const {
    KEST_TRY(all(n.must));
    KEST_TRY(all(n.should));
    return all(n.filter);
  }
  Result<void> operator()(const E::DisMax& n) const { return all(n.queries); }
  Result<void> operator()(const E::ConstantScore& n) const { return inner(*n.filter); }
  Result<void> operator()(const E::Boost& n) const { return inner(*n.query); }
  Result<void> operator()(const E::Nested& n) const { return inner(*n.query); }
  Result<void> operator()(const E::ScriptScore& n) const { return inner(*n.query); }
  Result<void> operator()(const E::FunctionScore& n) const { return inner(*n.query); }
  // The negative side is not walked.
  Result<void> operator()(const E::Boosting& n) const { return inner(*n.positive); }
  Result<void> operator()(const E::Span& n) const {
    add_span(n.expression, terms_);
    return {};
  }
  // Regexp, exists, range, geo, knn, match_all, match_none: no literal term.
  template <typename Other>
  Result<void> operator()(const Other&) const {
    // Any node kind without its own overload lands here and adds nothing, so a new clause kind
    // contributes terms only once it gets an overload.
    return {};
  }

 private:
  Result<void> literal(const std::string& field, const std::string& value) const {
    terms_[field].insert(value);
    return {};
  }
  // Visits with this same collector, so nested nodes share searcher_ and terms_.
  Result<void> inner(const E& tree) const { return std::visit(*this, tree.node); }
  Result<void> all(const query::ExpressionList& list) const {
    for (const E& e : list) KEST_TRY(inner(e));
    return {};
  }

  const search::Searcher& searcher_;
  TermMap& terms_;
};

}  // namespace

Result<void> collect_terms(const query::ScoringExpression& tree, const search::Searcher& searcher,
                           TermMap& terms) {
  return std::visit(Collector(searcher, terms), tree.node);
}

Result<void> collect_terms(const query::QueryExpression& query, const search::Searcher& searcher,
                           TermMap& terms) {
  // A plain tree is visited directly; anything else is read as a rank fusion.
  if (const auto* tree = std::get_if<query::ScoringExpression>(&query.expression)) {
    return collect_terms(*tree, searcher, terms);
  }
  // A nested fusion comes back through this overload, so sources at any depth merge into the same
  // map; the first error stops the walk.
  for (const query::QueryExpression& source :
       std::get<query::RankingExpression>(query.expression).sources) {
    KEST_TRY(collect_terms(source, searcher, terms));
  }
  return {};
}

}  // namespace kest::exec::highlight
