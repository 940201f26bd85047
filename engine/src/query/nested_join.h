#pragma once

// The state of one nested join: child matches, in ascending order, turned
// into (enclosing document, best child score) pairs. Lent to the window
// scorers that join (WindowScorer::join_window) and used by the nested
// query's document-at-a-time feed, which apply the same rule (join_child).

#include <cstdint>
#include <span>
#include <vector>

#include "core/ids.h"

namespace kest::query {

struct JoinedDoc {
  DocId doc = 0;
  float score = 0.0f;

  bool operator==(const JoinedDoc&) const = default;
};

struct NestedJoinState {
  // parent_docs: the documents of the parent level; boundaries: those whose
  // level is no deeper than the parent level; both as 64-bit words.
  NestedJoinState(std::span<const uint64_t> parents, std::span<const uint64_t> bounds,
                  uint32_t docs, uint16_t child)
      : parent_docs(parents), boundaries(bounds), doc_count(docs), child_level(child) {}

  // Joins child match d scored s: inside the current enclosing document's
  // block the pair keeps the larger score; else the enclosing document is
  // the last parent-level document at or before d, its block ends at the
  // next boundary document (or the segment's end), and a pair is appended.
  // A match with no parent-level document at or before it means the table
  // is damaged: damaged is set and the match dropped (window scorers have no
  // error channel; the join reports it).
  void join_child(DocId d, float s);

  std::vector<JoinedDoc> joined;
  const std::span<const uint64_t> parent_docs;
  const std::span<const uint64_t> boundaries;
  const uint32_t doc_count;
  const uint16_t child_level;
  DocId enclosing = 0;
  DocId block_end = 0;  // 0: no current block
  bool damaged = false;
};

}  // namespace kest::query
