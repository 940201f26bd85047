#include "scoring/term_top_k.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "core/check.h"
#include "deletion/live_docs.h"
#include "scoring/term_scorers.h"
#include "scoring/top_docs_collector.h"

namespace kest::scoring {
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

// One of the lead's entries in a region, with its lead score.
struct RegionEntry {
  DocId doc;
  uint32_t tf;
  float score;
};

// A following leg's walk and its score on the current document.
struct LegWalk {
  FollowerPostings postings;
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
  const TermLeg& lead_leg = legs[0];
  TermPostings lead(lead_leg.cursor, std::move(legs[0].bounds));
  // The other legs, in list order: follows[i - 1] walks leg i.
  std::vector<LegWalk> follows;
  follows.reserve(legs.size() - 1);
  for (size_t i = 1; i < legs.size(); ++i) {
    follows.push_back({FollowerPostings(legs[i].cursor, std::move(legs[i].bounds)), &legs[i]});
  }
  const size_t n = legs.size();
  uint64_t offered = 0;
  const bool prune = collector.k() > 0 && !collector.counts_all();
  // The legs' block bounds over a region where no leg's block ends before
  // its end: bounds[i] for leg i. Sums follow the score's order, from -0.0
  // in list order, so a sum with some scores replaced by bounds is never
  // below the score.
  std::vector<float> bounds(n, 0.0f);
  // The lead's entries of one region (no more than the lead holds, nor
  // than a region's kWindowSize documents), their lead scores, and the
  // places of those that may still enter. Left uninitialized: only the
  // entries written are read.
  const size_t capacity = std::min<size_t>(kWindowSize, size_t{lead.remaining()} + 1);
  const std::unique_ptr<RegionEntry[]> region =
      std::make_unique_for_overwrite<RegionEntry[]>(capacity);
  const std::unique_ptr<uint32_t[]> kept = std::make_unique_for_overwrite<uint32_t[]>(capacity);
  bool done = false;
  while (!done && lead.doc() != kNoMoreDocs) {
    const DocId doc = lead.doc();
    // The search reports the count as a lower bound only once the
    // threshold is above 0: nothing is passed over before.
    float h = prune && collector.full() ? collector.min_competitive_score() : 0.0f;
    DocId region_end = std::min<DocId>(doc | (kWindowSize - 1), kNoMoreDocs - 1);
    if (h > 0.0f) {
      float all = -0.0f;
      bounds[0] = lead.max_score_within(doc, doc + 1);
      all += bounds[0];
      region_end = std::min(region_end, lead.block_end_at(doc));
      for (size_t i = 1; i < n; ++i) {
        FollowerPostings& p = follows[i - 1].postings;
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
    // The lead's entries of the region (at most kWindowSize documents),
    // read in one run and scored before any other leg moves: their norm
    // bytes lie far apart in the column, and asked for one at a time, each
    // waited on its own, a third of the time on rare pairs.
    uint32_t m = 0;
    RegionEntry* const entries = region.get();
    lead.visit_window(doc, region_end + 1, [&](DocId d, uint32_t tf) KEST_INLINE_LAMBDA {
      entries[m].doc = d;
      entries[m].tf = tf;
      ++m;
    });
    if (lead_leg.uniform) {
      for (uint32_t j = 0; j < m; ++j) entries[j].score = lead_leg.uniform->score(entries[j].tf);
    } else {
      const uint8_t* norms = lead_leg.norms.data();
      const size_t norm_count = lead_leg.norms.size();
      for (uint32_t j = 0; j < m; ++j) {
        const DocId d = entries[j].doc;
        entries[j].score =
            lead_leg.weight.score(entries[j].tf, d < norm_count ? norms[d] : uint8_t{0});
      }
    }
    // The entries whose lead score and the other legs' bounds can reach the
    // threshold, kept without a branch (a NaN bound is never below it): the
    // other legs stay put for the rest, so blocks of theirs holding no
    // competitive document are never read.
    uint32_t* const keep = kept.get();
    uint32_t kept_count = 0;
    const bool bounded = h > 0.0f;
    if (bounded) {
      for (uint32_t j = 0; j < m; ++j) {
        float bound = -0.0f + entries[j].score;
        for (size_t i = 1; i < n; ++i) bound += bounds[i];
        keep[kept_count] = j;
        kept_count += bound < h ? 0 : 1;
      }
    } else {
      for (uint32_t j = 0; j < m; ++j) keep[j] = j;
      kept_count = m;
    }
    for (uint32_t x = 0; x < kept_count && !done; ++x) {
      const RegionEntry& e = entries[keep[x]];
      const DocId d = e.doc;
      bool all = true;
      for (LegWalk& w : follows) {
        const DocId c = w.postings.advance(d);
        if (c == kNoMoreDocs) done = true;
        if (c != d) {
          all = false;
          break;
        }
      }
      if (!all) continue;
      if (live != nullptr && !live->is_live(d)) continue;
      float sum = -0.0f + e.score;
      for (const LegWalk& w : follows) sum += w.score();
      const float threshold = collector.offer(d, segment, sum);
      ++offered;
      if (bounded && threshold > h) h = threshold;
    }
  }
  return offered;
}

}  // namespace kest::scoring
