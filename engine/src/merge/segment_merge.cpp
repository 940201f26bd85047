#include "merge/segment_merge.h"

// The nested-paths table, which lives in the header, is merged first; then
// the components one after another, each from the sources' payloads and
// the shared document maps, in the order the segment stores them, the
// document store last. Each source part is checked whole (as its reader
// checks it, or by its format's full verifier) before the merged part made
// from it is written. Deleted documents vanish from every component because
// every component merge keeps exactly the documents the maps keep.

#include <algorithm>
#include <string>

#include "columnar/column_merge.h"
#include "inverted/merge.h"
#include "mapping/field_kind_traits.h"
#include "merge/spatial_merge.h"
#include "segment/nested_paths.h"
#include "segment/segment_builder.h"
#include "segment/segment_header.h"
#include "segment/segment_reader.h"
#include "store/doc_store.h"
#include "store/doc_store_merge.h"

namespace kest::merge {
namespace {

// The document store's blocks held before they go to the spool: enough for
// their compression to spread over the worker pool.
constexpr size_t kDocStoreSpillBytes = size_t{1} << 20;

using segment::ComponentKind;
using segment::SegmentReader;

Result<std::span<const uint8_t>> payload(const SegmentReader& source, ComponentKind kind) {
  KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> bytes, source.component(kind));
  return bytes.value_or(std::span<const uint8_t>());
}

Result<std::vector<uint8_t>> merge_inverted(
    std::span<const SegmentReader> sources, const OrdMaps& ord, const mapping::Mapping& mapping,
    const inverted::InvertedComponentWriter::EntrySink& sink) {
  std::vector<inverted::merge::MergeSource> inputs;
  for (const SegmentReader& s : sources) {
    // The entries as the reader checks them for every read, not decoded
    // and checked a second way here.
    KEST_ASSIGN_OR_RETURN(std::vector<inverted::InvertedField> fields, s.inverted_fields());
    inputs.push_back({s.segment_id(), {}, std::move(fields)});
  }
  std::vector<inverted::merge::MergeField> fields;
  fields.reserve(mapping.field_count());
  for (const mapping::FieldMapping& f : mapping.fields()) {
    fields.push_back({mapping::field_kind_traits(f.field_type.kind).positional, f.norms, f.name});
  }
  return inverted::merge::merge_inverted(inputs, ord.maps, fields, sink);
}

Result<std::vector<uint8_t>> merge_columnar(std::span<const SegmentReader> sources,
                                            const OrdMaps& ord, const mapping::Mapping& mapping) {
  std::vector<columnar::merge::MergeSource> inputs;
  for (const SegmentReader& s : sources) {
    KEST_ASSIGN_OR_RETURN(std::span<const uint8_t> bytes, payload(s, ComponentKind::Columnar));
    inputs.push_back({s.segment_id(), bytes});
  }
  std::vector<columnar::merge::MergeField> fields;
  fields.reserve(mapping.field_count());
  for (const mapping::FieldMapping& f : mapping.fields()) {
    fields.push_back({segment::column_rule(f.field_type), f.name, f.field_type.mapping_name()});
  }
  return columnar::merge::merge_columnar(inputs, ord.maps, fields, ord.merged_doc_count);
}

Result<std::vector<uint8_t>> merge_presence(std::span<const SegmentReader> sources,
                                            const OrdMaps& ord, const mapping::Mapping& mapping) {
  std::vector<const SegmentReader*> pointers;
  for (const SegmentReader& s : sources) pointers.push_back(&s);
  return segment::field_presence::merge_field_presence(pointers, ord.maps, mapping,
                                                       ord.merged_doc_count);
}

// Source level k (1-based, the k-th nested field of the source's table)
// becomes the merged level of the same field in the mapping's nested list.
Result<std::shared_ptr<const segment::NestedPaths>> merge_nested_paths(
    std::span<const SegmentReader> sources, const OrdMaps& ord,
    const mapping::Mapping& mapping) {
  const std::vector<FieldId> nested = segment::nested_paths::nested_fields(mapping);
  if (nested.empty()) {
    for (const SegmentReader& s : sources) {
      if (s.nested_paths()) {
        return KestError::corrupted("segment " + s.segment_id().display() +
                                    " carries a nested-paths table but the mapping has no "
                                    "nested field");
      }
    }
    return nullptr;
  }
  if (ord.merged_doc_count == 0) return nullptr;
  std::vector<uint16_t> owners(ord.merged_doc_count, 0);
  std::vector<uint16_t> level_of;
  for (size_t s = 0; s < sources.size(); ++s) {
    const SegmentReader& source = sources[s];
    if (source.doc_count() == 0) continue;
    const std::string name = "segment " + source.segment_id().display();
    const std::shared_ptr<const segment::NestedPaths>& table = source.nested_paths();
    if (!table) {
      return KestError::corrupted(name + " has " + std::to_string(source.doc_count()) +
                                  " docs under a nested mapping but no nested-paths table");
    }
    if (table->doc_count() != source.doc_count()) {
      return KestError::corrupted(name + " nested-paths table covers " +
                                  std::to_string(table->doc_count()) +
                                  " docs but the segment has " +
                                  std::to_string(source.doc_count()));
    }
    level_of.assign(1, 0);
    for (FieldId field : table->nested_fields()) {
      const auto at = std::find(nested.begin(), nested.end(), field);
      if (at == nested.end()) {
        return KestError::corrupted(name + " owns documents by field " +
                                    std::to_string(field.value) +
                                    " which the mapping does not hold as nested");
      }
      level_of.push_back(static_cast<uint16_t>(at - nested.begin() + 1));
    }
    const std::span<const uint16_t> source_owners = table->owners();
    const DocMap& map = ord.maps[s];
    for (size_t d = 0; d < map.size(); ++d) {
      // A decoded table only names levels it lists.
      if (map[d]) owners[*map[d]] = level_of[source_owners[d]];
    }
  }
  return segment::NestedPaths::create(nested, mapping.fields(), std::move(owners));
}

}  // namespace

Result<OrdMaps> build_ord_maps(std::span<const SegmentReader> sources,
                               const deletion::DeletionMap& deletions) {
  OrdMaps out;
  out.maps.reserve(sources.size());
  uint64_t next = 0;
  for (const SegmentReader& s : sources) {
    // Every document owns a document-store entry, so a count its bytes
    // cannot hold is damage; checked before the map is allocated by it.
    if (uint64_t{s.doc_count()} * store::kDocEntryBytes > s.byte_length()) {
      return KestError::corrupted("segment " + s.segment_id().display() + " claims " +
                                  std::to_string(s.doc_count()) + " documents in " +
                                  std::to_string(s.byte_length()) + " bytes");
    }
    DocMap map(s.doc_count(), DocId{0});
    if (const deletion::DocBitmap* deleted = deletions.deleted(s.segment_id())) {
      deleted->for_each_until([&map](uint32_t doc) {
        if (doc >= map.size()) return false;
        map[doc].reset();
        return true;
      });
    }
    for (std::optional<DocId>& d : map) {
      if (!d) continue;
      // The largest number is kNoMoreDocs - 1: no scorer may meet a document
      // numbered like its end marker.
      if (next >= kNoMoreDocs) {
        return KestError::invalid_value("merged segment would hold more than " +
                                        std::to_string(kNoMoreDocs) + " documents");
      }
      d = static_cast<DocId>(next++);
    }
    out.maps.push_back(std::move(map));
  }
  out.merged_doc_count = static_cast<uint32_t>(next);
  return out;
}

std::optional<DocAddress> DocRemap::find(SegmentId source, DocId doc) const {
  for (size_t s = 0; s < sources_.size(); ++s) {
    if (sources_[s] != source) continue;
    if (doc >= maps_[s].size() || !maps_[s][doc]) return std::nullopt;
    return DocAddress{merged_, *maps_[s][doc]};
  }
  return std::nullopt;
}

size_t DocRemap::size() const {
  size_t n = 0;
  for (const DocMap& map : maps_) {
    n += static_cast<size_t>(std::count_if(
        map.begin(), map.end(), [](const std::optional<DocId>& d) { return d.has_value(); }));
  }
  return n;
}

DocRemap ord_remap_for(SegmentId merged, std::span<const SegmentReader> sources,
                       std::vector<DocMap> maps) {
  std::vector<SegmentId> ids;
  for (const SegmentReader& s : sources) ids.push_back(s.segment_id());
  return DocRemap(merged, std::move(ids), std::move(maps));
}

Result<MergeOutput> merge_segments_from(SegmentId id, size_t count, const OpenSource& open,
                                        const deletion::DeletionMap& deletions,
                                        const mapping::Mapping& mapping, SegmentSpool spool) {
  // Headers only: document counts, nested tables and ids.
  std::vector<SegmentReader> sources;
  sources.reserve(count);
  for (size_t s = 0; s < count; ++s) {
    KEST_ASSIGN_OR_RETURN(SegmentReader source, open(s));
    sources.push_back(std::move(source));
  }
  KEST_ASSIGN_OR_RETURN(OrdMaps ord, build_ord_maps(sources, deletions));
  // The nested owners first, before a byte of a component is written: the
  // nested-paths table is read (and checked against the documents, as every
  // read of it checks it) here and nowhere later in the merge.
  KEST_ASSIGN_OR_RETURN(std::shared_ptr<const segment::NestedPaths> nested_paths,
                        merge_nested_paths(sources, ord, mapping));
  // The component merges index the maps by the documents of the readers
  // they are given, so those must be the segments the maps were built for.
  const auto reopen = [&](size_t s) -> Result<SegmentReader> {
    KEST_ASSIGN_OR_RETURN(SegmentReader again, open(s));
    if (again.segment_id() != sources[s].segment_id() ||
        again.doc_count() != sources[s].doc_count()) {
      return KestError::corrupted("merge source segment " + sources[s].segment_id().display() +
                                  " reopened as segment " + again.segment_id().display() +
                                  " of " + std::to_string(again.doc_count()) + " documents");
    }
    return again;
  };
  const auto reopen_all = [&]() -> Result<std::vector<SegmentReader>> {
    std::vector<SegmentReader> all;
    all.reserve(count);
    for (size_t s = 0; s < count; ++s) {
      KEST_ASSIGN_OR_RETURN(SegmentReader again, reopen(s));
      all.push_back(std::move(again));
    }
    return all;
  };
  // Each payload goes to the spool as soon as it is merged, so no two
  // merged payloads are held at once.
  const auto merged = [&spool](ComponentKind kind, const auto& merge) -> Result<void> {
    spool.begin(kind);
    KEST_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, merge());
    return spool.append(bytes);
  };
  {
    // Field by field: the merged component is never whole in memory.
    spool.begin(ComponentKind::Inverted);
    KEST_ASSIGN_OR_RETURN(const std::vector<SegmentReader> inputs, reopen_all());
    const inverted::InvertedComponentWriter::EntrySink sink{
        [&spool](std::span<const uint8_t> bytes) { return spool.append(bytes); },
        [&spool] { return spool.mark(); },
        [&spool](size_t mark, std::vector<uint8_t> bytes) { spool.fill(mark, std::move(bytes)); },
        spool.buffer_bytes()};
    KEST_ASSIGN_OR_RETURN(std::vector<uint8_t> field_count,
                          merge_inverted(inputs, ord, mapping, sink));
    spool.prepend(std::move(field_count));
  }
  KEST_TRY(merged(ComponentKind::Columnar, [&]() -> Result<std::vector<uint8_t>> {
    KEST_ASSIGN_OR_RETURN(const std::vector<SegmentReader> inputs, reopen_all());
    return merge_columnar(inputs, ord, mapping);
  }));
  KEST_TRY(merged(ComponentKind::Spatial, [&]() -> Result<std::vector<uint8_t>> {
    KEST_ASSIGN_OR_RETURN(const std::vector<SegmentReader> inputs, reopen_all());
    return merge_spatial(inputs, ord.maps, mapping, ord.merged_doc_count);
  }));
  KEST_TRY(merged(ComponentKind::FieldPresence, [&]() -> Result<std::vector<uint8_t>> {
    KEST_ASSIGN_OR_RETURN(const std::vector<SegmentReader> inputs, reopen_all());
    return merge_presence(inputs, ord, mapping);
  }));
  spool.begin(ComponentKind::DocStore);
  store::merge::DocStoreMerge stores(
      [&spool](std::span<const uint8_t> stored) { return spool.append(stored); },
      kDocStoreSpillBytes);
  for (size_t s = 0; s < count; ++s) {
    KEST_ASSIGN_OR_RETURN(const SegmentReader input, reopen(s));
    KEST_ASSIGN_OR_RETURN(std::span<const uint8_t> bytes, payload(input, ComponentKind::DocStore));
    KEST_TRY(stores.add({input.segment_id(), bytes}, ord.maps[s]));
  }
  KEST_ASSIGN_OR_RETURN(std::vector<uint8_t> tables,
                        std::move(stores).finish(ord.merged_doc_count));
  spool.prepend(std::move(tables));

  segment::SegmentParts meta;
  meta.segment_id = id;
  meta.doc_count = ord.merged_doc_count;
  meta.nested_paths = std::move(nested_paths);
  meta.fields.reserve(mapping.field_count());
  for (size_t f = 0; f < mapping.field_count(); ++f) {
    meta.fields.push_back(
        segment::builder::field_meta(mapping.fields()[f], FieldId(static_cast<uint16_t>(f))));
  }
  // Refused here, before anything is written, as a joined segment would be.
  KEST_TRY(segment::builder::header_for(meta, segment::ComponentEntry{}, {}));
  return MergeOutput{std::move(meta), std::move(spool), ord.merged_doc_count,
                     ord_remap_for(id, sources, std::move(ord.maps))};
}

Result<MergeOutput> merge_segments_with(SegmentId id, std::span<const SegmentReader> sources,
                                        const deletion::DeletionMap& deletions,
                                        const mapping::Mapping& mapping) {
  const OpenSource copy = [sources](size_t s) -> Result<SegmentReader> { return sources[s]; };
  return merge_segments_from(id, sources.size(), copy, deletions, mapping);
}

}  // namespace kest::merge
