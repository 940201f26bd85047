#pragma once

// The top-k hits of one scoring term whose documents must also pass some
// per-document checks (a term filtered by ranges on columns), collected
// without the scorer loop.
//
// The term's list is read a scoring block at a time. Unless the collector
// counts every match, a block whose score bound lies below the full
// collector's minimum is passed over undecoded, before any check, and so is
// an entry as it is decoded when its frequency cannot reach that minimum at
// any document length. A block worth reading is decoded into a batch; while
// the next block is decoded the batch's column reads are under way, then its
// documents are tested against the checks together (with their tfs carried
// along) and those passing are scored and offered one step later, their norm
// bytes asked for meanwhile.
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
// The hits and their scores are those of the conjunction scorer over the
// term's scorer with the same checks.
//
// The conjunction scorer's batched walk, which this replaces for the case,
// read each entry twice (once to peek a batch for the checks, once to step
// to the survivors), paid three virtual calls per survivor and waited on
// each batch's column reads. On the 1.39M-document benchmark corpus (CPU
// time per query on a loaded machine, top 10 of 'system' (21.7k documents)
// or 'file' (107k) among 1% or 10% of a uniform integer column): 0.27 ->
// 0.19, 0.30 -> 0.17, 0.71 -> 0.54 and 0.50 -> 0.27 ms.

#include <cstdint>
#include <span>

#include "core/ids.h"
#include "scoring/scorer.h"
#include "scoring/term_top_k.h"

namespace kest::deletion {
class LiveDocs;
}  // namespace kest::deletion

namespace kest::scoring {

class TopDocsCollector;

// Offers the term's live postings that pass every check to the collector,
// skipping the blocks that cannot place a hit unless the collector counts
// every match, and answers the number offered. Checks are asked in
// ascending document order, each about the documents the ones before it
// kept.
uint64_t collect_checked_term_top_k(TermLeg& leg, std::span<DocCheck* const> checks,
                                    const deletion::LiveDocs* live, TopDocsCollector& collector,
                                    SegmentId segment);

}  // namespace kest::scoring
