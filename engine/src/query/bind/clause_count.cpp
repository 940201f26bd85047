/*
 * Counts clauses by visiting the expression tree with Counter in one of two modes. The cheap mode
 * gives a bound that counts terms values and should clauses as written. The exact mode drops
 * repeated values and repeated should clauses. RequestClauses sums parts by their bound while that
 * sum fits kMaxClauseCount and remembers each part. Once a bound would pass the limit, it recounts
 * the remembered parts exactly and counts every later part exactly, failing when the exact total
 * passes the limit.
 */
#include "query/bind/clause_count.h"

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "query/bind/bind.h"
#include "query/bind/match_query.h"
#include "query/phrase/phrase_query.h"
#include "search/searcher.h"

namespace kest::query {
namespace {

using E = ScoringExpression;
using Count = Result<size_t>;

// Terms of a span clause: what its binding builds term states for.
size_t span_terms(const SpanExpression& e) {
  using S = SpanExpression;
  if (std::holds_alternative<S::SpanTerm>(e.node)) return 1;
  if (const auto* n = std::get_if<S::SpanNear>(&e.node)) return n->terms.size();
  if (const auto* n = std::get_if<S::SpanNot>(&e.node)) {
    return span_terms(*n->include) + span_terms(*n->exclude);
  }
  // Only SpanFirst is left, and it counts the clause it wraps.
  return span_terms(*std::get<S::SpanFirst>(e.node).match);
}

// Distinct values of a terms list, counted no further than the most it
// counts for; a short list by a pass over its pairs, which costs less than
// an index of them.
constexpr size_t kPairwiseDistinctUpTo = 16;

size_t terms_values(const std::vector<std::string>& values) {
  // A value counts only if it does not occur earlier in the list. Example: ["a", "b", "a"] gives 1
  // + 1 + 0 = 2, at most 120 comparisons for 16 values.
  if (values.size() <= kPairwiseDistinctUpTo) {
    size_t n = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      n += std::find(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i),
                     values[i]) == values.begin() + static_cast<std::ptrdiff_t>(i)
               ? 1u
               : 0u;
    }
    return n;
  }
  // The views point into values, which outlive the set. The loop stops once kTermsCountedUpTo
  // distinct values are seen, so the result never passes 64 and the set stops growing.
  std::unordered_set<std::string_view> seen;
  for (const std::string& v : values) {
    seen.insert(v);
    if (seen.size() == kTermsCountedUpTo) break;
  }
  return seen.size();
}

// One overload per node kind, so that a kind added to the tree does not
// compile until it is counted. Every result is at least 1. Not exact, the
// count is a bound of the exact one: repeated values and should terms count
// as written.
class Counter {
 public:
  Counter(const search::Searcher& searcher, bool exact) : searcher_(searcher), exact_(exact) {}

  Count operator()(const E::Terms& n) const {
    // The bound counts every written value, capped at kTermsCountedUpTo. An empty list still
    // counts 1.
    const size_t values =
        exact_ ? terms_values(n.values) : std::min(n.values.size(), kTermsCountedUpTo);
    return std::max<size_t>(1, values);
  }
  Count operator()(const E::Match& n) const {
    return MatchQuery::clause_count(searcher_, n.field, n.query, n.analyzer);
  }
  Count operator()(const E::MatchBoolPrefix& n) const {
    return MatchQuery::clause_count(searcher_, n.field, n.query, n.analyzer,
                                    MatchQuery::LastToken::Prefix);
  }
  Count operator()(const E::MultiMatch& n) const {
    const MatchQuery::LastToken last =
        n.last_token_prefix ? MatchQuery::LastToken::Prefix : MatchQuery::LastToken::Term;
    // The multi_match check runs before any field is counted, so its error comes first.
    KEST_TRY(check_multi_match_terms(searcher_, n));
    size_t sum = 0;
    for (const std::string& field : n.fields) {
      KEST_ASSIGN_OR_RETURN(size_t c,
                            MatchQuery::clause_count(searcher_, field, n.query, n.analyzer, last));
      sum += c;
    }
    // Fields add up: two fields whose text gives 3 words each count 6.
    return std::max<size_t>(1, sum);
  }
  Count operator()(const E::MatchPhrase& n) const {
    return MatchPhraseQuery(n.field, n.query, n.analyzer).clause_count(searcher_);
  }
  Count operator()(const E::Span& n) const {
    return std::max<size_t>(1, span_terms(n.expression));
  }
  Count operator()(const E::Bool& n) const {
    size_t sum = 0;
    KEST_TRY(add_all(n.must, sum));
    KEST_TRY(add_all(n.must_not, sum));
    KEST_TRY(add_all(n.filter, sum));
    // Repeated should clauses collapse only in exact mode with minimum_should_match absent
    // (value_or gives 0) or at most 1. Otherwise each repeat counts, keeping the bound at least
    // the exact count.
    if (!exact_ || n.minimum_should_match.value_or(0) > 1) {
      KEST_TRY(add_all(n.should, sum));
    } else {
      // Each entry counted_should_clauses returns is counted once.
      for (const CountedClause& c : counted_should_clauses(n.should)) {
        KEST_ASSIGN_OR_RETURN(size_t one, (*this)(*c.expression));
        sum += one;
      }
    }
    return std::max<size_t>(1, sum);
  }
  Count operator()(const E::DisMax& n) const {
    size_t sum = 0;
    KEST_TRY(add_all(n.queries, sum));
    return std::max<size_t>(1, sum);
  }
  Count operator()(const E::ConstantScore& n) const { return (*this)(*n.filter); }
  Count operator()(const E::Nested& n) const { return (*this)(*n.query); }
  Count operator()(const E::Boost& n) const { return (*this)(*n.query); }
  Count operator()(const E::ScriptScore& n) const { return (*this)(*n.query); }
  Count operator()(const E::FunctionScore& n) const { return (*this)(*n.query); }
  Count operator()(const E::Boosting& n) const {
    KEST_ASSIGN_OR_RETURN(size_t positive, (*this)(*n.positive));
    KEST_ASSIGN_OR_RETURN(size_t negative, (*this)(*n.negative));
    // Neither side is below 1, so a boosting clause counts at least 2.
    return positive + negative;
  }
  // The leaves: one scorer each.
  Count operator()(const E::Term&) const { return size_t{1}; }
  Count operator()(const E::Exists&) const { return size_t{1}; }
  Count operator()(const E::Prefix&) const { return size_t{1}; }
  Count operator()(const E::GeoDistance&) const { return size_t{1}; }
  Count operator()(const E::GeoBoundingBox&) const { return size_t{1}; }
  Count operator()(const E::GeoShape&) const { return size_t{1}; }
  Count operator()(const E::Range&) const { return size_t{1}; }
  Count operator()(const E::Fuzzy&) const { return size_t{1}; }
  Count operator()(const E::Regexp&) const { return size_t{1}; }
  Count operator()(const E::Wildcard&) const { return size_t{1}; }
  Count operator()(const E::Knn&) const { return size_t{1}; }
  Count operator()(const E::MatchAll&) const { return size_t{1}; }
  Count operator()(const E::MatchNone&) const { return size_t{1}; }

  // std::visit needs an overload for every node alternative, which is what makes an uncounted kind
  // fail to compile.
  Count operator()(const ScoringExpression& tree) const { return std::visit(*this, tree.node); }

 private:
  // Returns at the first error with sum partly added; callers pass the error on and drop the sum.
  Result<void> add_all(const ExpressionList& list, size_t& sum) const {
    for (const ScoringExpression& e : list) {
      KEST_ASSIGN_OR_RETURN(size_t one, (*this)(e));
      sum += one;
    }
    return ok();
  }

  const search::Searcher& searcher_;
  const bool exact_;
};

}  // namespace

Result<size_t> count_clauses(const ScoringExpression& tree, const search::Searcher& searcher) {
  return Counter(searcher, /*exact=*/true)(tree);
}

// Exact mode is never left again. total_ is rebuilt from the remembered parts, which are then
// dropped since total_ now holds them.
Result<void> RequestClauses::count_exactly() {
  exact_ = true;
  total_ = 0;
  for (const ScoringExpression* tree : bounded_) {
    // The bounds summed within the limit: so do these.
    KEST_ASSIGN_OR_RETURN(const size_t n, count_clauses(*tree, searcher_));
    total_ += n;
  }
  bounded_.clear();
  return ok();
}

Result<void> RequestClauses::add(const ScoringExpression& tree, std::string_view part) {
  // Example: total 1000 and bound 20 gives 1020 <= 1024, so the part is kept uncounted. With bound
  // 30, 1030 passes the limit, so earlier parts are recounted exactly and this part is counted
  // exactly below, once, as it was never added to bounded_.
  if (!exact_) {
    KEST_ASSIGN_OR_RETURN(const size_t bound, Counter(searcher_, /*exact=*/false)(tree));
    if (total_ + bound <= kMaxClauseCount) {
      total_ += bound;
      bounded_.push_back(&tree);
      return ok();
    }
    KEST_TRY(count_exactly());
  }
  KEST_ASSIGN_OR_RETURN(const size_t n, count_clauses(tree, searcher_));
  total_ += n;
  // total_ keeps the sum that passed the limit, so the message below reports it.
  if (total_ <= kMaxClauseCount) return ok();
  return KestError::invalid_query(
      "request expands to " + std::to_string(total_) + " clauses, more than max_clause_count (" +
      std::to_string(kMaxClauseCount) +
      "): its query, aggregations and rescore count together, and the count passed the limit "
      "at " + std::string(part) + "; a terms query counts at most " +
      std::to_string(kTermsCountedUpTo) + " clauses however many values it takes");
}

Result<void> RequestClauses::add(const QueryExpression& query, std::string_view part) {
  if (const auto* tree = std::get_if<ScoringExpression>(&query.expression)) {
    return add(*tree, part);
  }
  // Any expression that is not a scoring tree is a rank fusion here. Each source is added as its
  // own part, named for example "the query, fusion source 2".
  const RankingExpression& fusion = std::get<RankingExpression>(query.expression);
  for (size_t i = 0; i < fusion.sources.size(); ++i) {
    KEST_TRY(add(fusion.sources[i], std::string(part) + ", fusion source " + std::to_string(i + 1)));
  }
  return ok();
}

}  // namespace kest::query
