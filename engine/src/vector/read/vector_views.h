#pragma once

// What reader snapshots search for knn: each vector field's committed chain,
// read when the first knn of a snapshot needs it (opening, refreshing and
// other searches read none of it), loaded once per process for all the
// snapshots of one file, and searched with the snapshot's own deletions: a
// vector whose document the snapshot holds deleted (or whose segment it does
// not hold) is never a candidate, whether or not the chain tombstoned it.
// A snapshot of a later commit takes the state the writer of this process
// made for it, or applies to the latest loaded state the blobs another
// process appended after it: only a new base is read whole.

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
#include "vector/field_spec.h"
#include "vector/format/index_chain.h"
#include "vector/read/loaded_field.h"

namespace kest::vector {

// The latest loaded states of each vector field of one file, shared by the
// writer and the snapshots of the file in this process. A snapshot whose
// chain is one of these states', or extends it, takes it (applying only the
// blobs after it); the writer makes the state of each commit it makes from
// the state of the commit before. A few recent states are kept, so that a
// snapshot older than the newest finds its own: they share all but the pages
// their commits changed.
class VectorCache {
 public:
  static constexpr size_t kKeptStates = 4;

  // The kept state of the field's newest commit (the highest generation;
  // of those, the most recently kept), or null.
  std::shared_ptr<const LoadedField> latest(FieldId field) const;
  // The kept state whose last blob has this checksum, or null.
  std::shared_ptr<const LoadedField> find(FieldId field, uint64_t checksum) const;
  // The kept states, most recently kept first.
  std::vector<std::shared_ptr<const LoadedField>> states(FieldId field) const;
  // Keeps the state of the field's chain as of the commit of this
  // generation, dropping the states of older commits that nothing else
  // holds, and the least recently kept beyond kKeptStates.
  void keep(FieldId field, std::shared_ptr<const LoadedField> loaded, uint64_t generation);
  // Drops the field's kept states that nothing but this cache holds. The
  // writer lets them go before a linking that rewrites lists across its
  // graph, whose pages they share: the pages no snapshot holds are then
  // written in place rather than copied. A snapshot that has not searched
  // yet extends or reads its chain instead.
  void let_go(FieldId field);

 private:
  struct Kept {
    std::shared_ptr<const LoadedField> state;
    uint64_t generation = 0;
  };
  mutable std::mutex mu_;
  std::map<FieldId, std::vector<Kept>> fields_;
};

class VectorViews {
 public:
  // One field's committed chain, its blobs opened (pinned) but not read.
  struct Chain {
    FieldId field;
    std::vector<std::shared_ptr<const storage::StoredBlob>> blobs;
  };

  // cache may be null (nothing shared); generation is the commit's.
  VectorViews(std::vector<VectorFieldSpec> fields, std::vector<Chain> chains, SnapshotOwners owners,
              std::shared_ptr<VectorCache> cache, uint64_t generation = 0);

  // The k nearest vectors of live documents; none when the field is not a
  // vector field. A damaged chain, or one giving a vector to a document past
  // its segment's document count (LoadedField::check_owners), is
  // IndexCorrupted naming the field, for this field's searches only.
  Result<std::optional<VectorSearchResult>> search(FieldId field, std::span<const float> query,
                                                   uint64_t k, uint64_t num_candidates) const;

  // Test-only hooks.
  // The field's state as the first search loads it (loading it now); null
  // for a field that is not a vector field.
  Result<std::shared_ptr<const LoadedField>> test_state(FieldId field) const;
  const SnapshotOwners& test_owners() const { return owners_; }
  // The cache's state of exactly this snapshot's chain, which its first
  // search takes without reading a blob; null when there is none.
  std::shared_ptr<const LoadedField> test_kept_state(FieldId field) const;
  // These views with another cache (null: every chain is read whole), with
  // nothing loaded yet.
  std::shared_ptr<VectorViews> test_with_cache(std::shared_ptr<VectorCache> cache) const;

 private:
  struct FieldView {
    VectorFieldSpec spec;
    std::vector<std::shared_ptr<const storage::StoredBlob>> blobs;
    // Set by the first search (under mu_).
    std::shared_ptr<const LoadedField> loaded;
    std::shared_ptr<const deletion::DocBitmap> blocked;  // null: none
    uint64_t blocked_count = 0;
    std::optional<KestError> damage;
  };
  Result<void> load(FieldView& f) const;
  Result<std::shared_ptr<const LoadedField>> read_whole_chain(const FieldView& f,
                                                              const std::string& label) const;
  std::shared_ptr<const LoadedField> extend(const FieldView& f, const std::string& label,
                                            std::shared_ptr<const LoadedField> from) const;

  mutable std::mutex mu_;
  mutable std::map<FieldId, FieldView> fields_;
  SnapshotOwners owners_;
  std::shared_ptr<VectorCache> cache_;
  uint64_t generation_ = 0;
};

}  // namespace kest::vector
