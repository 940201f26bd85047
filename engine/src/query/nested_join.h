#pragma once

// The state of one nested join: child matches, in ascending order, mapped to
// the documents that enclose them, each enclosing document scored by the
// best of its matching children. The nested query runs the join; window
// scorers that can join (WindowScorer::join_window) feed it a window at a
// time through add().
//
// A document is enclosed by the nearest document of the parent level at or
// before it, and that document's block runs up to the next document whose
// level is no deeper than the parent level. A child match with no parent
// document before it, or beyond the table, can only come from a damaged
// nested-paths table; add() has no error channel (window scorers call it
// per document), so it records the damage and the join reports it.

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "core/check.h"
#include "core/ids.h"
#include "segment/nested_paths.h"

namespace kest::query {

struct JoinedDoc {
  DocId doc = 0;
  float score = 0.0f;
  bool operator==(const JoinedDoc&) const = default;
};

struct NestedJoinState {
  // REQUIRES: both levels below paths.level_count(). The table must outlive
  // the state.
  NestedJoinState(const segment::NestedPaths& paths, uint16_t child, uint16_t parent_level)
      : owners(paths.owners()),
        parent_docs(paths.level_docs(parent_level)),
        boundary_docs(paths.depth_docs(paths.depths()[parent_level])),
        doc_count(paths.doc_count()),
        child_level(child) {
    KEST_CHECK(child < paths.level_count());
  }
  // The same state from the table's parts: parents, the documents of the
  // parent level; bounds, those whose level is no deeper than it. Owners may
  // be left empty by feeds that never read them.
  NestedJoinState(std::span<const uint64_t> parents, std::span<const uint64_t> bounds,
                  uint32_t docs, uint16_t child, std::span<const uint16_t> owner_levels = {})
      : owners(owner_levels),
        parent_docs(parents),
        boundary_docs(bounds),
        doc_count(docs),
        child_level(child) {}

  // Joins the child match d scored s. REQUIRES: d above every match added
  // before.
  void add(DocId d, float s) {
    if (d < block_end) {
      // Another child of the current enclosing document: keep the best.
      if (s > joined.back().score) joined.back().score = s;
      return;
    }
    if (d >= doc_count) {
      damaged = true;
      return;
    }
    const DocId e = last_set_at_or_before(parent_docs, d);
    if (e == kNoMoreDocs) {
      damaged = true;
      return;
    }
    block_end = first_set_after(boundary_docs, e);
    joined.push_back({e, s});
  }

  // Joins every document set in the words, word i bit b being document
  // start + 64 i + b, all scored s; answers how many. What a window scorer
  // of a constant-score document set hands over a window at a time.
  // REQUIRES: start is a multiple of 64, above every match added before.
  uint64_t add_words(std::span<const uint64_t> words, DocId start, float s) {
    uint64_t count = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      for (uint64_t bits = words[i]; bits != 0; bits &= bits - 1) {
        add(static_cast<DocId>(uint64_t{start} + 64 * i +
                               static_cast<uint64_t>(std::countr_zero(bits))),
            s);
        ++count;
      }
    }
    return count;
  }

  // The joined list, strictly ascending by document.
  std::vector<JoinedDoc> joined;
  const std::span<const uint16_t> owners;  // level of every document
  const std::span<const uint64_t> parent_docs;
  // Documents whose level is no deeper than the parent level: block starts.
  const std::span<const uint64_t> boundary_docs;
  const uint32_t doc_count;
  const uint16_t child_level;
  DocId block_end = 0;  // end of the current enclosing document's block; 0 none yet
  bool damaged = false;

 private:
  // kNoMoreDocs when no bit at or before d is set.
  static DocId last_set_at_or_before(std::span<const uint64_t> words, DocId d) {
    size_t w = d / 64;
    if (w >= words.size()) return kNoMoreDocs;
    const unsigned shift = 63 - d % 64;
    uint64_t bits = (words[w] << shift) >> shift;
    while (bits == 0) {
      if (w == 0) return kNoMoreDocs;
      bits = words[--w];
    }
    return static_cast<DocId>(w * 64 + 63 - static_cast<size_t>(std::countl_zero(bits)));
  }
  // The first set bit after e, or doc_count when there is none.
  DocId first_set_after(std::span<const uint64_t> words, DocId e) const {
    const uint64_t from = uint64_t{e} + 1;
    size_t w = static_cast<size_t>(from / 64);
    if (w >= words.size()) return doc_count;
    uint64_t bits = from % 64 == 0 ? words[w] : words[w] & (~uint64_t{0} << (from % 64));
    while (bits == 0) {
      if (++w >= words.size()) return doc_count;
      bits = words[w];
    }
    const uint64_t next = w * 64 + static_cast<uint64_t>(std::countr_zero(bits));
    return next < doc_count ? static_cast<DocId>(next) : doc_count;
  }
};

}  // namespace kest::query
