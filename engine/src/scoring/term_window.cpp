#include "scoring/term_window.h"

#include <limits>
#include <utility>

#include "core/check.h"
#include "scoring/top_docs_collector.h"

namespace kest::scoring {
namespace {

using inverted::postings::PostingCursor;

enum class Kind : uint8_t { Count, Constant, Uniform, Norms };

// The bar a score must pass to be offered: +infinity when nothing can be
// collected, -infinity while the collector has room, else its threshold.
float threshold(const TopDocsCollector& collector) noexcept {
  if (collector.k() == 0) return std::numeric_limits<float>::infinity();
  if (!collector.full()) return -std::numeric_limits<float>::infinity();
  return collector.min_competitive_score();
}

template <Kind kKind, bool kMasked, bool kPositions>
uint64_t window_loop(PostingCursor& cursor, DocId& doc, uint32_t& tf, const LeadScoring& s,
                     TopDocsCollector& collector, SegmentId segment, const uint64_t* mask,
                     DocId base, DocId end) {
  uint64_t count = 0;
  float t = threshold(collector);
  const float constant = s.constant;
  const UniformBm25& uniform = s.uniform;
  const Bm25Weight& weight = s.weight;
  const uint8_t* norms = s.norms.data();
  const size_t norm_count = s.norms.size();
  cursor.visit_below<kPositions>(end, doc, tf, [&](DocId d, uint32_t f) KEST_INLINE_LAMBDA {
    if constexpr (kKind == Kind::Count) {
      if constexpr (kMasked) {
        const uint32_t bit = d - base;
        count += (mask[bit >> 6] >> (bit & 63)) & 1;
      } else {
        ++count;
      }
    } else {
      float score;
      if constexpr (kKind == Kind::Constant) {
        score = constant;
      } else if constexpr (kKind == Kind::Uniform) {
        score = uniform.score(f);
      } else {
        score = weight.score(f, d < norm_count ? norms[d] : uint8_t{0});
      }
      // An equal score never enters a full collector; a NaN is left to
      // offer's own rule. A masked document is scored anyway: a branch on a
      // mask of scattered deletions mispredicts more than the score costs.
      bool admitted = true;
      if constexpr (kMasked) {
        const uint32_t bit = d - base;
        admitted = ((mask[bit >> 6] >> (bit & 63)) & 1) != 0;
      }
      count += admitted;
      if (admitted & !(score <= t)) t = collector.offer(d, segment, score);
    }
  });
  return count;
}

template <Kind kKind, bool kMasked>
uint64_t by_layout(PostingCursor& cursor, DocId& doc, uint32_t& tf, const LeadScoring& s,
                   TopDocsCollector& collector, SegmentId segment, const uint64_t* mask,
                   DocId base, DocId end) {
  if (cursor.inline_positions()) {
    return window_loop<kKind, kMasked, true>(cursor, doc, tf, s, collector, segment, mask, base,
                                             end);
  }
  return window_loop<kKind, kMasked, false>(cursor, doc, tf, s, collector, segment, mask, base,
                                            end);
}

}  // namespace

TermLead::TermLead(PostingCursor cursor, LeadScoring scoring) noexcept
    : cursor_(cursor), scoring_(std::move(scoring)) {
  if (!cursor_.read(doc_, tf_)) {
    doc_ = kNoMoreDocs;
    tf_ = 0;
  }
}

template <bool kMasked>
uint64_t TermLead::run(TopDocsCollector& collector, SegmentId segment, const uint64_t* mask,
                       DocId base, DocId end) {
  if (doc_ < base && !cursor_.read_until(base, doc_, tf_)) {
    doc_ = kNoMoreDocs;
    tf_ = 0;
  }
  if (doc_ >= end) return 0;
  if (collector.k() == 0) {
    return by_layout<Kind::Count, kMasked>(cursor_, doc_, tf_, scoring_, collector, segment, mask,
                                           base, end);
  }
  switch (scoring_.mode) {
    case LeadScoring::Mode::Constant:
      return by_layout<Kind::Constant, kMasked>(cursor_, doc_, tf_, scoring_, collector, segment,
                                                mask, base, end);
    case LeadScoring::Mode::Uniform:
      return by_layout<Kind::Uniform, kMasked>(cursor_, doc_, tf_, scoring_, collector, segment,
                                               mask, base, end);
    case LeadScoring::Mode::Norms:
      return by_layout<Kind::Norms, kMasked>(cursor_, doc_, tf_, scoring_, collector, segment,
                                             mask, base, end);
  }
  return 0;
}

uint64_t TermLead::score_window(TopDocsCollector& collector, SegmentId segment,
                                const WindowWords* mask, DocId base, DocId end) {
  if (mask == nullptr) return run<false>(collector, segment, nullptr, base, end);
  // A wider or unaligned window would read the mask out of its 32 words:
  // a caller's fault, checked once per window.
  KEST_CHECK_MSG(base % kWindowSize == 0 && end - base <= kWindowSize,
                 "a masked window is one aligned window of 2048 documents");
  return run<true>(collector, segment, mask->data(), base, end);
}

uint64_t TermLead::score_live(TopDocsCollector& collector, SegmentId segment,
                              std::span<const uint64_t> live, DocId end) {
  KEST_CHECK(uint64_t{end} <= uint64_t{live.size()} * 64);
  return run<true>(collector, segment, live.data(), 0, end);
}

}  // namespace kest::scoring
