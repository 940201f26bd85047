#pragma once

// Parses, binds and runs a query over every segment of a PositionalIndex.

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "query/bind/bind.h"
#include "query/parser/parser.h"
#include "query/phrase/slots.h"
#include "positional_index.h"
#include "scoring/list_scorer.h"

namespace kest::query::testing {

using scoring::testing::Hit;
using PerSegment = std::vector<std::vector<DocId>>;

inline Result<std::unique_ptr<BoundQuery>> try_bind(PositionalIndex& index, std::string_view text) {
  KEST_ASSIGN_OR_RETURN(ScoringExpression tree, parser::parse_query(json::parse(text).value()));
  return bind_query(tree, index.searcher(), Scoring::Scores);
}

inline std::unique_ptr<BoundQuery> bind_ok(PositionalIndex& index, std::string_view text) {
  auto bound = try_bind(index, text);
  EXPECT_TRUE(bound.has_value()) << text << ": " << bound.error().display();
  return bound ? std::move(bound).value() : nullptr;
}

inline std::vector<std::vector<Hit>> hits(const BoundQuery& q, const PositionalIndex& index) {
  std::vector<std::vector<Hit>> out;
  for (size_t s = 0; s < index.segment_count(); ++s) {
    auto supplier = q.scorer_supplier(index.reader(s)).value();
    out.push_back(supplier == nullptr
                      ? std::vector<Hit>()
                      : scoring::testing::drain(*std::move(*supplier).scorer().value()));
  }
  return out;
}

inline PerSegment docs_of(const std::vector<std::vector<Hit>>& per_segment) {
  PerSegment out;
  for (const auto& hs : per_segment) {
    out.emplace_back();
    for (const Hit& h : hs) out.back().push_back(h.doc);
  }
  return out;
}

// The score of frequency f on document d of segment s of the body field
// under the weight, by the formula every positional query scores with.
inline float body_score(const PositionalIndex& index, size_t s, DocId d, float weight, float f) {
  const float avgdl = index.store().field_stats("body").avg_length;
  return positional::FrequencyScoring::open(index.reader(s), kBody, weight, avgdl)
      .value()
      .score(f, d);
}

}  // namespace kest::query::testing
