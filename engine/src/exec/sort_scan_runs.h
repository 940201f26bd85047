#pragma once

#include "exec/sort_scan_state.h"

namespace kest::exec {

// Every document (the live ones, which exclude nested children), through
// the first key's run summary: the runs the summary cannot vouch for are
// read in document order, then the others from the best smallest (largest)
// value on, until a run's best value lies beyond the worst kept entry. A
// run after the worst kept document loses its ties with it; one before it
// offers them. REQUIRES: s.summary is not null. Errors go to s.error.
void scan_best_runs(SortScanState& s);

}  // namespace kest::exec
