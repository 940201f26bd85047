#pragma once

// The inverted component of a segment: per field, its term dictionary, the
// postings lists of all its terms and optionally its norms run. The layout is
// described at the top of inverted_component.cpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/result.h"

namespace kest::inverted {

// The widths of the component's fields.
inline constexpr size_t kMaxFieldEntries = 65535;
inline constexpr uint64_t kMaxSectionBytes = UINT32_MAX;

// Appends field entries, in ascending field order, and answers the
// component's bytes. A segment with no field entry has an empty component
// (zero bytes, not a field count of 0).
class InvertedComponentWriter {
 public:
  // Where a writer that holds no entry hands each one, in pieces laid end
  // to end. Its errors end add_field.
  using EntrySink = std::function<Result<void>(std::span<const uint8_t>)>;

  // Collecting the component whole.
  InvertedComponentWriter() = default;
  // Handing each field's entry to `sink` as it is added: finish() then
  // gives the bytes that go before them all (the field count), or none
  // when no field was added.
  explicit InvertedComponentWriter(EntrySink sink) : sink_(std::move(sink)) {}

  // InvalidValue, with nothing appended, when the component already holds
  // 65,535 fields or a section reaches 2^32 bytes: the u16 count and u32
  // lengths cannot describe them. REQUIRES: field above the previous field.
  Result<void> add_field(FieldId field, std::span<const uint8_t> dictionary,
                         std::span<const uint8_t> postings,
                         std::optional<std::span<const uint8_t>> norms);
  // The same, with the postings given as pieces laid end to end (lists
  // encoded side by side), copied straight into the component.
  Result<void> add_field(FieldId field, std::span<const uint8_t> dictionary,
                         std::span<const std::span<const uint8_t>> postings,
                         std::optional<std::span<const uint8_t>> norms);

  // The bytes add_field appends for a field with sections of these sizes.
  static uint64_t entry_bytes(uint64_t dictionary, uint64_t postings,
                              std::optional<uint64_t> norms);
  // Room for entries of `bytes` in all (entry_bytes of each) beyond those
  // added, so that the buffer is allocated once.
  void reserve(uint64_t bytes);

  size_t field_count() const noexcept { return count_; }

  // The component's bytes; empty when no field was added. The writer is used
  // up.
  std::vector<uint8_t> finish() &&;

 private:
  // Two bytes kept for the field count (once a field is added), then the
  // field entries.
  std::vector<uint8_t> entries_;
  EntrySink sink_;
  size_t count_ = 0;
  std::optional<FieldId> last_;
};

// One field entry, viewing the component's bytes.
struct InvertedField {
  FieldId field;
  std::span<const uint8_t> dictionary;
  std::span<const uint8_t> postings;
  std::optional<std::span<const uint8_t>> norms;

  // The bytes from a term's list offset to the end of the postings, as list
  // readers take them; none when the offset lies beyond the postings (a
  // damaged dictionary).
  std::optional<std::span<const uint8_t>> list_at(uint64_t offset) const {
    if (offset > postings.size()) return std::nullopt;
    return postings.subspan(static_cast<size_t>(offset));
  }
};

// Reads the field directory of a component (zero bytes: no field) and checks
// it: every entry and section lies inside the bytes, every dictionary opens
// and counts no more keys than its postings have bytes (each key owns a
// non-empty list), and every norms run opens. IndexCorrupted naming the
// entry otherwise, or the dictionary's and norms' own errors.
Result<std::vector<InvertedField>> decode_inverted_component(std::span<const uint8_t> bytes);

}  // namespace kest::inverted
