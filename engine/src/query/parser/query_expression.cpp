/*
 * Copies and prints the top of a query: a scoring tree, or a rank fusion whose sources are
 * QueryExpressions again and are handled recursively.
 */
#include "query/parser/query_expression.h"

#include <array>

#include "query/parser/numbers.h"
#include "query/parser/overloaded.h"

namespace kest::query {

namespace {

// Indexed by FusionMethod code, so the order follows the enum's: Avg, code 2, reads "avg".
constexpr std::array<std::string_view, 5> kMethodNames = {"rrf", "sum", "avg", "harmonic_mean",
                                                          "geometric_mean"};

}  // namespace

std::string_view name(FusionMethod method) { return kMethodNames[static_cast<size_t>(method)]; }

RankingExpression RankingExpression::clone() const {
  RankingExpression out;
  out.sources.reserve(sources.size());
  for (const auto& s : sources) out.sources.push_back(s.clone());
  out.method = method;
  out.rank_constant = rank_constant;
  out.rank_window_size = rank_window_size;
  out.weights = weights;
  return out;
}

// rank_constant is printed from its float, so 60.0f shows as 60; the window and the weights appear
// only when set.
std::string RankingExpression::display() const {
  std::string out = "fusion(sources: [";
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) out += ", ";
    out += sources[i].display();
  }
  out += "], method: ";
  out += name(method);
  out += ", rank_constant: " + plain_decimal(rank_constant);
  if (rank_window_size) out += ", rank_window_size: " + std::to_string(*rank_window_size);
  if (weights) {
    out += ", weights: [";
    for (size_t i = 0; i < weights->size(); ++i) {
      if (i > 0) out += ", ";
      out += plain_decimal((*weights)[i]);
    }
    out += ']';
  }
  out += ')';
  return out;
}

// A tree answers with its kind's own code, a fusion with kFusionTag.
uint8_t QueryExpression::tag() const noexcept {
  if (const auto* tree = std::get_if<ScoringExpression>(&expression)) {
    return static_cast<uint8_t>(tree->kind());
  }
  return kFusionTag;
}

QueryExpression QueryExpression::clone() const {
  // Each alternative's clone converts back through the matching implicit constructor; fusion
  // sources are cloned recursively by RankingExpression::clone.
  return std::visit([](const auto& e) { return QueryExpression(e.clone()); }, expression);
}

std::string QueryExpression::display() const {
  return std::visit([](const auto& e) { return e.display(); }, expression);
}

}  // namespace kest::query
