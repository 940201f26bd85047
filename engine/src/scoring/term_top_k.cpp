#include "scoring/term_top_k.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/check.h"
#include "deletion/live_docs.h"
#include "scoring/term_scorers.h"
#include "scoring/top_docs_collector.h"

namespace kest::search {
namespace {

// Reads entries into the collector until one at or past last (the block's
// last document) has been offered, or the list ends. A table that disagrees
// with the entries only ends a block late or early: every entry is read at
// most once either way.
template <typename Score>
KEST_ALWAYS_INLINE bool read_through(PostingCursor& cursor, DocId last, const Score& score,
                                     const deletion::LiveDocs* live,
                                     TopDocsCollector& collector, SegmentId segment,
                                     DocId& doc, uint64_t& offered) {
  uint32_t tf = 0;
  while (cursor.read(doc, tf)) {
    if (live == nullptr || live->is_live(doc)) {
      collector.offer(doc, segment, score(doc, tf));
      ++offered;
    }
    if (doc >= last) return true;
  }
  return false;
}

template <typename Score>
uint64_t collect(PostingCursor cursor, std::optional<BlockBounds>& bounds, const Score& score,
                 const deletion::LiveDocs* live, TopDocsCollector& collector,
                 SegmentId segment) {
  uint64_t offered = 0;
  DocId doc = 0;
  if (!bounds || bounds->one_block()) {
    // One block is read whole anyway: an empty collector can skip nothing.
    read_through(cursor, kNoMoreDocs, score, live, collector, segment, doc, offered);
    return offered;
  }
  BlockBounds& b = *bounds;
  const uint32_t blocks = b.block_count();
  bool read_any = false;
  for (uint32_t i = 0; i < blocks; ++i) {
    // A full collector's minimum only rises; an unfilled one takes any score,
    // negative ones included. A NaN bound is never below anything.
    if (collector.full() && b.block_bound(i) < collector.min_competitive_score()) continue;
    if (i > 0) {
      const DocId first = b.block_last_doc(i - 1) + 1;
      if (!read_any || doc < first) {
        // Before any read the cursor stands in block 0, below first.
        const BlockBounds::SeekResult found = b.seek(cursor, read_any ? doc : 0, first);
        if (!found.found) break;
      }
    }
    read_any = true;
    if (!read_through(cursor, b.block_last_doc(i), score, live, collector, segment, doc,
                      offered)) {
      break;
    }
  }
  return offered;
}

}  // namespace

uint64_t collect_term_top_k(PostingCursor cursor, std::optional<BlockBounds>& bounds,
                            const Bm25Weight& weight, std::span<const uint8_t> norms,
                            const deletion::LiveDocs* live, TopDocsCollector& collector,
                            SegmentId segment) {
  const auto score = [&weight, norms](DocId d, uint32_t tf) {
    return weight.score(tf, d < norms.size() ? norms[d] : uint8_t{0});
  };
  return collect(cursor, bounds, score, live, collector, segment);
}

uint64_t collect_term_top_k(PostingCursor cursor, std::optional<BlockBounds>& bounds,
                            const UniformBm25& uniform, const deletion::LiveDocs* live,
                            TopDocsCollector& collector, SegmentId segment) {
  const auto score = [&uniform](DocId, uint32_t tf) { return uniform.score(tf); };
  return collect(cursor, bounds, score, live, collector, segment);
}

namespace {

// A leg's walk and its score on the current document.
struct LegWalk {
  TermPostings postings;
  const TermLeg* leg;

  float score() const noexcept {
    const TermLeg& l = *leg;
    if (l.uniform) return l.uniform->score(postings.tf());
    const DocId d = postings.doc();
    return l.weight.score(postings.tf(), d < l.norms.size() ? l.norms[d] : uint8_t{0});
  }
};

}  // namespace

uint64_t collect_conjunction_top_k(std::vector<TermLeg>& legs, const deletion::LiveDocs* live,
                                   TopDocsCollector& collector, SegmentId segment) {
  KEST_CHECK(legs.size() >= 2);
  std::vector<LegWalk> walks;
  walks.reserve(legs.size());
  for (TermLeg& leg : legs) walks.push_back({TermPostings(leg.cursor, std::move(leg.bounds)), &leg});
  const size_t n = walks.size();
  TermPostings& lead = walks[0].postings;
  const TermLeg& lead_leg = *walks[0].leg;
  uint64_t offered = 0;
  const bool prune = collector.k() > 0 && !collector.counts_all();
  // The legs' block bounds over a region where no leg's block ends before
  // its end: bounds[i] for leg i. Sums follow the score's order, from -0.0
  // in list order, so a sum with some scores replaced by bounds is never
  // below the score.
  std::vector<float> bounds(n, 0.0f);
  bool done = false;
  while (!done && lead.doc() != kNoMoreDocs) {
    const DocId doc = lead.doc();
    // The search reports the count as a lower bound only once the
    // threshold is above 0: nothing is passed over before.
    float h = prune && collector.full() ? collector.min_competitive_score() : 0.0f;
    DocId region_end = std::min<DocId>(doc | (kWindowSize - 1), kNoMoreDocs - 1);
    if (h > 0.0f) {
      region_end = kNoMoreDocs - 1;
      float all = -0.0f;
      for (size_t i = 0; i < n; ++i) {
        TermPostings& p = walks[i].postings;
        bounds[i] = p.max_score_within(doc, doc + 1);
        all += bounds[i];
        region_end = std::min(region_end, p.block_end_at(doc));
      }
      // No document of the region can enter: the lead jumps past it.
      if (all < h) {
        if (region_end >= kNoMoreDocs - 1) break;
        lead.advance(region_end + 1);
        continue;
      }
    }
    // The lead's documents of the region in one run, every other leg
    // moved to each in turn: the lead, the rarest, never jumps far.
    const bool bounded = h > 0.0f;
    lead.visit_window(doc, region_end + 1, [&](DocId d, uint32_t tf) KEST_INLINE_LAMBDA {
      if (done) return;
      const float lead_score =
          lead_leg.uniform ? lead_leg.uniform->score(tf)
                           : lead_leg.weight.score(
                                 tf, d < lead_leg.norms.size() ? lead_leg.norms[d] : uint8_t{0});
      if (bounded) {
        // Nor this document, by its lead score: the other legs stay put,
        // so blocks of theirs holding no competitive document are never
        // read.
        float bound = -0.0f + lead_score;
        for (size_t i = 1; i < n; ++i) bound += bounds[i];
        if (bound < h) return;
      }
      for (size_t i = 1; i < n; ++i) {
        const DocId c = walks[i].postings.advance_near(d);
        if (c == kNoMoreDocs) done = true;
        if (c != d) return;
      }
      if (live != nullptr && !live->is_live(d)) return;
      float sum = -0.0f + lead_score;
      for (size_t i = 1; i < n; ++i) sum += walks[i].score();
      const float m = collector.offer(d, segment, sum);
      ++offered;
      if (bounded && m > h) h = m;
    });
  }
  return offered;
}

}  // namespace kest::search
