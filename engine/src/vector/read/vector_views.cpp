#include "vector/read/vector_views.h"

#include <algorithm>

namespace kest::vector {

std::shared_ptr<const LoadedField> VectorCache::latest(FieldId field) const {
  std::lock_guard lock(mu_);
  const auto it = fields_.find(field);
  if (it == fields_.end() || it->second.empty()) return nullptr;
  const Kept* newest = &it->second.front();
  for (const Kept& k : it->second) {
    if (k.generation > newest->generation) newest = &k;
  }
  return newest->state;
}

std::shared_ptr<const LoadedField> VectorCache::find(FieldId field, uint64_t checksum) const {
  std::lock_guard lock(mu_);
  const auto it = fields_.find(field);
  if (it == fields_.end()) return nullptr;
  for (const Kept& k : it->second) {
    if (k.state->at.checksum == checksum) return k.state;
  }
  return nullptr;
}

std::vector<std::shared_ptr<const LoadedField>> VectorCache::states(FieldId field) const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const LoadedField>> out;
  const auto it = fields_.find(field);
  if (it == fields_.end()) return out;
  for (const Kept& k : it->second) out.push_back(k.state);
  return out;
}

void VectorCache::keep(FieldId field, std::shared_ptr<const LoadedField> loaded,
                       uint64_t generation) {
  std::lock_guard lock(mu_);
  std::vector<Kept>& kept = fields_[field];
  // A state of an older commit that nothing but this cache holds would keep
  // the pages its successors rewrote: the writer's next linking copies every
  // page it writes that a kept state shares. A snapshot of that commit that
  // has not searched yet extends or reads its chain instead.
  std::erase_if(kept, [&](const Kept& k) {
    return k.state->at == loaded->at || (k.generation < generation && k.state.use_count() == 1);
  });
  kept.insert(kept.begin(), Kept{std::move(loaded), generation});
  if (kept.size() > kKeptStates) kept.resize(kKeptStates);
}

void VectorCache::let_go(FieldId field) {
  std::lock_guard lock(mu_);
  const auto it = fields_.find(field);
  if (it == fields_.end()) return;
  // A state found by a snapshot is copied out under mu_, so one counted
  // once here is held by no one else, and no one can take it after.
  // A state another kept state holds as its predecessor goes with it.
  while (std::erase_if(it->second, [](const Kept& k) { return k.state.use_count() == 1; }) > 0) {
  }
}

VectorViews::VectorViews(std::vector<VectorFieldSpec> fields, std::vector<Chain> chains,
                         SnapshotOwners owners, std::shared_ptr<VectorCache> cache,
                         uint64_t generation)
    : owners_(std::move(owners)), cache_(std::move(cache)), generation_(generation) {
  for (VectorFieldSpec& spec : fields) {
    const FieldId id = spec.field;
    fields_.emplace(id, FieldView{std::move(spec), {}, nullptr, nullptr, 0, std::nullopt});
  }
  for (Chain& chain : chains) {
    if (auto it = fields_.find(chain.field); it != fields_.end()) {
      it->second.blobs = std::move(chain.blobs);
    }
  }
}

namespace {

// The blob's bytes into `out`, whose room a read of several blobs reuses.
Result<void> read_whole_into(const storage::StoredBlob& blob, std::vector<uint8_t>& out) {
  out.resize(blob.size());
  return blob.read(0, out);
}

Result<std::vector<uint8_t>> read_whole(const storage::StoredBlob& blob) {
  std::vector<uint8_t> out;
  KEST_TRY(read_whole_into(blob, out));
  return out;
}

// A blob's trailing checksum, read alone; none when it cannot be read.
std::optional<uint64_t> tail_checksum(const storage::StoredBlob& blob) {
  if (blob.size() < kVidxChecksumSize) return std::nullopt;
  std::vector<uint8_t> tail(kVidxChecksumSize);
  if (!blob.read(blob.size() - kVidxChecksumSize, tail)) return std::nullopt;
  return trailing_checksum(tail);
}

}  // namespace

Result<std::shared_ptr<const LoadedField>> VectorViews::read_whole_chain(
    const FieldView& f, const std::string& label) const {
  KEST_ASSIGN_OR_RETURN(
      std::shared_ptr<LoadedField> made,
      LoadedField::read_chain(
          label, f.blobs.size(),
          [&f](size_t i, std::vector<uint8_t>& out) { return read_whole_into(*f.blobs[i], out); },
          f.spec.dims));
  return std::shared_ptr<const LoadedField>(std::move(made));
}

// The state of this snapshot's chain made from `from`. from is the reading
// of the chain's blobs up to its place only if the blob there is from's last
// blob: each delta holds its place and the checksum of the blob before it,
// and its own checksum covers both, so one checksum at one place is one
// chain up to there. The blobs after it are read, each parsed as the delta
// of its place that follows the blob before it. Null when the chain holds
// another blob in from's place (a newer or older write replaced it, or a new
// base) or a blob does not apply; the caller tries another state or reads
// the chain whole.
std::shared_ptr<const LoadedField> VectorViews::extend(const FieldView& f, const std::string& label,
                                                       std::shared_ptr<const LoadedField> from) const {
  const uint64_t n = f.blobs.size();
  const ChainPosition at = from->at;
  if (at.seq >= n || from->graph.dims != f.spec.dims) return nullptr;
  if (tail_checksum(*f.blobs[at.seq]) != at.checksum) return nullptr;
  std::shared_ptr<const LoadedField> state = std::move(from);
  uint64_t prev = at.checksum;
  for (uint32_t next = at.seq + 1; next < n; ++next) {
    Result<std::vector<uint8_t>> bytes = read_whole(*f.blobs[next]);
    if (!bytes) return nullptr;
    Result<Delta> d = parse_delta(label, *bytes, next, prev);
    if (!d) return nullptr;
    const uint64_t checksum = trailing_checksum(*bytes);
    Result<std::shared_ptr<LoadedField>> made =
        state->after(label, *d, ChainPosition{next, checksum, prev});
    if (!made) return nullptr;
    if (next + 1 == n) keep_predecessor(**made, state, bytes->size());
    state = std::move(made).value();
    prev = checksum;
  }
  return state;
}

Result<void> VectorViews::load(FieldView& f) const {
  const std::string label = chain_label(f.spec.field, f.spec.name);
  std::shared_ptr<const LoadedField> loaded;
  if (f.blobs.empty()) {
    auto empty = std::make_shared<LoadedField>();
    empty->graph.dims = f.spec.dims;
    loaded = std::move(empty);
  } else {
    // The last blob's checksum stands for the chain: each delta names the
    // checksum of the blob before it.
    const std::optional<uint64_t> last = tail_checksum(*f.blobs.back());
    const std::vector<std::shared_ptr<const LoadedField>> kept =
        cache_ ? cache_->states(f.spec.field) : std::vector<std::shared_ptr<const LoadedField>>{};
    bool found = false;
    for (const auto& state : kept) {
      if (state->at.seq + 1 == f.blobs.size() && last == state->at.checksum) {
        loaded = state;
        found = true;
        break;
      }
    }
    // A kept state's predecessor serves a chain whose last delta another
    // write replaced since that state was made.
    for (size_t i = 0; !loaded && i < kept.size(); ++i) {
      loaded = extend(f, label, kept[i]);
      if (!loaded && kept[i]->predecessor) loaded = extend(f, label, kept[i]->predecessor);
    }
    if (!loaded) {
      Result<std::shared_ptr<const LoadedField>> read = read_whole_chain(f, label);
      if (!read) {
        if (read.error().kind() == ErrorKind::IndexCorrupted) f.damage = read.error();
        return std::move(read).error();
      }
      loaded = std::move(read).value();
    }
    // Checked against this snapshot's segments, whichever state it took: a
    // kept state was read for the segments of another commit.
    if (Result<void> owned = loaded->check_owners(label, owners_); !owned) {
      f.damage = owned.error();
      return owned;
    }
    if (cache_ && !found) cache_->keep(f.spec.field, loaded, generation_);
  }
  f.blocked = loaded->blocked(owners_, f.blocked_count);
  f.loaded = std::move(loaded);
  return ok();
}

Result<std::optional<VectorSearchResult>> VectorViews::search(FieldId field,
                                                              std::span<const float> query,
                                                              uint64_t k,
                                                              uint64_t num_candidates) const {
  std::shared_ptr<const LoadedField> loaded;
  std::shared_ptr<const deletion::DocBitmap> blocked;
  uint64_t blocked_count = 0;
  {
    std::lock_guard lock(mu_);
    const auto it = fields_.find(field);
    if (it == fields_.end()) return std::optional<VectorSearchResult>();
    FieldView& f = it->second;
    if (f.damage) return *f.damage;
    if (!f.loaded) KEST_TRY(load(f));
    loaded = f.loaded;
    blocked = f.blocked;
    blocked_count = f.blocked_count;
  }
  k = std::min(k, kMaxKnnCandidates);
  num_candidates = std::min(num_candidates, kMaxKnnCandidates);
  const uint64_t live = loaded->count() - std::min<uint64_t>(blocked_count, loaded->count());
  KEST_ASSIGN_OR_RETURN(std::vector<Hit> hits,
                        loaded->graph.search(query, k, num_candidates, blocked.get(), live));
  VectorSearchResult out;
  out.metric = loaded->graph.metric;
  out.hits.reserve(hits.size());
  for (const Hit& h : hits) {
    const ResolverEntry& e = loaded->owner_of(h.ordinal);
    out.hits.push_back({e.segment, e.doc, h.distance});
  }
  return std::optional<VectorSearchResult>(std::move(out));
}

Result<std::shared_ptr<const LoadedField>> VectorViews::test_state(FieldId field) const {
  std::lock_guard lock(mu_);
  const auto it = fields_.find(field);
  if (it == fields_.end()) return std::shared_ptr<const LoadedField>();
  FieldView& f = it->second;
  if (f.damage) return *f.damage;
  if (!f.loaded) KEST_TRY(load(f));
  return f.loaded;
}

std::shared_ptr<const LoadedField> VectorViews::test_kept_state(FieldId field) const {
  std::lock_guard lock(mu_);
  const auto it = fields_.find(field);
  if (!cache_ || it == fields_.end() || it->second.blobs.empty()) return nullptr;
  const std::vector<std::shared_ptr<const storage::StoredBlob>>& blobs = it->second.blobs;
  const std::optional<uint64_t> last = tail_checksum(*blobs.back());
  if (!last) return nullptr;
  std::shared_ptr<const LoadedField> kept = cache_->find(field, *last);
  return kept && kept->at.seq + 1 == blobs.size() ? kept : nullptr;
}

std::shared_ptr<VectorViews> VectorViews::test_with_cache(std::shared_ptr<VectorCache> cache) const {
  std::lock_guard lock(mu_);
  std::vector<VectorFieldSpec> specs;
  std::vector<Chain> chains;
  for (const auto& [id, f] : fields_) {
    specs.push_back(f.spec);
    chains.push_back(Chain{id, f.blobs});
  }
  return std::make_shared<VectorViews>(std::move(specs), std::move(chains), owners_,
                                       std::move(cache), generation_);
}

}  // namespace kest::vector
