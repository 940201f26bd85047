#include "segment/segment_header.h"

// Segment layout, all integers little-endian, every structure packed:
//
//   offset      width  content
//   0           4      magic "MSEG"
//   4           8      segment id
//   12          4      document count (root and nested child documents)
//   16          4      document count again, written equal
//   20          8      header checksum: XXH3-64 (seed 0) of bytes [0, 20) and
//                      [28, header end), so the field leaves itself out and
//                      the payloads are covered by their own entries
//   28          1      n, component entries
//   29          25 n   per entry: u8 kind, u64 offset from the segment start,
//                      u64 length, u64 XXH3-64 of the payload
//   29 + 25n    2      m, field entries
//   31 + 25n    ...    per field: u16 id, u16 name length L, L bytes of UTF-8,
//                      u8 type code (the FieldKind tag), u8 flags (bit 0
//                      store, 1 index, 2 doc_values, 3 norms)
//   ...         ...    the nested-paths table (nested_paths.cpp), or one 0 byte
//   header end  ...    the component payloads, back to back
//
// Decoding failures, all IndexCorrupted, in the order they are checked:
//   "segment header too short" (fewer than 28 bytes)
//   "invalid segment magic: expected [77, 83, 69, 71], got [a, b, c, d]"
//   "segment header truncated at components" (exactly 28 bytes)
//   "component offset too short" (an entry runs past the bytes)
//   "unknown component type: {}" (a kind outside 1 to 7)
//   "segment header truncated at fields"
//   the field entry's own messages (FieldMeta::from_bytes)
//   the nested-paths table's messages
//   "segment header checksum mismatch: stored={:#x}, computed={:#x}"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>

#include "core/bytes.h"
#include "core/check.h"
#include "core/utf8.h"
#include "segment/nested_paths.h"
#include "storage/payload_hash.h"

namespace kest::segment {
namespace {

constexpr uint8_t kMaxComponentKind = 7;
constexpr uint8_t kMaxFieldTypeCode = 13;

std::string hex(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.push_back(kDigits[v & 15u]);
    v >>= 4;
  } while (v != 0);
  std::reverse(digits.begin(), digits.end());
  return "0x" + digits;
}

std::string byte_list(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

}  // namespace

std::string component_kind_name(uint8_t kind) {
  switch (kind) {
    case static_cast<uint8_t>(ComponentKind::Inverted):
      return "Inverted";
    case static_cast<uint8_t>(ComponentKind::Columnar):
      return "Columnar";
    case static_cast<uint8_t>(ComponentKind::DocStore):
      return "DocStore";
    case static_cast<uint8_t>(ComponentKind::Spatial):
      return "Spatial";
    case static_cast<uint8_t>(ComponentKind::FieldPresence):
      return "FieldPresence";
    case static_cast<uint8_t>(ComponentKind::BlockChecksums):
      return "BlockChecksums";
    default:
      return std::to_string(kind);
  }
}

namespace format {

uint64_t header_checksum(std::span<const uint8_t> header) {
  KEST_CHECK(header.size() >= kFixedHeaderBytes);
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  XXH3_64bits_update(&state, header.data(), kChecksumOffset);
  XXH3_64bits_update(&state, header.data() + kFixedHeaderBytes,
                     header.size() - kFixedHeaderBytes);
  return XXH3_64bits_digest(&state);
}

uint64_t payload_checksum(std::span<const uint8_t> payload) {
  return storage::payload_hash(payload);
}

}  // namespace format

// ---- FieldMeta

void FieldMeta::append_to(std::vector<uint8_t>& out) const {
  KEST_CHECK(name.size() <= kMaxFieldNameBytes);
  append_le16(out, id.value);
  append_le16(out, static_cast<uint16_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(field_type.tag());
  out.push_back(flags);
}

std::vector<uint8_t> FieldMeta::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(encoded_size());
  append_to(out);
  return out;
}

Result<std::pair<FieldMeta, size_t>> FieldMeta::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFieldEntryFixedBytes) return KestError::corrupted("field meta too short");
  const uint16_t name_len = load_le16(bytes.data() + 2);
  const size_t size = kFieldEntryFixedBytes + name_len;
  if (size > bytes.size()) return KestError::corrupted("field meta name truncated");
  const std::span<const uint8_t> name = bytes.subspan(4, name_len);
  if (const std::optional<Utf8Error> bad = check_utf8(name)) {
    return KestError::corrupted("invalid field name UTF-8: " + bad->describe());
  }
  const uint8_t code = bytes[4 + name_len];
  const std::optional<mapping::FieldKind> kind = mapping::FieldType::kind_from_tag(code);
  if (!kind || code > kMaxFieldTypeCode) {
    return KestError::corrupted("unknown field type byte: " + std::to_string(code));
  }
  FieldMeta meta;
  meta.id = FieldId(load_le16(bytes.data()));
  meta.name.assign(as_chars(name));
  meta.field_type = *kind == mapping::FieldKind::DenseVector
                        ? mapping::FieldType::dense_vector(0, mapping::QuantizationType::Int8)
                        : mapping::FieldType(*kind);
  meta.flags = bytes[5 + name_len];
  return std::pair<FieldMeta, size_t>(std::move(meta), size);
}

// ---- Segment prefix

Result<SegmentPrefix> decode_segment_prefix(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSegmentPrefixBytes) return KestError::corrupted("segment header too short");
  if (!std::equal(std::begin(kSegmentMagic), std::end(kSegmentMagic), bytes.begin())) {
    return KestError::corrupted("invalid segment magic: expected " + byte_list(kSegmentMagic) +
                                ", got " + byte_list(bytes.first(4)));
  }
  return SegmentPrefix{SegmentId(load_le64(bytes.data() + 4)), load_le32(bytes.data() + 12)};
}

// ---- SegmentHeader

const ComponentEntry* SegmentHeader::find_component(ComponentKind kind) const {
  for (const ComponentEntry& e : components) {
    if (e.kind == static_cast<uint8_t>(kind)) return &e;
  }
  return nullptr;
}

size_t SegmentHeader::encoded_size() const {
  size_t size = kFixedHeaderBytes + 1 + kComponentEntryBytes * components.size() + 2;
  for (const FieldMeta& f : fields) size += f.encoded_size();
  size += nested_paths ? nested_paths->encoded_size() : 1;
  return size;
}

Result<void> SegmentHeader::check_limits() const {
  if (components.size() > kMaxComponentEntries) {
    return KestError::invalid_value("segment header cannot list " +
                                    std::to_string(components.size()) +
                                    " components; at most 255 fit");
  }
  if (fields.size() > kMaxFieldEntries) {
    return KestError::invalid_value("segment header cannot list " +
                                    std::to_string(fields.size()) +
                                    " fields; at most 65535 fit");
  }
  for (const FieldMeta& f : fields) {
    if (f.name.size() > kMaxFieldNameBytes) {
      return KestError::invalid_value(
          "segment header cannot store the name of field " + std::to_string(f.id.value) +
          ": it is " + std::to_string(f.name.size()) + " bytes, at most 65535 fit");
    }
  }
  return ok();
}

void SegmentHeader::append_to(std::vector<uint8_t>& out) const {
  KEST_CHECK(components.size() <= kMaxComponentEntries && fields.size() <= kMaxFieldEntries);
  KEST_CHECK(!nested_paths || nested_paths->doc_count() == doc_count);
  const size_t start = out.size();
  out.insert(out.end(), std::begin(kSegmentMagic), std::end(kSegmentMagic));
  append_le64(out, segment_id.value);
  append_le32(out, doc_count);
  append_le32(out, doc_count_again);
  append_le64(out, 0);  // the checksum, once the rest is written
  out.push_back(static_cast<uint8_t>(components.size()));
  for (const ComponentEntry& e : components) {
    out.push_back(e.kind);
    append_le64(out, e.offset);
    append_le64(out, e.length);
    append_le64(out, e.checksum);
  }
  append_le16(out, static_cast<uint16_t>(fields.size()));
  for (const FieldMeta& f : fields) f.append_to(out);
  if (nested_paths) {
    nested_paths->append_to(out);
  } else {
    out.push_back(kNoNestedPaths);
  }
  const std::span<const uint8_t> header(out.data() + start, out.size() - start);
  store_le64(out.data() + start + kChecksumOffset, format::header_checksum(header));
}

Result<std::vector<uint8_t>> SegmentHeader::to_bytes() const {
  KEST_TRY(check_limits());
  std::vector<uint8_t> out;
  out.reserve(encoded_size());
  append_to(out);
  return out;
}

Result<SegmentHeader> SegmentHeader::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFixedHeaderBytes) return KestError::corrupted("segment header too short");
  KEST_ASSIGN_OR_RETURN(const SegmentPrefix prefix, decode_segment_prefix(bytes));
  SegmentHeader h;
  h.segment_id = prefix.segment_id;
  h.doc_count = prefix.doc_count;
  h.doc_count_again = load_le32(bytes.data() + 16);
  const uint64_t stored_checksum = load_le64(bytes.data() + kChecksumOffset);
  if (bytes.size() == kFixedHeaderBytes) {
    return KestError::corrupted("segment header truncated at components");
  }

  size_t cursor = kFixedHeaderBytes;
  const uint8_t component_count = bytes[cursor++];
  h.components.reserve(component_count);
  for (uint8_t i = 0; i < component_count; ++i) {
    if (bytes.size() - cursor < kComponentEntryBytes) {
      return KestError::corrupted("component offset too short");
    }
    const uint8_t* p = bytes.data() + cursor;
    if (p[0] == 0 || p[0] > kMaxComponentKind) {
      return KestError::corrupted("unknown component type: " + std::to_string(p[0]));
    }
    h.components.push_back(
        ComponentEntry{p[0], load_le64(p + 1), load_le64(p + 9), load_le64(p + 17)});
    cursor += kComponentEntryBytes;
  }

  if (bytes.size() - cursor < 2) return KestError::corrupted("segment header truncated at fields");
  const uint16_t field_count = load_le16(bytes.data() + cursor);
  cursor += 2;
  h.fields.reserve(std::min<size_t>(field_count, (bytes.size() - cursor) / kFieldEntryFixedBytes));
  for (uint16_t i = 0; i < field_count; ++i) {
    KEST_ASSIGN_OR_RETURN(auto entry, FieldMeta::from_bytes(bytes.subspan(cursor)));
    h.fields.push_back(std::move(entry.first));
    cursor += entry.second;
  }

  KEST_ASSIGN_OR_RETURN(std::optional<NestedPathsDraft> draft,
                        NestedPaths::read(bytes, cursor, h.doc_count, h.fields));

  // Verified before the nested document sets are built: their size is levels
  // times documents, so only a header whose checksum holds may ask for it.
  const uint64_t computed = format::header_checksum(bytes.first(cursor));
  if (computed != stored_checksum) {
    return KestError::corrupted("segment header checksum mismatch: stored=" +
                                hex(stored_checksum) + ", computed=" + hex(computed));
  }
  if (draft) h.nested_paths = std::move(*draft).finish();
  h.header_len = cursor;
  return h;
}

}  // namespace kest::segment
