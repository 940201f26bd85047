#pragma once

#include "exec/sort_scan_state.h"

namespace kest::exec {

// The scorer's matches in document order, window by window: each match
// counted, the runs the first key's summary rules out skipped, the others'
// documents rejected by rank or offered. Errors go to s.error.
void scan_doc_order(SortScanState& s);

}  // namespace kest::exec
