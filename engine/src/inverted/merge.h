#pragma once

// Merging the inverted components of several segments into the component of
// one merged segment, straight from their encoded lists: the dictionaries of
// a field are walked side by side, each term's lists are decoded once,
// renumbered through the document maps (deleted documents dropped) and
// written again. Nothing is re-analysed; positions and norm bytes are copied.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "inverted/inverted_component.h"

namespace kest::inverted::merge {

// Per document of a source segment: its number in the merged segment, or
// none when it does not survive.
using DocMap = std::vector<std::optional<DocId>>;

// One source segment as the merge reads it.
struct MergeSource {
  SegmentId segment;
  std::span<const uint8_t> component;  // the inverted component; empty: no field
  // Its field entries as the segment's reader decoded and checked them,
  // which the merge then takes rather than decoding `component` again;
  // none: decoded here from `component`.
  std::optional<std::vector<InvertedField>> fields = std::nullopt;
};

// What the merge needs to know of a field of the merged segment's mapping.
// The mapping sits above this module, so the caller extracts it.
struct MergeField {
  bool text = false;   // text fields carry positions lists, all others block-max lists
  bool norms = false;  // the mapping asks for a norms run
  std::string_view name;
};

// The inverted component of the merged segment, or zero bytes when no field
// keeps a term.
//
// `doc_maps[s]` has one entry per document of source s: its number in the
// merged segment, or none when it does not survive. REQUIRES: the new
// numbers run densely from 0, in source order and rising within a source
// (as merge::build_ord_maps gives them). Only the first min(sources, maps)
// sources are read. `fields` is indexed by FieldId.
//
// IndexCorrupted for a field id beyond `fields`, norms missing or present
// against the mapping, a non-UTF-8 term, or a list that fails the full
// verifier, positions included (postings::verify_list_whole: a list of a
// format other than the field's kind writes, a term without documents,
// documents that do not rise or lie beyond their segment, positions that do
// not fill their bytes exactly); the errors of decoding a source component
// pass up.
// InvalidValue when a merged list or section outgrows its format's counts.
//
// With a sink, each merged field's entry goes to it as the field is done,
// and the answer is only the bytes that go before them (see
// InvertedComponentWriter); the sink's errors pass up.
Result<std::vector<uint8_t>> merge_inverted(
    std::span<const MergeSource> sources, std::span<const DocMap> doc_maps,
    std::span<const MergeField> fields,
    const InvertedComponentWriter::EntrySink& sink = {});

}  // namespace kest::inverted::merge
