#pragma once

// The three scorers of one term in one segment, all walking the term's posting
// list with a PostingCursor:
//   - Bm25Scorer: BM25 with the document's own norm byte through the weight's
//     256-entry cache (one lookup, two multiplications, one addition and one
//     division per posting);
//   - UniformBm25Scorer: for segments where every document has the same length
//     (or the field has no norms), scores from an eight-entry tf table without
//     touching norm bytes;
//   - FilterScorer: filter context, every match scores 1.0; no weight, norms
//     or bounds are read.
// With block bounds, advance skips whole blocks whose last document lies below
// the target, decoding only from the block that holds it.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/check.h"
#include "core/prefetch.h"
#include "inverted/postings_cursor.h"
#include "scoring/scorer.h"
#include "scoring/block_bounds.h"
#include "scoring/bm25_weight.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kest::scoring {

using inverted::postings::PositionReader;
using inverted::postings::PostingCursor;

// The walk shared by the term scorers: the current document and tf, and the
// block skipping of advance.
class TermPostings {
 public:
  // Stands on the cursor's first entry.
  TermPostings(PostingCursor cursor, std::optional<BlockBounds> bounds) noexcept;

  DocId doc() const noexcept { return doc_; }
  uint32_t tf() const noexcept { return tf_; }
  // Entries left after the current one.
  uint32_t remaining() const noexcept { return cursor_.remaining(); }
  // Asks for the lines of the walk's state that a visit reads. A
  // disjunction of many sparse terms visits each once a window, long after
  // these lines left the first caches; asked for a few terms ahead they
  // arrive in time.
  void prefetch_state() const noexcept {
    cursor_.prefetch_state();
    core::prefetch(&doc_);
  }
  // Where the next entry is read, for a caller to ask for ahead.
  const uint8_t* next_entry() const noexcept { return cursor_.next_entry(); }
  // Whether other walks the same list and stands where this one does.
  bool same_place(const TermPostings& other) const noexcept {
    return doc_ == other.doc_ && tf_ == other.tf_ && cursor_.same_place(other.cursor_);
  }

  KEST_ALWAYS_INLINE DocId next() noexcept {
    if (!cursor_.read(doc_, tf_)) [[unlikely]]
      exhaust();
    return doc_;
  }
  DocId advance(DocId target);
  // Scorer::peek_docs: the entries from the current one on, read through a
  // copy of the cursor. The copy's state after a full batch is kept, so that
  // an advance past the batch resumes there instead of reading it again.
  size_t peek(std::span<DocId> out) noexcept {
    if (doc_ == kNoMoreDocs || out.empty()) return 0;
    out[0] = doc_;
    PostingCursor ahead = cursor_;
    size_t n = 1;
    uint32_t tf = 0;
    while (n < out.size() && ahead.read(out[n], tf)) ++n;
    if (n == out.size() && n > 1) {
      ahead_ = ahead;
      ahead_doc_ = out[n - 1];
      ahead_tf_ = tf;
    }
    return n;
  }
  // advance with the step inside the current block inlined: checking many
  // candidates against a dense list mostly stays in one block.
  KEST_ALWAYS_INLINE DocId advance_near(DocId target) noexcept {
    if (doc_ >= target) return doc_;
    if (bounds_.has_value() && block_end_ < target) return advance(target);
    if (!cursor_.read_until(target, doc_, tf_)) [[unlikely]]
      exhaust();
    return doc_;
  }

  // Scorer::score_docs for the term; score(doc, tf) gives the scores.
  template <typename Score>
  KEST_ALWAYS_INLINE void score_docs(std::span<const DocId> docs, float* scores,
                                     const Score& score) {
    for (size_t i = 0; i < docs.size(); ++i) {
      const DocId d = docs[i];
      scores[i] = advance_near(d) == d ? score(d, tf_) : 0.0f;
    }
  }

  // Scorer::score_window for the term: advance(base), then every entry
  // below end through one inlined loop; score(doc, tf) gives the scores.
  template <typename Score>
  KEST_ALWAYS_INLINE void score_window(DocId base, DocId end,
                                       std::span<uint64_t, kWindowWords> words, float* scores,
                                       const Score& score) {
    uint64_t* w = words.data();
    visit_window(base, end, [&](DocId d, uint32_t tf) KEST_INLINE_LAMBDA {
      const uint32_t bit = d - base;
      w[bit >> 6] |= uint64_t{1} << (bit & 63);
      if (scores != nullptr) scores[bit] = score(d, tf);
    });
  }
  // advance(base), then hands every entry below end to visit(doc, tf) and
  // leaves the walk on the first entry at or past end.
  template <typename Visit>
  KEST_ALWAYS_INLINE void visit_window(DocId base, DocId end, const Visit& visit) {
    // A walk already in the window is where advance would leave it; its
    // call reads a line of the walk's state that the visit needs not.
    if ((doc_ < base ? advance(base) : doc_) >= end) return;
    const bool more = cursor_.inline_positions()
                          ? cursor_.visit_below<true>(end, doc_, tf_, visit)
                          : cursor_.visit_below<false>(end, doc_, tf_, visit);
    if (!more) exhaust();
  }

  float max_score() noexcept { return bounds_ ? bounds_->overall() : kNoBound; }
  float max_score_within(DocId from, DocId to) noexcept {
    return bounds_ ? bounds_->max_within(from, to) : kNoBound;
  }
  DocId block_end_at(DocId target) noexcept {
    return bounds_ ? bounds_->block_end_at(target) : kNoMoreDocs;
  }
  const std::optional<BlockBounds>& bounds() const noexcept { return bounds_; }
  // The current document's positions, read from the list only when asked;
  // none once exhausted or for lists without positions.
  PositionReader positions() const noexcept {
    return doc_ == kNoMoreDocs ? PositionReader() : cursor_.positions(tf_);
  }

 private:
  KEST_NOINLINE void exhaust() noexcept;

  PostingCursor cursor_;
  std::optional<BlockBounds> bounds_;
  DocId doc_ = kNoMoreDocs;
  uint32_t tf_ = 0;
  DocId block_end_ = kNoMoreDocs;  // advance needs no repositioning up to here
  // The walk's state on the last entry a full peek read, where advance
  // resumes when it stands before it and targets past it.
  PostingCursor ahead_;
  DocId ahead_doc_ = 0;
  uint32_t ahead_tf_ = 0;
};

// A term's walk for the legs of a conjunction that follow its lead: moved
// to ascending targets, a few entries apart on a frequent term. The entries
// are decoded a run at a time (PostingCursor::read_many) and searched for
// each target, whole blocks below a target skipped by their last documents
// without being decoded. Positions are not read.
class FollowerPostings {
 public:
  // Stands on the cursor's first entry.
  FollowerPostings(PostingCursor cursor, std::optional<BlockBounds> bounds) noexcept;

  DocId doc() const noexcept { return docs_[at_]; }
  uint32_t tf() const noexcept { return tfs_[at_]; }

  // Moves to the first entry at or past target (nowhere when the current
  // one is) and answers its document; kNoMoreDocs past the end.
  KEST_ALWAYS_INLINE DocId advance(DocId target) noexcept {
    const uint32_t i = count_below(target);
    if (i < count_) [[likely]] {
      at_ = i > at_ ? i : at_;
      return docs_[at_];
    }
    return refill(target);
  }

  float max_score_within(DocId from, DocId to) noexcept {
    return bounds_ ? bounds_->max_within(from, to) : kNoBound;
  }
  DocId block_end_at(DocId target) noexcept {
    return bounds_ ? bounds_->block_end_at(target) : kNoMoreDocs;
  }

 private:
  // Entries decoded per run: enough that a target a few entries ahead is
  // usually found in the run at hand, few enough that a rare target in a
  // dense block does not decode much past itself. Runs of 16 and of 64 were
  // both slower on pairs of a rare and a frequent word (up to 1.1 times).
  static constexpr uint32_t kRun = 32;

  // The decoded entries below target, counted without a branch: where a
  // target lands among the next few entries is different every time, and a
  // search that stops on it mispredicts once per target.
  KEST_ALWAYS_INLINE uint32_t count_below(DocId target) const noexcept {
#if defined(__SSE2__)
    // Unsigned order through the signed comparison: both sides biased.
    const __m128i bias = _mm_set1_epi32(INT32_MIN);
    const __m128i t = _mm_xor_si128(_mm_set1_epi32(static_cast<int32_t>(target)), bias);
    const auto lanes = [&](size_t at) {
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(docs_ + at));
      return _mm_cmpgt_epi32(t, _mm_xor_si128(d, bias));
    };
    static_assert(kRun % 16 == 0);
    __m128i sum = _mm_setzero_si128();
    for (size_t at = 0; at < kRun; at += 16) {
      sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_add_epi32(lanes(at), lanes(at + 4)),
                                             _mm_add_epi32(lanes(at + 8), lanes(at + 12))));
    }
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4e));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xb1));
    return static_cast<uint32_t>(-_mm_cvtsi128_si32(sum));
#else
    uint32_t n = 0;
    for (uint32_t k = 0; k < kRun; ++k) n += docs_[k] < target ? 1 : 0;
    return n;
#endif
  }

  // advance once every decoded entry lies below target.
  KEST_NOINLINE DocId refill(DocId target) noexcept;
  void exhaust() noexcept;

  PostingCursor cursor_;
  std::optional<BlockBounds> bounds_;
  DocId block_end_ = kNoMoreDocs;  // runs are read without a seek up to here
  // The decoded run: count_ entries, the slots after them kNoMoreDocs.
  uint32_t at_ = 0;
  uint32_t count_ = 0;
  DocId docs_[kRun];
  uint32_t tfs_[kRun];
};

class Bm25Scorer final : public Scorer {
 public:
  // norms: one byte per document; documents beyond them read byte 0.
  Bm25Scorer(const Bm25Weight& weight, PostingCursor cursor, std::span<const uint8_t> norms,
             std::optional<BlockBounds> bounds) noexcept
      : weight_(weight), norms_(norms), postings_(cursor, std::move(bounds)) {}

  DocId doc_id() const override { return postings_.doc(); }
  DocId next() override { return postings_.next(); }
  DocId advance(DocId target) override { return postings_.advance(target); }
  size_t peek_docs(std::span<DocId> out) override { return postings_.peek(out); }
  float score() override {
    const DocId d = postings_.doc();
    return weight_.score(postings_.tf(), d < norms_.size() ? norms_[d] : uint8_t{0});
  }
  float max_score() override { return postings_.max_score(); }
  float max_score_within(DocId from, DocId to) override {
    return postings_.max_score_within(from, to);
  }
  DocId block_end_at(DocId target) override { return postings_.block_end_at(target); }
  // The norm bytes of a batch of documents a filter let through are spread
  // over the whole column: asked for at once, their reads overlap.
  void will_score(std::span<const DocId> docs) override {
    for (const DocId d : docs) {
      if (d < norms_.size()) core::prefetch(norms_.data() + d);
    }
  }
  TermAccess term_access() override { return {&postings_, &weight_, norms_, nullptr}; }
  bool scores_non_negative() const override { return weight_.weight >= 0.0f; }
  void score_window(DocId base, DocId end, std::span<uint64_t, kWindowWords> words,
                    float* scores) override {
    const Bm25Weight& w = weight_;
    const uint8_t* norms = norms_.data();
    const size_t n = norms_.size();
    postings_.score_window(base, end, words, scores, [&w, norms, n](DocId d, uint32_t tf) {
      return w.score(tf, d < n ? norms[d] : uint8_t{0});
    });
  }
  void score_docs(std::span<const DocId> docs, float* scores) override {
    const Bm25Weight& w = weight_;
    const uint8_t* norms = norms_.data();
    const size_t n = norms_.size();
    postings_.score_docs(docs, scores, [&w, norms, n](DocId d, uint32_t tf) {
      return w.score(tf, d < n ? norms[d] : uint8_t{0});
    });
  }

 private:
  const Bm25Weight weight_;
  const std::span<const uint8_t> norms_;
  TermPostings postings_;
};

class UniformBm25Scorer final : public Scorer {
 public:
  UniformBm25Scorer(const UniformBm25& uniform, PostingCursor cursor,
                    std::optional<BlockBounds> bounds) noexcept
      : uniform_(uniform), postings_(cursor, std::move(bounds)) {}

  DocId doc_id() const override { return postings_.doc(); }
  DocId next() override { return postings_.next(); }
  DocId advance(DocId target) override { return postings_.advance(target); }
  size_t peek_docs(std::span<DocId> out) override { return postings_.peek(out); }
  float score() override { return uniform_.score(postings_.tf()); }
  float max_score() override { return postings_.max_score(); }
  float max_score_within(DocId from, DocId to) override {
    return postings_.max_score_within(from, to);
  }
  DocId block_end_at(DocId target) override { return postings_.block_end_at(target); }
  TermAccess term_access() override { return {&postings_, nullptr, {}, &uniform_}; }
  bool scores_non_negative() const override { return uniform_.weight >= 0.0f; }
  void score_window(DocId base, DocId end, std::span<uint64_t, kWindowWords> words,
                    float* scores) override {
    const UniformBm25& u = uniform_;
    postings_.score_window(base, end, words, scores,
                           [&u](DocId, uint32_t tf) { return u.score(tf); });
  }
  void score_docs(std::span<const DocId> docs, float* scores) override {
    const UniformBm25& u = uniform_;
    postings_.score_docs(docs, scores, [&u](DocId, uint32_t tf) { return u.score(tf); });
  }

 private:
  const UniformBm25 uniform_;
  TermPostings postings_;
};

class FilterScorer final : public Scorer {
 public:
  explicit FilterScorer(PostingCursor cursor) noexcept : postings_(cursor, std::nullopt) {}

  DocId doc_id() const override { return postings_.doc(); }
  DocId next() override { return postings_.next(); }
  DocId advance(DocId target) override { return postings_.advance(target); }
  size_t peek_docs(std::span<DocId> out) override { return postings_.peek(out); }
  float score() override { return 1.0f; }
  void score_window(DocId base, DocId end, std::span<uint64_t, kWindowWords> words,
                    float* scores) override {
    postings_.score_window(base, end, words, scores, [](DocId, uint32_t) { return 1.0f; });
  }

 private:
  TermPostings postings_;
};

}  // namespace kest::scoring
