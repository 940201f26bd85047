#include "segment/nested_paths.h"

// Stored form, little-endian, where the segment header's table stands:
//
//   u8   marker: 1 (a segment without table has the single byte 0 instead)
//   u16  n, number of nested fields
//   n x u16  the nested field ids, ascending
//   u32  D, number of documents (the segment's document count)
//   u8   W, bits per owner: the bit length of n
//   ceil(D x W / 8) bytes: the owners packed least significant bit first;
//        bit j of document d's level is bit d x W + j of the stream, bit s of
//        the stream is bit s % 8 of byte s / 8; the bits after the last owner
//        are zero
//
// Decoding failures, all IndexCorrupted, in the order they are checked:
//   "segment header truncated at nested paths" (any read past the bytes)
//   "nested-paths presence byte {} is neither 0 nor 1"
//   "nested-paths table with no nested field"
//   "nested-paths table covers {} docs but the segment has {}"
//   "nested-paths width {} does not fit {} nested field(s)"
//   "nested-paths padding bits are not zero"
//   "nested field \"{}\" is missing from the nested-paths table"
//   "nested-paths table is not strictly increasing by field id"
//   "nested-paths table names field {} which the segment does not hold"
//   "nested-paths owner {} above the {} nested field(s) of the segment"
//
// Checked against the documents when a snapshot or a merge opens the
// segment (SegmentReader::check_listed_as), before anything counts roots by
// the table: document 0 is a root,
// and the roots are exactly the documents holding an "_id" (the "_id"
// column's presence). Not checked anywhere: that a child of a nested field
// inside another follows a document of its parent's level; the writer's
// pre-order walk keeps it, and no check reads the levels' order.

#include <algorithm>
#include <bit>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/bytes.h"
#include "core/check.h"
#include "segment/segment_header.h"

namespace kest::segment {
namespace {

KestError truncated() {
  return KestError::corrupted("segment header truncated at nested paths");
}

uint64_t packed_bytes(uint64_t doc_count, uint8_t width) {
  return (doc_count * width + 7) / 8;
}

// The id checks of a table, in order: present, strictly ascending, few enough.
Result<void> check_ids(std::span<const FieldId> ids) {
  if (ids.empty()) return KestError::corrupted("nested-paths table with no nested field");
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] <= ids[i - 1]) {
      return KestError::corrupted("nested-paths table is not strictly increasing by field id");
    }
  }
  if (ids.size() > kMaxNestedFields) {
    return KestError::corrupted("nested-paths table with " + std::to_string(ids.size()) +
                                " nested fields; at most " + std::to_string(kMaxNestedFields) +
                                " are supported");
  }
  return ok();
}

Result<void> check_owners(std::span<const uint16_t> owners, size_t nested_count) {
  for (uint16_t owner : owners) {
    if (owner > nested_count) {
      return KestError::corrupted("nested-paths owner " + std::to_string(owner) + " above the " +
                                  std::to_string(nested_count) +
                                  " nested field(s) of the segment");
    }
  }
  return ok();
}

KestError names_missing_field(FieldId id, std::string_view holder) {
  return KestError::corrupted("nested-paths table names field " + std::to_string(id.value) +
                              " which the " + std::string(holder) + " does not hold");
}

// The decoding form's name lookup: the first nested entry with each id.
Result<std::vector<std::string>> resolve_meta_names(std::span<const FieldId> ids,
                                                    std::span<const FieldMeta> fields) {
  boost::unordered_flat_map<uint16_t, size_t> nested;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].field_type.is(mapping::FieldKind::Nested)) {
      nested.try_emplace(fields[i].id.value, i);
    }
  }
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (FieldId id : ids) {
    const auto it = nested.find(id.value);
    if (it == nested.end()) return names_missing_field(id, "segment");
    names.push_back(fields[it->second].name);
  }
  return names;
}

}  // namespace

namespace nested_paths {

std::vector<FieldId> nested_fields(const mapping::Mapping& mapping) {
  return mapping.nested_table().nested_fields;
}

uint8_t owner_width(size_t nested_count) {
  return static_cast<uint8_t>(std::bit_width(nested_count));
}

}  // namespace nested_paths

Result<std::shared_ptr<const NestedPaths>> NestedPaths::create(
    std::vector<FieldId> nested_fields, std::span<const mapping::FieldMapping> fields,
    std::vector<uint16_t> owners) {
  KEST_TRY(check_ids(nested_fields));
  NestedPathsDraft draft;
  draft.names_.reserve(nested_fields.size());
  for (FieldId id : nested_fields) {
    if (id.value >= fields.size()) return names_missing_field(id, "mapping");
    draft.names_.push_back(fields[id.value].name);
  }
  KEST_TRY(check_owners(owners, nested_fields.size()));
  draft.ids_ = std::move(nested_fields);
  draft.owners_ = std::move(owners);
  return std::move(draft).finish();
}

Result<std::shared_ptr<const NestedPaths>> NestedPaths::create(std::vector<FieldId> nested_fields,
                                                               std::span<const FieldMeta> fields,
                                                               std::vector<uint16_t> owners) {
  KEST_TRY(check_ids(nested_fields));
  NestedPathsDraft draft;
  KEST_ASSIGN_OR_RETURN(draft.names_, resolve_meta_names(nested_fields, fields));
  KEST_TRY(check_owners(owners, nested_fields.size()));
  draft.ids_ = std::move(nested_fields);
  draft.owners_ = std::move(owners);
  return std::move(draft).finish();
}

Result<std::optional<NestedPathsDraft>> NestedPaths::read(std::span<const uint8_t> bytes,
                                                          size_t& cursor, uint32_t doc_count,
                                                          std::span<const FieldMeta> fields) {
  KEST_CHECK(cursor <= bytes.size());
  ByteReader in(bytes.subspan(cursor));
  const size_t start = in.remaining();
  const auto need = [&](size_t n) -> Result<void> {
    if (in.remaining() < n) return truncated();
    return ok();
  };

  KEST_TRY(need(1));
  const uint8_t marker = in.u8().value();
  if (marker == kNoNestedPaths) {
    cursor += 1;
    return std::optional<NestedPathsDraft>();
  }
  if (marker != kHasNestedPaths) {
    return KestError::corrupted("nested-paths presence byte " + std::to_string(marker) +
                                " is neither 0 nor 1");
  }
  KEST_TRY(need(2));
  const uint16_t n = in.u16_le().value();
  if (n == 0) return KestError::corrupted("nested-paths table with no nested field");
  KEST_TRY(need(2 * size_t{n}));
  std::vector<FieldId> ids;
  ids.reserve(n);
  for (uint16_t i = 0; i < n; ++i) ids.emplace_back(in.u16_le().value());

  KEST_TRY(need(4));
  const uint32_t stored_docs = in.u32_le().value();
  if (stored_docs != doc_count) {
    return KestError::corrupted("nested-paths table covers " + std::to_string(stored_docs) +
                                " docs but the segment has " + std::to_string(doc_count));
  }
  KEST_TRY(need(1));
  const uint8_t width = in.u8().value();
  if (width != nested_paths::owner_width(n)) {
    return KestError::corrupted("nested-paths width " + std::to_string(width) +
                                " does not fit " + std::to_string(n) + " nested field(s)");
  }
  // The owners' bytes must be present before anything is sized by the count.
  const uint64_t owner_bytes = packed_bytes(stored_docs, width);
  if (in.remaining() < owner_bytes) return truncated();
  const std::span<const uint8_t> packed = in.take(static_cast<size_t>(owner_bytes)).value();

  std::vector<uint16_t> owners(stored_docs);
  const uint32_t mask = (1u << width) - 1u;
  uint64_t bit = 0;
  for (uint32_t d = 0; d < stored_docs; ++d, bit += width) {
    // A 16-bit owner spans at most three bytes.
    uint32_t window = 0;
    const uint64_t first = bit / 8;
    for (uint64_t k = 0; k < 3 && first + k < packed.size(); ++k) {
      window |= uint32_t{packed[first + k]} << (8 * k);
    }
    owners[d] = static_cast<uint16_t>((window >> (bit % 8)) & mask);
  }
  const uint64_t used_bits = uint64_t{stored_docs} * width;
  if (used_bits % 8 != 0 && (packed.back() >> (used_bits % 8)) != 0) {
    return KestError::corrupted("nested-paths padding bits are not zero");
  }

  boost::unordered_flat_set<uint16_t> listed;
  for (FieldId id : ids) listed.insert(id.value);
  for (const FieldMeta& f : fields) {
    if (f.field_type.is(mapping::FieldKind::Nested) && !listed.contains(f.id.value)) {
      return KestError::corrupted("nested field \"" + f.name +
                                  "\" is missing from the nested-paths table");
    }
  }

  KEST_TRY(check_ids(ids));
  NestedPathsDraft draft;
  KEST_ASSIGN_OR_RETURN(draft.names_, resolve_meta_names(ids, fields));
  KEST_TRY(check_owners(owners, n));
  draft.ids_ = std::move(ids);
  draft.owners_ = std::move(owners);
  cursor += start - in.remaining();
  return std::optional<NestedPathsDraft>(std::move(draft));
}

Result<std::shared_ptr<const NestedPaths>> NestedPaths::from_bytes(
    std::span<const uint8_t> bytes, size_t& cursor, uint32_t doc_count,
    std::span<const FieldMeta> fields) {
  KEST_ASSIGN_OR_RETURN(std::optional<NestedPathsDraft> draft,
                        read(bytes, cursor, doc_count, fields));
  if (!draft) return std::shared_ptr<const NestedPaths>();
  return std::move(*draft).finish();
}

std::shared_ptr<const NestedPaths> NestedPathsDraft::finish() && {
  auto table = std::shared_ptr<NestedPaths>(new NestedPaths());
  NestedPaths& t = *table;
  const size_t n = ids_.size();
  t.nested_fields_ = std::move(ids_);
  t.owners_ = std::move(owners_);

  // Parent: the longest other nested name that is a proper prefix followed
  // by '.'. Looking up dotted prefixes from the right, and only those as
  // long as some nested name, keeps this from hashing every prefix of a
  // name of many dotted parts, which took time quadratic in its length.
  boost::unordered_flat_map<std::string_view, uint16_t> level_by_name;
  std::vector<bool> lengths;
  for (size_t i = 0; i < n; ++i) {
    level_by_name.try_emplace(names_[i], static_cast<uint16_t>(i + 1));
    if (lengths.size() <= names_[i].size()) lengths.resize(names_[i].size() + 1);
    lengths[names_[i].size()] = true;
  }
  t.parents_.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view name = names_[i];
    for (size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0;
         dot = name.rfind('.', dot - 1)) {
      if (dot >= lengths.size() || !lengths[dot]) continue;
      const auto it = level_by_name.find(name.substr(0, dot));
      if (it != level_by_name.end()) {
        t.parents_[i + 1] = it->second;
        break;
      }
    }
  }

  // A parent's name is strictly shorter than its child's, so the chains end
  // at level 0 and visiting levels by name length sees each parent first.
  std::vector<size_t> by_length(n);
  for (size_t i = 0; i < n; ++i) by_length[i] = i + 1;
  std::stable_sort(by_length.begin(), by_length.end(), [&](size_t a, size_t b) {
    return names_[a - 1].size() < names_[b - 1].size();
  });
  t.depths_.assign(n + 1, 0);
  for (size_t level : by_length) {
    t.depths_[level] = static_cast<uint16_t>(t.depths_[t.parents_[level]] + 1);
    t.max_depth_ = std::max(t.max_depth_, t.depths_[level]);
  }

  const size_t docs = t.owners_.size();
  t.words_ = (docs + 63) / 64;
  t.level_words_.assign((n + 1) * t.words_, 0);
  t.depth_words_.assign((size_t{t.max_depth_} + 1) * t.words_, 0);
  for (size_t d = 0; d < docs; ++d) {
    const uint16_t level = t.owners_[d];
    const uint64_t bit = uint64_t{1} << (d % 64);
    t.level_words_[level * t.words_ + d / 64] |= bit;
    t.depth_words_[size_t{t.depths_[level]} * t.words_ + d / 64] |= bit;
  }
  // Each depth set so far holds the documents of exactly that depth; the
  // stored sets hold every shallower one as well.
  for (size_t k = 1; k <= t.max_depth_; ++k) {
    for (size_t w = 0; w < t.words_; ++w) {
      t.depth_words_[k * t.words_ + w] |= t.depth_words_[(k - 1) * t.words_ + w];
    }
  }
  return table;
}

size_t NestedPaths::encoded_size() const noexcept {
  const uint8_t width = nested_paths::owner_width(nested_fields_.size());
  return 2 * nested_fields_.size() + 8 +
         static_cast<size_t>(packed_bytes(owners_.size(), width));
}

void NestedPaths::append_to(std::vector<uint8_t>& out) const {
  KEST_CHECK(owners_.size() <= UINT32_MAX);
  const uint8_t width = nested_paths::owner_width(nested_fields_.size());
  size_t at = out.size();
  out.resize(at + 1 + 2 + 2 * nested_fields_.size() + 4 + 1);
  out[at++] = kHasNestedPaths;
  store_le16(out.data() + at, static_cast<uint16_t>(nested_fields_.size()));
  at += 2;
  for (FieldId id : nested_fields_) {
    store_le16(out.data() + at, id.value);
    at += 2;
  }
  store_le32(out.data() + at, static_cast<uint32_t>(owners_.size()));
  at += 4;
  out[at++] = width;
  out.resize(at + static_cast<size_t>(packed_bytes(owners_.size(), width)), 0);
  uint64_t bit = 0;
  for (uint16_t owner : owners_) {
    for (uint8_t j = 0; j < width; ++j, ++bit) {
      if ((owner >> j) & 1u) out[at + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
}

std::vector<uint8_t> NestedPaths::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(encoded_size());
  append_to(out);
  return out;
}

std::span<const uint64_t> NestedPaths::level_docs(size_t level) const {
  KEST_CHECK(level < level_count());
  return std::span<const uint64_t>(level_words_).subspan(level * words_, words_);
}

std::span<const uint64_t> NestedPaths::depth_docs(size_t depth) const {
  KEST_CHECK(depth <= max_depth_);
  return std::span<const uint64_t>(depth_words_).subspan(depth * words_, words_);
}

std::optional<uint16_t> NestedPaths::level_of_field(FieldId field) const {
  const auto it = std::lower_bound(nested_fields_.begin(), nested_fields_.end(), field);
  if (it == nested_fields_.end() || *it != field) return std::nullopt;
  return static_cast<uint16_t>(it - nested_fields_.begin() + 1);
}

std::optional<DocRange> NestedPaths::block_of(DocId d) const {
  KEST_CHECK(d < owners_.size());
  DocId start = d;
  while (owners_[start] != 0) {
    if (start == 0) return std::nullopt;
    --start;
  }
  DocId end = start + 1;
  while (end < owners_.size() && owners_[end] != 0) ++end;
  return DocRange{start, end};
}

std::vector<uint32_t> NestedPaths::block_offsets(DocRange range) const {
  KEST_CHECK(range.start <= range.end && range.end <= owners_.size());
  // A level's counter restarts whenever a document of one of its ancestor
  // levels has been seen since the counter last moved. Tracking the latest
  // ancestor document per step costs the level's depth, where resetting
  // every descendant's counter would cost the whole level count at each
  // root document.
  const size_t levels = level_count();
  std::vector<uint32_t> counters(levels, 0);
  std::vector<int64_t> last_seen(levels, -1);
  std::vector<int64_t> counted_since(levels, -1);
  std::vector<uint32_t> out;
  out.reserve(range.end - range.start);
  for (DocId d = range.start; d < range.end; ++d) {
    const uint16_t level = owners_[d];
    int64_t latest_ancestor = -1;
    if (level != 0) {
      for (uint16_t a = parents_[level];; a = parents_[a]) {
        latest_ancestor = std::max(latest_ancestor, last_seen[a]);
        if (a == 0) break;
      }
    }
    if (latest_ancestor != counted_since[level]) {
      counters[level] = 0;
      counted_since[level] = latest_ancestor;
    }
    out.push_back(counters[level]++);
    last_seen[level] = static_cast<int64_t>(d);
  }
  return out;
}

}  // namespace kest::segment
