#pragma once

// The clause count of a request: how many clauses every query it carries
// expands to, summed over all of them (the query or each source of a rank
// fusion, the query of every filter and filters aggregation at any depth,
// the rescore query), and refused past kMaxClauseCount before any of them
// is bound or searched.
//
// Every clause form is counted by one rule: a clause counts the scorers its
// binding reads postings or values through, and at least one. So a term,
// range, exists, prefix, wildcard, regexp, fuzzy, geo, knn, match_all or
// match_none clause counts one; a match or match_bool_prefix one per
// distinct analysed word (its prefix last word one more), on each field of
// a multi_match; a match_phrase one per term of every place; a span clause
// one per term; a terms list one per distinct value, at most
// kTermsCountedUpTo (a long list is walked as one union, its values read
// in spans and its memory that of its values, not a disjunction of
// scorers); a bool or dis_max the sum of its
// clauses, a term written more than once among a bool's should clauses once
// (it is scored once with its count) unless minimum_should_match above 1
// counts the repeats one by one; the wrapping clauses (boost,
// constant_score, nested, function_score, script_score, boosting) what they
// wrap.
//
// The count runs the analysis binding would run, and no more: nothing is
// looked up in a segment, so a request it refuses has cost its parse and
// the analysis of its texts.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "core/result.h"
#include "query/parser/query_expression.h"
#include "query/parser/scoring_expression.h"

namespace kest::search {
class Searcher;
}  // namespace kest::search

namespace kest::query {

// The most clauses one request may expand to. Each becomes a scorer of its
// own per segment searched, and the time of a disjunction grows with its
// clauses times its matches, so a request of a few hundred KB of distinct
// words would take gigabytes and minutes.
inline constexpr size_t kMaxClauseCount = 1024;

// What a terms list counts at most.
inline constexpr size_t kTermsCountedUpTo = 64;

// The clauses the tree expands to under the rule above. Errors: the
// analysis errors binding would give (an unknown analyzer, a
// match_bool_prefix or match_phrase on a field of another kind than text
// or keyword).
Result<size_t> count_clauses(const ScoringExpression& tree, const search::Searcher& searcher);

// One request's count, part by part.
class RequestClauses {
 public:
  // The searcher, and every tree added, must outlive the count.
  explicit RequestClauses(const search::Searcher& searcher) : searcher_(searcher) {}

  // Adds the clauses of one part of the request, named by part ("the query",
  // "aggregation `by_tag`", ...). InvalidQuery once the sum passes
  // kMaxClauseCount, naming the sum and the part that passed it; else the
  // errors of count_clauses.
  Result<void> add(const ScoringExpression& tree, std::string_view part);
  // Every source of the fusion, numbered from 1 in request order; a plain
  // tree as add does.
  Result<void> add(const QueryExpression& query, std::string_view part);

  // The exact count once it came near the limit; below, a bound of it.
  size_t total() const noexcept { return total_; }

 private:
  // The count exact from here on: the parts counted by their bound so far
  // counted again.
  Result<void> count_exactly();

  const search::Searcher& searcher_;
  // Until the sum could pass the limit, each part counts every clause as
  // written (a repeated should term, a terms list's repeated values): no
  // index of the clauses is built, which would cost a wide request more
  // than its parse. Those parts are kept to count exactly once the bound
  // passes the limit (they pass it seldom; most requests have one part).
  boost::container::small_vector<const ScoringExpression*, 2> bounded_;
  bool exact_ = false;
  size_t total_ = 0;
};

}  // namespace kest::query
