#pragma once

// The union of term postings in one segment, for every query that ORs
// them: a terms list (each match scoring the sum of the scores of the
// values it holds, as the bool of should term queries would give it, bit
// for bit), the terms a prefix, wildcard, regexp or fuzzy query selects
// (each match 1.0), and a bool's optional clauses in filter context. Its
// modes: following a window at a time, leading over spans of windows, read
// whole into bits or sorted entries, a check of other clauses' candidates,
// counted, and raw lists ORed straight into bits.
//
// The scorer walks the values a window of 2048 documents at a time, from
// wherever it is asked to go: a pass over the values' current documents
// (an array, in the order of addition) finds those standing in the window,
// and each of them fills it through its own window fill, so a value far
// from the window costs a comparison and a step costs no virtual call per
// document. Moved to a target past its window, it fills a window from the
// target; led by a selective clause (a filter beside a must, the excluded
// clauses of a bool) it thus reads of each value only around the targets,
// where reading every list whole first would read them all.
//
// A value's window fill costs a virtual call and a seek in its list, where
// reading a list whole costs little more than a store per posting. Targets
// spread thinly over many values cost many such fills for few postings
// each, so once the scorer has made a fill for every kPostingsLeftPerStep
// postings its values hold, it reads what remains of every list whole, one
// value after another, into a bit (and a sum) per document of the segment,
// or into sorted entries when the postings are few next to the documents.
//
// Scores. A document's score is the sum of its values' scores added from 0
// in ascending order of the values' max_score (stable in list order), the
// order in which the bool's disjunction adds them; every path keeps it, so
// the terms query and the bool of its terms give the same bits. In filter
// context every match scores 1.0 and no value's score or bound is read.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "query/query.h"
#include "scoring/scorer.h"

namespace kest::deletion {
class LiveDocs;
}  // namespace kest::deletion

namespace kest::query {

// A scorer reads its lists whole once it has made a value's window fill
// for every this many postings its values hold: fewer reads whole too late
// behind a selective must term (many fills of a few postings each), more
// too soon behind a frequent one (lists read whole that the targets would
// have skipped).
inline constexpr uint64_t kPostingsLeftPerStep = 16;
// A fill's pass over the values' current documents counts a step per this
// many values passed.
inline constexpr uint64_t kValuesPassedPerStep = 16;

// A union read whole keeps a bit (and a sum) per document of the segment
// when its values hold at least a posting per kDenseDocsPerPosting
// documents and kDensePostingsPerValue postings per value; else sorted
// entries. An entry costs a place in a sort, a document its bit being
// cleared and walked, a value a pass of its own over the windows, which
// lists of a posting or two per value (_ids) do not repay.
inline constexpr uint32_t kDenseDocsPerPosting = 1024;
inline constexpr uint64_t kDensePostingsPerValue = 4;
// With scores a sum per document joins the bit: the sums of a million
// documents outgrow the caches a busy machine leaves, and a posting added
// to them costs a miss where a sorted entry costs its share of a sort. A
// union read whole at once (not leading, not following) keeps its entries
// sorted below a posting per kDenseDocsPerScoredPosting documents.
inline constexpr uint32_t kDenseDocsPerScoredPosting = 2;

// Building a value's scorer costs about what reading a few hundred of its
// postings does, so following values of fewer postings than this saves
// nothing over reading them whole, and holding every value's scorer at
// once (a kilobyte and more each) costs cache misses reading one at a
// time does not. Read through, values this sparse are read whole rather
// than led: a span would hold a posting or two of each.
inline constexpr uint64_t kFollowPostingsPerValue = 64;

// A union that leads reads its values over spans of several windows, so
// that a value's list and its weight's table, reached once per span, serve
// about this many postings (a window at a time, thousands of values miss
// the caches on their lists and tables); its sums span up to
// kMaxLeadWindows windows, which stay in cache.
inline constexpr uint64_t kLeadPostingsPerSpan = 32;
inline constexpr uint64_t kMaxLeadWindows = 32;

// Raw posting lists (the terms a prefix, wildcard, regexp or fuzzy query
// selects), ORed into bits with no scorer built, cost about 1.5 ns a
// posting and 0.4 ns a word of the segment; followed, about 8 ns a posting
// and a pass over every list per window. Past this many lists, or once
// those passes outnumber the words, they are read into bits.
inline constexpr size_t kRawBitsValues = 500;
// Collected without a total, raw lists yield only their first k documents
// each when that is under a share of the postings: read from the head of
// every list, the work is k per list, not the lists.
inline constexpr uint64_t kFirstPostingsShare = 4;

// How a union of term postings is read. union_read chooses for every
// caller, from what the union holds and what is done with it.
enum class UnionRead : uint8_t {
  // A window at a time where it is asked to go; read whole once its fills
  // outcost reading the rest (kPostingsLeftPerStep).
  Follow,
  // Over spans of several windows, in order, never read whole.
  Lead,
  // Whole at once, into a bit (and a sum) per document of the segment.
  WholeBits,
  // Whole at once, into sorted entries.
  WholeSorted,
  // Each list's first k live documents alone, merged (raw lists collected
  // without a total).
  FirstK,
  // Moved forward to each document other clauses lead to, as a check of
  // their candidates (filter context, candidates fewer than its postings).
  Check,
  // A window at a time where it is asked to go, never read whole: clauses
  // whose postings are not known (a bool's optional clauses in filter
  // context).
  Window,
  // Not a union: the clauses' scores are wanted, or at least two of them
  // must match, which a disjunction scorer sums or counts.
  Disjunction,
};

// What the union holds.
struct UnionShape {
  uint64_t postings = 0;
  uint32_t doc_count = 0;
  size_t values = 0;
  Scoring scoring = Scoring::Scores;
  // Raw posting lists, every match 1.0, rather than values' suppliers.
  bool raw = false;
};

// What is done with it: a scorer that other clauses move; the whole union
// collected into the top k (k = 0: counted), every match counted or not; a
// check of the candidates other clauses lead to, offered in place of its
// scorer; or a bool's optional clauses, of which minimum must match, that
// are already scorers.
struct UnionUse {
  enum class Kind : uint8_t { Scorer, Collected, Check, Clauses };
  Kind kind = Kind::Scorer;
  uint64_t k = 0;
  bool counts_all = true;
  uint64_t candidates = 0;
  uint64_t minimum = 1;

  static constexpr UnionUse as_scorer() { return UnionUse{}; }
  static constexpr UnionUse collected(uint64_t k, bool counts_all) {
    return UnionUse{Kind::Collected, k, counts_all, 0, 1};
  }
  static constexpr UnionUse as_check(uint64_t candidates) {
    return UnionUse{Kind::Check, 0, true, candidates, 1};
  }
  static constexpr UnionUse clauses(uint64_t minimum) {
    return UnionUse{Kind::Clauses, 0, true, 0, minimum};
  }
};

// The one choice of how a union is read. A scorer is Follow, WholeSorted or
// (raw) WholeBits; collected, any of those, Lead or FirstK; a check, Check
// or what the scorer that replaces it would be; clauses, Window or
// Disjunction (their postings are not known, so shape counts only their
// number and scoring).
UnionRead union_read(const UnionShape& shape, const UnionUse& use);

// Sorts documents gathered from several lists and drops the repeats: the
// merge of lists read whole without scores.
void merge_docs(std::vector<DocId>& docs);

// The values of one segment: their suppliers in list order, and the
// postings they hold.
struct UnionValues {
  std::vector<std::unique_ptr<ScorerSupplier>> suppliers;
  uint64_t postings = 0;
  uint32_t doc_count = 0;
  Scoring scoring = Scoring::Scores;
};

// The values' scorers, in the order their scores are added in.
struct UnionScorers {
  std::vector<std::unique_ptr<scoring::Scorer>> scorers;
  uint64_t postings = 0;
  uint32_t doc_count = 0;
  Scoring scoring = Scoring::Scores;
};

// The values' suppliers and what they hold, from the suppliers in list
// order.
UnionValues union_values(std::vector<std::unique_ptr<ScorerSupplier>> suppliers,
                         uint32_t doc_count, Scoring scoring);

// What the values hold, as union_read reads it.
UnionShape union_shape(const UnionValues& values);

// Every value's scorer, the exhausted dropped, in ascending order of
// max_score (stable) when scores are wanted, else in list order. Errors: the
// suppliers'.
Result<UnionScorers> build_union(UnionValues values);

// The union's scorer. Values holding fewer than kFollowPostingsPerValue
// postings each, too sparse to keep bits, are read into sorted entries at
// once, one value's scorer at a time, and the scorer walks those; else it
// follows where it is asked to go. Errors: the suppliers'.
Result<std::unique_ptr<scoring::Scorer>> union_scorer(UnionValues values);

// A raw posting list: where it starts inside its field's postings, and the
// count at its head.
struct RawList {
  uint64_t offset = 0;
  uint32_t doc_freq = 0;
};

// Raw lists of one field in one segment, every match 1.0: the field's
// postings (borrowed), the lists in term order and their postings summed.
// The offsets were checked when the lists were selected; a damaged list
// ends early.
struct RawLists {
  std::span<const uint8_t> postings;
  std::span<const RawList> lists;
  uint64_t total = 0;
  uint32_t doc_count = 0;
};

// What the raw lists hold, as union_read reads it.
UnionShape union_shape(const RawLists& raw);

// The raw union's scorer: the lists ORed into bits over the segment, or
// followed (a lone list is its own scorer).
std::unique_ptr<scoring::Scorer> raw_union_scorer(const RawLists& raw);

// The raw union into the collector: the first live matches offered while it
// takes a 1.0, and every live match counted (once it is full and need not
// count all, it stops there). Without a total to count, only each list's
// first k live documents are read and merged; else the bits or the scorer
// are walked. Answers the matches counted.
uint64_t collect_raw_union(const RawLists& raw, const deletion::LiveDocs* live,
                           scoring::TopDocsCollector& collector, SegmentId segment);

// The whole union into the collector: each live match offered with its
// score, or, with k = 0, the live matches counted and nothing scored.
// Answers the live matches. A union that is read whole into sorted entries
// or counted builds one value's scorer at a time and drops it once read;
// one that leads holds all of them. Errors: the suppliers'.
Result<uint64_t> collect_union(UnionValues values, const deletion::LiveDocs* live,
                               scoring::TopDocsCollector& collector, SegmentId segment);

class UnionScorer final : public scoring::Scorer {
 public:
  // How the scorer starts: following, leading (spans of several windows,
  // never read whole), read whole at once, or a window at a time, never
  // read whole (values whose postings are not known: a bool's clauses).
  enum class Start : uint8_t { Follow, Lead, Whole, Window };

  // Stands on the first match.
  explicit UnionScorer(UnionScorers values, Start start = Start::Follow);
  // The union already read whole: its matches, ascending, and their scores
  // (ignored in filter context). Its bound is the one it would have
  // following its values (bound, max_score()); within any span of
  // documents it is the greatest score.
  UnionScorer(std::vector<DocId> docs, std::vector<float> scores, float bound, Scoring scoring);
  // The union already read whole into bits over the segment (or_list), in
  // filter context.
  explicit UnionScorer(std::vector<uint64_t> words);

  DocId doc_id() const override { return doc_; }
  DocId next() override;
  DocId advance(DocId target) override;
  float score() override;
  // The sum of the values' bounds, added in the order of their scores,
  // however the union is read: a disjunction orders its clauses by it.
  float max_score() override { return max_score_; }
  float max_score_within(DocId from, DocId to) override {
    (void)from;
    (void)to;
    return within_;
  }
  // A document at a time from the bits kept, without a virtual call.
  void fill_window(DocId base, std::span<uint64_t, scoring::kWindowWords> words) override {
    score_window(base, scoring::window_end(base), words, nullptr);
  }
  void score_window(DocId base, DocId end, std::span<uint64_t, scoring::kWindowWords> words,
                    float* scores) override;

  // Whether the lists have been read whole (for tests).
  bool reads_whole() const noexcept { return whole_; }

 private:
  // The first match at or past from.
  DocId seek(DocId from);
  // The first set bit at or past from in the bits kept; kNoMoreDocs when
  // none.
  DocId next_bit(DocId from) const;
  // ORs the bits kept for [from, stop) into words indexed from base.
  // REQUIRES: base - base_ a multiple of 64, [from, stop) within the bits.
  void copy_bits(DocId from, DocId stop, DocId base, uint64_t* words) const;
  // Empties the window, bases it at base and fills it with the scorers
  // standing below its end.
  void fill_window_from(DocId base);
  // Adds one scorer's matches of [base, end) to bits and sums (indexed from
  // base): set where the bit was clear, added where it was set. REQUIRES:
  // end - base a multiple of 2048, or the last span of the document numbers.
  void add_window(scoring::Scorer& scorer, DocId base, DocId end, uint64_t* bits, float* sums);
  void read_whole();
  void read_whole_sorted();

  UnionScorers values_;
  float max_score_ = 0.0f;
  float within_ = 0.0f;
  DocId doc_ = kNoMoreDocs;
  // The values not yet exhausted, in the order of addition, the document
  // each stands on, and the smallest of those.
  std::vector<uint32_t> standing_;
  std::vector<DocId> standing_docs_;
  DocId next_doc_ = kNoMoreDocs;
  uint64_t steps_ = 0;
  uint64_t step_budget_ = 0;
  // The window [base_, base_ + span_) or, read whole, the segment (base_ 0):
  // a bit per document and its sum when scores are wanted. Read whole into
  // sorted entries instead: docs_ and their scores_, at_ the current one.
  bool whole_ = false;
  bool sorted_ = false;
  DocId span_ = scoring::kWindowSize;
  DocId base_ = 0;
  DocId end_ = 0;
  std::vector<uint64_t> bits_;
  std::vector<float> sums_;
  std::vector<DocId> docs_;
  std::vector<float> scores_;
  size_t at_ = 0;
  // One scorer's window, before it is added.
  scoring::WindowWords one_bits_{};
  std::array<float, scoring::kWindowSize> one_scores_{};
};

// The union as a check of the documents other clauses lead to: its scorer,
// moved to each in turn. It answers only forward, as the checks' order
// contract (scoring/scorer.h) lets it.
class UnionCheck final : public scoring::DocCheck {
 public:
  explicit UnionCheck(UnionScorers values) : union_(std::move(values)) {}

 private:
  bool test(DocId doc) override { return union_.advance(doc) == doc; }

  UnionScorer union_;
};

}  // namespace kest::query
