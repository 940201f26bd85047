/*
 * Keeps one HNSW graph per dense-vector field across all segments, and gives each vector an
 * ordinal whose resolver entry names the segment and document that own it. Vectors are stored as
 * pending, joined to the graph by connect_pending, and tombstoned by ordinal rather than removed;
 * field_to_bytes writes the linked prefix, and load_field and load_committed restore it. All state
 * sits behind mu_. search copies the resolver, live-set and index pointers under the lock and
 * searches outside it, so writers copy a shared resolver before changing it and drop cached values
 * after a change. A field whose committed blob is corrupt is emptied and keeps the error, which
 * check_vector, store_vector and search return until a good blob is loaded.
 */
#include "vector/global_hnsw.h"

#include <algorithm>
#include <string>

#include "core/bytes.h"
#include "core/check.h"
#include "storage/header.h"
#include "vector/hnsw_format.h"

namespace kest::vector {

namespace {

// Bytes per resolver entry in the blob: an 8-byte segment id followed by a 4-byte document number.
constexpr size_t kResolverEntrySize = 12;

// Fallback label for messages when no field name is known, built from the numeric id.
std::string field_name(FieldId field) { return "FieldId(" + std::to_string(field.value) + ")"; }

// How messages about a field's stored blob show the field: by its mapped
// name, which is what the caller knows it by.
std::string blob_field_label(FieldId field, const std::string& name) {
  return name.empty() ? field_name(field) : "'" + name + "'";
}

// Renders v as lowercase hex without leading zeros. The shift == 0 test always emits the last
// digit, so 0 prints as 0x0 and 26 as 0x1a.
std::string hex(uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string out = "0x";
  bool started = false;
  for (int shift = 60; shift >= 0; shift -= 4) {
    const unsigned d = static_cast<unsigned>(v >> shift) & 0xFu;
    if (d != 0 || started || shift == 0) {
      out.push_back(digits[d]);
      started = true;
    }
  }
  return out;
}

// Copies the ordinals of b that are below end. The walk stops at the first ordinal not below end,
// so it keeps all of them only when for_each_until visits in ascending order.
deletion::DocBitmap below(const deletion::DocBitmap& b, uint64_t end) {
  deletion::DocBitmap out;
  b.for_each_until([&](uint32_t o) {
    if (o >= end) return false;
    out.add(o);
    return true;
  });
  return out;
}

// The parts of a verified blob, which parse_blob hands to load_field to install under the lock.
struct ParsedBlob {
  HnswIndex graph;
  std::vector<ResolverEntry> resolver;
  deletion::DocBitmap tombstones;
};

// Everything of load_field that needs no lock: the checks of the blob.
Result<ParsedBlob> parse_blob(const std::string& name, std::span<const uint8_t> blob,
                              uint64_t mapped_dims) {
  // The layout read below is: magic (4 bytes), version (1), graph length and graph bytes, resolver
  // count and entries, tombstone length and bytes, then an 8-byte checksum. Lengths are
  // little-endian u32.
  if (blob.size() <= 4) {
    return KestError::corrupted("vector index blob for field " + name + " too short: " +
                                std::to_string(blob.size()) + " bytes");
  }
  if (!std::equal(kVidxMagic, kVidxMagic + 4, blob.begin())) {
    return KestError::corrupted("vector index blob for field " + name + " missing magic prefix");
  }
  // The trailing checksum covers everything before it; damage anywhere is
  // caught here rather than by whichever field it happens to hit. It is
  // checked before the version, which it covers too: a flipped version bit
  // is damage, and only a blob that is whole can be of an unknown version.
  if (blob.size() < 5 + kVidxChecksumSize) {
    return hnsw::truncated(kVidxChecksumSize, 5, blob.size());
  }
  // Every read below goes through body, so a declared length that would reach into the checksum
  // bytes fails as truncation.
  const std::span<const uint8_t> body = blob.first(blob.size() - kVidxChecksumSize);
  const uint64_t stored = load_le64(blob.data() + body.size());
  const uint64_t computed = storage::header::xxh3_checksum(body);
  if (stored != computed) {
    return KestError::corrupted("vector index blob for field " + name +
                                " checksum mismatch: stored=" + hex(stored) +
                                ", computed=" + hex(computed));
  }
  if (blob[4] != kVidxVersion) {
    return KestError::segment_format_unknown("unknown vector index blob version " +
                                             std::to_string(blob[4]) + " for field " + name);
  }
  size_t pos = 5;
  KEST_ASSIGN_OR_RETURN(const uint32_t graph_len, hnsw::read_u32(body, pos));
  KEST_ASSIGN_OR_RETURN(auto graph_bytes, hnsw::take_bytes(body, pos, graph_len));
  ParsedBlob out;
  KEST_ASSIGN_OR_RETURN(out.graph, HnswIndex::from_bytes(graph_bytes));
  // A graph of another width could not serve the field's queries. For a field the current mapping
  // lacks, mapped_dims arrives as 0.
  if (out.graph.dims != mapped_dims) {
    return KestError::corrupted("vector index blob for field " + name + " holds vectors of " +
                                std::to_string(out.graph.dims) + " dimensions, the field has " +
                                std::to_string(mapped_dims));
  }
  KEST_ASSIGN_OR_RETURN(const uint32_t n, hnsw::read_u32(body, pos));
  // The count is measured against the remaining bytes before the resize below allocates entries
  // for it.
  KEST_TRY(hnsw::checked_len(body, pos, n, kResolverEntrySize));
  out.resolver.resize(n);
  for (ResolverEntry& e : out.resolver) {
    e.segment = SegmentId(load_le64(body.data() + pos));
    e.doc = load_le32(body.data() + pos + 8);
    pos += kResolverEntrySize;
  }
  // Each graph ordinal needs exactly one owner, because search maps every hit's ordinal through
  // the resolver.
  if (n != out.graph.count()) {
    return KestError::corrupted("vector index resolver/graph mismatch for field " + name +
                                ": graph has " + std::to_string(out.graph.count()) +
                                " vectors, resolver has " + std::to_string(n));
  }
  KEST_ASSIGN_OR_RETURN(const uint32_t t, hnsw::read_u32(body, pos));
  KEST_ASSIGN_OR_RETURN(auto tomb_bytes, hnsw::take_bytes(body, pos, t));
  auto tombstones = deletion::DocBitmap::deserialize_portable(tomb_bytes);
  if (!tombstones.has_value()) {
    return KestError::corrupted("vector index tombstones for field " + name +
                                " unreadable: " + tombstones.error().message());
  }
  out.tombstones = std::move(tombstones).value();
  const std::vector<uint32_t> dead = out.tombstones.to_vector();
  // With to_vector in ascending order, the last ordinal is the largest, so one comparison bounds
  // every tombstone below n.
  if (!dead.empty() && dead.back() >= n) {
    return KestError::corrupted("vector index tombstone past the graph for field " + name +
                                ": ordinal " + std::to_string(dead.back()) + " of " +
                                std::to_string(n) + " vectors");
  }
  return out;
}

}  // namespace

// Builds the searchable index from the builder on first use and caches it until the cache is
// invalidated. search shares this pointer, so a running search keeps its index after a later
// change.
const HnswIndex& GlobalHnsw::Field::index() {
  if (!cached_index) cached_index = std::make_shared<const HnswIndex>(builder.build());
  return *cached_index;
}

GlobalHnsw::Resolver& GlobalHnsw::Field::resolver_for_write() {
  // A search may hold the current list; it keeps it and this field gets a copy.
  if (resolver.use_count() > 1) resolver = std::make_shared<Resolver>(*resolver);
  return *resolver;
}

// Every field starts empty with the cosine metric, whatever the spec says. A loaded graph later
// brings its own metric.
GlobalHnsw::GlobalHnsw(std::span<const VectorFieldSpec> fields) {
  for (const VectorFieldSpec& spec : fields) {
    Field f(HnswBuilder(spec.dims, spec.quantization, kMetricCosine));
    f.mapped_dims = spec.dims;
    f.name = spec.name;
    fields_.emplace(spec.field, std::move(f));
  }
}

GlobalHnsw::Field* GlobalHnsw::find(FieldId field) {
  auto it = fields_.find(field);
  return it == fields_.end() ? nullptr : &it->second;
}

const GlobalHnsw::Field* GlobalHnsw::find(FieldId field) const {
  auto it = fields_.find(field);
  return it == fields_.end() ? nullptr : &it->second;
}

// Validates a vector before storing: the field must be mapped and undamaged, the length must equal
// the builder's dims, and under cosine the vector must be normalizable.
Result<void> GlobalHnsw::check_vector(FieldId field, std::span<const float> v) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Field* f = find(field);
  if (f == nullptr) {
    return KestError::invalid_query("GlobalHnsw::check_vector called for field " +
                                    field_name(field) +
                                    " which is not a dense_vector field in the schema; this is "
                                    "an internal wiring bug");
  }
  if (f->damage) return *f->damage;
  if (v.size() != f->builder.dims()) {
    return KestError::invalid_value("vector has " + std::to_string(v.size()) +
                                    " dimensions, the dense_vector field has dims " +
                                    std::to_string(f->builder.dims()));
  }
  if (f->builder.metric() == kMetricCosine && cannot_normalize(v)) {
    return KestError::invalid_value(std::string(kZeroVectorMessage));
  }
  return ok();
}

Result<uint32_t> GlobalHnsw::store_vector(FieldId field, SegmentId segment, uint32_t doc,
                                          std::vector<float> v) {
  std::lock_guard<std::mutex> lock(mu_);
  Field* f = find(field);
  if (f == nullptr) {
    return KestError::invalid_query("GlobalHnsw::store_vector called for field " +
                                    field_name(field) +
                                    " which is not a dense_vector field in the schema; this is "
                                    "an internal wiring bug");
  }
  if (f->damage) return *f->damage;
  // The ordinal is the builder's size before the store, e.g. 7 for the eighth vector, and it
  // indexes the resolver entry pushed next.
  const auto ordinal = static_cast<uint32_t>(f->builder.size());
  // If the builder refuses the vector, this returns before the resolver or reverse map change, so
  // ordinals and owners stay in step.
  KEST_TRY(f->builder.store_vector(std::move(v)));
  f->resolver_for_write().push_back({segment, doc});
  // The reverse map exists only after a deletion has built it. emplace leaves an owner's earlier
  // ordinal in place.
  if (f->reverse) f->reverse->emplace(ResolverEntry{segment, doc}, ordinal);
  f->invalidate_cache();
  return ordinal;
}

void GlobalHnsw::mark_deleted(SegmentId segment, uint32_t first, uint32_t end) {
  mark_deleted_below(segment, first, end, false);
}

void GlobalHnsw::mark_linked_deleted(SegmentId segment, uint32_t first, uint32_t end) {
  mark_deleted_below(segment, first, end, true);
}

// Tombstones, in every field, the vectors owned by documents first through end-1 of segment. With
// linked_only, only ordinals below linked_count qualify, so pending vectors stay alive.
void GlobalHnsw::mark_deleted_below(SegmentId segment, uint32_t first, uint32_t end,
                                    bool linked_only) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, f] : fields_) {
    if (f.builder.size() == 0) continue;
    const uint64_t limit = linked_only ? f.builder.linked_count() : f.builder.size();
    // The owner-to-ordinal map is built on first need and kept until a change to ordinals or
    // owners resets it. emplace keeps the first ordinal of a repeated owner.
    if (!f.reverse) {
      f.reverse.emplace();
      const Resolver& r = *f.resolver;
      for (size_t i = 0; i < r.size(); ++i) f.reverse->emplace(r[i], static_cast<uint32_t>(i));
    }
    bool added = false;
    for (uint32_t d = first; d < end; ++d) {
      // Ordinals ascend from the linked vectors to the pending ones, and the
      // reverse map keeps an owner's first ordinal: a linked vector wins.
      auto it = f.reverse->find(ResolverEntry{segment, d});
      if (it == f.reverse->end() || it->second >= limit) continue;
      f.tombstones.add(it->second);
      added = true;
    }
    // Tombstones change only the live set, so the cached index stays and only cached_live is
    // dropped. dirty marks the field as needing a write.
    if (added) {
      f.cached_live.reset();
      f.dirty = true;
    }
  }
}

// Links one field's pending vectors into its graph. An unmapped field is ignored.
void GlobalHnsw::connect_pending(FieldId field, std::optional<size_t> threads) {
  std::lock_guard<std::mutex> lock(mu_);
  Field* f = find(field);
  if (f == nullptr) return;
  f->builder.connect_pending(threads);
  f->invalidate_cache();
}

// Drops every field's pending vectors, together with their owners and any tombstones on them,
// leaving only the linked prefix.
void GlobalHnsw::discard_pending() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, f] : fields_) {
    const uint64_t keep = f.builder.linked_count();
    if (keep >= f.builder.size()) continue;
    f.builder.discard_pending();
    f.resolver_for_write().resize(keep);
    f.tombstones = below(f.tombstones, keep);
    f.reverse.reset();
    f.invalidate_cache();
  }
}

// Moves ownership of pending vectors from segment from to segment to. Linked entries keep their
// segment.
void GlobalHnsw::rename_pending_segment(SegmentId from, SegmentId to) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, f] : fields_) {
    const uint64_t linked = f.builder.linked_count();
    if (linked >= f.resolver->size()) continue;
    Resolver& r = f.resolver_for_write();
    for (uint64_t i = linked; i < r.size(); ++i) {
      if (r[i].segment == from) r[i].segment = to;
    }
    f.reverse.reset();
    f.invalidate_cache();
  }
}

namespace {

// Cuts a field back to its first `keep` vectors, all of them linked.
void cut_pending(HnswBuilder& builder, std::vector<ResolverEntry>& resolver,
                 deletion::DocBitmap& tombstones, uint64_t keep) {
  // The builder can only withdraw all of its pending vectors; those before
  // `keep` are stored again, drawing their levels anew.
  std::vector<std::vector<float>> kept;
  // Expects keep at or above linked_count. With linked 10, pending up to 15 and keep 12: ordinals
  // 10 and 11 are copied, all five pending vectors are discarded, and the two are stored again as
  // 10 and 11.
  for (uint64_t i = builder.linked_count(); i < keep; ++i) {
    const std::span<const float> v = builder.vector(i);
    kept.emplace_back(v.begin(), v.end());
  }
  builder.discard_pending();
  for (std::vector<float>& v : kept) {
    // Stored once already, so neither its length nor its norm can be refused.
    KEST_CHECK(builder.store_vector(std::move(v)).has_value());
  }
  // Resolver and tombstones are cut to the same keep, so an ordinal past it loses its owner and
  // its tombstone together.
  resolver.resize(keep);
  tombstones = below(tombstones, keep);
}

}  // namespace

// Finds the first pending vector owned by segment and cuts the field back to just before it. Every
// later pending vector goes too, whichever segment owns it. Fields where segment owns no pending
// vector are left alone.
void GlobalHnsw::withdraw_pending_from(SegmentId segment) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, f] : fields_) {
    const Resolver& r = *f.resolver;
    uint64_t first = f.builder.linked_count();
    while (first < r.size() && r[first].segment != segment) ++first;
    if (first >= r.size()) continue;
    cut_pending(f.builder, f.resolver_for_write(), f.tombstones, first);
    f.reverse.reset();
    f.invalidate_cache();
  }
}

// Records each field's vector count and a copy of its tombstones for roll_back.
GlobalHnsw::Mark GlobalHnsw::mark() const {
  std::lock_guard<std::mutex> lock(mu_);
  Mark m;
  for (const auto& [id, f] : fields_) m.fields.emplace(id, std::pair(f.builder.size(), f.tombstones));
  return m;
}

void GlobalHnsw::roll_back(const Mark& mark) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, f] : fields_) {
    auto it = mark.fields.find(id);
    if (it == mark.fields.end()) continue;
    const auto& [size, tombstones] = it->second;
    // Only vectors stored since the mark are withdrawn; a commit in between
    // (which linked them) is outside what a mark can undo.
    if (size < f.builder.size() && size >= f.builder.linked_count()) {
      cut_pending(f.builder, f.resolver_for_write(), f.tombstones, size);
    }
    // Restores the mark's tombstones for the vectors still present, so deletions since the mark
    // are undone. If the field has shrunk below the mark, e.g. by discard_pending, its tombstones
    // are kept as they are.
    if (size <= f.builder.size()) f.tombstones = below(tombstones, f.builder.size());
    f.reverse.reset();
    f.invalidate_cache();
  }
}

// Shares each field's resolver pointer. Writers copy a shared resolver before changing it, so the
// backup keeps the contents it had at this call.
GlobalHnsw::ResolverBackup GlobalHnsw::save_resolvers() const {
  std::lock_guard<std::mutex> lock(mu_);
  ResolverBackup out;
  for (const auto& [id, f] : fields_) out.emplace(id, f.resolver);
  return out;
}

void GlobalHnsw::restore_resolvers(const ResolverBackup& backup) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, f] : fields_) {
    auto it = backup.find(id);
    // A backup is restored only where the field still holds as many vectors as the saved resolver
    // has owners, so every ordinal keeps an owner.
    if (it == backup.end() || it->second->size() != f.builder.size()) continue;
    f.resolver = std::make_shared<Resolver>(*it->second);
    f.reverse.reset();
    f.invalidate_cache();
  }
}

// Copies each pending vector with its field and owner, in ordinal order within each field.
std::vector<GlobalHnsw::PendingVector> GlobalHnsw::pending_vectors() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<PendingVector> out;
  for (const auto& [id, f] : fields_) {
    for (uint64_t i = f.builder.linked_count(); i < f.builder.size(); ++i) {
      const std::span<const float> v = f.builder.vector(i);
      out.push_back({id, (*f.resolver)[i], std::vector<float>(v.begin(), v.end())});
    }
  }
  return out;
}

GlobalHnsw::LinkedCounts GlobalHnsw::linked_counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  LinkedCounts out;
  for (const auto& [id, f] : fields_) out.emplace(id, f.builder.linked_count());
  return out;
}

// Builds a separate GlobalHnsw that holds, per field, the vectors from from[field] to the end,
// leaving out those owned by a dropped segment. from[field] is capped at the field's size; when
// the field is absent from from, the linked count is used instead. The copies are stored unlinked,
// renumbered from 0, and keep their tombstones under the new ordinals.
std::unique_ptr<GlobalHnsw> GlobalHnsw::uncommitted_part(
    const LinkedCounts& from, std::span<const SegmentId> dropped) const {
  // Built from no specs and filled directly, so each field takes the source builder's dims,
  // quantization, metric and params.
  auto out = std::make_unique<GlobalHnsw>(std::span<const VectorFieldSpec>());
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, f] : fields_) {
    const HnswBuilder& old = f.builder;
    // The field's own settings, not the mapping's: a loaded graph keeps the
    // metric it was stored with.
    Field part(HnswBuilder(old.dims(), old.quantization(), old.metric(), old.params()));
    part.mapped_dims = f.mapped_dims;
    const auto it = from.find(id);
    const uint64_t first =
        it == from.end() ? old.linked_count() : std::min<uint64_t>(it->second, old.size());
    const Resolver& r = *f.resolver;
    for (uint64_t i = first; i < old.size(); ++i) {
      if (std::find(dropped.begin(), dropped.end(), r[i].segment) != dropped.end()) continue;
      if (f.tombstones.contains(static_cast<uint32_t>(i))) {
        // The tombstone takes the ordinal the vector gets in the part, which is the part's
        // resolver size before its push. Example: source ordinals 20, 21, 22, with 21 dropped and
        // 22 tombstoned, put the tombstone on 1.
        part.tombstones.add(static_cast<uint32_t>(part.resolver->size()));
      }
      const std::span<const float> v = old.vector(i);
      // Stored once already, so neither its length nor its norm can be refused.
      KEST_CHECK(part.builder.store_vector(std::vector<float>(v.begin(), v.end())).has_value());
      part.resolver->push_back(r[i]);
    }
    // A part with vectors is dirty, so dirty_field_ids reports it.
    part.dirty = part.builder.size() > 0;
    out->fields_.emplace(id, std::move(part));
  }
  return out;
}

// Tombstones each linked vector whose owner is not live: its segment is missing from committed, or
// that segment's deletions include its document. Returns how many vectors were newly tombstoned
// across all fields. Pending vectors are not examined.
uint64_t GlobalHnsw::tombstone_orphans(std::span<const SegmentId> committed,
                                       const deletion::DeletionMap& deleted) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t found = 0;
  for (auto& [id, f] : fields_) {
    const Resolver& r = *f.resolver;
    bool added = false;
    // Owners come in runs of one segment: its place in the commit and its
    // deletions are looked up once a run.
    std::optional<SegmentId> segment;
    bool segment_committed = false;
    const deletion::DocBitmap* segment_deleted = nullptr;
    for (uint64_t i = 0; i < f.builder.linked_count(); ++i) {
      const auto ordinal = static_cast<uint32_t>(i);
      if (segment != r[i].segment) {
        segment = r[i].segment;
        // binary_search requires committed to be sorted.
        segment_committed = std::binary_search(committed.begin(), committed.end(), *segment);
        segment_deleted = deleted.deleted(*segment);
      }
      // A null deletion bitmap counts as no deletions in that segment.
      const bool owner_live =
          segment_committed && (segment_deleted == nullptr || !segment_deleted->contains(r[i].doc));
      if (owner_live || f.tombstones.contains(ordinal)) continue;
      f.tombstones.add(ordinal);
      added = true;
      ++found;
    }
    if (added) {
      f.cached_live.reset();
      f.dirty = true;
    }
  }
  return found;
}

std::vector<FieldId> GlobalHnsw::non_empty_field_ids() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<FieldId> out;
  for (const auto& [id, f] : fields_) {
    if (f.builder.size() > 0) out.push_back(id);
  }
  return out;
}

// dirty is set by tombstoning in mark_deleted_below and tombstone_orphans and by uncommitted_part.
// It is cleared by mark_clean, load_field and load_committed.
std::vector<FieldId> GlobalHnsw::dirty_field_ids() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<FieldId> out;
  for (const auto& [id, f] : fields_) {
    if (f.dirty) out.push_back(id);
  }
  return out;
}

void GlobalHnsw::mark_clean() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, f] : fields_) f.dirty = false;
}

std::optional<uint64_t> GlobalHnsw::len(FieldId field) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Field* f = find(field);
  if (f == nullptr) return std::nullopt;
  return f->builder.size();
}

std::optional<uint64_t> GlobalHnsw::deleted_count(FieldId field) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Field* f = find(field);
  if (f == nullptr) return std::nullopt;
  return f->tombstones.cardinality();
}

// Returns a copy of the owners, or an empty list for an unmapped field.
std::vector<ResolverEntry> GlobalHnsw::resolver(FieldId field) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Field* f = find(field);
  return f == nullptr ? std::vector<ResolverEntry>{} : *f->resolver;
}

// Returns false without work when the field is unmapped or has no tombstones. Otherwise it
// rebuilds the field and returns true. A failed store returns before any member is replaced, which
// leaves the field as it was.
Result<bool> GlobalHnsw::compact_field(FieldId field, std::optional<size_t> threads) {
  std::lock_guard<std::mutex> lock(mu_);
  Field* f = find(field);
  if (f == nullptr || f->tombstones.empty()) return false;
  const HnswBuilder& old = f->builder;
  HnswBuilder fresh(old.dims(), old.quantization(), old.metric(), old.params());
  Resolver resolver;
  deletion::DocBitmap tombstones;
  const Resolver& r = *f->resolver;
  // The linked survivors are rebuilt into a new graph; pending vectors stay
  // pending behind them (with their tombstones), as they belong to
  // documents not committed yet.
  const auto copy_into = [&](uint64_t from, uint64_t to, bool keep_dead) -> Result<void> {
    for (uint64_t i = from; i < to; ++i) {
      const bool dead = f->tombstones.contains(static_cast<uint32_t>(i));
      if (dead && !keep_dead) continue;
      if (dead) tombstones.add(static_cast<uint32_t>(resolver.size()));
      const std::span<const float> v = old.vector(i);
      KEST_TRY(fresh.store_vector(std::vector<float>(v.begin(), v.end())));
      resolver.push_back(r[i]);
    }
    return ok();
  };
  // Example: linked 0..4 with 2 tombstoned, and pending 5..6 with 6 tombstoned. Ordinals 0, 1, 3,
  // 4 become linked 0..3, then 5 and 6 become pending 4 and 5, with 5 tombstoned.
  KEST_TRY(copy_into(0, old.linked_count(), false));
  // Only the survivors are connected. The pending copies are stored afterwards, so in the example
  // linked_count ends at 4.
  fresh.connect_pending(threads);
  KEST_TRY(copy_into(old.linked_count(), old.size(), true));
  f->builder = std::move(fresh);
  f->resolver = std::make_shared<Resolver>(std::move(resolver));
  f->tombstones = std::move(tombstones);
  f->reverse.reset();
  f->invalidate_cache();
  return true;
}

// Repoints the owners in merged segments through map, and tombstones any vector the map places
// nowhere. Ordinals and the graph are unchanged.
Result<void> GlobalHnsw::rewrite_after_merge(std::span<const SegmentId> merged,
                                             const MergeDocMap& map) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, f] : fields_) {
    if (f.resolver->empty()) continue;
    Resolver& r = f.resolver_for_write();
    bool changed = false;
    for (size_t i = 0; i < r.size(); ++i) {
      const ResolverEntry e = r[i];
      if (std::find(merged.begin(), merged.end(), e.segment) == merged.end()) continue;
      if (std::optional<ResolverEntry> moved = map(e.segment, e.doc)) {
        r[i] = *moved;
        changed = true;
        continue;
      }
      // The merge drops exactly the deleted documents, so a vector it kept
      // no place for belongs to a deleted document, whether or not it was
      // tombstoned: it is now. (A file written while two writers of one
      // process could each keep vectors of the other's documents may hold
      // such vectors; refusing would refuse every merge of the file.)
      if (!f.tombstones.contains(static_cast<uint32_t>(i))) {
        f.tombstones.add(static_cast<uint32_t>(i));
        changed = true;
      }
    }
    if (changed) {
      f.reverse.reset();
      f.invalidate_cache();
    }
  }
  return ok();
}

// Serializes one field's linked prefix in the layout parse_blob reads. An unmapped field gives
// nullopt.
std::optional<std::vector<uint8_t>> GlobalHnsw::field_to_bytes(FieldId field) {
  std::lock_guard<std::mutex> lock(mu_);
  Field* f = find(field);
  if (f == nullptr) return std::nullopt;
  const uint64_t linked = f->builder.linked_count();
  const bool all_linked = linked == f->builder.size();
  // Pending vectors belong to documents that have not committed; only the
  // linked prefix (which never links to them) is written.
  const HnswIndex prefix = all_linked ? HnswIndex{} : f->builder.build(true);
  const std::vector<uint8_t> graph = (all_linked ? f->index() : prefix).to_bytes();
  // Initial capacity: the graph, 64 bytes for header and lengths, and the resolver entries. The
  // tombstones are added beyond it.
  ByteWriter out(graph.size() + 64 + kResolverEntrySize * linked);
  out.bytes(std::span<const uint8_t>(kVidxMagic, 4));
  out.u8(kVidxVersion);
  out.u32_le(static_cast<uint32_t>(graph.size()));
  out.bytes(graph);
  out.u32_le(static_cast<uint32_t>(linked));
  for (uint64_t i = 0; i < linked; ++i) {
    out.u64_le((*f->resolver)[i].segment.value);
    out.u32_le((*f->resolver)[i].doc);
  }
  ByteWriter tombs;
  (all_linked ? f->tombstones : below(f->tombstones, linked)).serialize_portable(tombs);
  out.u32_le(static_cast<uint32_t>(tombs.size()));
  out.bytes(tombs.data());
  // The checksum covers every byte written before it, header included.
  out.u64_le(storage::header::xxh3_checksum(out.data()));
  return out.take();
}

// Parses outside the lock; only the field's dims and label are read under it. On success it
// replaces the field's whole state: the loaded graph counts as fully linked, the field is clean,
// and any recorded damage is cleared. A failed parse changes nothing.
Result<void> GlobalHnsw::load_field(FieldId field, std::span<const uint8_t> blob) {
  uint64_t mapped_dims = 0;
  std::string label = field_name(field);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (const Field* f = find(field)) {
      mapped_dims = f->mapped_dims;
      label = blob_field_label(field, f->name);
    }
  }
  KEST_ASSIGN_OR_RETURN(ParsedBlob parsed, parse_blob(label, blob, mapped_dims));
  std::lock_guard<std::mutex> lock(mu_);
  Field* f = find(field);
  // mapped_dims stays 0 for an unmapped field, so this is reached only if parse_blob accepted a
  // graph of 0 dimensions.
  if (f == nullptr) {
    return KestError::invalid_query("GlobalHnsw::load_field called for field " +
                                    field_name(field) +
                                    " which is not a dense_vector field in the current schema");
  }
  f->builder = HnswBuilder::from_index(std::move(parsed.graph));
  f->resolver = std::make_shared<Resolver>(std::move(parsed.resolver));
  f->tombstones = std::move(parsed.tombstones);
  f->reverse.reset();
  f->invalidate_cache();
  f->dirty = false;
  f->damage.reset();
  return ok();
}

// blob is the result of reading the field's committed blob: an error, no blob, or its bytes. No
// blob leaves the field as it is. An IndexCorrupted error, from the read or the parse, becomes
// recorded damage on an emptied field and the call succeeds. Other errors are returned unchanged.
Result<void> GlobalHnsw::load_committed(FieldId field,
                                        Result<std::optional<std::vector<uint8_t>>> blob) {
  const bool read_failed = !blob;
  Result<void> loaded = ok();
  if (read_failed) {
    loaded = std::move(blob).error();
  } else if (blob->has_value()) {
    loaded = load_field(field, **blob);
  }
  if (loaded || loaded.error().kind() != ErrorKind::IndexCorrupted) return loaded;
  std::lock_guard<std::mutex> lock(mu_);
  Field* f = find(field);
  // A blob of a field the mapping does not hold as a vector field is never
  // loaded: nothing could use it, so its damage harms nothing.
  if (f == nullptr) return ok();
  KestError cause = std::move(loaded).error();
  const std::string label = blob_field_label(field, f->name);
  // The container's read errors know the field by its id only.
  if (read_failed) {
    cause = KestError::corrupted("vector index blob for field " + label +
                                 " unreadable: " + cause.message());
  }
  // Emptied with the mapped dims and the cosine metric. The stored damage then blocks use until a
  // load_field succeeds.
  HnswBuilder empty(f->mapped_dims, f->builder.quantization(), kMetricCosine);
  f->builder = std::move(empty);
  f->resolver = std::make_shared<Resolver>();
  f->tombstones = deletion::DocBitmap();
  f->reverse.reset();
  f->invalidate_cache();
  f->dirty = false;
  f->damage = std::move(cause);
  return ok();
}

std::optional<KestError> GlobalHnsw::damage(FieldId field) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Field* f = find(field);
  return f == nullptr ? std::nullopt : f->damage;
}

// An unmapped field gives an empty optional rather than an error.
Result<std::optional<VectorSearchResult>> GlobalHnsw::search(FieldId field,
                                                             std::span<const float> query,
                                                             uint64_t k,
                                                             uint64_t num_candidates) {
  std::shared_ptr<const Resolver> resolver;
  std::shared_ptr<const deletion::DocBitmap> live;
  std::shared_ptr<const HnswIndex> index;
  uint8_t metric = kMetricCosine;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Field* f = find(field);
    if (f == nullptr) return std::optional<VectorSearchResult>();
    if (f->damage) return *f->damage;
    metric = f->builder.metric();
    resolver = f->resolver;
    // With no tombstones, live stays null and search_filtered gets no filter.
    if (!f->tombstones.empty()) {
      if (!f->cached_live) {
        const uint64_t n = f->builder.size();
        // The live ordinals are the gaps between tombstones.
        deletion::DocBitmap rebuilt;
        uint32_t next = 0;
        f->tombstones.for_each_until([&](uint32_t o) {
          rebuilt.add_range(next, o);
          next = o + 1;
          return true;
        });
        rebuilt.add_range(next, static_cast<uint32_t>(n));
        f->cached_live = std::make_shared<const deletion::DocBitmap>(std::move(rebuilt));
      }
      live = f->cached_live;
    }
    // Builds the index if needed. The copied pointers keep resolver, live set and index matched
    // while the search runs unlocked, because a shared resolver is copied before any write and the
    // cached live set is dropped, not edited.
    f->index();
    index = f->cached_index;
  }
  k = std::min(k, kMaxKnnCandidates);
  num_candidates = std::min(num_candidates, kMaxKnnCandidates);
  KEST_ASSIGN_OR_RETURN(std::vector<Hit> hits,
                        index->search_filtered(query, k, num_candidates, live.get()));
  VectorSearchResult out;
  out.metric = metric;
  out.hits.reserve(hits.size());
  for (const Hit& h : hits) {
    // Each hit's ordinal is mapped through the resolver copied together with this index.
    const ResolverEntry& e = (*resolver)[h.ordinal];
    out.hits.push_back({e.segment, e.doc, h.distance});
  }
  return std::optional<VectorSearchResult>(std::move(out));
}

}  // namespace kest::vector
