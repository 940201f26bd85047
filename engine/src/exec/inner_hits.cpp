/*
 * Gathers inner-hit specs by walking a scoring-expression tree with SpecWalk. The walker carries a
 * BindContext whose nested scope follows the walk, plus the scoring mode and the caller's output
 * vector. A nested clause with inner_hits binds its inner query in the scope it just entered and
 * appends its spec before descending, so outer specs precede inner ones. check_fusion reruns the
 * extraction on every fusion source and turns any resulting spec into an error, while
 * check_inner_hits walks a single tree only for its errors.
 */
#include "exec/inner_hits.h"

#include <utility>
#include <variant>

#include "core/json.h"
#include "query/bind/bind.h"
#include "query/parser/overloaded.h"

namespace kest::exec {

namespace {

using E = query::ScoringExpression;

class SpecWalk {
 public:
  SpecWalk(const search::Searcher& searcher, query::Scoring scoring, std::vector<InnerHitSpec>& out)
      : context_(searcher), scoring_(scoring), out_(out) {}

  // `inside` is true once an enclosing nested clause has asked for inner hits. must_not and
  // boosting's negative side are walked too, so their errors are reported as well.
  Result<void> walk(const E& node, bool inside) {
    return std::visit(
        query::detail::Overloaded{
            [&](const E::Bool& n) -> Result<void> {
              for (const query::ExpressionList* list :
                   {&n.must, &n.should, &n.must_not, &n.filter}) {
                KEST_TRY(walk_all(*list, inside));
              }
              return ok();
            },
            [&](const E::DisMax& n) { return walk_all(n.queries, inside); },
            [&](const E::ConstantScore& n) { return walk(*n.filter, inside); },
            [&](const E::Boost& n) { return walk(*n.query, inside); },
            [&](const E::ScriptScore& n) { return walk(*n.query, inside); },
            [&](const E::FunctionScore& n) { return walk(*n.query, inside); },
            [&](const E::Boosting& n) -> Result<void> {
              KEST_TRY(walk(*n.positive, inside));
              return walk(*n.negative, inside);
            },
            [&](const E::Nested& n) { return nested(n, inside); },
            [](const auto&) { return ok(); },
        },
        node.node);
  }

 private:
  Result<void> walk_all(const query::ExpressionList& list, bool inside) {
    for (const E& e : list) KEST_TRY(walk(e, inside));
    return ok();
  }

  Result<void> nested(const E::Nested& n, bool inside) {
    KEST_ASSIGN_OR_RETURN(FieldId field, context_.nested_field("nested", n.path));
    // The guard leaves the scope when this call returns on any path, errors and early returns
    // included. The inner query is bound and walked inside the nested field's scope.
    query::NestedScopeGuard scope = context_.enter_nested(field);
    // Without inner_hits, `inside` passes through unchanged, so a clause below this one may still
    // ask for inner hits.
    if (!n.inner_hits) return walk(*n.query, inside);
    if (inside) {
      return KestError::invalid_query("inner_hits on nested \"" + json::quoted_text(n.path) +
                                      "\": inner_hits inside a nested query that has "
                                      "inner_hits is not supported");
    }
    // Bound before the spec is pushed: a binding error leaves no spec for this clause.
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::BoundQuery> bound,
                          query::bind_query(*n.query, context_, scoring_));
    out_.push_back(InnerHitSpec{n.inner_hits->name.value_or(n.path), n.inner_hits->clone(), field,
                                std::move(bound)});
    // Everything below is walked with `inside` set. For nested "a" with inner_hits holding nested
    // "a.b" with inner_hits, a's spec is pushed, then the walk errors at a.b and the caller
    // discards all specs.
    return walk(*n.query, true);
  }

  query::BindContext context_;
  const query::Scoring scoring_;
  std::vector<InnerHitSpec>& out_;
};

Result<void> check_fusion(const query::RankingExpression& fusion, search::Searcher& searcher) {
  for (const query::QueryExpression& source : fusion.sources) {
    if (const auto* inner = std::get_if<query::RankingExpression>(&source.expression)) {
      KEST_TRY(check_fusion(*inner, searcher));
      continue;
    }
    KEST_ASSIGN_OR_RETURN(
        std::vector<InnerHitSpec> specs,
        extract_inner_hit_specs(std::get<E>(source.expression), searcher, query::Scoring::Scores));
    // The first source that yields any spec fails the whole check; specs already bound for it are
    // dropped.
    if (!specs.empty()) {
      return KestError::invalid_query("inner_hits inside a fusion source is not supported");
    }
  }
  return ok();
}

}  // namespace

Result<std::vector<InnerHitSpec>> extract_inner_hit_specs(const query::ScoringExpression& tree,
                                                          search::Searcher& searcher,
                                                          query::Scoring scoring) {
  std::vector<InnerHitSpec> specs;
  // The walk starts outside any inner-hits clause. On error the partly filled vector is dropped
  // with the error.
  KEST_TRY(SpecWalk(searcher, scoring, specs).walk(tree, false));
  return specs;
}

Result<void> check_inner_hits(const query::QueryExpression& query, search::Searcher& searcher) {
  if (const auto* fusion = std::get_if<query::RankingExpression>(&query.expression)) {
    return check_fusion(*fusion, searcher);
  }
  // Bound with Scores only so the walk runs and reports its errors.
  KEST_ASSIGN_OR_RETURN(
      std::vector<InnerHitSpec> specs,
      extract_inner_hit_specs(std::get<E>(query.expression), searcher, query::Scoring::Scores));
  (void)specs;
  return ok();
}

}  // namespace kest::exec
