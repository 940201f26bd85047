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
// agree on in turn: top 10 of two words of one document (100 pairs) among
// 1%, 10% or 50% of a uniform integer column of the 1.38M-document benchmark
// corpus (wall time per query from Python, interleaved on a loaded machine)
// took 0.32, 0.33 and 0.36 ms there, 0.25, 0.23 and 0.23 ms here; with the
// exact total, 0.30, 0.31 and 0.35 ms there, 0.25, 0.26 and 0.28 ms here.
//
// Measured on a 1.39M-document corpus, two words of one document (100
// pairs, one thread, each pair once per pass): 0.287 ms per query moving
// the other legs an entry at a time and scoring the lead as each entry was
// read, 0.246 ms here (process time, under load). Earlier, on a
// 1.4M-document corpus: 0.257 ms leapfrogging every match, 0.19 ms with the
// region skipping; before that 0.40 ms through the conjunction scorer. Skipping
// the score (and its norm byte) of a match whose legs' bounds at their tf,
// at the most favourable length, sum below the collector's minimum was tried
// and measured no faster; so was bounding the lead by its tf alone before
// reading its norm byte (it never pruned), and reading every leg window by
// window into bits (slower on sparse pairs).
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
// is closed, from the shares of entries each test kept lately. Top 10 of
// 'system' among 10% of a uniform integer column on the benchmark corpus
// reads about 1.5k column lines instead of 17k, and took 0.17 -> 0.10 ms
// warm, 0.27 -> 0.18 ms after a peer's query (thread time per query on a
// loaded machine); 'file' 0.16 -> 0.12 and 0.28 -> 0.21 ms; among 50%,
// 0.08 -> 0.04 and 0.10 -> 0.05 ms warm. Among 1% the checks answer from a
// bitmap, cheaper than a norm byte, and come first.
//
// The conjunction scorer's batched walk for a lone leader with checks reads
// each entry twice (once to peek a batch for the checks, once to step to the
// survivors), pays three virtual calls per survivor and waits on each batch's
// column reads. On the 1.39M-document benchmark corpus (CPU time per query on
// a loaded machine, top 10 of 'system' (21.7k documents) or 'file' (107k)
// among 1% or 10% of a uniform integer column): 0.27 -> 0.19, 0.30 -> 0.17,
// 0.71 -> 0.54 and 0.50 -> 0.27 ms here.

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
