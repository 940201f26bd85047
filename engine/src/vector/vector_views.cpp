/*
 * Serves knn searches for one reader snapshot, loading each vector field's chain on the first
 * search of that field. A loaded field is either taken from the shared VectorCache, keyed by the
 * trailing checksum of the chain's last blob, or read and parsed from every blob and then cached.
 * The allowed-ordinal bitmap is always computed from this snapshot's own owners, since snapshots
 * sharing a cached field differ in deletions. Searches then run against shared, immutable state
 * outside the lock and map hit ordinals back to segment and document.
 */
#include "vector/vector_views.h"

#include <algorithm>

namespace kest::vector {

// A miss when the field is absent or its cached checksum differs, so a snapshot on another chain
// reads its own blobs.
std::shared_ptr<const LoadedField> VectorCache::find(FieldId field, uint64_t chain_checksum) const {
  std::lock_guard lock(mu_);
  const auto it = fields_.find(field);
  if (it == fields_.end() || it->second.first != chain_checksum) return nullptr;
  return it->second.second;
}

void VectorCache::keep(FieldId field, uint64_t chain_checksum,
                       std::shared_ptr<const LoadedField> loaded) {
  std::lock_guard lock(mu_);
  // Overwrites any earlier entry: the cache holds one state per field, the latest kept.
  fields_[field] = {chain_checksum, std::move(loaded)};
}

VectorViews::VectorViews(std::vector<VectorFieldSpec> fields, std::vector<Chain> chains,
                         SnapshotOwners owners, std::shared_ptr<VectorCache> cache)
    : owners_(std::move(owners)), cache_(std::move(cache)) {
  for (VectorFieldSpec& spec : fields) {
    const FieldId id = spec.field;
    fields_.emplace(id, FieldView{std::move(spec), {}, nullptr, nullptr, std::nullopt});
  }
  // A chain for a field with no spec is dropped; a spec with no chain keeps empty blobs and loads
  // as an empty graph.
  for (Chain& chain : chains) {
    if (auto it = fields_.find(chain.field); it != fields_.end()) {
      it->second.blobs = std::move(chain.blobs);
    }
  }
}

namespace {

Result<std::vector<uint8_t>> read_whole(const storage::StoredBlob& blob) {
  std::vector<uint8_t> out(blob.size());
  KEST_TRY(blob.read(0, out));
  return out;
}

// The ordinals a search of this snapshot may return: not tombstoned, and
// owned by a document the snapshot holds live. Null when that is all of
// them.
std::shared_ptr<const deletion::DocBitmap> allowed_ordinals(const LoadedField& loaded,
                                                            const SnapshotOwners& owners) {
  // Builds the live set as ranges between dead ordinals: with five vectors where 1 and 3 are dead,
  // the ranges [0,1), [2,3) and [4,5) are added, giving 0, 2 and 4.
  const std::vector<ResolverEntry>& r = loaded.resolver;
  deletion::DocBitmap allowed;
  bool all = true;
  uint32_t run_start = 0;
  // Owners come in runs of one segment: its place in the snapshot and its
  // deletions are looked up once a run.
  std::optional<SegmentId> segment;
  bool held = false;
  const deletion::DocBitmap* deleted = nullptr;
  const auto& segments = owners.segments;
  for (size_t i = 0; i < r.size(); ++i) {
    const auto ordinal = static_cast<uint32_t>(i);
    if (segment != r[i].segment) {
      segment = r[i].segment;
      // The binary search needs owners.segments sorted by ascending id.
      const auto it = std::lower_bound(
          segments.begin(), segments.end(), *segment,
          [](const auto& entry, SegmentId id) { return entry.first < id; });
      // A segment the snapshot does not hold makes all of its vectors dead.
      held = it != segments.end() && it->first == *segment;
      deleted = held ? it->second.get() : nullptr;
    }
    const bool live = held && (deleted == nullptr || !deleted->contains(r[i].doc)) &&
                      !loaded.tombstones.contains(ordinal);
    if (live) continue;
    all = false;
    allowed.add_range(run_start, ordinal);
    run_start = ordinal + 1;
  }
  // Null tells the search to apply no filter.
  if (all) return nullptr;
  allowed.add_range(run_start, static_cast<uint32_t>(r.size()));
  return std::make_shared<const deletion::DocBitmap>(std::move(allowed));
}

}  // namespace

Result<void> VectorViews::load(FieldView& f) const {
  const std::string label = chain_label(f.spec.field, f.spec.name);
  std::shared_ptr<const LoadedField> loaded;
  if (f.blobs.empty()) {
    auto empty = std::make_shared<LoadedField>();
    empty->graph.dims = f.spec.dims;
    loaded = std::move(empty);
  } else {
    // The last blob's checksum stands for the chain: a chain another
    // snapshot of this file loaded is taken as it is.
    const storage::StoredBlob& last = *f.blobs.back();
    // If the blob is shorter than a checksum or the read fails, there is no key, and the cache is
    // neither consulted nor filled.
    std::vector<uint8_t> tail(std::min<uint64_t>(last.size(), kVidxChecksumSize));
    Result<void> tail_read = last.read(last.size() - tail.size(), tail);
    const std::optional<uint64_t> key =
        tail_read && tail.size() == kVidxChecksumSize ? std::optional(trailing_checksum(tail))
                                                      : std::nullopt;
    if (key && cache_) loaded = cache_->find(f.spec.field, *key);
    if (!loaded) {
      // A read failure stops at the first bad blob and is handed to the parser inside blobs
      // instead of returning here.
      Result<std::vector<std::vector<uint8_t>>> blobs = std::vector<std::vector<uint8_t>>();
      for (const auto& blob : f.blobs) {
        Result<std::vector<uint8_t>> bytes = read_whole(*blob);
        if (!bytes) {
          blobs = std::move(bytes).error();
          break;
        }
        blobs->push_back(std::move(bytes).value());
      }
      Result<FieldState> parsed = parse_read_chain(label, std::move(blobs), f.spec.dims);
      if (!parsed) {
        // Only IndexCorrupted is remembered, so later searches of this field fail at once; other
        // errors leave the field unloaded and a later search retries.
        if (parsed.error().kind() == ErrorKind::IndexCorrupted) f.damage = parsed.error();
        return std::move(parsed).error();
      }
      auto made = std::make_shared<LoadedField>();
      made->graph = std::move(parsed->graph);
      // Searches read the layer-0 lists laid out for the walk only; the
      // nodes' own copies would double what the loaded field holds.
      for (Node& node : made->graph.nodes) {
        // Swapping with an empty vector releases the capacity, which clear would keep.
        if (!node.layers.empty()) std::vector<uint32_t>().swap(node.layers[0]);
      }
      made->resolver = std::move(parsed->resolver);
      made->tombstones = std::move(parsed->tombstones);
      loaded = std::move(made);
      // Cached after trimming, so every snapshot sharing it gets the trimmed graph.
      if (key && cache_) cache_->keep(f.spec.field, *key, loaded);
    }
  }
  // Recomputed even for a cached field, as the deletions are this snapshot's.
  f.allowed = allowed_ordinals(*loaded, owners_);
  f.loaded = std::move(loaded);
  return ok();
}

Result<std::optional<VectorSearchResult>> VectorViews::search(FieldId field,
                                                              std::span<const float> query,
                                                              uint64_t k,
                                                              uint64_t num_candidates) const {
  std::shared_ptr<const LoadedField> loaded;
  std::shared_ptr<const deletion::DocBitmap> allowed;
  {
    std::lock_guard lock(mu_);
    const auto it = fields_.find(field);
    if (it == fields_.end()) return std::optional<VectorSearchResult>();
    FieldView& f = it->second;
    if (f.damage) return *f.damage;
    // Loading under mu_ means concurrent first searches of a field load it once; the shared_ptr
    // copies let the search itself run unlocked.
    if (!f.loaded) KEST_TRY(load(f));
    loaded = f.loaded;
    allowed = f.allowed;
  }
  // Both bounds are clamped to kMaxKnnCandidates before the graph search.
  k = std::min(k, kMaxKnnCandidates);
  num_candidates = std::min(num_candidates, kMaxKnnCandidates);
  KEST_ASSIGN_OR_RETURN(std::vector<Hit> hits,
                        loaded->graph.search_filtered(query, k, num_candidates, allowed.get()));
  VectorSearchResult out;
  out.metric = loaded->graph.metric;
  out.hits.reserve(hits.size());
  for (const Hit& h : hits) {
    // Each hit's ordinal indexes the resolver, giving the owning segment and document.
    const ResolverEntry& e = loaded->resolver[h.ordinal];
    out.hits.push_back({e.segment, e.doc, h.distance});
  }
  return std::optional<VectorSearchResult>(std::move(out));
}

}  // namespace kest::vector
