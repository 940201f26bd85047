#include "scoring/checked_term_top_k.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "core/prefetch.h"
#include "deletion/live_docs.h"
#include "scoring/term_scorers.h"
#include "scoring/top_docs_collector.h"

namespace kest::search {
namespace {

// Entries decoded before the checks are asked about them: a block's range
// is read a window of at most kWindowSize documents at a time (so at most
// that many entries), and a batch is closed once it holds more than a
// window's worth, or at the range's end.
constexpr size_t kBatchEntries = 2 * kWindowSize;

// Entries with their tfs; after the checks, those that passed.
struct Batch {
  std::array<DocId, kBatchEntries> docs;
  std::array<uint32_t, kBatchEntries> tfs;
  size_t size = 0;
};

// Frequencies below this have their own score bound; those at or above it
// are never passed over on their frequency alone.
constexpr uint32_t kTfBounds = 32;

// The highest score an entry of each frequency below kTfBounds can reach,
// whatever its document's length (index 0 unused), or none when no such
// bound holds (a weight that is not positive). An entry whose bound lies
// below the full collector's minimum cannot place, so neither its checks nor
// its norm byte are read. Where many documents pass the checks the minimum
// rises past what frequency 1 can score at any length: top 10 of 'file'
// (107k documents) among 10% of a uniform integer column on the benchmark
// corpus passed 18.7k of the 37.2k entries of the blocks read to the checks,
// and took 0.23 -> 0.16 ms warm, 0.48 -> 0.34 ms with caches cold. Among 1%
// it passes over 1 entry in 80, at no measurable cost, as it costs the
// decoding nothing but one comparison.
using TfBounds = std::array<float, kTfBounds>;

// The largest t such that every frequency from 1 to t bounds below min
// (a NaN bound is never below anything); 0 when min is not above 0.
uint32_t frequencies_below(const TfBounds& bounds, float min) {
  if (!(min > 0.0f)) return 0;
  uint32_t t = 0;
  while (t + 1 < kTfBounds && bounds[t + 1] < min) ++t;
  return t;
}

// Three batches in turn, each a step behind the other: while one is
// decoded, the one decoded before is checked (its column reads asked for
// when it was closed, so they overlap this decoding) and the one checked
// before that is scored (its norm bytes asked for when it was checked).
struct Pipeline {
  Batch batch[3];
  int filling = 0;

  Batch& filled() { return batch[filling]; }
  Batch& decoded() { return batch[(filling + 2) % 3]; }
  Batch& checked() { return batch[(filling + 1) % 3]; }
};

template <typename Score>
KEST_ALWAYS_INLINE uint64_t score_batch(Batch& b, const deletion::LiveDocs* live,
                                        const Score& score, TopDocsCollector& collector,
                                        SegmentId segment) {
  uint64_t offered = 0;
  for (size_t i = 0; i < b.size; ++i) {
    const DocId d = b.docs[i];
    if (live != nullptr && !live->is_live(d)) continue;
    collector.offer(d, segment, score(d, b.tfs[i]));
    ++offered;
  }
  b.size = 0;
  return offered;
}

// Closes the filling batch with its n entries (0 to only move the others
// on): asks the checks' reads for it, tests the batch decoded before against
// the checks and asks for its survivors' scoring data, scores the batch
// checked before, and turns the batches. Answers the documents offered.
template <typename Score, typename Prefetch>
uint64_t step(Pipeline& p, size_t n, std::span<DocCheck* const> checks,
              const deletion::LiveDocs* live, const Score& score, const Prefetch& prefetch,
              TopDocsCollector& collector, SegmentId segment) {
  Batch& filled = p.filled();
  filled.size = n;
  if (n > 0 && !checks.empty()) checks.front()->will_check(std::span<const DocId>(filled.docs.data(), n));
  Batch& decoded = p.decoded();
  std::span<DocId> docs(decoded.docs.data(), decoded.size);
  std::span<uint32_t> tfs(decoded.tfs.data(), decoded.size);
  for (DocCheck* check : checks) {
    if (docs.empty()) break;
    docs = docs.first(check->keep_matching_with(docs, tfs));
  }
  decoded.size = docs.size();
  for (const DocId d : docs) prefetch(d);
  const uint64_t offered = score_batch(p.checked(), live, score, collector, segment);
  p.filling = (p.filling + 1) % 3;
  return offered;
}

// Reads the term's entries in [from, to) a window at a time into the
// filling batch, passing them to the checks whenever another window might
// not fit and at the end.
template <typename Score, typename Prefetch>
uint64_t offer_range(TermPostings& postings, DocId from, DocId to,
                     std::span<DocCheck* const> checks, const deletion::LiveDocs* live,
                     Pipeline& pipeline, const Score& score, const Prefetch& prefetch,
                     const TfBounds* tf_bounds, TopDocsCollector& collector, SegmentId segment) {
  uint64_t offered = 0;
  size_t n = 0;
  for (DocId s = std::max(from, postings.doc()); s < to; s = postings.doc()) {
    const DocId e = static_cast<DocId>(std::min<uint64_t>(to, uint64_t{s} + kWindowSize));
    DocId* const docs = pipeline.filled().docs.data();
    uint32_t* const tfs = pipeline.filled().tfs.data();
    // Documents rise strictly, so [s, e) holds at most kWindowSize entries.
    // Entries of frequency up to `below` score under the minimum of the
    // window's start (which only rises): they are passed over as they are
    // read. Only above 0, as blocks are passed over.
    const uint32_t below = tf_bounds != nullptr && !collector.counts_all()
                               ? frequencies_below(*tf_bounds, collector.min_competitive_score())
                               : 0;
    if (below > 0) {
      postings.visit_window(s, e, [docs, tfs, &n, below](DocId d, uint32_t tf) KEST_INLINE_LAMBDA {
        docs[n] = d;
        tfs[n] = tf;
        n += static_cast<size_t>(tf > below);
      });
    } else {
      postings.visit_window(s, e, [docs, tfs, &n](DocId d, uint32_t tf) KEST_INLINE_LAMBDA {
        docs[n] = d;
        tfs[n] = tf;
        ++n;
      });
    }
    if (n > kBatchEntries - kWindowSize) {
      offered += step(pipeline, n, checks, live, score, prefetch, collector, segment);
      n = 0;
    }
  }
  if (n > 0) offered += step(pipeline, n, checks, live, score, prefetch, collector, segment);
  return offered;
}

template <typename Score, typename Prefetch>
uint64_t collect(TermPostings& postings, std::span<DocCheck* const> checks,
                 const deletion::LiveDocs* live, const Score& score, const Prefetch& prefetch,
                 const TfBounds* tf_bounds, TopDocsCollector& collector, SegmentId segment) {
  // Left uninitialized but for the sizes: only the entries written are read.
  const std::unique_ptr<Pipeline> buf = std::make_unique_for_overwrite<Pipeline>();
  uint64_t offered = 0;
  const std::optional<BlockBounds>& bounds = postings.bounds();
  if (!bounds || bounds->one_block()) {
    // Nothing to skip: the whole list in one range.
    offered += offer_range(postings, 0, kNoMoreDocs, checks, live, *buf, score, prefetch,
                           tf_bounds, collector, segment);
  } else {
    const BlockBounds& b = *bounds;
    const uint32_t blocks = b.block_count();
    const bool prune = !collector.counts_all();
    for (uint32_t i = 0; i < blocks && postings.doc() != kNoMoreDocs; ++i) {
      const DocId last = b.block_last_doc(i);
      if (postings.doc() > last) continue;
      // A full collector's minimum only rises; an unfilled one takes any
      // score. A NaN bound is never below anything. Only above 0, as the
      // scorer loop prunes: the search reports a count as a lower bound only
      // then (a term with a negative weight scores below 0). The minimum may
      // lag by the batch still waiting to be scored, which only skips less.
      const float min = collector.min_competitive_score();
      if (prune && min > 0.0f && b.block_bound(i) < min) continue;
      const DocId first = i == 0 ? 0 : b.block_last_doc(i - 1) + 1;
      // A table that disagrees with the entries only makes a block's range
      // hold more or fewer of them: each entry is still read once.
      const DocId end = last >= kNoMoreDocs - 1 ? kNoMoreDocs : last + 1;
      offered += offer_range(postings, first, end, checks, live, *buf, score, prefetch,
                             tf_bounds, collector, segment);
    }
    // Entries past the table's last block: a damaged table; they are read
    // as the scorer would read them, without skipping.
    const DocId rest = postings.doc();
    if (blocks > 0 && rest != kNoMoreDocs && rest > b.block_last_doc(blocks - 1)) {
      offered += offer_range(postings, rest, kNoMoreDocs, checks, live, *buf, score, prefetch,
                             tf_bounds, collector, segment);
    }
  }
  // Two empty steps drain the batches still checked and scored behind.
  for (int i = 0; i < 2; ++i) {
    offered += step(*buf, 0, checks, live, score, prefetch, collector, segment);
  }
  return offered;
}

}  // namespace

uint64_t collect_checked_term_top_k(TermLeg& leg, std::span<DocCheck* const> checks,
                                    const deletion::LiveDocs* live, TopDocsCollector& collector,
                                    SegmentId segment) {
  TermPostings postings(leg.cursor, std::move(leg.bounds));
  TfBounds tf_bounds{};
  if (leg.uniform) {
    const UniformBm25& u = *leg.uniform;
    // Every entry of a frequency scores the same: its score is its bound.
    for (uint32_t tf = 1; tf < kTfBounds; ++tf) tf_bounds[tf] = u.score(tf);
    return collect(
        postings, checks, live, [&u](DocId, uint32_t tf) { return u.score(tf); },
        [](DocId) {}, u.weight > 0.0f ? &tf_bounds : nullptr, collector, segment);
  }
  const Bm25Weight& w = leg.weight;
  // A positive weight over positive length terms scores a frequency highest
  // at the norm byte of the smallest length term: the same operations over a
  // divisor no larger give a quotient no smaller, rounding included.
  const auto least = static_cast<uint8_t>(
      std::min_element(w.cache.begin(), w.cache.end()) - w.cache.begin());
  const bool bounded = w.weight > 0.0f && w.cache[least] > 0.0f;
  for (uint32_t tf = 1; tf < kTfBounds; ++tf) tf_bounds[tf] = w.score(tf, least);
  const uint8_t* norms = leg.norms.data();
  const size_t n = leg.norms.size();
  return collect(
      postings, checks, live,
      [&w, norms, n](DocId d, uint32_t tf) { return w.score(tf, d < n ? norms[d] : uint8_t{0}); },
      [norms, n](DocId d) {
        if (d < n) core::prefetch(norms + d);
      },
      bounded ? &tf_bounds : nullptr, collector, segment);
}

}  // namespace kest::search
