#pragma once

// The top of a search request's query: one query tree, or a rank fusion of
// several queries, each of which may be a fusion again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query/parser/scoring_expression.h"

namespace kest::query {

// Codes are fixed; the searcher gives them their meaning.
enum class FusionMethod : uint8_t {
  Rrf = 0,
  Sum = 1,
  Avg = 2,
  HarmonicMean = 3,
  GeometricMean = 4,
};
std::string_view name(FusionMethod method);

struct QueryExpression;

struct RankingExpression {
  std::vector<QueryExpression> sources;  // at least two, request order
  FusionMethod method = FusionMethod::Rrf;
  float rank_constant = 60.0f;
  std::optional<uint64_t> rank_window_size;  // absent: the searcher's default
  std::optional<std::vector<float>> weights;  // one per source when present

  RankingExpression clone() const;
  std::string display() const;
};

struct QueryExpression {
  // Tags 0 to 26 are the ScoringExpression kinds, held as themselves.
  static constexpr uint8_t kFusionTag = 27;

  QueryExpression(ScoringExpression tree)  // NOLINT: a plain query is held as itself
      : expression(std::move(tree)) {}
  QueryExpression(RankingExpression fusion)  // NOLINT
      : expression(std::move(fusion)) {}

  uint8_t tag() const noexcept;
  QueryExpression clone() const;
  // The tree's display form, or fusion(sources: [...], method: ..., ...).
  std::string display() const;

  std::variant<ScoringExpression, RankingExpression> expression;
};

}  // namespace kest::query
