#pragma once

// Segment parts as they were written before norms runs carried their
// totals, for tests that readers still take them and answer the same, and
// where a field's totals lie, for tests that damage them.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "inverted/inverted_component.h"
#include "inverted/norms.h"
#include "segment/segment_builder.h"

namespace kest::testing {

// The parts with every norms run cut back to its header and bytes.
inline segment::SegmentParts without_norm_totals(segment::SegmentParts parts) {
  const std::vector<inverted::InvertedField> fields =
      inverted::decode_inverted_component(parts.inverted).value();
  inverted::InvertedComponentWriter writer;
  for (const inverted::InvertedField& f : fields) {
    std::optional<std::span<const uint8_t>> norms = f.norms;
    if (norms) {
      const auto run = inverted::norms::FieldNormsReader::open(*norms).value();
      norms = norms->first(inverted::norms::kNormsHeaderSize + run.count());
    }
    EXPECT_TRUE(writer.add_field(f.field, f.dictionary, f.postings, norms).has_value());
  }
  parts.inverted = std::move(writer).finish();
  return parts;
}

// Offset of the field's norm totals in the parts' inverted component.
inline size_t norm_totals_at(const segment::SegmentParts& parts, FieldId field) {
  const std::vector<inverted::InvertedField> fields =
      inverted::decode_inverted_component(parts.inverted).value();
  for (const inverted::InvertedField& f : fields) {
    if (f.field == field && f.norms) {
      const auto run = inverted::norms::FieldNormsReader::open(*f.norms).value();
      return static_cast<size_t>(f.norms->data() - parts.inverted.data()) +
             inverted::norms::kNormsHeaderSize + run.count();
    }
  }
  ADD_FAILURE() << "no norms for field " << field.value;
  return 0;
}

}  // namespace kest::testing
