#include "scoring/term_top_k.h"

#include <algorithm>
#include <utility>

#include "core/check.h"
#include "deletion/live_docs.h"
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
    if (collector.full() && b.block_bound(i) < collector.min_competitive_score()) {
      collector.note_skipped();
      continue;
    }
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

}  // namespace kest::scoring
