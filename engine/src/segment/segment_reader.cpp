#include "segment/segment_reader.h"

// Reads segments as segment_builder.cpp assembles them (layout in
// segment_header.cpp). Component checksums are written but not verified
// here: verifying them would read every payload at every open.

#include <string>

#include "columnar/column_type.h"
#include "columnar/columnar_reader.h"
#include "core/bytes.h"
#include "inverted/inverted_component.h"

namespace kest::segment {
namespace {

KestError inverted_damaged(const std::string& why) {
  return KestError::corrupted("inverted component " + why);
}

}  // namespace

Result<SegmentReader> SegmentReader::open(std::vector<uint8_t> bytes) {
  SegmentReader r;
  r.bytes_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  const std::span<const uint8_t> all(*r.bytes_);
  KEST_ASSIGN_OR_RETURN(r.header_, SegmentHeader::from_bytes(all));

  for (const ComponentEntry& e : r.header_.components) {
    if (e.offset > all.size() || e.length > all.size() - e.offset) {
      return KestError::corrupted("segment component " + component_kind_name(e.kind) +
                                  " at offset " + std::to_string(e.offset) + " with length " +
                                  std::to_string(e.length) + " lies outside the segment of " +
                                  std::to_string(all.size()) + " bytes");
    }
  }
  if (r.header_.find_component(ComponentKind::DocStore) == nullptr) {
    return KestError::corrupted("segment must have a DocStore component");
  }

  if (const std::optional<std::span<const uint8_t>> inv = r.component(ComponentKind::Inverted)) {
    KEST_ASSIGN_OR_RETURN(std::vector<inverted::InvertedField> entries,
                          inverted::decode_inverted_component(*inv));
    r.inverted_.reserve(entries.size());
    for (const inverted::InvertedField& f : entries) {
      FieldIndex index{f.field, inverted::term_dict::TermDict::open(f.dictionary).value(),
                       f.postings, std::nullopt};
      if (f.norms) {
        index.norms = inverted::norms::FieldNormsReader::open(*f.norms).value();
        // Scorers read a norm byte for every document they meet, without a
        // bound check of their own.
        if (index.norms->count() != r.header_.doc_count) {
          return inverted_damaged("field " + std::to_string(f.field.value) + " holds " +
                                  std::to_string(index.norms->count()) + " norms for " +
                                  std::to_string(r.header_.doc_count) + " documents");
        }
      }
      r.inverted_.push_back(std::move(index));
    }
  }
  if (const std::optional<std::span<const uint8_t>> sp = r.component(ComponentKind::Spatial)) {
    KEST_ASSIGN_OR_RETURN(r.spatial_, spatial_directory::decode_spatial(*sp));
  }
  if (const std::optional<std::span<const uint8_t>> fp =
          r.component(ComponentKind::FieldPresence)) {
    r.has_presence_component_ = true;
    KEST_ASSIGN_OR_RETURN(r.presence_, FieldPresenceReader::open(*fp, r.header_.doc_count));
  }
  return r;
}

const FieldMeta* SegmentReader::find_field(std::string_view name) const {
  for (const FieldMeta& f : header_.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<std::span<const uint8_t>> SegmentReader::component(ComponentKind kind) const {
  const ComponentEntry* e = header_.find_component(kind);
  if (e == nullptr) return std::nullopt;
  // Inside the bytes: open() checked every entry.
  return std::span<const uint8_t>(*bytes_).subspan(static_cast<size_t>(e->offset),
                                                   static_cast<size_t>(e->length));
}

const FieldIndex* SegmentReader::find_index(FieldId field) const {
  for (const FieldIndex& f : inverted_) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

std::optional<FieldIndex> SegmentReader::field_index(FieldId field) const {
  const FieldIndex* f = find_index(field);
  if (f == nullptr) return std::nullopt;
  return *f;
}

std::vector<FieldId> SegmentReader::indexed_field_ids() const {
  std::vector<FieldId> ids;
  ids.reserve(inverted_.size());
  for (const FieldIndex& f : inverted_) ids.push_back(f.field);
  return ids;
}

Result<std::optional<TermState>> SegmentReader::term_state(FieldId field,
                                                           std::span<const uint8_t> term) const {
  const FieldIndex* f = find_index(field);
  if (f == nullptr) return std::optional<TermState>();
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> offset, f->term_dict.get(term));
  if (!offset) return std::optional<TermState>();
  // The dictionary's checksum is not verified, so its outputs are not
  // trusted to stay inside the postings.
  if (*offset > f->postings.size()) {
    return KestError::corrupted("term dictionary of field " + std::to_string(field.value) +
                                " points at offset " + std::to_string(*offset) +
                                " beyond its " + std::to_string(f->postings.size()) +
                                " postings bytes");
  }
  TermState state{*offset, 0, field};
  const size_t rest = f->postings.size() - static_cast<size_t>(*offset);
  if (rest >= inverted::postings::kListHeaderSize) {
    state.doc_freq = load_le32(f->postings.data() + *offset);
  }
  return std::optional<TermState>(state);
}

Result<std::optional<PostingsCursor>> SegmentReader::postings(
    FieldId field, std::span<const uint8_t> term) const {
  KEST_ASSIGN_OR_RETURN(std::optional<TermState> state, term_state(field, term));
  if (!state) return std::optional<PostingsCursor>();
  const std::span<const uint8_t> list =
      find_index(field)->postings.subspan(static_cast<size_t>(state->offset));
  KEST_ASSIGN_OR_RETURN(PostingsCursor cursor, PostingsCursor::open(list));
  return std::optional<PostingsCursor>(cursor);
}

std::optional<std::span<const uint8_t>> SegmentReader::postings_bytes(
    const TermState& state) const {
  const FieldIndex* f = find_index(state.field);
  if (f == nullptr || state.offset > f->postings.size()) return std::nullopt;
  return f->postings.subspan(static_cast<size_t>(state.offset));
}

Result<std::optional<columnar::ColumnReader>> SegmentReader::column(FieldId field) const {
  const std::optional<std::span<const uint8_t>> bytes = component(ComponentKind::Columnar);
  if (!bytes) return std::optional<columnar::ColumnReader>();
  KEST_ASSIGN_OR_RETURN(columnar::ColumnarReader columns, columnar::ColumnarReader::open(*bytes));
  return columns.column(field);
}

Result<store::DocStoreReader> SegmentReader::doc_store() const {
  return store::DocStoreReader::open(*component(ComponentKind::DocStore));
}

std::vector<std::pair<FieldId, SpatialStoreKind>> SegmentReader::spatial_stores() const {
  std::vector<std::pair<FieldId, SpatialStoreKind>> out;
  out.reserve(spatial_.size());
  for (const SpatialEntry& e : spatial_) out.emplace_back(e.field, e.kind);
  return out;
}

std::optional<std::span<const uint8_t>> SegmentReader::spatial_store_bytes(
    FieldId field, SpatialStoreKind kind) const {
  for (const SpatialEntry& e : spatial_) {
    if (e.field == field && e.kind == kind) return e.bytes;
  }
  return std::nullopt;
}

// TODO: the geo_point and geo_shape steps (between the column and the
// explicit presence) come with the geo stores' decoders; until then no
// writer produces a spatial component.
Result<PresenceSource> SegmentReader::detect_presence_source(FieldId field) const {
  if (const FieldIndex* f = find_index(field); f != nullptr && f->norms) {
    return PresenceSource::Norms;
  }
  KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> column_reader, column(field));
  if (column_reader) return PresenceSource::Column;
  if (presence_.has_entry(field)) return PresenceSource::ExplicitPresence;
  return PresenceSource::Detect;
}

Result<uint32_t> SegmentReader::present_count(FieldId field, PresenceSource source) const {
  if (source == PresenceSource::Detect) {
    KEST_ASSIGN_OR_RETURN(source, detect_presence_source(field));
  }
  switch (source) {
    case PresenceSource::Norms: {
      const FieldIndex* f = find_index(field);
      return f != nullptr && f->norms ? header_.doc_count : 0u;
    }
    case PresenceSource::Column: {
      KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> c, column(field));
      if (!c) return 0u;
      return columnar::has_presence_set(c->kind()) ? c->num_present() : c->num_docs();
    }
    case PresenceSource::ExplicitPresence: {
      KEST_ASSIGN_OR_RETURN(std::optional<columnar::PresenceSet> set, presence_.view(field));
      return set ? set->present_count() : 0u;
    }
    case PresenceSource::GeoPoints:
    case PresenceSource::GeoShapes:
    case PresenceSource::NotRecorded:
    case PresenceSource::Detect:
      return 0u;
  }
  return 0u;
}

}  // namespace kest::segment
