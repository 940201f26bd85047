#include "vector/read/loaded_field.h"

#include <algorithm>
#include <optional>

#include "core/worker_pool.h"

namespace kest::vector {

namespace {

void sort_owners(SegmentOwners& list) {
  if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
}

using OwnerIndex = std::map<SegmentId, std::shared_ptr<const SegmentOwners>>;

// Takes the ordinals in `removed` out of their segments' lists and puts the
// entries of `added` in, copying only the lists they change.
void change_owners(OwnerIndex& index, std::map<SegmentId, std::vector<uint32_t>>& removed,
                   std::map<SegmentId, SegmentOwners>& added) {
  for (auto& [segment, ordinals] : removed) {
    const auto it = index.find(segment);
    if (it == index.end()) continue;
    std::sort(ordinals.begin(), ordinals.end());
    SegmentOwners kept;
    for (const auto& entry : *it->second) {
      if (!std::binary_search(ordinals.begin(), ordinals.end(), entry.second)) kept.push_back(entry);
    }
    if (kept.empty()) {
      index.erase(it);
    } else {
      it->second = std::make_shared<const SegmentOwners>(std::move(kept));
    }
  }
  for (auto& [segment, entries] : added) {
    const auto it = index.find(segment);
    if (it != index.end()) entries.insert(entries.end(), it->second->begin(), it->second->end());
    sort_owners(entries);
    index[segment] = std::make_shared<const SegmentOwners>(std::move(entries));
  }
  removed.clear();
  added.clear();
}

// The snapshot's entry of a segment, or null.
const SnapshotOwners::Segment* find_segment(const SnapshotOwners& snapshot, SegmentId id) {
  const auto& held = snapshot.segments;
  const auto it = std::lower_bound(held.begin(), held.end(), id,
                                   [](const SnapshotOwners::Segment& s, SegmentId x) {
                                     return s.id < x;
                                   });
  return it == held.end() || it->id != id ? nullptr : &*it;
}

}  // namespace

std::shared_ptr<LoadedField> LoadedField::whole(FieldState state, ChainPosition at,
                                                bool standalone) {
  return of(PagedGraph::from_index(state.graph), state.resolver, std::move(state.tombstones), at,
            standalone);
}

std::shared_ptr<LoadedField> LoadedField::of(PagedGraph graph,
                                             std::span<const ResolverEntry> resolver,
                                             deletion::DocBitmap tombstones, ChainPosition at,
                                             bool standalone) {
  auto out = std::make_shared<LoadedField>();
  out->graph = std::move(graph);
  const uint64_t owner = next_page_owner();
  const uint64_t n = resolver.size();
  out->resolver.grow(n, owner);
  std::map<SegmentId, SegmentOwners> by_segment;
  // Owners come in runs of one segment: its list is looked up once a run.
  SegmentOwners* run = nullptr;
  std::optional<SegmentId> run_segment;
  for (uint64_t i = 0; i < n; ++i) {
    const ResolverEntry& e = resolver[i];
    *out->resolver.write(i, owner) = e;
    if (run_segment != e.segment) {
      run_segment = e.segment;
      run = &by_segment[e.segment];
    }
    run->emplace_back(e.doc, static_cast<uint32_t>(i));
  }
  for (auto& [segment, list] : by_segment) {
    sort_owners(list);
    out->owners.emplace(segment, std::make_shared<const SegmentOwners>(std::move(list)));
  }
  out->tombstones = std::make_shared<const deletion::DocBitmap>(std::move(tombstones));
  out->at = at;
  out->standalone = standalone;
  out->base_count = n;
  return out;
}

namespace {

// The container's read errors know the field by its id only.
KestError unreadable(const std::string& label, KestError cause) {
  if (cause.kind() != ErrorKind::IndexCorrupted) return cause;
  return KestError::corrupted("vector index blob for field " + label +
                              " unreadable: " + cause.message());
}

}  // namespace

Result<std::shared_ptr<LoadedField>> LoadedField::read_chain(
    const std::string& label, Result<std::vector<std::vector<uint8_t>>> blobs,
    uint64_t mapped_dims) {
  if (!blobs) return unreadable(label, std::move(blobs).error());
  std::vector<std::vector<uint8_t>> read = std::move(blobs).value();
  return read_chain(
      label, read.size(),
      [&read](size_t i, std::vector<uint8_t>& out) -> Result<void> {
        out = std::move(read[i]);
        return ok();
      },
      mapped_dims);
}

Result<std::shared_ptr<LoadedField>> LoadedField::read_chain(const std::string& label,
                                                             size_t count,
                                                             const BlobReader& read_blob,
                                                             uint64_t mapped_dims) {
  if (count == 0) {
    return KestError::corrupted("vector index chain for field " + label + " is empty");
  }
  const auto read_at = [&](size_t i, std::vector<uint8_t>& out) -> Result<void> {
    Result<void> read = read_blob(i, out);
    if (!read) return unreadable(label, std::move(read).error());
    return ok();
  };
  std::vector<uint8_t> base_bytes;
  KEST_TRY(read_at(0, base_bytes));
  const std::optional<uint8_t> version = base_version(base_bytes);
  const bool standalone = version && !base_takes_deltas(*version);
  // Each blob's checksum, which the delta after it names; a delta's is
  // taken when its bytes are read.
  std::vector<uint64_t> checksums(count);
  checksums[0] = trailing_checksum(base_bytes);
  uint64_t prev = checksums[0];
  // A delta's read and parse need only its place and the checksum before
  // it: the next one is read and parsed on a worker while this one applies
  // (the first while the base is laid out), so that a chain of bulks costs
  // about its applies (two parsed deltas held at once). A parsed delta
  // holds all it needs of its bytes, so the deltas are read one after the
  // other into one buffer: memory the system has zeroed and mapped once.
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> sizes(count);
  Delta spare;
  const auto parse_at = [&](size_t i) -> Result<Delta> {
    KEST_TRY(read_at(i, bytes));
    sizes[i] = bytes.size();
    checksums[i] = trailing_checksum(bytes);
    return parse_delta(label, bytes, static_cast<uint32_t>(i), checksums[i - 1],
                       std::move(spare));
  };
  std::optional<Result<Delta>> next;
  std::shared_ptr<LoadedField> state;
  const auto lay_out_base = [&]() -> Result<void> {
    KEST_ASSIGN_OR_RETURN(FieldState base, parse_base(label, base_bytes, mapped_dims));
    if (count > 1 && standalone) {
      return KestError::corrupted("vector index blob for field " + label +
                                  " stands alone, yet deltas follow it");
    }
    // The base's bytes go before its pages are laid out, so that the read,
    // the parsed graph and the pages are never all held at once.
    std::vector<uint8_t>().swap(base_bytes);
    state = whole(std::move(base), ChainPosition{0, prev, 0}, standalone);
    return ok();
  };
  Result<void> based = ok();
  if (count > 1) {
    pool::parallel_for(2, [&](size_t task) {
      if (task == 0) {
        based = lay_out_base();
      } else {
        next.emplace(parse_at(1));
      }
    });
  } else {
    based = lay_out_base();
  }
  KEST_TRY(std::move(based));
  // The int8 codes are made once, for the vectors of every delta made in
  // place: each bulk widens the ranges, and coding them anew at each delta
  // coded the whole graph as often. Codes made at once for all of them are
  // those the deltas' codes one by one end at (a fresh quantization).
  std::optional<uint64_t> codes_from;
  const auto finish_codes = [&] {
    if (codes_from) state->graph.update_codes(*codes_from);
    codes_from.reset();
  };
  for (size_t i = 1; i < count; ++i) {
    const auto seq = static_cast<uint32_t>(i);
    KEST_ASSIGN_OR_RETURN(Delta d, std::move(*next));
    next.reset();
    const uint64_t checksum = checksums[i];
    const ChainPosition at{seq, checksum, prev};
    prev = checksum;
    // A write may replace a small last delta by one joining it with its own
    // change; the chain that leaves applies only to the state before it,
    // which is kept. Every other state of the read is made in place: a
    // state made from another would copy each page its delta changes, and
    // a bulk's delta changes most of them.
    if (i + 1 == count && sizes[i] <= kKeptPredecessorBytes) {
      finish_codes();
      const std::shared_ptr<const LoadedField> before_last = state;
      KEST_ASSIGN_OR_RETURN(state, state->after(label, d, at));
      keep_predecessor(*state, before_last, sizes[i]);
      break;
    }
    if (!codes_from) codes_from = state->count();
    Result<void> applied = ok();
    if (i + 1 < count) {
      pool::parallel_for(2, [&](size_t task) {
        if (task == 0) {
          applied = state->advance(label, d, at, nullptr, false);
        } else {
          next.emplace(parse_at(i + 1));
        }
      });
    } else {
      applied = state->advance(label, d, at, nullptr, false);
    }
    KEST_TRY(std::move(applied));
    spare = std::move(d);
  }
  finish_codes();
  return state;
}

Result<std::shared_ptr<LoadedField>> LoadedField::after(const std::string& name, const Delta& d,
                                                        ChainPosition position,
                                                        const ChunkedRows<float>* rows) const {
  auto out = std::make_shared<LoadedField>(*this);
  // d took this state's place after the same blob (the writer joined its
  // change into its last delta): the state before that blob stays the one
  // before the new state's.
  const bool same_predecessor = predecessor && position.seq == at.seq &&
                                predecessor->at.seq + 1 == position.seq &&
                                predecessor->at.checksum == position.prev_checksum;
  if (!same_predecessor) out->predecessor = nullptr;
  KEST_TRY(out->advance(name, d, position, rows));
  return out;
}

Result<void> LoadedField::advance(const std::string& name, const Delta& d,
                                  ChainPosition position, const ChunkedRows<float>* rows,
                                  bool codes) {
  LoadedField* out = this;
  const uint64_t owner = next_page_owner();
  const uint64_t before = count();
  KEST_TRY(out->graph.apply(name, d, owner, rows, codes));
  std::map<SegmentId, SegmentOwners> added;
  std::map<SegmentId, std::vector<uint32_t>> removed;
  std::optional<deletion::DocBitmap> dead;
  if (d.count_before != kKeepsGraph) {
    const uint64_t total = d.count_after;
    out->resolver.grow(total, owner);
    std::vector<uint8_t> seen(total - before, 0);
    for (const auto& [ordinal, e] : d.owners) {
      if (ordinal >= total) return delta_ordinal_past(name, "owner", ordinal, total);
      if (ordinal >= before) {
        seen[ordinal - before] = 1;
      } else {
        const ResolverEntry old = owner_of(ordinal);
        if (old == e) continue;
        removed[old.segment].push_back(ordinal);
      }
      *out->resolver.write(ordinal, owner) = e;
      added[e.segment].emplace_back(e.doc, ordinal);
    }
    if (std::find(seen.begin(), seen.end(), uint8_t{0}) != seen.end()) {
      return KestError::corrupted("vector index delta for field " + name +
                                  " adds a vector without its links or its owner");
    }
    if (!d.tombstones.empty()) {
      dead.emplace(*tombstones);
      for (uint32_t t : d.tombstones) {
        if (t >= total) return delta_ordinal_past(name, "tombstone", t, total);
        dead->add(t);
      }
    }
  }
  change_owners(out->owners, removed, added);
  // Merges move the owners of their source segments only, found through
  // the owners by segment. Each source's owners are those before the maps:
  // an owner a map moves is not moved again by another map of the delta.
  if (!d.doc_maps.empty()) {
    std::map<SegmentId, const DocMap*> by_source;
    for (const DocMap& m : d.doc_maps) by_source[m.from] = &m;
    for (const auto& [from, map] : by_source) {
      const auto it = out->owners.find(from);
      if (it == out->owners.end()) continue;
      SegmentOwners kept;
      for (const auto& [doc, ordinal] : *it->second) {
        // A map lists every document of its segment: a vector of a document
        // past it was never the segment's, and tombstoning it would lose the
        // vector of the document that owns it without a word.
        const bool dead_already = (dead ? *dead : *tombstones).contains(ordinal);
        if (doc >= map->docs.size() && !dead_already) {
          return KestError::corrupted("vector index for field " + name + " gives vector " +
                                      std::to_string(ordinal) + " to doc " + std::to_string(doc) +
                                      " of segment " + from.display() + ", which a merge moved " +
                                      "with " + std::to_string(map->docs.size()) + " docs");
        }
        const uint32_t to = doc < map->docs.size() ? map->docs[doc] : kDroppedDoc;
        // The merge drops exactly the deleted documents, so a vector it kept
        // no place for belongs to a deleted document: it stays with its old
        // owner, tombstoned.
        if (to == kDroppedDoc) {
          if (!dead) dead.emplace(*tombstones);
          dead->add(ordinal);
          kept.emplace_back(doc, ordinal);
          continue;
        }
        *out->resolver.write(ordinal, owner) = ResolverEntry{map->to, to};
        added[map->to].emplace_back(to, ordinal);
      }
      if (kept.empty()) {
        out->owners.erase(it);
      } else {
        it->second = std::make_shared<const SegmentOwners>(std::move(kept));
      }
    }
  }
  change_owners(out->owners, removed, added);
  if (dead) out->tombstones = std::make_shared<const deletion::DocBitmap>(std::move(*dead));
  out->at = position;
  if (d.count_before != kKeepsGraph) out->held_edits += d.edits.size();
  return ok();
}

std::shared_ptr<const deletion::DocBitmap> LoadedField::blocked(const SnapshotOwners& snapshot,
                                                                uint64_t& blocked_count) const {
  const deletion::DocBitmap& tomb = *tombstones;
  deletion::DocBitmap extra;
  bool any = false;
  const auto block = [&](uint32_t ordinal) {
    if (tomb.contains(ordinal)) return;
    extra.add(ordinal);
    any = true;
  };
  for (const auto& [segment, list] : owners) {
    const SnapshotOwners::Segment* it = find_segment(snapshot, segment);
    if (it == nullptr) {
      for (const auto& [doc, ordinal] : *list) block(ordinal);
      continue;
    }
    const deletion::DocBitmap* deleted = it->deleted.get();
    if (deleted == nullptr || deleted->empty()) continue;
    // Whichever is shorter is walked: the segment's deletions or its vectors.
    if (deleted->cardinality() < list->size()) {
      // Named apart: clang 14 lets no lambda capture a structured binding.
      const SegmentOwners& vectors = *list;
      deleted->for_each_until([&](uint32_t doc) {
        auto found = std::lower_bound(vectors.begin(), vectors.end(), std::pair<uint32_t, uint32_t>(doc, 0));
        for (; found != vectors.end() && found->first == doc; ++found) block(found->second);
        return true;
      });
    } else {
      for (const auto& [doc, ordinal] : *list) {
        if (deleted->contains(doc)) block(ordinal);
      }
    }
  }
  if (!any) {
    blocked_count = tomb.cardinality();
    return blocked_count == 0 ? nullptr : tombstones;
  }
  tomb.for_each_until([&](uint32_t t) {
    extra.add(t);
    return true;
  });
  blocked_count = extra.cardinality();
  return std::make_shared<const deletion::DocBitmap>(std::move(extra));
}

Result<void> LoadedField::check_owners(const std::string& label,
                                       const SnapshotOwners& snapshot) const {
  for (const auto& [segment, list] : owners) {
    const SnapshotOwners::Segment* held = find_segment(snapshot, segment);
    if (held == nullptr) continue;
    // A tombstoned vector is never returned, whoever owns it.
    for (auto it = list->rbegin(); it != list->rend() && it->first >= held->doc_count; ++it) {
      if (tombstones->contains(it->second)) continue;
      return KestError::corrupted("vector index for field " + label + " gives vector " +
                                  std::to_string(it->second) + " to doc " +
                                  std::to_string(it->first) + " of segment " +
                                  segment.display() + ", which has " +
                                  std::to_string(held->doc_count) + " docs");
    }
  }
  return ok();
}

void keep_predecessor(LoadedField& next, const std::shared_ptr<const LoadedField>& from,
                      uint64_t bytes) {
  if (bytes > kKeptPredecessorBytes || next.at.seq != from->at.seq + 1 ||
      next.at.prev_checksum != from->at.checksum) {
    return;
  }
  if (!from->predecessor) {
    next.predecessor = from;
    return;
  }
  auto bare = std::make_shared<LoadedField>(*from);
  bare->predecessor = nullptr;
  next.predecessor = std::move(bare);
}

std::vector<ResolverEntry> LoadedField::resolver_entries() const {
  std::vector<ResolverEntry> out;
  out.reserve(count());
  for (uint64_t i = 0; i < count(); ++i) out.push_back(owner_of(i));
  return out;
}

}  // namespace kest::vector
