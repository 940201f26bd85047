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
  // Where a writer that holds no entry hands the entries' bytes, laid end
  // to end: `append` takes the next bytes (its errors end the call that
  // passed them), `mark` keeps a place after the bytes passed so far for
  // bytes known only later, which `fill` puts there. A writer of postings
  // holds about `hold_bytes` of them before it hands them over.
  struct EntrySink {
    std::function<Result<void>(std::span<const uint8_t>)> append;
    std::function<size_t()> mark;
    std::function<void(size_t, std::vector<uint8_t>)> fill;
    size_t hold_bytes = size_t{1} << 20;
  };

  // Collecting the component whole.
  InvertedComponentWriter() = default;
  // Handing each field's entry to `sink` as it is added: finish() then
  // gives the bytes that go before them all (the field count), or none
  // when no field was added.
  explicit InvertedComponentWriter(EntrySink sink) : sink_(std::move(sink)) {}

  bool streams() const noexcept { return static_cast<bool>(sink_.append); }
  size_t hold_bytes() const noexcept { return sink_.hold_bytes; }
  // A streaming writer's field whose postings are handed over as they are
  // encoded, ahead of the dictionary that precedes them: begin_field, then
  // append_postings any number of times, then end_field with the
  // dictionary (mapping terms to offsets in the postings handed over) and
  // norms, or drop_field when no posting was handed over. add_field's
  // errors, from end_field (and the field count's from begin_field).
  // REQUIRES: streams(); field above the previous field.
  Result<void> begin_field(FieldId field);
  Result<void> append_postings(std::span<const uint8_t> bytes);
  Result<void> end_field(std::span<const uint8_t> dictionary,
                         std::optional<std::span<const uint8_t>> norms);
  void drop_field();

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
  // The field begun and not yet ended, where its head goes, and the
  // postings bytes handed over for it.
  std::optional<FieldId> open_;
  size_t head_mark_ = 0;
  uint64_t streamed_ = 0;
  size_t count_ = 0;
  std::optional<FieldId> last_;
};

// What the field count and the entries' ids must agree on, checked by the
// component's decoder and by the segment reader's walk alike. IndexCorrupted:
// a count of 0 in a component longer than the count; an entry whose field
// is not above the previous entry's (which also refuses two entries for one
// field); the last counted entry ending before the component does.
Result<void> check_field_count(uint64_t count, uint64_t component_bytes);
Result<void> check_field_order(FieldId previous, FieldId next);
Result<void> check_entries_end(uint64_t end, uint64_t component_bytes);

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
