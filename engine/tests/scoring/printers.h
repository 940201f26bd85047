#pragma once

// Readable GoogleTest output for the values the search tests compare.

#include <ostream>

#include "list_scorer.h"
#include "scoring/top_docs_collector.h"

namespace kest::scoring {

inline std::ostream& operator<<(std::ostream& os, const ScoredDoc& e) {
  return os << "{segment " << e.segment.value << ", doc " << e.doc << ", " << e.score << "}";
}

namespace testing {

inline std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << "{doc " << h.doc << ", " << h.score << "}";
}

}  // namespace testing
}  // namespace kest::scoring
