#pragma once

// The span queries: span_term (one term), span_near (terms of one field near
// each other, in order or not, within a slop), span_not (the include query's
// documents that the exclude query does not match anywhere) and span_first
// (the inner query's matches that end at or before a position).
//
// A span made of positions p1 <= ... <= pk ends at pk + 1. span_first
// pushes its end into the queries inside it as a limit (nested span_first
// clauses apply the smallest end), so positions beyond it are never counted;
// span_not limits only its include side. span_not compares documents, not
// positions: a document is dropped when the exclude query matches it
// anywhere.
//
// Every span query scores with BM25 over its frequency (span_term: the term
// frequency, or under a limit the occurrences within it; span_near: the
// sloppy frequency of near_spans.h) and the sum of its terms' IDF; span_not
// scores as its include query. They match only postings with positions: a
// segment without them contributes nothing and raises nothing.
//
// span_term refuses fields mapped as neither text nor keyword; span_near
// checks no field kind and matches nothing where there are no positions.
// Both refuse a text or keyword field mapped with index: false, which keeps
// no terms at all.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/query.h"
#include "search/term_states.h"

namespace kest::query {

class BoundSpanQuery : public BoundQuery {
 public:
  // The segment's supplier with an end limit (none: no limit), or nullptr
  // when the query cannot match there.
  virtual Result<std::unique_ptr<ScorerSupplier>> span_scorer_supplier(
      const segment::SegmentReader& segment, std::optional<uint32_t> limit) const = 0;

  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const final {
    return span_scorer_supplier(segment, std::nullopt);
  }
};

class SpanQuery : public Query {
 public:
  // The scoring argument reaches the inner queries; span queries always
  // score.
  virtual Result<std::unique_ptr<BoundSpanQuery>> bind_span(BindContext& context,
                                                            Scoring scoring) const = 0;

  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const final;
};

class SpanTermQuery final : public SpanQuery {
 public:
  SpanTermQuery(std::string field, std::string term)
      : field_(std::move(field)), term_(std::move(term)) {}

  // InvalidQuery for a field mapped as neither text nor keyword.
  Result<std::unique_ptr<BoundSpanQuery>> bind_span(BindContext& context,
                                                    Scoring scoring) const override;

 private:
  const std::string field_;
  const std::string term_;
};

class SpanNearQuery final : public SpanQuery {
 public:
  SpanNearQuery(std::string field, std::vector<std::string> terms, uint32_t slop, bool in_order)
      : field_(std::move(field)), terms_(std::move(terms)), slop_(slop), in_order_(in_order) {}

  Result<std::unique_ptr<BoundSpanQuery>> bind_span(BindContext& context,
                                                    Scoring scoring) const override;

 private:
  const std::string field_;
  const std::vector<std::string> terms_;  // clause order
  const uint32_t slop_;
  const bool in_order_;
};

class SpanNotQuery final : public SpanQuery {
 public:
  // REQUIRES: neither is null.
  SpanNotQuery(std::unique_ptr<SpanQuery> include, std::unique_ptr<SpanQuery> exclude)
      : include_(std::move(include)), exclude_(std::move(exclude)) {}

  // Binds include, then exclude; the first error ends the bind.
  Result<std::unique_ptr<BoundSpanQuery>> bind_span(BindContext& context,
                                                    Scoring scoring) const override;

 private:
  const std::unique_ptr<SpanQuery> include_;
  const std::unique_ptr<SpanQuery> exclude_;
};

class SpanFirstQuery final : public SpanQuery {
 public:
  // REQUIRES: match is not null.
  SpanFirstQuery(std::unique_ptr<SpanQuery> match, uint32_t end)
      : match_(std::move(match)), end_(end) {}

  Result<std::unique_ptr<BoundSpanQuery>> bind_span(BindContext& context,
                                                    Scoring scoring) const override;

 private:
  const std::unique_ptr<SpanQuery> match_;
  const uint32_t end_;
};

// span_term and span_near bound: the terms' states in clause order (one for
// span_term, which is an ordered near of one term: its frequency is then the
// term frequency).
class BoundSpanNearQuery final : public BoundSpanQuery {
 public:
  BoundSpanNearQuery(std::vector<search::TermStates> terms, uint32_t slop, bool in_order,
                     float weight, float avg_length)
      : terms_(std::move(terms)), slop_(slop), in_order_(in_order), weight_(weight),
        avg_length_(avg_length) {}

  // None when some term is absent from the segment or its postings carry no
  // positions.
  Result<std::unique_ptr<ScorerSupplier>> span_scorer_supplier(
      const segment::SegmentReader& segment, std::optional<uint32_t> limit) const override;

  float weight() const noexcept { return weight_; }

 private:
  const std::vector<search::TermStates> terms_;
  const uint32_t slop_;
  const bool in_order_;
  const float weight_;
  const float avg_length_;
};

class BoundSpanNotQuery final : public BoundSpanQuery {
 public:
  BoundSpanNotQuery(std::unique_ptr<BoundSpanQuery> include,
                    std::unique_ptr<BoundSpanQuery> exclude)
      : include_(std::move(include)), exclude_(std::move(exclude)) {}

  // None when include has none; the exclude side takes no limit.
  Result<std::unique_ptr<ScorerSupplier>> span_scorer_supplier(
      const segment::SegmentReader& segment, std::optional<uint32_t> limit) const override;

 private:
  const std::unique_ptr<BoundSpanQuery> include_;
  const std::unique_ptr<BoundSpanQuery> exclude_;
};

class BoundSpanFirstQuery final : public BoundSpanQuery {
 public:
  BoundSpanFirstQuery(std::unique_ptr<BoundSpanQuery> inner, uint32_t end)
      : inner_(std::move(inner)), end_(end) {}

  // The inner query's supplier under the smaller of end and limit.
  Result<std::unique_ptr<ScorerSupplier>> span_scorer_supplier(
      const segment::SegmentReader& segment, std::optional<uint32_t> limit) const override;

 private:
  const std::unique_ptr<BoundSpanQuery> inner_;
  const uint32_t end_;
};

}  // namespace kest::query
