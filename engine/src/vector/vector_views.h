#pragma once

// What reader snapshots search for knn: each vector field's committed chain,
// read when the first knn of a snapshot needs it (opening, refreshing and
// other searches read none of it), loaded once per process for all the
// snapshots of one file that share the chain, and searched with the
// snapshot's own deletions: a vector whose document the snapshot holds
// deleted (or whose segment it does not hold) is never a candidate, whether
// or not the chain tombstoned it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "deletion/doc_bitmap.h"
#include "storage/stored_blob.h"
#include "vector/global_hnsw.h"
#include "vector/index_chain.h"

namespace kest::vector {

// A field's committed state, loaded, searchable and never changed.
struct LoadedField {
  HnswIndex graph;
  std::vector<ResolverEntry> resolver;
  deletion::DocBitmap tombstones;
};

// The loaded chains of one file's vector fields, shared by the snapshots of
// the file in this process: the latest loaded state of each field, by the
// trailing checksum of its chain's last blob, which stands for the whole
// chain (each delta names the checksum of the blob before it).
class VectorCache {
 public:
  std::shared_ptr<const LoadedField> find(FieldId field, uint64_t chain_checksum) const;
  void keep(FieldId field, uint64_t chain_checksum, std::shared_ptr<const LoadedField> loaded);

 private:
  mutable std::mutex mu_;
  std::map<FieldId, std::pair<uint64_t, std::shared_ptr<const LoadedField>>> fields_;
};

// Whose vectors a snapshot may return: its segments (ascending id) with
// their deletions (null: none).
struct SnapshotOwners {
  std::vector<std::pair<SegmentId, std::shared_ptr<const deletion::DocBitmap>>> segments;
};

class VectorViews {
 public:
  // One field's committed chain, its blobs opened (pinned) but not read.
  struct Chain {
    FieldId field;
    std::vector<std::shared_ptr<const storage::StoredBlob>> blobs;
  };

  // cache may be null (nothing shared).
  VectorViews(std::vector<VectorFieldSpec> fields, std::vector<Chain> chains, SnapshotOwners owners,
              std::shared_ptr<VectorCache> cache);

  // The k nearest vectors of live documents; none when the field is not a
  // vector field. A damaged chain is IndexCorrupted naming the field, for
  // this field's searches only.
  Result<std::optional<VectorSearchResult>> search(FieldId field, std::span<const float> query,
                                                   uint64_t k, uint64_t num_candidates) const;

 private:
  struct FieldView {
    VectorFieldSpec spec;
    std::vector<std::shared_ptr<const storage::StoredBlob>> blobs;
    // Set by the first search (under mu_).
    std::shared_ptr<const LoadedField> loaded;
    std::shared_ptr<const deletion::DocBitmap> allowed;  // null: every vector
    std::optional<KestError> damage;
  };
  Result<void> load(FieldView& f) const;

  mutable std::mutex mu_;
  mutable std::map<FieldId, FieldView> fields_;
  SnapshotOwners owners_;
  std::shared_ptr<VectorCache> cache_;
};

}  // namespace kest::vector
