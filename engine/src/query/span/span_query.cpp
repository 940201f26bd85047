/*
 * Binds the span queries and builds their per-segment scorers. Binding checks the field and
 * gathers term statistics into a BoundSpanNearQuery whose weight is the sum of its terms' idf;
 * span_term binds as a one-term near. Per segment, span_first passes a tightened end limit down to
 * its inner near. span_not wraps its include supplier with an exclude scorer that is only advanced
 * to include's documents. A near builds one positional slot per term. A PositionalScorer then
 * combines those slots, the FrequencyScoring opened from the weight and average length, and a
 * NearFrequency.
 */
#include "query/span/span_query.h"

#include <algorithm>
#include <utility>

#include "query/bind_context.h"
#include "query/field_kind.h"
#include "query/phrase/positional_postings.h"
#include "query/phrase/slots.h"
#include "query/span/near_spans.h"
#include "scoring/bm25_weight.h"
#include "search/searcher.h"
#include "segment/segment_reader.h"

namespace kest::query {
namespace {

using positional::FrequencyScoring;
using positional::PositionalPostings;
using positional::Slot;

// The frequency of span_term and span_near on the document the slots stand
// on. Each term is a slot whose offset is its clause index; the slots are
// leapfrogged cheapest first and their positions read back in clause order.
class NearFrequency {
 public:
  // The position lists and cursors are reused from document to document; both frequency functions
  // reassign the cursors on every call.
  NearFrequency(size_t terms, uint32_t slop, bool in_order, std::optional<uint32_t> limit)
      : positions_(terms), slop_(slop), in_order_(in_order), limit_(limit) {}

  // No screening: every slot is aligned before positions are read.
  size_t screened(std::span<const Slot> slots) const { return slots.size(); }
  bool plausible(std::span<Slot>) { return true; }
  std::optional<uint64_t> bound(std::span<const Slot>) const { return std::nullopt; }

  float operator()(std::span<Slot> slots) {
    // With an end limit, even a single term must read its positions, since each occurrence is
    // checked against the end.
    if (slots.size() == 1 && !limit_) {
      // One term: every occurrence is an ordered match of width 0, and an
      // unordered near counts one window per document.
      return in_order_ ? static_cast<float>(slots.front().single()->tf()) : 1.0f;
    }
    for (Slot& s : slots) {
      // A slot whose positions cannot be read gives this document frequency 0.
      if (!s.read_positions(positions_[s.offset()])) return 0.0f;
    }
    return in_order_ ? span::ordered_frequency(positions_, slop_, limit_, cursors_)
                     : span::unordered_frequency(positions_, slop_, limit_, cursors_);
  }

 private:
  std::vector<std::vector<uint32_t>> positions_;  // by clause index
  std::vector<size_t> cursors_;
  uint32_t slop_;
  bool in_order_;
  std::optional<uint32_t> limit_;
};

// Holds the segment reader by reference, so the reader must outlive this supplier.
class SpanNearScorerSupplier final : public ScorerSupplier {
 public:
  SpanNearScorerSupplier(const segment::SegmentReader& segment, std::vector<Slot> slots,
                         FieldId field, uint64_t cost, uint32_t slop, bool in_order,
                         std::optional<uint32_t> limit, float weight, float avg_length)
      : segment_(segment), slots_(std::move(slots)), field_(field), cost_(cost), slop_(slop),
        in_order_(in_order), limit_(limit), weight_(weight), avg_length_(avg_length) {}

  uint64_t cost() const override { return cost_; }
  // Moves the slots out, so the supplier is spent after one call.
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    KEST_ASSIGN_OR_RETURN(FrequencyScoring scoring,
                          FrequencyScoring::open(segment_, field_, weight_, avg_length_));
    const size_t terms = slots_.size();
    return std::unique_ptr<scoring::Scorer>(
        std::make_unique<positional::PositionalScorer<NearFrequency>>(
            std::move(slots_), std::move(scoring), NearFrequency(terms, slop_, in_order_, limit_)));
  }

 private:
  const segment::SegmentReader& segment_;
  std::vector<Slot> slots_;
  const FieldId field_;
  const uint64_t cost_;
  const uint32_t slop_;
  const bool in_order_;
  const std::optional<uint32_t> limit_;
  const float weight_;
  const float avg_length_;
};

// The include scorer's documents that the exclude scorer does not hold; the
// exclude side is only ever advanced to documents include stands on.
class SpanNotScorer final : public scoring::Scorer {
 public:
  SpanNotScorer(std::unique_ptr<scoring::Scorer> include, std::unique_ptr<scoring::Scorer> exclude)
      : include_(std::move(include)), exclude_(std::move(exclude)) {
    // Runs the exclusion check on the document include already stands on, so the scorer's first
    // document passes the same test as later ones.
    skip(include_->doc_id());
  }

  DocId doc_id() const override { return include_->doc_id(); }
  DocId next() override { return skip(include_->next()); }
  DocId advance(DocId target) override { return skip(include_->advance(target)); }
  float score() override { return include_->score(); }

 private:
  DocId skip(DocId d) {
    // A null exclude, meaning the segment had no exclude supplier, keeps every include document.
    if (exclude_ == nullptr) return d;
    while (d != kNoMoreDocs && exclude_->advance(d) == d) d = include_->next();
    return d;
  }

  std::unique_ptr<scoring::Scorer> include_;
  std::unique_ptr<scoring::Scorer> exclude_;
};

class SpanNotScorerSupplier final : public ScorerSupplier {
 public:
  SpanNotScorerSupplier(std::unique_ptr<ScorerSupplier> include,
                        std::unique_ptr<ScorerSupplier> exclude)
      : include_(std::move(include)), exclude_(std::move(exclude)) {}

  // The cost follows include alone, since exclusion can only remove documents.
  uint64_t cost() const override { return include_->cost(); }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> include, std::move(*include_).scorer());
    std::unique_ptr<scoring::Scorer> exclude;
    // A segment without an exclude supplier leaves exclude null, which SpanNotScorer treats as
    // excluding nothing.
    if (exclude_ != nullptr) {
      KEST_ASSIGN_OR_RETURN(exclude, std::move(*exclude_).scorer());
    }
    return std::unique_ptr<scoring::Scorer>(
        std::make_unique<SpanNotScorer>(std::move(include), std::move(exclude)));
  }

 private:
  std::unique_ptr<ScorerSupplier> include_;
  std::unique_ptr<ScorerSupplier> exclude_;
};

float idf(const scoring::FieldStats& stats, const search::TermStates& states) {
  return scoring::bm25_idf(stats.doc_count, states.doc_freq);
}

Result<std::unique_ptr<BoundSpanQuery>> bind_near(const search::Searcher& searcher,
                                                  const std::string& field,
                                                  const std::vector<std::string>& terms,
                                                  uint32_t slop, bool in_order) {
  KEST_ASSIGN_OR_RETURN(const scoring::FieldStats stats, searcher.store().load_field_stats(field));
  std::vector<search::TermStates> states;
  states.reserve(terms.size());
  float weight = 0.0f;
  for (const std::string& term : terms) {
    KEST_ASSIGN_OR_RETURN(search::TermStates s,
                          search::TermStates::build(searcher, field, as_bytes(term)));
    // The near's weight is the sum of its terms' idf: terms with idf 1.2 and 0.8 weigh 2.0.
    weight += idf(stats, s);
    states.push_back(std::move(s));
  }
  return std::unique_ptr<BoundSpanQuery>(std::make_unique<BoundSpanNearQuery>(
      std::move(states), slop, in_order, weight, stats.avg_length));
}

}  // namespace

Result<std::unique_ptr<BoundQuery>> SpanQuery::bind(BindContext& context, Scoring scoring) const {
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundSpanQuery> bound, bind_span(context, scoring));
  return std::unique_ptr<BoundQuery>(std::move(bound));
}

Result<std::unique_ptr<BoundSpanQuery>> SpanTermQuery::bind_span(BindContext& context,
                                                                 Scoring) const {
  KEST_TRY(field_kind::require_text_or_keyword(context.searcher(), field_, "span_term"));
  KEST_TRY(field_kind::require_terms(context.searcher(), field_, "span_term"));
  // span_term binds as an ordered near of one term with slop 0, so it shares the near scorer and
  // its single-term fast path.
  return bind_near(context.searcher(), field_, {term_}, 0, true);
}

Result<std::unique_ptr<BoundSpanQuery>> SpanNearQuery::bind_span(BindContext& context,
                                                                 Scoring) const {
  KEST_TRY(field_kind::require_terms(context.searcher(), field_, "span_near"));
  return bind_near(context.searcher(), field_, terms_, slop_, in_order_);
}

Result<std::unique_ptr<BoundSpanQuery>> SpanNotQuery::bind_span(BindContext& context,
                                                                Scoring scoring) const {
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundSpanQuery> include,
                        include_->bind_span(context, scoring));
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundSpanQuery> exclude,
                        exclude_->bind_span(context, scoring));
  return std::unique_ptr<BoundSpanQuery>(
      std::make_unique<BoundSpanNotQuery>(std::move(include), std::move(exclude)));
}

Result<std::unique_ptr<BoundSpanQuery>> SpanFirstQuery::bind_span(BindContext& context,
                                                                  Scoring scoring) const {
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundSpanQuery> inner, match_->bind_span(context, scoring));
  return std::unique_ptr<BoundSpanQuery>(std::make_unique<BoundSpanFirstQuery>(std::move(inner), end_));
}

Result<std::unique_ptr<ScorerSupplier>> BoundSpanNearQuery::span_scorer_supplier(
    const segment::SegmentReader& segment, std::optional<uint32_t> limit) const {
  using Out = std::unique_ptr<ScorerSupplier>;
  // A null supplier means nothing matches in this segment; an empty near always gives one.
  if (terms_.empty()) return Out();
  std::vector<Slot> slots;
  slots.reserve(terms_.size());
  // The cost starts at the maximum and keeps the smallest doc_freq, since a match needs every
  // term: doc_freqs 50 and 7 give 7.
  uint64_t cost = UINT64_MAX;
  std::optional<FieldId> field;
  for (size_t i = 0; i < terms_.size(); ++i) {
    const search::SegmentTermState* s = terms_[i].find(segment.segment_id());
    // A term absent from this segment means the near cannot match here.
    if (s == nullptr) return Out();
    KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> bytes,
                          segment.positions_bytes({s->offset, s->doc_freq, s->field, s->end}));
    std::vector<PositionalPostings> one;
    one.reserve(1);
    if (!PositionalPostings::open_back(one, bytes)) return Out();
    // Keeps the first term's field id. terms_ is not empty here and the loop returns early on any
    // miss, so *field below is always set.
    if (!field) field = s->field;
    cost = std::min<uint64_t>(cost, s->doc_freq);
    // The slot offset is the clause index, which NearFrequency uses to place each slot's
    // positions.
    slots.emplace_back(std::move(one), static_cast<uint32_t>(i));
  }
  return Out(std::make_unique<SpanNearScorerSupplier>(segment, std::move(slots), *field, cost,
                                                      slop_, in_order_, limit, weight_,
                                                      avg_length_));
}

Result<std::unique_ptr<ScorerSupplier>> BoundSpanNotQuery::span_scorer_supplier(
    const segment::SegmentReader& segment, std::optional<uint32_t> limit) const {
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> include,
                        include_->span_scorer_supplier(segment, limit));
  // With no include supplier nothing can match, so the exclude supplier is never built.
  if (include == nullptr) return include;
  // Exclude is built through scorer_supplier without the limit, so span_first's end constrains
  // include only.
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> exclude, exclude_->scorer_supplier(segment));
  return std::unique_ptr<ScorerSupplier>(
      std::make_unique<SpanNotScorerSupplier>(std::move(include), std::move(exclude)));
}

Result<std::unique_ptr<ScorerSupplier>> BoundSpanFirstQuery::span_scorer_supplier(
    const segment::SegmentReader& segment, std::optional<uint32_t> limit) const {
  // Nested limits keep the tighter one: end 10 under an outer limit of 6 gives 6, and with no
  // outer limit end_ stands.
  return inner_->span_scorer_supplier(segment, std::min(end_, limit.value_or(end_)));
}

}  // namespace kest::query
