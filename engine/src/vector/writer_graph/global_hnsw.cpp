#include "vector/writer_graph/global_hnsw.h"

#include <algorithm>
#include <string>

#include "core/bytes.h"
#include "core/check.h"
#include "storage/header.h"
#include "vector/format/hnsw_format.h"
#include "vector/format/index_chain.h"
#include "vector/kernels/held_alone.h"
#include "vector/read/vector_views.h"

namespace kest::vector {

namespace {

std::string field_name(FieldId field) { return "FieldId(" + std::to_string(field.value) + ")"; }

// A call the index writer should never make: a caller's fault, not the
// user's, named so that it is found.
KestError wiring_bug(const char* call, FieldId field, const char* what) {
  return KestError::invalid_query(std::string("GlobalHnsw::") + call + " called for field " +
                                  field_name(field) + what + "; this is an internal wiring bug");
}

constexpr const char* kNotAVectorField = " which is not a dense_vector field in the schema";

// How messages about a field's stored blob show the field: by its mapped
// name, which is what the caller knows it by.
std::string blob_field_label(FieldId field, const std::string& name) {
  return chain_label(field, name);
}

deletion::DocBitmap below(const deletion::DocBitmap& b, uint64_t end) {
  deletion::DocBitmap out;
  b.for_each_until([&](uint32_t o) {
    if (o >= end) return false;
    out.add(o);
    return true;
  });
  return out;
}

}  // namespace

GlobalHnsw::Resolver& GlobalHnsw::Field::resolver_for_write() {
  // A backup may hold the current list; it keeps it and this field gets a copy.
  // One that held it and let go has finished reading it.
  if (!held_alone(resolver)) resolver = std::make_shared<Resolver>(*resolver);
  return *resolver;
}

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

Result<void> GlobalHnsw::check_vector(FieldId field, std::span<const float> v) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Field* f = find(field);
  if (f == nullptr) {
    return wiring_bug("check_vector", field, kNotAVectorField);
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
    return wiring_bug("store_vector", field, kNotAVectorField);
  }
  if (f->damage) return *f->damage;
  if (!f->loaded) {
    return wiring_bug("store_vector", field, " before its committed chain was read");
  }
  const auto ordinal = static_cast<uint32_t>(f->builder.size());
  KEST_TRY(f->builder.store_vector(std::move(v)));
  f->resolver_for_write().push_back({segment, doc});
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

void GlobalHnsw::mark_deleted_below(SegmentId segment, uint32_t first, uint32_t end,
                                    bool linked_only) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, f] : fields_) {
    if (f.builder.size() == 0) continue;
    const uint64_t limit = linked_only ? f.builder.linked_count() : f.builder.size();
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
    if (added) {
      f.dirty = true;
    }
  }
}

void GlobalHnsw::connect_pending(FieldId field, std::optional<size_t> threads) {
  std::lock_guard<std::mutex> lock(mu_);
  Field* f = find(field);
  if (f == nullptr || f->builder.linked_count() == f->builder.size()) return;
  f->builder.connect_pending(threads);
  f->invalidate_cache();
}

bool GlobalHnsw::links_widely(FieldId field) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Field* f = find(field);
  if (f == nullptr) return false;
  const uint64_t linked = f->builder.linked_count();
  const uint64_t pending = f->builder.size() - linked;
  // Each vector linked writes itself into the lists of up to 2m others.
  const uint64_t reach = pending * 2 * f->builder.params().m;
  return reach >= kWideDeltaMinNodes && reach * kWideDeltaShare >= linked;
}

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
  for (uint64_t i = builder.linked_count(); i < keep; ++i) {
    const std::span<const float> v = builder.vector(i);
    kept.emplace_back(v.begin(), v.end());
  }
  builder.discard_pending();
  for (std::vector<float>& v : kept) {
    // Stored once already, so neither its length nor its norm can be refused.
    KEST_CHECK(builder.store_vector(std::move(v)).has_value());
  }
  resolver.resize(keep);
  tombstones = below(tombstones, keep);
}

}  // namespace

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
    if (size <= f.builder.size()) f.tombstones = below(tombstones, f.builder.size());
    f.reverse.reset();
    f.invalidate_cache();
  }
}

GlobalHnsw::ResolverBackup GlobalHnsw::save_resolvers() const {
  std::lock_guard<std::mutex> lock(mu_);
  ResolverBackup out;
  for (const auto& [id, f] : fields_) {
    out.resolvers.emplace(id, f.resolver);
    out.doc_maps.emplace(id, f.pending_doc_maps.size());
  }
  return out;
}

void GlobalHnsw::restore_resolvers(const ResolverBackup& backup) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, f] : fields_) {
    if (auto maps = backup.doc_maps.find(id); maps != backup.doc_maps.end() && !f.loaded) {
      f.pending_doc_maps.resize(std::min(f.pending_doc_maps.size(), maps->second));
    }
    if (f.loaded) f.invalidate_cache();
    auto it = backup.resolvers.find(id);
    if (it == backup.resolvers.end() || it->second->size() != f.builder.size()) continue;
    f.resolver = std::make_shared<Resolver>(*it->second);
    f.reverse.reset();
  }
}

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

std::unique_ptr<GlobalHnsw> GlobalHnsw::uncommitted_part(
    const LinkedCounts& from, std::span<const SegmentId> dropped) const {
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
        part.tombstones.add(static_cast<uint32_t>(part.resolver->size()));
      }
      const std::span<const float> v = old.vector(i);
      // Stored once already, so neither its length nor its norm can be refused.
      KEST_CHECK(part.builder.store_vector(std::vector<float>(v.begin(), v.end())).has_value());
      part.resolver->push_back(r[i]);
    }
    part.dirty = part.builder.size() > 0;
    part.needs_base = true;
    out->fields_.emplace(id, std::move(part));
  }
  return out;
}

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
        segment_committed = std::binary_search(committed.begin(), committed.end(), *segment);
        segment_deleted = deleted.deleted(*segment);
      }
      const bool owner_live =
          segment_committed && (segment_deleted == nullptr || !segment_deleted->contains(r[i].doc));
      if (owner_live || f.tombstones.contains(ordinal)) continue;
      f.tombstones.add(ordinal);
      added = true;
      ++found;
    }
    if (added) {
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

std::vector<FieldId> GlobalHnsw::dirty_field_ids() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<FieldId> out;
  for (const auto& [id, f] : fields_) {
    if (f.dirty) out.push_back(id);
  }
  return out;
}

void GlobalHnsw::reset_tracking(Field& f) {
  f.dirty = false;
  if (f.staged) {
    f.chain_base_count = f.staged->base_count;
    f.chain_edits = f.staged->held_edits;
  }
  f.staged.reset();
  f.needs_base = false;
  f.pending_doc_maps.clear();
  f.owners_changed.clear();
  if (!f.loaded) return;
  f.persisted_count = f.builder.linked_count();
  f.persisted_tombstones = below(f.tombstones, f.persisted_count);
  f.builder.clear_touched();
}

void GlobalHnsw::mark_clean() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, f] : fields_) reset_tracking(f);
}

bool GlobalHnsw::needs_load(FieldId field) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Field* f = find(field);
  return f != nullptr && !f->loaded;
}

void GlobalHnsw::defer_load(FieldId field) {
  std::lock_guard<std::mutex> lock(mu_);
  Field* f = find(field);
  if (f == nullptr || f->builder.size() > 0) return;
  f->loaded = false;
}

void GlobalHnsw::apply_pending_maps(Field& f) {
  if (f.pending_doc_maps.empty()) return;
  const std::vector<uint32_t> changed =
      apply_doc_maps(f.pending_doc_maps, f.resolver_for_write(), f.tombstones);
  f.owners_changed.insert(f.owners_changed.end(), changed.begin(), changed.end());
  f.pending_doc_maps.clear();
  f.reverse.reset();
  f.invalidate_cache();
}

std::vector<uint8_t> GlobalHnsw::base_bytes(const Field& f) {
  const uint64_t linked = f.builder.linked_count();
  const bool all_linked = linked == f.builder.size();
  // Pending vectors belong to documents that have not committed; only the
  // linked prefix (which never links to them) is written.
  const std::span<const ResolverEntry> owners(f.resolver->data(), linked);
  const deletion::DocBitmap tombstones = all_linked ? f.tombstones : below(f.tombstones, linked);
  // Written from the builder's rows and lists: a base of a large graph
  // holds no copy of it beside its bytes.
  return base_to_bytes(
      f.builder.linked_graph_bytes(), [&](ByteWriter& out) { f.builder.write_linked_graph(out); },
      owners, tombstones);
}

std::optional<Delta> GlobalHnsw::delta_of(const Field& f, const CommittedChain& chain,
                                          bool& told_by_edits) {
  const uint64_t linked = f.builder.linked_count();
  if (f.persisted_count > linked) return std::nullopt;
  Delta d;
  d.seq = chain.length;
  d.prev_checksum = chain.last_checksum;
  d.dims = static_cast<uint32_t>(f.builder.dims());
  d.count_before = static_cast<uint32_t>(f.persisted_count);
  d.count_after = static_cast<uint32_t>(linked);
  const uint64_t word = f.builder.entry_word();
  if ((word >> 32) != 0xFFFFFFFFu) d.entry_point = static_cast<uint32_t>(word >> 32);
  d.max_level = static_cast<uint32_t>(word);
  for (uint64_t i = f.persisted_count; i < linked; ++i) {
    const std::span<const float> v = f.builder.vector(i);
    d.vectors.insert(d.vectors.end(), v.begin(), v.end());
  }
  const Resolver& r = *f.resolver;
  const std::vector<uint32_t> touched = f.builder.touched_below(f.persisted_count);
  // Every whole node takes at least 12 bytes and every vector 4: a bulk's
  // delta is known to pass the whole-lists limit before it is made, and its
  // nodes are then told by edits one by one: made whole first, a bulk's
  // delta held every list it changed whole beside their edits and bytes,
  // the peak of a bulk's commit.
  const uint64_t added = linked - f.persisted_count;
  told_by_edits = 12 * (touched.size() + added) + 4 * added * f.builder.dims() >
                  kWholeListsDeltaBytes;
  for (uint32_t i : touched) {
    if (told_by_edits) {
      tell_node(d, i, f.builder.node(i), f.builder.prior_lists(i));
    } else {
      d.nodes.emplace_back(i, f.builder.node(i));
    }
  }
  for (uint64_t i = f.persisted_count; i < linked; ++i) {
    d.nodes.emplace_back(static_cast<uint32_t>(i), f.builder.node(i));
  }
  std::vector<uint32_t> owners = f.owners_changed;
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  for (uint32_t i : owners) {
    if (i < f.persisted_count) d.owners.emplace_back(i, r[i]);
  }
  for (uint64_t i = f.persisted_count; i < linked; ++i) {
    d.owners.emplace_back(static_cast<uint32_t>(i), r[i]);
  }
  // A tombstone is never taken back once committed, but one that was (a
  // write rolled back past a commit) cannot be told by a delta.
  bool dropped = false;
  f.persisted_tombstones.for_each_until([&](uint32_t t) {
    dropped = !f.tombstones.contains(t);
    return !dropped;
  });
  if (dropped) return std::nullopt;
  f.tombstones.for_each_until([&](uint32_t t) {
    if (t >= linked) return false;
    if (!f.persisted_tombstones.contains(t)) d.tombstones.push_back(t);
    return true;
  });
  return d;
}

std::optional<ChainWrite> GlobalHnsw::field_write(FieldId field, const CommittedChain& chain) {
  std::lock_guard<std::mutex> lock(mu_);
  Field* f = find(field);
  if (f == nullptr || !f->dirty || f->damage) return std::nullopt;
  if (!f->loaded) {
    // Merges of a field not read: their maps, as a delta that keeps the
    // graph. A chain too long to grow, or a base of the previous form, is
    // read first (by the caller).
    if (f->pending_doc_maps.empty() || chain.length == 0) return std::nullopt;
    Delta d;
    d.seq = chain.length;
    d.prev_checksum = chain.last_checksum;
    d.count_before = d.count_after = kKeepsGraph;
    d.doc_maps = f->pending_doc_maps;
    ChainWrite write{chain.length, delta_to_bytes(d)};
    f->staged = Field::Staged{std::move(d), chain.last_checksum,
                              ChainPosition{chain.length, trailing_checksum(write.bytes),
                                            chain.last_checksum},
                              write.bytes.size(), f->chain_base_count, f->chain_edits};
    return write;
  }
  if (f->builder.linked_count() == 0 && chain.length == 0) return std::nullopt;
  const bool base = f->needs_base || chain.length == 0 || chain.length >= kMaxChainLength;
  if (!base) {
    bool told_by_edits = false;
    if (std::optional<Delta> d = delta_of(*f, chain, told_by_edits)) {
      ChainWrite write{chain.length, delta_to_bytes(*d)};
      if (!told_by_edits && write.bytes.size() > kWholeListsDeltaBytes) {
        const HnswBuilder& b = f->builder;
        tell_by_edits(*d, [&b](uint32_t o) { return b.prior_lists(o); });
        write.bytes = delta_to_bytes(*d);
      }
      uint64_t prev_of_write = chain.last_checksum;
      uint64_t deltas = chain.delta_bytes;
      uint64_t edits = f->chain_edits + d->edits.size();
      // A small last delta takes a small change in its own place, so that
      // the chain's count of blobs follows its bytes: one-document writes,
      // each a blob of its own, forced a base of the whole graph every few
      // hundred writes and left most of a block unwritten each.
      if (chain.last_delta && chain.length >= 2 && write.bytes.size() <= kJoinedWriteBytes) {
        const std::vector<uint8_t>& last = *chain.last_delta;
        // Read as what it says it is; a last delta that does not read is
        // not joined, and the chain's next read reports it.
        std::optional<Delta> parsed;
        if (const std::optional<DeltaPlace> place = delta_place(last)) {
          Result<Delta> read = parse_delta(f->name, last, place->seq, place->prev_checksum);
          if (read) parsed = std::move(read).value();
        }
        std::optional<Delta> both;
        if (parsed && parsed->seq == chain.length - 1) {
          both = combine_deltas(*parsed, *d);
          // Lists either edits are told whole, as the builder holds them now.
          const HnswBuilder& b = f->builder;
          if (!both) both = join_deltas(*parsed, *d, [&b](uint32_t o) { return b.node(o); });
        }
        if (both) {
          std::vector<uint8_t> bytes = delta_to_bytes(*both);
          if (bytes.size() <= storage::kBlockSize) {
            write = ChainWrite{chain.length - 1, std::move(bytes)};
            prev_of_write = parsed->prev_checksum;
            deltas -= std::min<uint64_t>(deltas, last.size());
            edits = f->chain_edits - std::min<uint64_t>(f->chain_edits, parsed->edits.size()) +
                    both->edits.size();
          }
        }
      }
      // A base of the graph as it is now, estimated from the chain's base.
      const uint64_t linked = f->builder.linked_count();
      double fresh = static_cast<double>(chain.base_bytes);
      if (f->chain_base_count > 0 && linked > f->chain_base_count) {
        fresh *= static_cast<double>(linked) / static_cast<double>(f->chain_base_count);
      }
      const double held = static_cast<double>(chain.base_bytes + deltas + write.bytes.size());
      if (held <= (1.0 + kDeltaShareOfBase) * fresh &&
          static_cast<double>(edits) <= kEditsPerVector * static_cast<double>(linked)) {
        const uint64_t base_count = f->chain_base_count;
        // A wide delta's state is made from the builder (publish): it is
        // not kept for that. Nodes it tells by edits count as much as whole
        // ones: applying either copies the pages they lie on.
        uint64_t touched = d->nodes.size();
        for (size_t i = 0; i < d->edits.size(); ++i) {
          if (i == 0 || d->edits[i].ordinal != d->edits[i - 1].ordinal) ++touched;
        }
        if (touched >= kWideDeltaMinNodes && touched * kWideDeltaShare >= linked) d.reset();
        f->staged = Field::Staged{std::move(d), chain.last_checksum,
                                  ChainPosition{write.keep, trailing_checksum(write.bytes),
                                                prev_of_write},
                                  write.bytes.size(), base_count, edits};
        return write;
      }
    }
  }
  ChainWrite write{0, base_bytes(*f)};
  f->staged = Field::Staged{std::nullopt, chain.last_checksum,
                            ChainPosition{0, trailing_checksum(write.bytes), 0},
                            write.bytes.size(), f->builder.linked_count(), 0};
  return write;
}

Result<std::shared_ptr<const LoadedField>> GlobalHnsw::load_chain(
    FieldId field, Result<std::vector<std::vector<uint8_t>>> blobs, const SnapshotOwners* owners) {
  uint64_t mapped_dims = 0;
  std::string label = field_name(field);
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Field* f = find(field);
    if (f == nullptr) return std::shared_ptr<const LoadedField>();
    mapped_dims = f->mapped_dims;
    label = blob_field_label(field, f->name);
  }
  const bool empty = blobs && blobs->empty();
  Result<std::shared_ptr<LoadedField>> read = std::shared_ptr<LoadedField>();
  if (!empty) read = LoadedField::read_chain(label, std::move(blobs), mapped_dims);
  if (read && *read && owners != nullptr) {
    if (Result<void> owned = (*read)->check_owners(label, *owners); !owned) {
      read = std::move(owned).error();
    }
  }
  if (!read && read.error().kind() != ErrorKind::IndexCorrupted) return std::move(read).error();
  std::lock_guard<std::mutex> lock(mu_);
  Field* f = find(field);
  if (empty) {
    f->loaded = true;
    apply_pending_maps(*f);
    return std::shared_ptr<const LoadedField>();
  }
  if (!read) {
    // The field is left empty and damaged: its chain stays as committed
    // (never extended), and every use that needs its graph fails with this.
    f->builder = HnswBuilder(f->mapped_dims, f->builder.quantization(), kMetricCosine);
    f->resolver = std::make_shared<Resolver>();
    f->tombstones = deletion::DocBitmap();
    f->reverse.reset();
    f->invalidate_cache();
    f->loaded = true;
    reset_tracking(*f);
    f->damage = std::move(read).error();
    return std::shared_ptr<const LoadedField>();
  }
  std::shared_ptr<const LoadedField> state = std::move(read).value();
  install(*f, HnswBuilder::from_paged(state->graph), state->resolver_entries(),
          *state->tombstones, state->standalone);
  f->chain_base_count = state->base_count;
  f->chain_edits = state->held_edits;
  return state;
}

void GlobalHnsw::install(Field& f, HnswBuilder builder, std::vector<ResolverEntry> resolver,
                         deletion::DocBitmap tombstones, bool standalone) {
  f.builder = std::move(builder);
  f.resolver = std::make_shared<Resolver>(std::move(resolver));
  f.tombstones = std::move(tombstones);
  f.reverse.reset();
  f.invalidate_cache();
  f.damage.reset();
  f.loaded = true;
  std::vector<DocMap> maps = std::move(f.pending_doc_maps);
  reset_tracking(f);
  // A file of the previous form is written in the new one by the next
  // commit: the field is changed until then, as a commit that left it
  // unwritten would forget that its next write must be a base, and a delta
  // would follow the base that stands alone.
  f.needs_base = standalone;
  f.pending_doc_maps = std::move(maps);
  apply_pending_maps(f);
  f.dirty = standalone || !f.owners_changed.empty();
}

void GlobalHnsw::load_state(FieldId field, const LoadedField& state) {
  HnswBuilder builder = HnswBuilder::from_paged(state.graph);
  std::vector<ResolverEntry> resolver = state.resolver_entries();
  std::lock_guard<std::mutex> lock(mu_);
  Field* f = find(field);
  if (f == nullptr) return;
  install(*f, std::move(builder), std::move(resolver), *state.tombstones, state.standalone);
  f->chain_base_count = state.base_count;
  f->chain_edits = state.held_edits;
}

void GlobalHnsw::add_tombstones(FieldId field, std::span<const uint32_t> ordinals) {
  std::lock_guard<std::mutex> lock(mu_);
  Field* f = find(field);
  if (f == nullptr) return;
  bool added = false;
  for (uint32_t o : ordinals) {
    if (o >= f->builder.linked_count() || f->tombstones.contains(o)) continue;
    f->tombstones.add(o);
    added = true;
  }
  if (added) {
    f->dirty = true;
  }
}

void GlobalHnsw::clear_staged() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, f] : fields_) f.staged.reset();
}

void GlobalHnsw::publish(VectorCache& cache, uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, f] : fields_) {
    if (!f.staged) continue;
    Field::Staged staged = std::move(*f.staged);
    f.staged.reset();
    f.chain_base_count = staged.base_count;
    f.chain_edits = staged.held_edits;
    const std::string label = blob_field_label(id, f.name);
    std::shared_ptr<LoadedField> made;
    if (staged.delta) {
      if (const std::shared_ptr<const LoadedField> prev = cache.find(id, staged.follows)) {
        // The vectors the delta adds are the builder's linked rows: shared.
        Result<std::shared_ptr<LoadedField>> next =
            prev->after(label, *staged.delta, staged.at, &f.builder.vector_rows());
        if (next) {
          keep_predecessor(**next, prev, staged.bytes);
          made = std::move(next).value();
          // A write that joined the last delta told its edits whole.
          made->held_edits = staged.held_edits;
        }
      }
      // The lists are the builder's own pages rather than the copies the
      // delta made of them: one copy of each list between the writer and
      // the snapshots.
      if (made && f.loaded && made->count() == f.builder.linked_count()) {
        if (std::optional<CowPages<uint32_t>> lists = f.builder.linked_lists();
            lists && lists->stride() == made->graph.layer0.stride()) {
          made->graph.layer0 = std::move(*lists);
        }
      }
    }
    if (!made && f.loaded && !f.damage) {
      // The builder's linked part is what the chain now reads as.
      const uint64_t linked = f.builder.linked_count();
      made = LoadedField::of(f.builder.to_paged(),
                             std::span<const ResolverEntry>(f.resolver->data(), linked),
                             below(f.tombstones, linked), staged.at, false);
      made->base_count = staged.base_count;
      made->held_edits = staged.held_edits;
    }
    // A state that cannot be made here is read from the chain by the
    // snapshot that needs it.
    if (made) cache.keep(id, std::move(made), generation);
  }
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

std::vector<ResolverEntry> GlobalHnsw::resolver(FieldId field) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Field* f = find(field);
  return f == nullptr ? std::vector<ResolverEntry>{} : *f->resolver;
}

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
  KEST_TRY(copy_into(0, old.linked_count(), false));
  fresh.connect_pending(threads);
  KEST_TRY(copy_into(old.linked_count(), old.size(), true));
  f->builder = std::move(fresh);
  f->resolver = std::make_shared<Resolver>(std::move(resolver));
  f->tombstones = std::move(tombstones);
  f->reverse.reset();
  f->invalidate_cache();
  f->needs_base = true;
  return true;
}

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
      f.owners_changed.push_back(static_cast<uint32_t>(i));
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

void GlobalHnsw::rewrite_after_merge(std::span<const DocMap> maps) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, f] : fields_) {
    if (!f.loaded) {
      f.pending_doc_maps.insert(f.pending_doc_maps.end(), maps.begin(), maps.end());
      f.dirty = true;
      continue;
    }
    if (f.resolver->empty()) continue;
    const uint64_t linked = f.builder.linked_count();
    // Only committed documents merge, and their vectors are linked.
    Resolver& r = f.resolver_for_write();
    Resolver pending(r.begin() + static_cast<ptrdiff_t>(linked), r.end());
    r.resize(linked);
    const std::vector<uint32_t> changed = apply_doc_maps(maps, r, f.tombstones);
    r.insert(r.end(), pending.begin(), pending.end());
    if (changed.empty()) continue;
    f.owners_changed.insert(f.owners_changed.end(), changed.begin(), changed.end());
    f.reverse.reset();
    f.invalidate_cache();
  }
}

std::optional<KestError> GlobalHnsw::damage(FieldId field) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Field* f = find(field);
  return f == nullptr ? std::nullopt : f->damage;
}

}  // namespace kest::vector
