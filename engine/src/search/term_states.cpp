/*
 * Gathers one term's per-segment states by walking the searcher's snapshot in order. A segment
 * missing the field or the term adds nothing, while a dictionary error aborts the whole build.
 */
#include "search/term_states.h"

#include <optional>

#include "search/searcher.h"
#include "segment/segment_reader.h"

namespace kest::search {

Result<TermStates> TermStates::build(const Searcher& searcher, std::string_view field,
                                     std::span<const uint8_t> term) {
  TermStates out;
  for (const StoreSegment& s : searcher.store().segments()) {
    const segment::FieldMeta* meta = s.reader->find_field(field);
    if (meta == nullptr) continue;
    KEST_ASSIGN_OR_RETURN(std::optional<segment::TermState> state,
                          s.reader->term_state(meta->id, term));
    if (!state) continue;
    out.add(SegmentTermState{s.id, state->offset, state->doc_freq, state->field, state->end});
  }
  return out;
}

}  // namespace kest::search
