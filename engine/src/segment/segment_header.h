#pragma once

// The header every segment begins with: its id and document count, the table
// of the component payloads that follow it, the fields of the mapping the
// segment was written with, and the nested-paths table. The byte layout is
// described at the top of segment_header.cpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "mapping/field_type.h"

namespace kest::segment {

class NestedPaths;

// "MSEG".
inline constexpr uint8_t kSegmentMagic[4] = {0x4D, 0x53, 0x45, 0x47};
// Magic, id and both document counts: all a commit needs to describe a
// segment without reading it whole.
inline constexpr size_t kSegmentPrefixBytes = 16;
// The checksum sits after the prefix and the second document count.
inline constexpr size_t kChecksumOffset = 20;
// Everything up to the component count.
inline constexpr size_t kFixedHeaderBytes = 28;
// Kind u8, offset u64, length u64, checksum u64.
inline constexpr size_t kComponentEntryBytes = 25;
// Field id u16, name length u16, type u8, flags u8; the name follows.
inline constexpr size_t kFieldEntryFixedBytes = 6;
// The widths of the counts and lengths that describe the tables.
inline constexpr size_t kMaxComponentEntries = 255;
inline constexpr size_t kMaxFieldEntries = 65535;
inline constexpr size_t kMaxFieldNameBytes = 65535;

// The payload a component entry points at. Value 4 is reserved: decoding
// accepts it, nothing writes or looks it up.
enum class ComponentKind : uint8_t {
  Inverted = 1,
  Columnar = 2,
  DocStore = 3,
  Spatial = 5,
  FieldPresence = 6,
  // A checksum per fixed-size block of every other payload
  // (block_checksums.h), so that a reader verifies only the blocks it reads.
  // Segments written before it have none and are verified whole.
  BlockChecksums = 7,
};

// "Inverted", "Columnar", "DocStore", "Spatial", "FieldPresence",
// "BlockChecksums", or the number for any other byte.
std::string component_kind_name(uint8_t kind);

// Field flags, copied from the field's mapping options.
inline constexpr uint8_t kFlagStore = 1u << 0;
inline constexpr uint8_t kFlagIndex = 1u << 1;
inline constexpr uint8_t kFlagDocValues = 1u << 2;
inline constexpr uint8_t kFlagNorms = 1u << 3;

struct ComponentEntry {
  uint8_t kind = 0;  // a ComponentKind byte
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t checksum = 0;  // XXH3-64 of the payload; verified when a reader loads it

  bool operator==(const ComponentEntry&) const = default;
};

struct FieldMeta {
  std::string name;
  // A dense_vector keeps neither dims nor quantization here: it decodes with
  // dims 0 and quantization Int8.
  mapping::FieldType field_type;
  FieldId id;
  uint8_t flags = 0;

  bool operator==(const FieldMeta&) const = default;

  size_t encoded_size() const noexcept { return kFieldEntryFixedBytes + name.size(); }
  // Appends the entry. REQUIRES: name.size() <= kMaxFieldNameBytes (a broken
  // invariant otherwise: SegmentHeader::to_bytes checks it for its fields).
  void append_to(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> to_bytes() const;
  // Decodes the entry at the start of `bytes` (which run to the end of the
  // header data) and answers it with the bytes it occupied. IndexCorrupted:
  // "field meta too short", "field meta name truncated", "invalid field name
  // UTF-8: {}", "unknown field type byte: {}".
  static Result<std::pair<FieldMeta, size_t>> from_bytes(std::span<const uint8_t> bytes);
};

struct SegmentHeader {
  SegmentId segment_id;
  uint32_t doc_count = 0;
  uint32_t doc_count_again = 0;  // written equal to doc_count; no reader consults it
  std::vector<ComponentEntry> components;
  std::vector<FieldMeta> fields;
  std::shared_ptr<const NestedPaths> nested_paths;  // null without a table
  size_t header_len = 0;  // filled by decoding; encoding ignores it

  // The first entry of a kind, or nullptr.
  const ComponentEntry* find_component(ComponentKind kind) const;

  // Bytes the header takes when encoded.
  size_t encoded_size() const;

  // InvalidValue, naming the limit, when the record cannot be written: more
  // than 255 components or 65,535 fields, or a field name over 65,535 bytes.
  // Such a header would decode as a different segment, so it is refused
  // rather than truncated.
  Result<void> check_limits() const;

  // Appends the encoded header (checksum included) to `out`. REQUIRES:
  // check_limits() succeeded, and the nested table (if any) covers doc_count
  // documents.
  void append_to(std::vector<uint8_t>& out) const;
  // check_limits(), then the encoded header.
  Result<std::vector<uint8_t>> to_bytes() const;

  // Decodes and verifies the header at the start of `bytes` (the whole
  // segment or any prefix holding the whole header); nothing beyond the
  // header is looked at. Every failure is IndexCorrupted, with the messages
  // listed at the top of segment_header.cpp.
  static Result<SegmentHeader> from_bytes(std::span<const uint8_t> bytes);
};

// What the first kSegmentPrefixBytes of a segment tell: all a commit needs
// to describe a segment without reading it whole. The prefix lies outside
// the header's checksum, so reading it checks only its magic.
struct SegmentPrefix {
  SegmentId segment_id;
  uint32_t doc_count = 0;
};

// Decodes the prefix at the start of `bytes`; later bytes are not looked at.
// IndexCorrupted: "segment header too short" (fewer than kSegmentPrefixBytes),
// "invalid segment magic: expected [77, 83, 69, 71], got [a, b, c, d]".
Result<SegmentPrefix> decode_segment_prefix(std::span<const uint8_t> bytes);

namespace format {

// XXH3-64 (seed 0) of header bytes [0, 20) and [28, end): everything but the
// checksum field. REQUIRES: header.size() >= 28.
uint64_t header_checksum(std::span<const uint8_t> header);

// XXH3-64 (seed 0) of a component payload.
uint64_t payload_checksum(std::span<const uint8_t> payload);

}  // namespace format

}  // namespace kest::segment
