#include "segment/segment_reader.h"

// Reads segments as segment_builder.cpp assembles them (layout in
// segment_header.cpp). A component is read once per segment, on first use,
// and verified against its checksum then: hashing costs little beside the
// read, and a flipped byte becomes an error instead of a wrong hit.

#include <algorithm>
#include <cstdio>
#include <string>

#include "columnar/column_type.h"
#include "columnar/columnar_reader.h"
#include "core/bytes.h"
#include "inverted/inverted_component.h"

namespace kest::segment {
namespace {

// The header of a segment in the file is read by growing prefixes: most
// headers fit the first, and a nested-paths table, which grows with the
// documents, needs only a few more reads.
constexpr uint64_t kHeaderFirstRead = 64 * 1024;

KestError inverted_damaged(const std::string& why) {
  return KestError::corrupted("inverted component " + why);
}

// The header from the shortest prefix that holds it. A prefix that fails to
// decode may just be short; only the whole segment's failure is final.
Result<SegmentHeader> read_header(const SegmentSource& source) {
  uint64_t want = std::min<uint64_t>(kHeaderFirstRead, source.size());
  while (true) {
    KEST_ASSIGN_OR_RETURN(SharedBytes prefix, source.read(0, want));
    Result<SegmentHeader> header = SegmentHeader::from_bytes(prefix.bytes);
    if (header || want == source.size()) return header;
    want = std::min<uint64_t>(want * 4, source.size());
  }
}

// A component with a directory: its verified bytes, then the directory
// decoded by `decode`; empty when the segment has no such component.
template <class Part, class Decode>
Result<Part> decoded(Result<std::optional<SharedBytes>> payload, Decode&& decode) {
  Part out;
  if (!payload) return std::move(payload).error();
  if (!payload->has_value()) return out;
  out.bytes = std::move(**payload);
  KEST_TRY(decode(out));
  return out;
}

// The inverted component's field entries, with their dictionaries and norms
// runs opened.
Result<void> decode_inverted(std::span<const uint8_t> bytes, uint32_t doc_count,
                             std::vector<FieldIndex>& fields) {
  KEST_ASSIGN_OR_RETURN(std::vector<inverted::InvertedField> entries,
                        inverted::decode_inverted_component(bytes));
  fields.reserve(entries.size());
  for (const inverted::InvertedField& f : entries) {
    FieldIndex index{f.field, inverted::term_dict::TermDict::open(f.dictionary).value(),
                     f.postings, std::nullopt};
    if (f.norms) {
      index.norms = inverted::norms::FieldNormsReader::open(*f.norms).value();
      // Scorers read a norm byte for every document they meet, without a
      // bound check of their own.
      if (index.norms->count() != doc_count) {
        return inverted_damaged("field " + std::to_string(f.field.value) + " holds " +
                                std::to_string(index.norms->count()) + " norms for " +
                                std::to_string(doc_count) + " documents");
      }
    }
    fields.push_back(std::move(index));
  }
  return ok();
}

}  // namespace

Result<SegmentReader> SegmentReader::open(std::vector<uint8_t> bytes) {
  return open_source(SegmentSource(std::move(bytes)));
}

Result<SegmentReader> SegmentReader::open(std::shared_ptr<const storage::StoredBlob> blob) {
  return open_source(SegmentSource(std::move(blob)));
}

Result<SegmentReader> SegmentReader::open_source(SegmentSource source) {
  auto shared = std::make_shared<Shared>(std::move(source));
  const uint64_t size = shared->source.size();
  KEST_ASSIGN_OR_RETURN(shared->header, read_header(shared->source));
  for (const ComponentEntry& e : shared->header.components) {
    if (e.offset > size || e.length > size - e.offset) {
      return KestError::corrupted("segment component " + component_kind_name(e.kind) +
                                  " at offset " + std::to_string(e.offset) + " with length " +
                                  std::to_string(e.length) + " lies outside the segment of " +
                                  std::to_string(size) + " bytes");
    }
  }
  if (shared->header.find_component(ComponentKind::DocStore) == nullptr) {
    return KestError::corrupted("segment must have a DocStore component");
  }
  return SegmentReader(std::move(shared));
}

const FieldMeta* SegmentReader::find_field(std::string_view name) const {
  for (const FieldMeta& f : header().fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Result<std::optional<SharedBytes>> SegmentReader::load_payload(ComponentKind kind) const {
  const ComponentEntry* e = header().find_component(kind);
  if (e == nullptr) return std::optional<SharedBytes>();
  // Inside the segment: open() checked every entry.
  KEST_ASSIGN_OR_RETURN(SharedBytes payload, shared_->source.read(e->offset, e->length));
  shared_->loads.fetch_add(1, std::memory_order_relaxed);
  const uint64_t computed = format::payload_checksum(payload.bytes);
  if (computed != e->checksum) {
    char detail[80];
    std::snprintf(detail, sizeof detail, "stored=%#llx, computed=%#llx",
                  static_cast<unsigned long long>(e->checksum),
                  static_cast<unsigned long long>(computed));
    return KestError::corrupted("segment " + segment_id().display() + " component " +
                                component_kind_name(e->kind) + " checksum mismatch: " + detail);
  }
  return std::optional<SharedBytes>(std::move(payload));
}

Result<const SegmentReader::Inverted*> SegmentReader::inverted() const {
  return shared_->inverted.get([this] {
    return decoded<Inverted>(load_payload(ComponentKind::Inverted), [this](Inverted& out) {
      return decode_inverted(out.bytes.bytes, doc_count(), out.fields);
    });
  });
}

Result<const SegmentReader::Spatial*> SegmentReader::spatial() const {
  return shared_->spatial.get([this] {
    return decoded<Spatial>(load_payload(ComponentKind::Spatial), [](Spatial& out) -> Result<void> {
      KEST_ASSIGN_OR_RETURN(out.entries, spatial_directory::decode_spatial(out.bytes.bytes));
      return ok();
    });
  });
}

Result<const SegmentReader::Presence*> SegmentReader::presence() const {
  return shared_->presence.get([this] {
    return decoded<Presence>(
        load_payload(ComponentKind::FieldPresence), [this](Presence& out) -> Result<void> {
          KEST_ASSIGN_OR_RETURN(out.reader, FieldPresenceReader::open(out.bytes.bytes, doc_count()));
          return ok();
        });
  });
}

Result<const std::optional<SharedBytes>*> SegmentReader::plain(ComponentKind kind) const {
  const LoadOnce<std::optional<SharedBytes>>& slot =
      kind == ComponentKind::Columnar ? shared_->columnar : shared_->doc_store;
  return slot.get([this, kind] { return load_payload(kind); });
}

Result<std::optional<std::span<const uint8_t>>> SegmentReader::component(
    ComponentKind kind) const {
  using Out = std::optional<std::span<const uint8_t>>;
  if (header().find_component(kind) == nullptr) return Out();
  switch (kind) {
    case ComponentKind::Inverted: {
      KEST_ASSIGN_OR_RETURN(const Inverted* c, inverted());
      return Out(c->bytes.bytes);
    }
    case ComponentKind::Spatial: {
      KEST_ASSIGN_OR_RETURN(const Spatial* c, spatial());
      return Out(c->bytes.bytes);
    }
    case ComponentKind::FieldPresence: {
      KEST_ASSIGN_OR_RETURN(const Presence* c, presence());
      return Out(c->bytes.bytes);
    }
    case ComponentKind::Columnar:
    case ComponentKind::DocStore: {
      KEST_ASSIGN_OR_RETURN(const std::optional<SharedBytes>* c, plain(kind));
      return Out((*c)->bytes);
    }
  }
  return Out();
}

Result<const FieldIndex*> SegmentReader::find_index(FieldId field) const {
  KEST_ASSIGN_OR_RETURN(const Inverted* inv, inverted());
  for (const FieldIndex& f : inv->fields) {
    if (f.field == field) return &f;
  }
  return static_cast<const FieldIndex*>(nullptr);
}

Result<std::optional<FieldIndex>> SegmentReader::field_index(FieldId field) const {
  KEST_ASSIGN_OR_RETURN(const FieldIndex* f, find_index(field));
  if (f == nullptr) return std::optional<FieldIndex>();
  return std::optional<FieldIndex>(*f);
}

Result<std::vector<FieldId>> SegmentReader::indexed_field_ids() const {
  KEST_ASSIGN_OR_RETURN(const Inverted* inv, inverted());
  std::vector<FieldId> ids;
  ids.reserve(inv->fields.size());
  for (const FieldIndex& f : inv->fields) ids.push_back(f.field);
  return ids;
}

Result<std::optional<TermState>> SegmentReader::term_state(FieldId field,
                                                           std::span<const uint8_t> term) const {
  KEST_ASSIGN_OR_RETURN(const FieldIndex* f, find_index(field));
  if (f == nullptr) return std::optional<TermState>();
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> offset, f->term_dict.get(term));
  if (!offset) return std::optional<TermState>();
  // Verified bytes can still come from a faulty writer: dictionary outputs
  // are not trusted to stay inside the postings.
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
  KEST_ASSIGN_OR_RETURN(const FieldIndex* f, find_index(field));
  const std::span<const uint8_t> list = f->postings.subspan(static_cast<size_t>(state->offset));
  KEST_ASSIGN_OR_RETURN(PostingsCursor cursor, PostingsCursor::open(list));
  return std::optional<PostingsCursor>(cursor);
}

Result<std::optional<std::span<const uint8_t>>> SegmentReader::postings_bytes(
    const TermState& state) const {
  using Out = std::optional<std::span<const uint8_t>>;
  KEST_ASSIGN_OR_RETURN(const FieldIndex* f, find_index(state.field));
  if (f == nullptr || state.offset > f->postings.size()) return Out();
  return Out(f->postings.subspan(static_cast<size_t>(state.offset)));
}

Result<std::optional<columnar::ColumnReader>> SegmentReader::column(FieldId field) const {
  KEST_ASSIGN_OR_RETURN(const std::optional<SharedBytes>* bytes, plain(ComponentKind::Columnar));
  if (!*bytes) return std::optional<columnar::ColumnReader>();
  KEST_ASSIGN_OR_RETURN(columnar::ColumnarReader columns,
                        columnar::ColumnarReader::open((*bytes)->bytes));
  return columns.column(field);
}

Result<store::DocStoreReader> SegmentReader::doc_store() const {
  KEST_ASSIGN_OR_RETURN(const std::optional<SharedBytes>* bytes, plain(ComponentKind::DocStore));
  // Every reader has one: open() refuses a segment without it.
  return store::DocStoreReader::open((*bytes)->bytes);
}

Result<std::vector<std::pair<FieldId, SpatialStoreKind>>> SegmentReader::spatial_stores() const {
  KEST_ASSIGN_OR_RETURN(const Spatial* sp, spatial());
  std::vector<std::pair<FieldId, SpatialStoreKind>> out;
  out.reserve(sp->entries.size());
  for (const SpatialEntry& e : sp->entries) out.emplace_back(e.field, e.kind);
  return out;
}

Result<std::optional<std::span<const uint8_t>>> SegmentReader::spatial_store_bytes(
    FieldId field, SpatialStoreKind kind) const {
  using Out = std::optional<std::span<const uint8_t>>;
  KEST_ASSIGN_OR_RETURN(const Spatial* sp, spatial());
  for (const SpatialEntry& e : sp->entries) {
    if (e.field == field && e.kind == kind) return Out(e.bytes);
  }
  return Out();
}

namespace {

// Decodes the field's store of one kind once per reader and hands out the
// shared copy afterwards.
template <class Store>
Result<std::shared_ptr<const Store>> cached_store(
    const SegmentReader& reader, std::shared_mutex& mu,
    std::map<FieldId, std::shared_ptr<const Store>>& cache, FieldId field,
    SpatialStoreKind kind) {
  {
    std::shared_lock lock(mu);
    auto it = cache.find(field);
    if (it != cache.end()) return it->second;
  }
  KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> bytes,
                        reader.spatial_store_bytes(field, kind));
  if (!bytes) return std::shared_ptr<const Store>();
  KEST_ASSIGN_OR_RETURN(Store store, Store::from_bytes(*bytes));
  auto made = std::make_shared<const Store>(std::move(store));
  std::unique_lock lock(mu);
  return cache.try_emplace(field, std::move(made)).first->second;
}

}  // namespace

Result<std::shared_ptr<const spatial::GeoPointStore>> SegmentReader::geo_points(
    FieldId field) const {
  return cached_store(*this, shared_->geo_mu, shared_->geo_points, field, SpatialStoreKind::Point);
}

Result<std::shared_ptr<const spatial::GeoShapeStore>> SegmentReader::geo_shapes(
    FieldId field) const {
  return cached_store(*this, shared_->geo_mu, shared_->geo_shapes, field, SpatialStoreKind::Shape);
}

Result<const FieldPresenceReader*> SegmentReader::field_presence() const {
  KEST_ASSIGN_OR_RETURN(const Presence* p, presence());
  return &p->reader;
}

Result<std::optional<columnar::PresenceSet>> SegmentReader::presence_view(FieldId field) const {
  KEST_ASSIGN_OR_RETURN(const Presence* p, presence());
  return p->reader.view(field);
}

Result<PresenceSource> SegmentReader::detect_presence_source(FieldId field) const {
  KEST_ASSIGN_OR_RETURN(const FieldIndex* f, find_index(field));
  if (f != nullptr && f->norms) return PresenceSource::Norms;
  KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> column_reader, column(field));
  if (column_reader) return PresenceSource::Column;
  KEST_ASSIGN_OR_RETURN(auto points, spatial_store_bytes(field, SpatialStoreKind::Point));
  if (points) return PresenceSource::GeoPoints;
  KEST_ASSIGN_OR_RETURN(auto shapes, spatial_store_bytes(field, SpatialStoreKind::Shape));
  if (shapes) return PresenceSource::GeoShapes;
  KEST_ASSIGN_OR_RETURN(const Presence* p, presence());
  if (p->reader.has_entry(field)) return PresenceSource::ExplicitPresence;
  return PresenceSource::Detect;
}

Result<uint32_t> SegmentReader::present_count(FieldId field, PresenceSource source) const {
  if (source == PresenceSource::Detect) {
    KEST_ASSIGN_OR_RETURN(source, detect_presence_source(field));
  }
  switch (source) {
    case PresenceSource::Norms: {
      KEST_ASSIGN_OR_RETURN(const FieldIndex* f, find_index(field));
      return f != nullptr && f->norms ? doc_count() : 0u;
    }
    case PresenceSource::Column: {
      KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> c, column(field));
      if (!c) return 0u;
      return columnar::has_presence_set(c->kind()) ? c->num_present() : c->num_docs();
    }
    case PresenceSource::ExplicitPresence: {
      KEST_ASSIGN_OR_RETURN(std::optional<columnar::PresenceSet> set, presence_view(field));
      return set ? set->present_count() : 0u;
    }
    case PresenceSource::GeoPoints: {
      KEST_ASSIGN_OR_RETURN(auto store, geo_points(field));
      return store ? static_cast<uint32_t>(store->present_docs().size()) : 0u;
    }
    case PresenceSource::GeoShapes: {
      KEST_ASSIGN_OR_RETURN(auto store, geo_shapes(field));
      return store ? static_cast<uint32_t>(store->present_docs().size()) : 0u;
    }
    case PresenceSource::NotRecorded:
    case PresenceSource::Detect:
      return 0u;
  }
  return 0u;
}

}  // namespace kest::segment
