#pragma once

// The states of one term of one field in every segment of a snapshot where
// the term occurs, gathered once when a query binds, and the document
// frequency summed over them (BM25's n).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/result.h"

namespace kest::search {

class Searcher;

struct SegmentTermState {
  SegmentId segment;
  // Byte offset of the term's posting list within the field's postings.
  uint64_t offset = 0;
  // Documents of the segment holding the term.
  uint32_t doc_freq = 0;
  // The field's id in that segment's own field table.
  FieldId field;
  // Where the list ends within the field's postings: the segment hands out
  // (and verifies) only the list's own bytes.
  uint64_t end = UINT64_MAX;

  bool operator==(const SegmentTermState&) const = default;
};

struct TermStates {
  // The term's state in every segment of the searcher's snapshot whose field
  // table lists the field (by exact name) and whose dictionary holds the
  // term, in snapshot order. IndexCorrupted for a damaged dictionary.
  static Result<TermStates> build(const Searcher& searcher, std::string_view field,
                                  std::span<const uint8_t> term);

  // In snapshot order; at most one per segment.
  std::vector<SegmentTermState> states;
  // Sum of the states' document frequencies, wrapping at 2^32.
  uint32_t doc_freq = 0;

  void add(const SegmentTermState& state) {
    states.push_back(state);
    doc_freq += state.doc_freq;
  }
  // The state of the segment, or nullptr when the segment lacks the term.
  const SegmentTermState* find(SegmentId segment) const {
    for (const SegmentTermState& s : states) {
      if (s.segment == segment) return &s;
    }
    return nullptr;
  }
};

}  // namespace kest::search
