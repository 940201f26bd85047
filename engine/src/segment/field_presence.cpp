/*
 * Reads and writes the field-presence component. open walks the entry headers once, checking each
 * entry's bounds, its minimum size and the ascending field order, and records where each set lies.
 * check_fields then matches every recorded entry against the segment's field table. view finds an
 * entry by a linear scan and deserializes its set, and that is where the set's own contents get
 * checked. The encoder writes each entry's length as exactly the set size, which is the smallest
 * length open accepts.
 */
#include "segment/field_presence.h"

// Field-presence component, little-endian:
//
//   u16  k, number of entries (ascending field id, one per field)
//   k x  u16 field id | u32 L | L bytes: the presence set of the segment's D
//        documents (columnar/presence.cpp): u32 present count, u32 rank per
//        block of 256 documents, then per block a 32-byte bitmap and 32
//        bytes of running counts; 4 + 68 x ceil(D / 256) bytes
//
// A segment in which no document recorded explicit presence has no
// component at all rather than a count of 0.

#include <string>

#include "core/bytes.h"
#include "core/check.h"
#include "mapping/field_kind_traits.h"

namespace kest::segment {
namespace {

// Every structural error of the component goes through here, so each message names the component
// and is an IndexCorrupted error.
KestError directory_damaged(const std::string& why) {
  return KestError::corrupted("field presence component " + why);
}

}  // namespace

bool records_explicit_presence(const mapping::FieldMapping& field) {
  return mapping::presence_location(field) == mapping::PresenceLocation::Explicit;
}

bool records_explicit_presence(const FieldMeta& field) {
  // Only the type and the four flag bits are copied; every other mapping option keeps its default,
  // so the decision rests on what the field table records.
  mapping::FieldMapping mapped;
  mapped.field_type = field.field_type;
  mapped.store = (field.flags & kFlagStore) != 0;
  mapped.index = (field.flags & kFlagIndex) != 0;
  mapped.doc_values = (field.flags & kFlagDocValues) != 0;
  mapped.norms = (field.flags & kFlagNorms) != 0;
  return records_explicit_presence(mapped);
}

Result<FieldPresenceReader> FieldPresenceReader::open(std::span<const uint8_t> component,
                                                      uint32_t doc_count) {
  FieldPresenceReader reader;
  reader.bytes_ = component;
  reader.doc_count_ = doc_count;
  // Fewer than 2 bytes cannot hold the count. This includes the empty component the encoder writes
  // when there are no entries, and it yields a reader with no entries rather than an error.
  if (component.size() < 2) return reader;
  const uint16_t count = load_le16(component.data());
  const uint64_t set_size = columnar::presence_set_size(doc_count);
  const uint64_t min_entry = kPresenceEntryHeaderBytes + set_size;
  // Each entry needs at least min_entry bytes, which rejects a count too large for the bytes
  // before reserve() acts on it. Example: 256 documents give set_size 4 + 68 = 72 and min_entry
  // 78, so a 100-byte component fits (100 - 2) / 78 = 1 entry, and a count of 2 fails. The
  // subtraction cannot wrap because size >= 2 here.
  if (count > (component.size() - 2) / min_entry) {
    return directory_damaged("counts " + std::to_string(count) + " entries of at least " +
                             std::to_string(min_entry) + " bytes in " +
                             std::to_string(component.size()) + " bytes");
  }
  reader.entries_.reserve(count);
  size_t at = 2;
  for (uint16_t i = 0; i < count; ++i) {
    // The bounds are compared as remaining bytes (size - at) rather than at + n, so a large length
    // cannot overflow; at never passes size because every step is checked first.
    if (component.size() - at < kPresenceEntryHeaderBytes) {
      return directory_damaged("truncated at the header of entry " + std::to_string(i));
    }
    const FieldId field(load_le16(component.data() + at));
    const uint32_t length = load_le32(component.data() + at + 2);
    at += kPresenceEntryHeaderBytes;
    const std::string entry = "entry " + std::to_string(i) + " (field " +
                              std::to_string(field.value) + ")";
    if (length > component.size() - at) {
      return directory_damaged("truncated: " + entry + " needs " + std::to_string(length) +
                               " bytes, " + std::to_string(component.size() - at) + " remain");
    }
    // This is only a minimum: bytes past the set stay inside the entry's span, and view ignores
    // them.
    if (length < set_size) {
      return directory_damaged(entry + " is " + std::to_string(length) +
                               " bytes, the presence set of " + std::to_string(doc_count) +
                               " documents needs " + std::to_string(set_size));
    }
    // A field listed twice would be read from its first entry but merged
    // from both.
    if (!reader.entries_.empty() && field <= reader.entries_.back().field) {
      return directory_damaged(entry + " does not follow field " +
                               std::to_string(reader.entries_.back().field.value) +
                               " in ascending field order");
    }
    reader.entries_.push_back(PresenceEntry{field, at, at + length});
    at += length;
  }
  return reader;
}

Result<void> FieldPresenceReader::check_fields(std::span<const FieldMeta> fields) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    const FieldId id = entries_[i].field;
    const std::string entry = "entry " + std::to_string(i) + " names field " +
                              std::to_string(id.value);
    // The table lists fields by id; searched whole should it not.
    const FieldMeta* meta = nullptr;
    // Fast path for a table indexed by id. Otherwise the whole table is scanned, and when ids
    // repeat the last match wins.
    if (id.value < fields.size() && fields[id.value].id == id) {
      meta = &fields[id.value];
    } else {
      for (const FieldMeta& f : fields) {
        if (f.id == id) meta = &f;
      }
    }
    if (meta == nullptr) return directory_damaged(entry + ", which the segment's field table lacks");
    if (!records_explicit_presence(*meta)) {
      return directory_damaged(entry + " (" + meta->name + "), whose presence is kept elsewhere");
    }
  }
  return ok();
}

const PresenceEntry* FieldPresenceReader::find(FieldId field) const {
  for (const PresenceEntry& e : entries_) {
    if (e.field == field) return &e;
  }
  return nullptr;
}

Result<std::optional<columnar::PresenceSet>> FieldPresenceReader::view(FieldId field) const {
  const PresenceEntry* e = find(field);
  // A field without an entry is not an error: the result is an empty optional.
  if (e == nullptr) return std::optional<columnar::PresenceSet>();
  const std::string what = "field presence of field " + std::to_string(field.value);
  KEST_ASSIGN_OR_RETURN(columnar::PresenceSet set,
                        columnar::presence::deserialize_presence(entry_bytes(*e), doc_count_,
                                                                 what));
  return std::optional<columnar::PresenceSet>(set);
}

namespace field_presence {

std::vector<uint8_t> encode_field_presence(std::span<const PresenceList> entries,
                                           uint32_t doc_count) {
  // With no entries the component is empty, which open reads back as no entries.
  if (entries.empty()) return {};
  KEST_CHECK(entries.size() <= UINT16_MAX);
  const uint64_t set_size = columnar::presence_set_size(doc_count);
  KEST_CHECK(set_size <= UINT32_MAX);
  // The capacity is exact: 2 + k × (6 + set_size) bytes.
  ByteWriter out(2 + entries.size() * (kPresenceEntryHeaderBytes + set_size));
  out.u16_le(static_cast<uint16_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    // Strictly ascending, the same order open enforces when reading.
    KEST_CHECK(i == 0 || entries[i - 1].field < entries[i].field);
    out.u16_le(entries[i].field.value);
    out.u32_le(static_cast<uint32_t>(set_size));
    columnar::presence::serialize_presence(doc_count, entries[i].docs, out);
  }
  return out.take();
}

}  // namespace field_presence

}  // namespace kest::segment
