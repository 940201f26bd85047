#pragma once

// One committed state of a dense_vector field as searches read it: the
// paged graph, the owner of each vector, the tombstones, the owners by
// document (the reverse map) and where in the field's chain the state
// stands. A state never changes once made; the state of a later commit is
// made from it in proportion to what changed (after), sharing the rest, so
// that the writer and every snapshot of a file in one process hold one copy
// of the vectors between them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "deletion/doc_bitmap.h"
#include "storage/header.h"
#include "vector/format/index_chain.h"
#include "vector/kernels/cow_pages.h"
#include "vector/read/paged_graph.h"

namespace kest::vector {

// Whose vectors a snapshot may return: its segments, ascending by id.
struct SnapshotOwners {
  struct Segment {
    SegmentId id;
    // Every document of the segment, deleted ones and nested children
    // included: no vector is owned by a document past it.
    uint32_t doc_count = 0;
    std::shared_ptr<const deletion::DocBitmap> deleted;  // null: none
  };
  std::vector<Segment> segments;
};

// The last blob of the chain a state is the reading of.
struct ChainPosition {
  uint32_t seq = 0;             // its place; the base is 0
  uint64_t checksum = 0;        // its trailing checksum
  uint64_t prev_checksum = 0;   // the one before it (0 for a base)
  bool operator==(const ChainPosition&) const = default;
};

// A state whose last blob is a delta no larger than this keeps the state
// before it (its predecessor): a write joins only a last delta that fits one
// block with its own change (in its place), and the chain that leaves
// applies to that earlier state alone. Keeping the state before a larger
// delta would hold a second copy of every page it changed; should it be
// replaced, the chain is read whole.
inline constexpr uint64_t kKeptPredecessorBytes = storage::kBlockSize;

// A segment's vectors by document: (doc, ordinal), ascending.
using SegmentOwners = std::vector<std::pair<uint32_t, uint32_t>>;

struct LoadedField {
  PagedGraph graph;
  // Resolver entries per page.
  static constexpr unsigned kResolverPageShift = 10;
  CowPages<ResolverEntry> resolver{1, kResolverPageShift};
  std::shared_ptr<const deletion::DocBitmap> tombstones =
      std::make_shared<const deletion::DocBitmap>();
  std::map<SegmentId, std::shared_ptr<const SegmentOwners>> owners;
  ChainPosition at;
  // The chain's base is of the form that stands alone (the previous
  // version's): the writer's next write of the field makes a new base.
  bool standalone = false;
  // The state of the chain without its last blob, kept while that blob is a
  // delta a write may replace by one doing what it did and the write's
  // change: the chain that replacement leaves is made from this state, the
  // only one it applies to. Its own predecessor is null. Null when not kept.
  std::shared_ptr<const LoadedField> predecessor;
  // What reading the chain costs against reading a base of this state: the
  // vectors of the chain's base and the list edits its deltas hold.
  uint64_t base_count = 0;
  uint64_t held_edits = 0;

  uint64_t count() const { return resolver.size(); }
  const ResolverEntry& owner_of(uint64_t ordinal) const { return *resolver.at(ordinal); }

  // The state of a base as parse_base read it.
  static std::shared_ptr<LoadedField> whole(FieldState state, ChainPosition at, bool standalone);
  // The state of a paged graph with these owners and tombstones.
  static std::shared_ptr<LoadedField> of(PagedGraph graph, std::span<const ResolverEntry> resolver,
                                         deletion::DocBitmap tombstones, ChainPosition at,
                                         bool standalone);
  // The state of a whole chain (base first) as it was read: the base laid
  // out as pages, each delta applied as the state after it (after), the
  // state before a small last delta kept as its predecessor. A read
  // that failed as damage, and every damaged blob, is IndexCorrupted naming
  // the field; other read errors pass unchanged.
  static Result<std::shared_ptr<LoadedField>> read_chain(
      const std::string& label, Result<std::vector<std::vector<uint8_t>>> blobs,
      uint64_t mapped_dims);
  // Reads blob i of a chain's `count` into `out` (its room reused), base
  // first; asked for each in order.
  using BlobReader = std::function<Result<void>(size_t i, std::vector<uint8_t>& out)>;
  // read_chain over blobs read as it goes: each delta's bytes are read on a
  // worker beside the apply of the delta before it, and let go once it is
  // applied, so a chain of bulks is never held whole beside its graph.
  static Result<std::shared_ptr<LoadedField>> read_chain(const std::string& label, size_t count,
                                                         const BlobReader& read_blob,
                                                         uint64_t mapped_dims);
  // The state after delta d, the blob at `at`; d must follow exactly what
  // this state holds (its count of vectors is d's count before). `rows`,
  // when given, already holds the vectors d adds (the writer's own). The new
  // state keeps this one's predecessor only when `at` takes this state's
  // place after that same blob (the writer joined its change into its last
  // delta); the caller that wants this state kept as the new one's
  // predecessor sets it. Damage is IndexCorrupted.
  Result<std::shared_ptr<LoadedField>> after(const std::string& name, const Delta& d,
                                             ChainPosition at,
                                             const ChunkedRows<float>* rows = nullptr) const;
  // after() in place, for a state no other holds (a chain being read): the
  // pages only it holds are written without a copy. Without `codes`, the
  // int8 codes of the vectors d adds are left for the caller's
  // graph.update_codes.
  Result<void> advance(const std::string& name, const Delta& d, ChainPosition at,
                       const ChunkedRows<float>* rows = nullptr, bool codes = true);

  // The vectors a snapshot must never return: tombstoned, or owned by a
  // document the snapshot does not hold live (a writer that never read the
  // field leaves those untombstoned). Null when none; blocked_count tells
  // how many.
  std::shared_ptr<const deletion::DocBitmap> blocked(const SnapshotOwners& owners,
                                                     uint64_t& blocked_count) const;
  // IndexCorrupted naming the field when a vector not tombstoned is owned by
  // a document past the document count of its segment, which `owners` holds:
  // such a vector would take a place among a search's nearest that no hit
  // fills. Looks at the last owners of each segment only (they are ordered
  // by document), so a state costs in proportion to its segments.
  Result<void> check_owners(const std::string& label, const SnapshotOwners& owners) const;

  // Flat copies (tests and the writer's load).
  std::vector<ResolverEntry> resolver_entries() const;
};

// Keeps `from` as next's predecessor when next was made from it by a delta
// of `bytes` bytes that a write may replace, and that delta follows from's
// last blob: its place is the next one, and the blob before it has from's
// checksum. The state kept holds no predecessor of its own, so that states
// never hold a line of earlier ones.
void keep_predecessor(LoadedField& next, const std::shared_ptr<const LoadedField>& from,
                      uint64_t bytes);

}  // namespace kest::vector
