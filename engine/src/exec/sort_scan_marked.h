#pragma once

#include "exec/sort_scan_state.h"

namespace kest::exec {

// The scan over a query's matches that marks them: every match marked (and
// counted) in a bitmap first, then the first key summary's value order
// walked from the cursor's rank, each marked entry offered and unmarked,
// until an entry ranks after the worst kept one. Documents without a plain
// value are met on their own, first when missing values sort first. A walk
// that runs too long stops, and the marks left are read in document order
// as scan_doc_order reads matches, with ties settled by the collector.
//
// A query that knows its count without listing its matches, in a segment
// without deletions, may not need the marks: when the first entries of the
// order (twice the walk expected to settle the page) all lie in the first
// one in kProbeSpan of the documents, the scorer is advanced to each of
// them in document order, which reads only the postings below the last
// one. Unless that settles the page, the marks are made from a fresh
// scorer, less the documents already offered.
//
// REQUIRES: s.summary is not null and ordered. Errors go to s.error.
void scan_marked(SortScanState& s);

}  // namespace kest::exec
