#pragma once

// Binding: turns a parsed query tree into the bound query of one search.
//
// Everything that depends on the index but not on a segment is settled here:
// field kinds, analysed query text, term statistics, the nested scope. The
// result is shared read-only by the threads that search the segments. Each
// node kind is bound by its query type; terms binds as a bool of should term
// queries (a longer list, or in filter context any of two values or more,
// as a union of its values, terms_query.h) and
// multi_match as a dis_max of one match query per field. A term written
// several times in a terms list or among a bool's should clauses (unless
// minimum_should_match counts them one by one) binds once, boosted by its
// count. Every
// node kind of the tree has a binding; what a kind cannot honour is refused
// by its own query type.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "query/bind_context.h"
#include "query/parser/scoring_expression.h"
#include "query/query.h"

namespace kest::search {
class Searcher;
}  // namespace kest::search

namespace kest::query {

// Binds the tree to the searcher's snapshot at the root level, in a context
// of its own: the entry point of a search. The bound query keeps nothing of
// the tree, which may go away afterwards. Binding stops at the first error
// (in compound queries, the first failing clause in list order) and adds no
// message of its own: every error is the failing query type's, unchanged.
Result<std::unique_ptr<BoundQuery>> bind_query(const ScoringExpression& tree,
                                               const search::Searcher& searcher, Scoring scoring);

// Binds the tree within a binding under way, in the context's nested scope.
Result<std::unique_ptr<BoundQuery>> bind_query(const ScoringExpression& tree,
                                               BindContext& context, Scoring scoring);

// Refuses a multi_match field entry that would silently match nothing: one
// holding "*" or "?" that names no field (other engines' patterns; the
// message lists the fields it can search in the context's nested scope), one
// on a field that keeps no terms, and one holding "^" that names no field
// (other engines' boosts; the message gives the dis_max that reads them).
Result<void> check_multi_match_fields(const BindContext& context,
                                      const ScoringExpression::MultiMatch& n);
// The check of the fields that keep no terms alone, for clause counting,
// which comes before binding and would otherwise refuse such a field as a
// match.
Result<void> check_multi_match_terms(const search::Searcher& searcher,
                                     const ScoringExpression::MultiMatch& n);

// The distinct values in order of first appearance, each with the times it
// was written.
std::vector<std::pair<std::string, uint32_t>> counted_values(const std::vector<std::string>& values);

// A bool's should clauses with each term clause written more than once kept
// once, where it first stands, with the times it was written; every other
// clause with 1. Borrows the list.
struct CountedClause {
  const ScoringExpression* expression;
  size_t count;
};
std::vector<CountedClause> counted_should_clauses(const ExpressionList& list);

// A node of a query tree as a Query, so that compound queries can hold
// sub-trees and bind them like any other query. It borrows the node, which
// must outlive every call of bind.
class ExpressionQuery final : public Query {
 public:
  explicit ExpressionQuery(const ScoringExpression& tree) : tree_(tree) {}

  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override {
    return bind_query(tree_, context, scoring);
  }

 private:
  const ScoringExpression& tree_;
};


}  // namespace kest::query
