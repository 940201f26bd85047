#pragma once

// The building blocks that phrase and span_near matching share: a slot (one
// place of the query, held by one term or by several alternative terms that
// analysis stacked at one position), the leapfrog that finds documents
// holding every slot, and BM25 over a frequency that is not a term frequency.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"
#include "core/prefetch.h"
#include "core/result.h"
#include "query/phrase/positional_postings.h"
#include "scoring/bm25_weight.h"
#include "scoring/scorer.h"

namespace kest::segment {
class SegmentReader;
}  // namespace kest::segment

namespace kest::query::positional {

class Slot {
 public:
  // REQUIRES: terms is not empty.
  Slot(std::vector<PositionalPostings> terms, uint32_t offset);

  // The smallest document of the alternatives.
  DocId doc() const noexcept { return doc_; }
  DocId advance(DocId target) noexcept {
    if (terms_.size() == 1) return doc_ = terms_.front().advance(target);
    return advance_alternatives(target);
  }
  DocId next() noexcept { return doc_ == kNoMoreDocs ? doc_ : advance(doc_ + 1); }

  // The slot's position relative to the query's first (span_near keeps its
  // clause index there).
  uint32_t offset() const noexcept { return offset_; }
  // Documents the slot may stand on: the sum of its alternatives' counts.
  uint64_t cost() const noexcept { return cost_; }
  // The walk of a slot of one term, nullptr for alternatives.
  const PositionalPostings* single() const noexcept {
    return terms_.size() == 1 ? &terms_.front() : nullptr;
  }
  // Stands a slot of one term on entry i of its walk's decoded block.
  // REQUIRES: single(), and i as PositionalPostings::stand_on() requires.
  void stand_on(uint32_t i) noexcept {
    terms_.front().stand_on(i);
    doc_ = terms_.front().doc();
  }
  // Replaces out with the current document's positions, ascending and
  // distinct; false when they are damaged.
  bool read_positions(std::vector<uint32_t>& out);
  // The number of the current document's positions, at most: the term's
  // frequency there, summed over the alternatives standing on it.
  uint64_t tf_bound() const noexcept {
    if (terms_.size() == 1) return terms_.front().tf();
    uint64_t sum = 0;
    for (const PositionalPostings& t : terms_) {
      if (t.doc() == doc_) sum += t.tf();
    }
    return sum;
  }

  // Moves a and b to their first common document at or after target and
  // answers it (kNoMoreDocs when none).
  static DocId meet(Slot& a, Slot& b, DocId target) noexcept;

 private:
  DocId advance_alternatives(DocId target) noexcept;

  std::vector<PositionalPostings> terms_;
  std::vector<uint32_t> scratch_;
  uint32_t offset_ = 0;
  uint64_t cost_ = 0;
  DocId doc_ = kNoMoreDocs;
};

// How positional scorers find the documents their two screened walks share
// once the bound applies (PositionalScorer): Adaptive in use; the others
// for tests, each form on its own. Adaptive: the walks list them, handing
// over to the scout when the lists run short and a walk is not rare; Scout:
// the scout from the start; Lists: the walks' lists throughout; HandOver:
// one list, then the scout.
enum class SharedDocuments { Adaptive, Scout, Lists, HandOver };
SharedDocuments shared_documents() noexcept;
// Test-only: the form of scorers built from now on.
void test_shared_documents(SharedDocuments mode) noexcept;

// Orders the slots for leapfrogging: the cheapest leads, equal costs keep
// their order.
void order_by_cost(std::vector<Slot>& slots);

// The first document at or after target that every slot holds, with every
// slot standing on it; kNoMoreDocs when none. The lead (slots[0]) is
// advanced first and the others only to the documents it proposes.
DocId align(std::span<Slot> slots, DocId target) noexcept;

// BM25 (k1 = 1.2, b = 0.75) over a frequency f with a summed weight, in one
// segment: scoring::bm25_score of f under the weight and K(L), the length
// term of scoring::bm25_length_term for L the document's field length (0
// beyond the norm bytes, 1 when the segment keeps no norms).
class FrequencyScoring {
 public:
  // The norms of field in the segment; IndexCorrupted when the segment's
  // inverted data cannot be read.
  static Result<FrequencyScoring> open(const segment::SegmentReader& segment, FieldId field,
                                       float weight, float avgdl);
  // norms: the field's norm bytes in the segment, none when it keeps none.
  FrequencyScoring(std::optional<std::span<const uint8_t>> norms, float weight, float avgdl);

  float score(float f, DocId doc) const noexcept {
    float k = no_norms_k_;
    if (norms_) k = doc < norms_->size() ? cache_[(*norms_)[doc]] : cache_[0];
    return scoring::bm25_score(weight_, f, k);
  }
  // Whether a frequency of at most f on doc may score min or more. The
  // score rises with f when the weight is above 0, but rounding may break
  // that by an ulp between close frequencies, so the bound keeps a margin
  // of a few. Any other weight (an IDF below 0 where statistics count fewer
  // documents than a term's, or NaN) rules nothing out.
  bool may_reach(uint64_t f, DocId doc, float min) const noexcept {
    return !(weight_ > 0.0f) || score(static_cast<float>(f), doc) * kBoundMargin >= min;
  }
  bool has_norms() const noexcept { return norms_.has_value(); }
  // Starts loading doc's norm byte, which score() and may_reach() read.
  void prefetch(DocId doc) const noexcept {
    if (norms_ && doc < norms_->size()) core::prefetch(norms_->data() + doc);
  }

  static constexpr float kBoundMargin = 1.0f + 1.0f / (1 << 20);

 private:
  std::optional<std::span<const uint8_t>> norms_;
  std::vector<float> cache_;
  float no_norms_k_ = 0.0f;
  float weight_ = 0.0f;
};

// The walk of the positional scorers: leapfrog to a document that holds
// every slot, ask the frequency of the query there, and stop on the first
// document where it is above 0. Stands on its first match once built.
//
// Frequency answers, for slots standing on one document, frequency(slots)
// (a float), and may let the cheap slots rule documents out before the
// costly ones move: screened(slots) is how many of the slots (in cost order)
// are aligned first, and plausible(those slots) a test that every match
// passes. Common words of a phrase then move only to the documents where
// its rare words already stand in place, not to every document holding
// them. bound(those slots) is the largest frequency the document may have
// (from the slots' term frequencies, without reading positions), or none:
// once the collector passes a minimum, documents whose bound cannot score
// it are passed over before any positions are read.
template <class Frequency>
class PositionalScorer final : public scoring::Scorer {
 public:
  PositionalScorer(std::vector<Slot> slots, FrequencyScoring scoring, Frequency frequency)
      : slots_(std::move(slots)), scoring_(std::move(scoring)), frequency_(std::move(frequency)) {
    order_by_cost(slots_);
    screened_ = frequency_.screened(slots_);
    search(0);
  }

  DocId doc_id() const override { return doc_; }
  DocId next() override { return doc_ == kNoMoreDocs ? doc_ : search(doc_ + 1); }
  DocId advance(DocId target) override { return doc_ >= target ? doc_ : search(target); }
  float score() override { return scoring_.score(freq_, doc_); }
  void set_min_competitive_score(float min) override {
    if (min > min_) min_ = min;
  }
  bool acts_on_minimum() const override { return true; }
  bool skipped() const override { return skipped_; }

 private:
  DocId search(DocId target) {
    const std::span<Slot> all(slots_);
    const std::span<Slot> first = all.first(screened_);
    while (true) {
      bool bounded = false;  // d is known to pass the bound
      DocId d = kNoMoreDocs;
      if constexpr (kScouts) {
        if ((min_ > 0.0f || merging()) && batching() && batch_next(target, d)) {
          if (d == kNoMoreDocs) break;
          bounded = true;
        }
        if (min_ > 0.0f && !bounded && scouting()) {
          // The slots meet on the scout's next document that may reach the
          // minimum (or, over damaged lists, wherever they meet past it).
          target = scout_next(target);
          if (target == kNoMoreDocs) break;
        }
      }
      if (!bounded) {
        d = align(first, target);
        if (d == kNoMoreDocs) break;
      }
      target = d + 1;
      if (min_ > 0.0f && !bounded) {
        const std::optional<uint64_t> most = frequency_.bound(first);
        if (most && !scoring_.may_reach(*most, d, min_)) {
          skipped_ = true;
          continue;
        }
      }
      if (first.size() < all.size()) {
        if (!frequency_.plausible(first)) continue;
        const DocId e = align_rest(d);
        if (e == kNoMoreDocs) break;
        if (e != d) {
          target = e;
          continue;
        }
      }
      freq_ = frequency_(all);
      if (freq_ > 0.0f) return doc_ = d;
    }
    freq_ = 0.0f;
    return doc_ = kNoMoreDocs;
  }

  // Once the bound rules documents out, a copy of the two cheapest slots'
  // walks runs ahead of them to their coming common documents, kScoutAhead
  // at a time, keeping each one's frequencies and starting to load its norm
  // byte. The bound check reads one norm byte per candidate, scattered over
  // the norms, and reading them cold one after the other cost a third of a
  // rare phrase's search. The slots themselves then move only to the
  // documents that pass the bound, and are checked there as before.
  static constexpr bool kScouts =
      requires(const Frequency& f) { f.pair_bound(uint64_t{0}, uint64_t{0}); };
  bool scouting() {
    if (!scout_) {
      if (screened_ != 2 || slots_[0].single() == nullptr || slots_[1].single() == nullptr ||
          !scoring_.has_norms()) {
        return false;
      }
      scout_.emplace(*slots_[0].single(), *slots_[1].single());
    }
    return true;
  }

  // The scout's first common document at or after target that may reach
  // the minimum (kNoMoreDocs when none).
  DocId scout_next(DocId target) noexcept {
    while (true) {
      while (ahead_count_ > 0 && ahead_[ahead_head_ % kScoutAhead].doc < target) {
        ++ahead_head_;
        --ahead_count_;
      }
      if (ahead_count_ == 0) {
        scout_from_ = std::max(scout_from_, target);
        while (ahead_count_ < kScoutAhead && scout_from_ != kNoMoreDocs) {
          const DocId d = PositionalPostings::meet(scout_->a, scout_->b, scout_from_);
          if (d == kNoMoreDocs) {
            scout_from_ = kNoMoreDocs;
            break;
          }
          scoring_.prefetch(d);
          ahead_[(ahead_head_ + ahead_count_) % kScoutAhead] = {d, scout_->a.tf(), scout_->b.tf()};
          ++ahead_count_;
          scout_from_ = d + 1;
        }
        if (ahead_count_ == 0) return kNoMoreDocs;
      }
      const Ahead& c = ahead_[ahead_head_ % kScoutAhead];
      if (scoring_.may_reach(frequency_.pair_bound(c.tf_a, c.tf_b), c.doc, min_)) return c.doc;
      skipped_ = true;
      target = c.doc + 1;
    }
  }

  // When the two screened slots are single terms whose walks read blocks,
  // the scout is not needed: the walks themselves list every document their
  // two decoded blocks share (PositionalPostings::common_entries), start
  // loading each one's norm byte, and the documents are then taken from the
  // list, bound first, each walk stood on its entry. The walks decode each
  // block once and the documents are found without a branch on each; a scout
  // decodes every block a second time and finds its documents one call at a
  // time, which costs most where the lists are long.
  //
  // The list's norm bytes are loaded only as it is made, and its first
  // documents are taken at once: when the blocks share few documents (a rare
  // word against a common one), most bound checks wait for their norm byte.
  // The scout, running ahead of the walks, then pays for its second decode,
  // so after the first kProbeLists lists the walks list on only while they
  // average kFewestShared documents or more, and hand over to the scout from
  // where they stand otherwise. kProbeLists is enough lists for the average
  // to say which side of kFewestShared a pair lies, and few enough that a
  // pair on the wrong side pays little for finding out.
  //
  // Unless both walks are rare (under kHandOverDenseDocs documents each, at
  // most 128 blocks): the walks then make few lists, so their waits stay
  // few, while the scout still pays for a copy of both walks, a second
  // decode of every block and a meet per document. Past that size a walk's
  // lists grow long enough for their waits to cost more than the scout's
  // second decode, so the hand-over stays (bench/suite_phrase.py's phrases
  // of frequent and of rarer words fall on either side).
  static constexpr uint32_t kProbeLists = 16;
  static constexpr uint32_t kFewestShared = 8;
  static constexpr uint32_t kHandOverDenseDocs = uint32_t{1} << 14;
  bool batching() {
    if (batching_ == 0) {
      const bool can = mode_ != SharedDocuments::Scout && screened_ == 2 &&
                       slots_[0].single() != nullptr && slots_[1].single() != nullptr &&
                       slots_[0].single()->blocked() && slots_[1].single()->blocked() &&
                       scoring_.has_norms();
      batching_ = can ? 1 : 2;
    }
    return batching_ == 1;
  }

  // Moves both screened slots to the next document at or after target that
  // both hold and that may reach the minimum, in d (kNoMoreDocs when none),
  // and answers true; answers false, with target moved past the documents
  // listed, when the lists have run too short to go on making (the scout
  // goes on from there).
  bool batch_next(DocId& target, DocId& d) noexcept {
    while (true) {
      while (batch_at_ < batch_count_) {
        const PositionalPostings::Common& c = batch_[batch_at_++];
        if (c.doc < target) continue;
        if (min_ > 0.0f) {
          const uint64_t most = frequency_.pair_bound(slots_[0].single()->tf_at(c.a),
                                                      slots_[1].single()->tf_at(c.b));
          if (!scoring_.may_reach(most, c.doc, min_)) {
            skipped_ = true;
            continue;
          }
        }
        slots_[0].stand_on(c.a);
        slots_[1].stand_on(c.b);
        d = c.doc;
        return true;
      }
      target = std::max(target, batch_resume_);
      batch_at_ = 0;
      batch_count_ = 0;
      d = kNoMoreDocs;
      if (target == kNoMoreDocs) return true;
      const bool short_lists =
          mode_ == SharedDocuments::HandOver
              ? batch_lists_ > 0
              : mode_ == SharedDocuments::Adaptive && batch_lists_ >= kProbeLists &&
                    batch_shared_ < kFewestShared * batch_lists_ &&
                    std::max(slots_[0].single()->doc_freq(), slots_[1].single()->doc_freq()) >=
                        kHandOverDenseDocs;
      if (short_lists) {
        batching_ = 2;
        return false;
      }
      if (merging()) {
        if (!merge_list(target)) return true;
      } else {
        d = Slot::meet(slots_[0], slots_[1], target);
        if (d == kNoMoreDocs) return true;
        // The list's first document is the one just met, and its bound check
        // comes first: its norm byte starts loading while the rest of the
        // block is searched (about 100 look-ups between two rare walks), not
        // after.
        scoring_.prefetch(d);
        batch_count_ = PositionalPostings::common_entries(
            *slots_[0].single(), *slots_[1].single(), batch_.data(), batch_resume_);
      }
      ++batch_lists_;
      batch_shared_ += batch_count_;
      if (min_ > 0.0f) {
        for (uint32_t i = 0; i < batch_count_; ++i) scoring_.prefetch(batch_[i].doc);
      }
    }
  }

  // Whether the two screened walks' lists are made by merging their blocks
  // (PositionalPostings::common_merged): when they hold a like number of
  // documents (neither more than kMergeRatio times the other's) and, once
  // kProbeLists lists are made, while the lists average fewer than
  // kMergeShared documents. Listing from the start then pays, before a
  // minimum applies too: the walks meet document by document otherwise.
  // Merging reads both blocks whole, which pays while the walks are of a
  // like size; once one holds a few times the other's documents, looking
  // the rarer one's documents up in it reads less, hence kMergeRatio.
  static constexpr uint64_t kMergeRatio = 2;
  static constexpr uint64_t kMergeShared = 16;
  bool merging() {
    if (merging_ == 0) {
      // The walks merge only where they can list at all.
      merging_ = 2;
      if (batching()) {
        const uint64_t a = slots_[0].single()->doc_freq();
        const uint64_t b = slots_[1].single()->doc_freq();
        if (a <= kMergeRatio * b && b <= kMergeRatio * a) merging_ = 1;
      }
    }
    if (merging_ == 1 && batch_lists_ >= kProbeLists &&
        batch_shared_ >= kMergeShared * batch_lists_) {
      merging_ = 2;
      // Without a minimum the walks now meet on their own, and may leave
      // the list's blocks: what is left of it is found again from where the
      // scorer stands.
      batch_at_ = 0;
      batch_count_ = 0;
      batch_resume_ = 0;
    }
    return merging_ == 1;
  }

  // Makes the next list of documents the screened walks share, from target
  // on, by merging their blocks; false when there is none.
  bool merge_list(DocId target) noexcept {
    while (true) {
      DocId d = slots_[0].advance(target);
      if (d == kNoMoreDocs) return false;
      d = slots_[1].advance(d);
      if (d == kNoMoreDocs) return false;
      if (slots_[0].advance(d) == kNoMoreDocs) return false;
      batch_count_ = PositionalPostings::common_merged(*slots_[0].single(), *slots_[1].single(),
                                                       batch_.data(), batch_resume_);
      if (batch_count_ > 0) return true;
      target = batch_resume_;
    }
  }

  // Moves the slots past the screened ones to d: d when all hold it, else
  // the first document beyond it that one of them proposes.
  DocId align_rest(DocId d) noexcept {
    for (size_t i = screened_; i < slots_.size(); ++i) {
      const DocId e = slots_[i].advance(d);
      if (e != d) return e;
    }
    return d;
  }

  std::vector<Slot> slots_;
  FrequencyScoring scoring_;
  Frequency frequency_;
  size_t screened_ = 0;
  DocId doc_ = kNoMoreDocs;
  float freq_ = 0.0f;
  float min_ = 0.0f;  // the collector's minimum
  bool skipped_ = false;  // a document passed over on the bound

  static constexpr uint32_t kScoutAhead = 32;
  struct Scout {
    Scout(const PositionalPostings& first, const PositionalPostings& second)
        : a(first), b(second) {}
    PositionalPostings a;
    PositionalPostings b;
  };
  struct Ahead {
    DocId doc;
    uint32_t tf_a;
    uint32_t tf_b;
  };
  std::optional<Scout> scout_;
  SharedDocuments mode_ = shared_documents();
  // batching(): 0 until asked, 1 when the walks list their common documents,
  // 2 when not. The list, and the next of it to take.
  uint8_t batching_ = 0;
  // merging(): 0 until asked, 1 while lists are merged, 2 when not.
  uint8_t merging_ = 0;
  std::array<PositionalPostings::Common, inverted::postings::kBlockSize> batch_;
  uint32_t batch_at_ = 0;
  uint32_t batch_count_ = 0;
  DocId batch_resume_ = 0;  // no common document below this is left to list
  uint64_t batch_lists_ = 0;   // lists made
  uint64_t batch_shared_ = 0;  // documents they held
  DocId scout_from_ = 0;  // where the scout's next common document is searched from
  // The scout's documents not yet passed, a ring from ahead_head_.
  std::array<Ahead, kScoutAhead> ahead_;
  uint32_t ahead_head_ = 0;
  uint32_t ahead_count_ = 0;
};

}  // namespace kest::query::positional
