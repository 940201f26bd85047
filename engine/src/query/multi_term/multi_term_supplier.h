#pragma once

// What the prefix, wildcard, regexp and fuzzy queries share once a segment's
// terms are selected: the terms' postings, unioned with a constant score of
// 1.0, however many selected terms a document holds.
//
// The union is the one of every query that ORs term postings
// (query/term_union.h), in filter context, over raw lists; the union module
// reads it, in the mode its union_read chooses, as every other union. A
// handful of terms is walked through its windows. A condition that selects many terms (a short
// prefix, ".*") would otherwise build a scorer per term and sweep every one
// of them per window; past kRawBitsValues the raw lists are instead decoded
// once, straight into bits over the segment, so the work is linear in the
// postings read and no scorer is built. Below it the bits are still taken
// when the sweeps would cost more than a pass over them (a few hundred
// terms spread over a large segment).
//
// Every match scores alike and comes in document order, so a top-k search
// needs only the first k live matches: the bulk path offers those, then counts
// the rest of a bitset by popcount (or of a union by walking it) instead of
// offering each to the collector. Without a total to count, only each list's
// first k documents are read.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "query/query.h"
#include "query/term_union.h"
#include "scoring/scorer.h"

namespace kest::query::multi_term {

// A selected term's list, read as one of the union's raw lists.
using SelectedTerm = RawList;

// One segment's selected terms of one field, in term order. Borrows the
// field's postings, which outlive every supplier and scorer of a search.
class ConstantScoreMultiTermSupplier final : public ScorerSupplier {
 public:
  ConstantScoreMultiTermSupplier(std::span<const uint8_t> postings, uint32_t doc_count,
                                 std::vector<SelectedTerm> terms, uint64_t total)
      : postings_(postings), doc_count_(doc_count), terms_(std::move(terms)), total_(total) {}

  // The sum of the terms' document frequencies: a document holding several
  // selected terms counts once per term.
  uint64_t cost() const override { return total_; }
  // Never fails: the offsets were checked when the terms were selected, and
  // a damaged list ends early, as for a term query in filter context.
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override;

  const std::vector<SelectedTerm>& terms() const noexcept { return terms_; }
  // Whether scorer() gathers the matches into bits (union_read decides).
  bool use_bitset() const noexcept;

  // Offers the first live matches while the collector can take them and
  // counts every live match (once the collector is full and need not count
  // all, it stops there). Never fails, as scorer().
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) override;

 private:
  // The selected lists as a union of raw lists.
  RawLists raw() const noexcept { return RawLists{postings_, terms_, total_, doc_count_}; }

  std::span<const uint8_t> postings_;
  uint32_t doc_count_;
  std::vector<SelectedTerm> terms_;
  uint64_t total_;
};

}  // namespace kest::query::multi_term
