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
  uint64_t offered = 0;
  const bool prune = collector.k() > 0 && !collector.counts_all();
  // The legs' block bounds over a region where no leg's block ends before
  // region_end: bounds[i] for leg i. Sums follow the score's order, from
  // -0.0 in list order, so a sum with some scores replaced by bounds is
  // never below the score.
  std::vector<float> bounds(n, 0.0f);
  DocId region_end = 0;
  bool region = false;
  DocId doc = lead.doc();
  while (doc != kNoMoreDocs) {
    // The search reports the count as a lower bound only once the
    // threshold is above 0: nothing is passed over before.
    const float h = prune && collector.full() ? collector.min_competitive_score() : 0.0f;
    if (h > 0.0f) {
      if (!region || doc > region_end) {
        region_end = kNoMoreDocs;
        float all = -0.0f;
        for (size_t i = 0; i < n; ++i) {
          TermPostings& p = walks[i].postings;
          bounds[i] = p.max_score_within(doc, doc + 1);
          all += bounds[i];
          region_end = std::min(region_end, p.block_end_at(doc));
        }
        // No document of the region can enter: the lead jumps past it.
        if (all < h) {
          region = false;
          if (region_end >= kNoMoreDocs - 1) break;
          doc = lead.advance(region_end + 1);
          continue;
        }
        region = true;
      }
      // Nor this document, by its lead score: the other legs stay put, so
      // blocks of theirs holding no competitive document are never read.
      float bound = -0.0f + walks[0].score();
      for (size_t i = 1; i < n; ++i) bound += bounds[i];
      if (bound < h) {
        doc = lead.next();
        continue;
      }
    }
    // Every follower on the leader's document, the leader jumping to any
    // follower that overshoots.
    bool matched = true;
    for (size_t i = 1; i < n;) {
      const DocId c = walks[i].postings.advance_near(doc);
      if (c == doc) {
        ++i;
        continue;
      }
      if (c == kNoMoreDocs) return offered;
      doc = lead.advance_near(c);
      if (doc == kNoMoreDocs) return offered;
      // The new document may lie past the region: check its bounds first.
      if (h > 0.0f && doc > region_end) {
        matched = false;
        break;
      }
      i = 1;
    }
    if (!matched) continue;
    if (live == nullptr || live->is_live(doc)) {
      float sum = -0.0f;
      for (const LegWalk& w : walks) sum += w.score();
      collector.offer(doc, segment, sum);
      ++offered;
    }
    doc = lead.next();
  }
  return offered;
}

}  // namespace kest::search
