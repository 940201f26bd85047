#pragma once

// The write side of one index file, shared by every handle of that file in
// this process.
//
// Every handle of one file in a process shares its byte-range locks (one
// descriptor per file), so nothing outside kest keeps two handles of one
// process from writing the same file in turn; and a writer keeps state
// (its segment list, the segments its deletion marks name, its vector
// ordinals and tombstones, its segment ids, its lock) that another writer's
// commits would make stale. There is no such other writer: every
// handle's write and maintenance call works on the one writer of this
// process, in its turn, and no other process commits while this one has the
// file open (a commit waits until every other process has closed it). The
// writer's checks against a stale state (reloading the commit under the
// write lock, refusing a mapping changed since, merging the persisted
// deletions, reloading changed vector indexes) stay as a safety net: they
// fire when this process lost its locks (unlocked through kest's descriptor
// by other code of the process) or another program ignored them.
// Each handle keeps its own reading snapshot and settings.

#include <functional>
#include <memory>
#include <mutex>

#include "core/result.h"
#include "index/write_turns.h"
#include "storage/index_file.h"
#include "vector/read/vector_views.h"
#include "writer/index_writer.h"

namespace kest::index {

struct CoreSlot;

struct WriterCore {
  // The second lock of the index's lock order (after a handle's transaction
  // gate): writes and maintenance hold their turn for their whole work.
  WriteTurns mu;
  // Never null; guarded by mu, except registry(), which is fixed.
  std::unique_ptr<writer::IndexWriter> writer;
  // The loaded vector chains of the file, shared by its snapshots.
  std::shared_ptr<vector::VectorCache> vector_cache = std::make_shared<vector::VectorCache>();
  // The file's registry slot, kept while the core lives.
  std::shared_ptr<CoreSlot> slot;
};

// The writer core of `file` in this process: the one another live handle of
// the file shares, or else one made by `make` and registered for the handles
// that come after. `make`'s error comes back unchanged (nothing registered).
// Runs `make` under the file's own slot, so that two threads opening one
// file at once never make two writers of it, while the opens of other files
// go on.
Result<std::shared_ptr<WriterCore>> share_writer_core(
    const std::shared_ptr<storage::IndexFile>& file,
    const std::function<Result<std::unique_ptr<writer::IndexWriter>>()>& make);

// Gives the write lock back when the call that took it ends without having
// committed: it changed nothing, or what it changed was taken back. The
// writer keeps the lock only while it holds something written or staged
// (release_unused_lock checks), so a call that found the lock held leaves it
// held, and one that found it free leaves it free.
class LockRestore {
 public:
  explicit LockRestore(writer::IndexWriter& writer)
      : writer_(writer),
        held_before_(writer.storage().lock_state() >= storage::LockState::Reserved) {}
  ~LockRestore() {
    if (!held_before_) writer_.release_unused_lock();
  }
  LockRestore(const LockRestore&) = delete;
  LockRestore& operator=(const LockRestore&) = delete;

 private:
  writer::IndexWriter& writer_;
  const bool held_before_;
};

}  // namespace kest::index
