#pragma once

#include "exec/sort_scan_state.h"

namespace kest::exec {

// Every document, by the first key summary's value order: the documents
// holding no plain value on the general road (first when missing values
// sort first), and the others from the cursor's rank on until one ranks
// after the worst kept entry. Ties among them come by document, ascending
// for an ascending key and descending for a descending one, and the
// collector settles them. REQUIRES: s.summary is not null and ordered.
// Errors go to s.error.
void scan_value_order(SortScanState& s);

}  // namespace kest::exec
