#pragma once

// The top-k hits of a conjunction in one segment, collected without the
// scorer loop: a lead term, the terms that follow it, and per-document checks
// (ranges on columns), every term scoring. The hits and their scores are those
// of the conjunction scorer over the terms' scorers with the same checks: the
// documents on which every term stands and every check passes, scored as the
// sum of the terms' scores from -0.0, lead first, then the others in order.
//
// The shape of the conjunction is settled once per segment, and each shape
// has its own walk with nothing asked per document about the others:
//
// Followers (two terms or more): the lead's entries are read a region at a
// time (at most kWindowSize documents, within no leg's block end once the
// collector is full) and scored before any other leg moves: their norm bytes
// lie far apart in the column, and asked for one entry at a time each read
// waited on its own. Then each other leg is moved to every one of them in
// turn; the lead, the rarest, is not jumped ahead to the others. The other
// legs walk FollowerPostings: runs of entries decoded together and searched
// without a branch. Unless the collector counts every match, a region whose
// block bounds cannot reach the full collector's minimum is skipped whole, and
// a document whose lead score and the other legs' block bounds cannot reach
// it is dropped (without a branch) before the other legs move; the count
// offered is then a lower bound. On a rare term beside a frequent one, most of
// the frequent list's blocks are never read. Checks, if any, are asked about
// the documents the terms agree on, a region's worth at a time, so that
// their column reads overlap. The conjunction scorer with the same checks
// leapfrogs its legs through virtual calls and tests each document they
// agree on in turn, one read waiting after another (bench/suite_columns.py
// runs both).
//
// Moving the other legs an entry at a time and scoring the lead as each
// entry was read waited on every norm byte alone, hence the scoring a
// region at a time. Tried and not kept: skipping the score (and its norm
// byte) of a match whose legs' bounds at their tf, at the most favourable
// length, sum below the collector's minimum (no faster), bounding the lead
// by its tf alone before reading its norm byte (it never pruned), and
// reading every leg window by window into bits (slower on sparse pairs).
//
// A lone lead (a term filtered by ranges on columns): the term's list is
// read a scoring block at a time. Unless the collector counts every match, a
// block whose score bound lies below the full collector's minimum is passed
// over undecoded, before any check, and so is an entry as it is decoded when
// its frequency cannot reach that minimum at any document length. A block
// worth reading is decoded into a batch; while the next block is decoded the
// batch's column reads are under way, then its documents are tested against
// the checks together (with their tfs carried along) and those passing are
// scored and offered one step later, their norm bytes asked for meanwhile.
// Where the checks read a column line per entry and keep many documents,
// the collector's minimum soon lies above most scores: a batch is then
// scored first (its norm bytes asked for while the next block is decoded),
// the entries that cannot enter the full collector are dropped, and only
// the rest are checked one step later. Each batch's order is chosen as it
// is closed, from the shares of entries each test kept lately: scoring first
// spares the column lines of every entry the collector would drop, which is
// most of them once the minimum has risen. Among few documents (1% of a
// column) the checks answer from a bitmap, cheaper than a norm byte, and
// come first.
//
// The conjunction scorer's batched walk for a lone leader with checks reads
// each entry twice (once to peek a batch for the checks, once to step to the
// survivors), pays three virtual calls per survivor and waits on each batch's
// column reads, which the walk above overlaps with the next block's decode.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/check.h"
#include "core/ids.h"
#include "scoring/scorer.h"
#include "scoring/term_top_k.h"

namespace kest::deletion {
class LiveDocs;
}  // namespace kest::deletion

namespace kest::scoring {

class TopDocsCollector;

// Offers the conjunction's live documents that pass every check to the
// collector, skipping the blocks and documents that cannot place a hit unless
// the collector counts every match, and answers the number offered. The lead
// should be the rarest term; the legs' cursors and bounds are consumed.
// Checks are asked in ascending document order, each about the documents the
// ones before it kept.
uint64_t collect_conjunction_top_k(TermLeg& lead, std::span<TermLeg> others,
                                   std::span<DocCheck* const> checks,
                                   const deletion::LiveDocs* live, TopDocsCollector& collector,
                                   SegmentId segment);

// Test hook: a lone lead's batches alternate their orders once scores prune
// (true), or take the cheaper as the shares kept lately tell (false, the
// default); answers the old setting. Process-wide: tests reach both orders,
// and every switch between them, on lists too small or too even for the
// shares to move.
bool test_set_alternate_batch_orders(bool alternate) noexcept;

// What the conjunction's walks and its scorer share.
namespace conjunction {

// Moves each follower of [first, last) to doc in turn (follow(follower, doc)
// answers where it landed), stopping at the first that overshoots: answers
// doc when every follower stands on it, else the document the one that
// overshot landed on.
template <typename It, typename Follow>
KEST_ALWAYS_INLINE DocId agree(DocId doc, It first, It last, Follow&& follow) {
  for (; first != last; ++first) {
    const DocId c = follow(*first, doc);
    if (c != doc) return c;
  }
  return doc;
}

// Keeps, in order, the documents of docs (ascending) that pass every check,
// each check asked only about those the ones before it kept; answers how
// many.
KEST_ALWAYS_INLINE size_t keep_passing(std::span<DocCheck* const> checks, std::span<DocId> docs) {
  for (DocCheck* check : checks) {
    if (docs.empty()) break;
    docs = docs.first(check->keep_matching(docs));
  }
  return docs.size();
}

// keep_passing with a value carried along with each document (see
// DocCheck::keep_matching_with). REQUIRES: values.size() >= docs.size().
KEST_ALWAYS_INLINE size_t keep_passing(std::span<DocCheck* const> checks, std::span<DocId> docs,
                           std::span<uint32_t> values) {
  for (DocCheck* check : checks) {
    if (docs.empty()) break;
    docs = docs.first(check->keep_matching_with(docs, values));
  }
  return docs.size();
}

}  // namespace conjunction

}  // namespace kest::scoring
