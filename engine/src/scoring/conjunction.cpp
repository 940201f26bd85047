#include "scoring/conjunction.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/prefetch.h"
#include "deletion/live_docs.h"
#include "scoring/choices.h"
#include "scoring/term_scorers.h"
#include "scoring/top_docs_collector.h"

namespace kest::scoring {
namespace {

std::atomic<bool> g_alternate_orders{false};

// The bar a block's or a region's score bound must reach to be read: the
// full collector's minimum, or 0 (nothing passed over) while it is not full
// or when every match must be counted.
float skip_below(const TopDocsCollector& collector) {
  return collector.counts_all() ? 0.0f : collector.min_competitive_score();
}

// A term's score of an entry, exactly as its scorer computes it: through the
// document's norm byte (byte 0 beyond the norms), or uniform.
struct NormScore {
  const Bm25Weight& weight;
  const uint8_t* norms;
  size_t count;
  KEST_ALWAYS_INLINE float operator()(DocId d, uint32_t tf) const {
    return weight.score(tf, d < count ? norms[d] : uint8_t{0});
  }
};

struct UniformScore {
  const UniformBm25& uniform;
  KEST_ALWAYS_INLINE float operator()(DocId, uint32_t tf) const { return uniform.score(tf); }
};

// Entries decoded before the checks are asked about them: a block's range
// is read a window of at most kWindowSize documents at a time (so at most
// that many entries), and a batch is closed once it holds more than a
// window's worth, or at the range's end.
constexpr size_t kBatchEntries = 2 * kWindowSize;

// The order of a batch's two tests.
//
// ChecksFirst: the checks drop the entries they reject, then the survivors
// are scored; the norm bytes read are those of the survivors. Where the
// checks keep few documents, or the collector counts every match (then
// nothing is dropped on its score), or a weight lets no score prune.
//
// ScoresFirst: the entries are scored, those that cannot enter the full
// collector dropped, then the survivors are checked. Where the checks keep
// many documents, the collector's minimum soon lies above most scores, so
// most check reads (a column line each, far apart) are never made.
enum class Order : uint8_t { ChecksFirst, ScoresFirst };

// Entries with their tfs; after the first test, those that passed, with
// their scores' bits in place of the tfs when the scores came first.
struct Batch {
  std::array<DocId, kBatchEntries> docs;
  std::array<uint32_t, kBatchEntries> tfs;
  size_t size = 0;
  Order order = Order::ChecksFirst;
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

// The shares of entries each test kept lately, from which a closed batch's
// order is chosen. Each test sees the entries the other kept when it came
// second; the two are taken as independent. The counts are halved past
// kRateWindow entries, so the share of scores that can still enter follows
// the collector's rising minimum.
struct Rates {
  static constexpr uint32_t kRateWindow = 2048;
  uint32_t checked = 0;
  uint32_t kept_by_checks = 0;
  uint32_t scored = 0;
  uint32_t kept_by_scores = 0;

  static void add(uint32_t& seen, uint32_t& kept, size_t in, size_t out) {
    seen += static_cast<uint32_t>(in);
    kept += static_cast<uint32_t>(out);
    if (seen > kRateWindow) {
      seen /= 2;
      kept /= 2;
    }
  }
};

// Three batches in turn, each a step behind the other: while one is
// decoded, the one decoded before passes its first test (its reads asked
// for when it was closed, so they overlap this decoding) and the one tested
// before that its second (its reads asked for after the first test), the
// survivors being offered.
struct Pipeline {
  Batch batch[3];
  int filling = 0;
  Rates rates;

  Batch& filled() { return batch[filling]; }
  Batch& decoded() { return batch[(filling + 2) % 3]; }
  Batch& tested() { return batch[(filling + 1) % 3]; }
};

// The cost of scoring an entry through its norm byte, in checks that read
// far (a column line each): the norm bytes are the smaller array, more of
// it stays cached, and a dense term's entries read neighbouring lines of
// it. Between 0.3 and 0.7 top-10s of 'system' and 'file' among 10% of a
// uniform integer column on the benchmark corpus took the same time, warm
// or cold; at 1 scores came first later and 'system' took 5 to 10% longer.
// A score without norm bytes costs nothing to speak of.
constexpr float kNormScoreCost = 0.5f;

// One walk over a term's entries with the checks: how an entry is scored,
// how its scoring data is asked for ahead, and the collector its survivors
// are offered to.
template <typename Score, typename Prefetch>
class Walk {
 public:
  Walk(std::span<DocCheck* const> checks, const deletion::LiveDocs* live, const Score& score,
       const Prefetch& prefetch, bool reads_norms, const TfBounds* tf_bounds,
       TopDocsCollector& collector, SegmentId segment)
      : checks_(checks),
        live_(live),
        score_(score),
        prefetch_(prefetch),
        score_cost_(reads_norms ? kNormScoreCost : 0.0f),
        tf_bounds_(tf_bounds),
        may_prune_(tf_bounds != nullptr && !collector.counts_all()),
        far_checks_(std::any_of(checks.begin(), checks.end(),
                                [](const DocCheck* c) { return c->reads_far(); })),
        alternate_(g_alternate_orders.load(std::memory_order_relaxed)),
        collector_(collector),
        segment_(segment) {}

  uint64_t run(TermPostings& postings);

 private:
  // The full collector's minimum when entries may be dropped on their
  // scores now, else none. Only above 0, as blocks are passed over: the
  // search then reports the count offered as a lower bound. Never with a
  // weight that is not positive (no frequency bounds), or when every match
  // is counted.
  std::optional<float> pruning_min() const {
    if (!may_prune_) return std::nullopt;
    const float min = collector_.min_competitive_score();
    return min > 0.0f ? std::optional<float>(min) : std::nullopt;
  }

  // The order of a batch closed now: scores first once they prune, the
  // checks read far, and by the shares each test kept lately it costs less.
  // Per entry, checks first costs a check plus a score per entry kept;
  // scores first a score plus a check per entry kept.
  Order choose(const Rates& r) const {
    if (alternate_ && pruning_min()) {
      return last_order_ == Order::ChecksFirst ? Order::ScoresFirst : Order::ChecksFirst;
    }
    if (!far_checks_ || !pruning_min() || r.checked == 0 || r.scored == 0) {
      return Order::ChecksFirst;
    }
    const float p = static_cast<float>(r.kept_by_checks) / static_cast<float>(r.checked);
    const float q = static_cast<float>(r.kept_by_scores) / static_cast<float>(r.scored);
    return score_cost_ + q < 1.0f + p * score_cost_ ? Order::ScoresFirst : Order::ChecksFirst;
  }

  // Drops the batch's entries the checks reject, the values beside them
  // kept in step; answers how many are left.
  size_t check(Batch& b) {
    return conjunction::keep_passing(checks_, std::span<DocId>(b.docs.data(), b.size),
                                     std::span<uint32_t>(b.tfs.data(), b.size));
  }

  uint64_t step(Pipeline& p, size_t n);
  uint64_t offer_range(TermPostings& postings, DocId from, DocId to, Pipeline& pipeline);
  // Counts the orders chosen and the switches between them (Choice).
  void count_orders() const;

  const std::span<DocCheck* const> checks_;
  const deletion::LiveDocs* const live_;
  const Score& score_;
  const Prefetch& prefetch_;
  const float score_cost_;
  const TfBounds* const tf_bounds_;
  const bool may_prune_;
  const bool far_checks_;
  // Batches alternate their orders once scores prune (a test hook).
  const bool alternate_;
  TopDocsCollector& collector_;
  const SegmentId segment_;
  // The order of the last batch closed, and how many batches took each
  // order or switched to it.
  Order last_order_ = Order::ChecksFirst;
  std::array<uint64_t, 2> orders_{};
  std::array<uint64_t, 2> switches_{};
};

template <typename Score, typename Prefetch>
void Walk<Score, Prefetch>::count_orders() const {
  count_choice(Choice::BatchChecksFirst, orders_[0]);
  count_choice(Choice::BatchScoresFirst, orders_[1]);
  count_choice(Choice::BatchToChecksFirst, switches_[0]);
  count_choice(Choice::BatchToScoresFirst, switches_[1]);
}

// Closes the filling batch with its n entries (0 to only move the others
// on): chooses its order and asks for the reads of its first test; the
// batch tested before passes its second test and its survivors are
// offered; the batch decoded after it passes its first test and has the
// reads of its second asked for. Turns the batches and answers the
// documents offered.
//
// The older batch goes first: where it tests its scores first and the
// newer one its checks, both ask the checks in this step, and the checks
// are asked about rising documents only (DocCheck). Its offers also raise
// the minimum the newer batch's scores are held against.
template <typename Score, typename Prefetch>
uint64_t Walk<Score, Prefetch>::step(Pipeline& p, size_t n) {
  Rates& rates = p.rates;
  Batch& filled = p.filled();
  filled.size = n;
  if (n > 0) {
    filled.order = choose(rates);
    const auto o = static_cast<size_t>(filled.order);
    ++orders_[o];
    switches_[o] += static_cast<uint64_t>(filled.order != last_order_);
    last_order_ = filled.order;
    if (filled.order == Order::ChecksFirst) {
      if (!checks_.empty()) {
        checks_.front()->will_check(std::span<const DocId>(filled.docs.data(), n));
      }
    } else {
      for (size_t i = 0; i < n; ++i) prefetch_(filled.docs[i]);
    }
  }

  Batch& tested = p.tested();
  uint64_t offered = 0;
  if (tested.size > 0) {
    if (tested.order == Order::ChecksFirst) {
      // The share of these scores that could enter is counted as scores
      // first would have counted it, once scores prune: before, every score
      // enters, which says nothing of the shares to come.
      const std::optional<float> min = pruning_min();
      const float bar = min.value_or(0.0f);
      size_t entering = 0;
      for (size_t i = 0; i < tested.size; ++i) {
        const DocId d = tested.docs[i];
        const float s = score_(d, tested.tfs[i]);
        entering += static_cast<size_t>(s > bar);
        if (live_ != nullptr && !live_->is_live(d)) continue;
        collector_.offer(d, segment_, s);
        ++offered;
      }
      if (min) Rates::add(rates.scored, rates.kept_by_scores, tested.size, entering);
    } else {
      const size_t in = tested.size;
      const size_t kept = check(tested);
      Rates::add(rates.checked, rates.kept_by_checks, in, kept);
      for (size_t i = 0; i < kept; ++i) {
        collector_.offer(tested.docs[i], segment_, std::bit_cast<float>(tested.tfs[i]));
      }
      offered = kept;
    }
    tested.size = 0;
  }

  Batch& decoded = p.decoded();
  if (decoded.size > 0) {
    if (decoded.order == Order::ChecksFirst) {
      const size_t in = decoded.size;
      decoded.size = check(decoded);
      Rates::add(rates.checked, rates.kept_by_checks, in, decoded.size);
      for (size_t i = 0; i < decoded.size; ++i) prefetch_(decoded.docs[i]);
    } else {
      // An entry scoring at or below the full collector's minimum (or NaN)
      // would leave it unchanged, and the minimum only rises; a deleted
      // document would not be offered. The scores replace the tfs.
      const std::optional<float> min = pruning_min();
      const float bar = min.value_or(0.0f);
      size_t k = 0;
      size_t entering = 0;
      for (size_t i = 0; i < decoded.size; ++i) {
        const DocId d = decoded.docs[i];
        const float s = score_(d, decoded.tfs[i]);
        const bool enters = !min || s > bar;
        decoded.docs[k] = d;
        decoded.tfs[k] = std::bit_cast<uint32_t>(s);
        entering += static_cast<size_t>(enters);
        k += static_cast<size_t>(enters && (live_ == nullptr || live_->is_live(d)));
      }
      if (min) Rates::add(rates.scored, rates.kept_by_scores, decoded.size, entering);
      if (entering < decoded.size) collector_.note_skipped();
      decoded.size = k;
      if (k > 0 && !checks_.empty()) {
        checks_.front()->will_check(std::span<const DocId>(decoded.docs.data(), k));
      }
    }
  }
  p.filling = (p.filling + 1) % 3;
  return offered;
}

// Reads the term's entries in [from, to) a window at a time into the
// filling batch, closing it whenever another window might not fit and at
// the end.
template <typename Score, typename Prefetch>
uint64_t Walk<Score, Prefetch>::offer_range(TermPostings& postings, DocId from, DocId to,
                                            Pipeline& pipeline) {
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
    const uint32_t below =
        tf_bounds_ != nullptr ? frequencies_below(*tf_bounds_, skip_below(collector_)) : 0;
    if (below > 0) {
      // The entries read, from those left before and after, against those
      // kept: any fewer kept were passed over.
      const auto left = [&postings] {
        return postings.doc() == kNoMoreDocs ? uint64_t{0} : uint64_t{postings.remaining()} + 1;
      };
      const uint64_t before = left();
      const size_t kept_before = n;
      postings.visit_window(s, e, [docs, tfs, &n, below](DocId d, uint32_t tf) KEST_INLINE_LAMBDA {
        docs[n] = d;
        tfs[n] = tf;
        n += static_cast<size_t>(tf > below);
      });
      if (before - left() > n - kept_before) collector_.note_skipped();
    } else {
      postings.visit_window(s, e, [docs, tfs, &n](DocId d, uint32_t tf) KEST_INLINE_LAMBDA {
        docs[n] = d;
        tfs[n] = tf;
        ++n;
      });
    }
    if (n > kBatchEntries - kWindowSize) {
      offered += step(pipeline, n);
      n = 0;
    }
  }
  if (n > 0) offered += step(pipeline, n);
  return offered;
}

template <typename Score, typename Prefetch>
uint64_t Walk<Score, Prefetch>::run(TermPostings& postings) {
  // Left uninitialized but for the sizes: only the entries written are read.
  const std::unique_ptr<Pipeline> buf = std::make_unique_for_overwrite<Pipeline>();
  uint64_t offered = 0;
  const std::optional<BlockBounds>& bounds = postings.bounds();
  if (!bounds || bounds->one_block()) {
    // Nothing to skip: the whole list in one range.
    offered += offer_range(postings, 0, kNoMoreDocs, *buf);
  } else {
    const BlockBounds& b = *bounds;
    const uint32_t blocks = b.block_count();
    for (uint32_t i = 0; i < blocks && postings.doc() != kNoMoreDocs; ++i) {
      const DocId last = b.block_last_doc(i);
      if (postings.doc() > last) continue;
      // A full collector's minimum only rises; an unfilled one takes any
      // score. A NaN bound is never below anything. Only above 0, as the
      // scorer loop prunes: the search reports a count as a lower bound only
      // then (a term with a negative weight scores below 0). The minimum may
      // lag by the batch still waiting to be scored, which only skips less.
      const float min = skip_below(collector_);
      if (min > 0.0f && b.block_bound(i) < min) {
        collector_.note_skipped();
        continue;
      }
      const DocId first = i == 0 ? 0 : b.block_last_doc(i - 1) + 1;
      // A table that disagrees with the entries only makes a block's range
      // hold more or fewer of them: each entry is still read once.
      const DocId end = last >= kNoMoreDocs - 1 ? kNoMoreDocs : last + 1;
      offered += offer_range(postings, first, end, *buf);
    }
    // Entries past the table's last block: a damaged table; they are read
    // as the scorer would read them, without skipping.
    const DocId rest = postings.doc();
    if (blocks > 0 && rest != kNoMoreDocs && rest > b.block_last_doc(blocks - 1)) {
      offered += offer_range(postings, rest, kNoMoreDocs, *buf);
    }
  }
  // Two empty steps drain the batches still tested behind.
  for (int i = 0; i < 2; ++i) offered += step(*buf, 0);
  count_orders();
  return offered;
}

template <typename Score, typename Prefetch>
uint64_t collect(TermPostings& postings, std::span<DocCheck* const> checks,
                 const deletion::LiveDocs* live, const Score& score, const Prefetch& prefetch,
                 bool reads_norms, const TfBounds* tf_bounds, TopDocsCollector& collector,
                 SegmentId segment) {
  Walk<Score, Prefetch> walk(checks, live, score, prefetch, reads_norms, tf_bounds, collector,
                             segment);
  return walk.run(postings);
}

uint64_t collect_lone_lead(TermLeg& leg, std::span<DocCheck* const> checks,
                           const deletion::LiveDocs* live, TopDocsCollector& collector,
                           SegmentId segment) {
  TermPostings postings(leg.cursor, std::move(leg.bounds));
  TfBounds tf_bounds{};
  if (leg.uniform) {
    const UniformBm25& u = *leg.uniform;
    // Every entry of a frequency scores the same: its score is its bound.
    for (uint32_t tf = 1; tf < kTfBounds; ++tf) tf_bounds[tf] = u.score(tf);
    return collect(postings, checks, live, UniformScore{u}, [](DocId) {}, false,
                   u.weight > 0.0f ? &tf_bounds : nullptr, collector, segment);
  }
  const Bm25Weight& w = leg.weight;
  // A positive weight over positive length terms scores a frequency highest
  // at the norm byte of the smallest length term: the same operations over a
  // divisor no larger give a quotient no smaller, rounding included.
  const std::span<const float, 256> terms = w.length_terms();
  const auto least =
      static_cast<uint8_t>(std::min_element(terms.begin(), terms.end()) - terms.begin());
  const bool bounded = w.weight > 0.0f && w.cache[least] > 0.0f;
  for (uint32_t tf = 1; tf < kTfBounds; ++tf) tf_bounds[tf] = w.score(tf, least);
  const uint8_t* norms = leg.norms.data();
  const size_t n = leg.norms.size();
  const auto prefetch = [norms, n](DocId d) {
    if (d < n) core::prefetch(norms + d);
  };
  return collect(postings, checks, live, NormScore{w, norms, n}, prefetch, true,
                 bounded ? &tf_bounds : nullptr, collector, segment);
}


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

// Reads the lead's entries in [doc, end] into entries, each with its lead
// score, and answers how many. They are read in one run and scored before
// any other leg moves: their norm bytes lie far apart in the column, and
// asked for one at a time, each waited on its own, a third of the time on
// rare pairs.
KEST_ALWAYS_INLINE uint32_t read_lead_region(TermPostings& lead, const TermLeg& leg, DocId doc,
                                             DocId end, RegionEntry* entries) {
  uint32_t m = 0;
  lead.visit_window(doc, end + 1, [&](DocId d, uint32_t tf) KEST_INLINE_LAMBDA {
    entries[m].doc = d;
    entries[m].tf = tf;
    ++m;
  });
  if (leg.uniform) {
    for (uint32_t j = 0; j < m; ++j) entries[j].score = leg.uniform->score(entries[j].tf);
  } else {
    const uint8_t* norms = leg.norms.data();
    const size_t norm_count = leg.norms.size();
    for (uint32_t j = 0; j < m; ++j) {
      const DocId d = entries[j].doc;
      entries[j].score = leg.weight.score(entries[j].tf, d < norm_count ? norms[d] : uint8_t{0});
    }
  }
  return m;
}

// The documents of a region the terms agree on, with their sums, kept until
// the region's end to be checked together: a batch's column reads overlap.
struct Agreed {
  std::unique_ptr<DocId[]> docs;
  std::unique_ptr<uint32_t[]> sums;  // the sums' bits
  uint32_t size = 0;
};

// The walk over the lead's regions with followers; kChecks: whether checks
// are asked about the documents the terms agree on.
template <bool kChecks>
uint64_t walk_regions(TermLeg& lead_leg, std::span<TermLeg> others,
                      std::span<DocCheck* const> checks, const deletion::LiveDocs* live,
                      TopDocsCollector& collector, SegmentId segment) {
  TermPostings lead(lead_leg.cursor, std::move(lead_leg.bounds));
  // The other legs, in list order: follows[i] walks others[i], leg i + 1.
  std::vector<LegWalk> follows;
  follows.reserve(others.size());
  for (TermLeg& leg : others) {
    follows.push_back({FollowerPostings(leg.cursor, std::move(leg.bounds)), &leg});
  }
  const size_t n = follows.size() + 1;
  uint64_t offered = 0;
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
  Agreed agreed;
  if constexpr (kChecks) {
    agreed.docs = std::make_unique_for_overwrite<DocId[]>(capacity);
    agreed.sums = std::make_unique_for_overwrite<uint32_t[]>(capacity);
  }
  bool done = false;
  while (!done && lead.doc() != kNoMoreDocs) {
    const DocId doc = lead.doc();
    // The search reports the count as a lower bound only once the
    // threshold is above 0: nothing is passed over before.
    float h = skip_below(collector);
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
        collector.note_skipped();
        if (region_end >= kNoMoreDocs - 1) break;
        lead.advance(region_end + 1);
        continue;
      }
    }
    RegionEntry* const entries = region.get();
    const uint32_t m = read_lead_region(lead, lead_leg, doc, region_end, entries);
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
      if (kept_count < m) collector.note_skipped();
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
      if constexpr (kChecks) {
        agreed.docs[agreed.size] = d;
        agreed.sums[agreed.size] = std::bit_cast<uint32_t>(sum);
        ++agreed.size;
      } else {
        const float threshold = collector.offer(d, segment, sum);
        ++offered;
        if (bounded && threshold > h) h = threshold;
      }
    }
    if constexpr (kChecks) {
      const size_t passed = conjunction::keep_passing(
          checks, std::span<DocId>(agreed.docs.get(), agreed.size),
          std::span<uint32_t>(agreed.sums.get(), agreed.size));
      for (size_t i = 0; i < passed; ++i) {
        collector.offer(agreed.docs[i], segment, std::bit_cast<float>(agreed.sums[i]));
      }
      offered += passed;
      agreed.size = 0;
    }
  }
  return offered;
}

}  // namespace

uint64_t collect_conjunction_top_k(TermLeg& lead, std::span<TermLeg> others,
                                   std::span<DocCheck* const> checks,
                                   const deletion::LiveDocs* live, TopDocsCollector& collector,
                                   SegmentId segment) {
  if (others.empty()) {
    count_choice(Choice::WalkLoneLead);
    return collect_lone_lead(lead, checks, live, collector, segment);
  }
  if (checks.empty()) {
    count_choice(Choice::WalkRegions);
    return walk_regions<false>(lead, others, checks, live, collector, segment);
  }
  count_choice(Choice::WalkCheckedRegions);
  return walk_regions<true>(lead, others, checks, live, collector, segment);
}

bool test_set_alternate_batch_orders(bool alternate) noexcept {
  return g_alternate_orders.exchange(alternate, std::memory_order_relaxed);
}

}  // namespace kest::scoring
