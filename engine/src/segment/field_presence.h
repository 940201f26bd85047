#pragma once

// The field-presence component: for the fields whose presence no norms run,
// column or geo store shows (an indexed text field without norms, an indexed
// field of a column type without doc values, a dense_vector field), the
// documents that have a value, one presence set per field. The byte layout is
// described at the top of field_presence.cpp.
//
// What a component must hold, checked by the same code for every reader
// when the segment's component is first opened (the merge reads it through
// the same segment reader): entries within the component, each at least the
// presence set of the segment's documents, in strictly ascending field order
// (a field listed twice would be read from its first entry and merged from
// both), each for a field of the segment's field table whose type and flags
// keep presence here (FieldPresenceReader::open and check_fields; a walk of
// the entry headers, no set is read). A set itself is checked whole when it
// is first viewed (view(), columnar/presence.h), by the read and the merge
// alike: its ranks, prefix counts, present count and no document past the
// segment's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "columnar/presence.h"
#include "core/ids.h"
#include "core/result.h"
#include "mapping/field_mapping.h"
#include "segment/segment_header.h"

namespace kest::segment {

// u16 field id, u32 length of the presence set.
inline constexpr size_t kPresenceEntryHeaderBytes = 6;

// Whether a field's presence belongs in the component, by its type and
// options: text with index on and norms off; the column types with index on
// and doc_values off; dense_vector always; geo and nested fields never.
bool records_explicit_presence(const mapping::FieldMapping& field);
// The same for a field as the segment's field table records it (its type
// and its flags, copied from the same mapping options).
bool records_explicit_presence(const FieldMeta& field);

// One field's present documents, ascending and distinct.
struct PresenceList {
  FieldId field;
  std::span<const DocId> docs;
};

// Where one entry's presence set lies, relative to the component's start.
struct PresenceEntry {
  FieldId field;
  size_t start = 0;
  size_t end = 0;
};

// A view of a component; the bytes must outlive it.
class FieldPresenceReader {
 public:
  // No component: no entries.
  FieldPresenceReader() = default;

  // Walks the entry headers of a component for a segment of doc_count
  // documents; fewer than 2 bytes hold no entries. IndexCorrupted, naming the
  // field-presence component and the entry, when an entry header or its
  // bytes run past the component, an entry is shorter than the presence
  // set of doc_count documents, or its field does not rise above the one
  // before it. The sets themselves are checked by view().
  static Result<FieldPresenceReader> open(std::span<const uint8_t> component,
                                          uint32_t doc_count);
  // Each entry's field against the segment's field table: IndexCorrupted
  // "field presence component entry {} names field {}, which the segment's
  // field table lacks" or "... field {} ({}), whose presence is kept
  // elsewhere". Only fields the table says keep presence explicitly
  // (records_explicit_presence) are ever written here.
  Result<void> check_fields(std::span<const FieldMeta> fields) const;

  std::span<const PresenceEntry> entries() const noexcept { return entries_; }
  // The bytes an entry spans (its presence set and anything after it).
  std::span<const uint8_t> entry_bytes(const PresenceEntry& e) const {
    return bytes_.subspan(e.start, e.end - e.start);
  }
  uint32_t doc_count() const noexcept { return doc_count_; }
  // Whether some entry is for the field.
  bool has_entry(FieldId field) const { return find(field) != nullptr; }

  // The presence set of the first entry for the field, checked whole (bytes
  // beyond the set are ignored); none when the field has no entry.
  // IndexCorrupted when the set disagrees with itself or names a document at
  // or beyond the document count.
  Result<std::optional<columnar::PresenceSet>> view(FieldId field) const;

 private:
  const PresenceEntry* find(FieldId field) const;

  std::span<const uint8_t> bytes_;
  std::vector<PresenceEntry> entries_;
  uint32_t doc_count_ = 0;
};

namespace field_presence {

// The component for a segment of doc_count documents: empty without
// entries, else the entry count and each entry (id, set length, presence
// set). REQUIRES: entries in ascending field order, each list ascending,
// distinct and below doc_count.
std::vector<uint8_t> encode_field_presence(std::span<const PresenceList> entries,
                                           uint32_t doc_count);

}  // namespace field_presence

}  // namespace kest::segment
