#include "index/writer_core.h"

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/fork_generation.h"

namespace kest::index {

// Where the writer core of one file is made: its own mutex serialises the
// opens of that file, so that two threads opening it at once never make two
// writers of it, while opens of other files, which may read their files for
// a while, never wait for it. A live core keeps its slot.
struct CoreSlot {
  std::mutex mu;
  std::weak_ptr<WriterCore> core;  // guarded by mu
};

namespace {

// Every file's slot in this process. A core owns its writer, which holds the
// file, so a key is never reused while its core lives; an entry whose slot
// has gone is replaced or swept on the next lookup. The registry's mutex
// guards the lookup only, never file work.
struct CoreRegistry {
  std::mutex mu;
  std::unordered_map<const storage::IndexFile*, std::weak_ptr<CoreSlot>> slots;
  // The loaded vector states of each file by (device, inode), while anything
  // (a core, a snapshot, search results) holds them: a handle opened after
  // the last one was gone, and after other processes committed, applies
  // only their new blobs to the states this process loaded before.
  std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<vector::VectorCache>> vector_caches;
};

// Made at load and never destroyed: it outlives static destructors, and the
// child's handler never has to make it.
CoreRegistry* const g_registry = new CoreRegistry();

// A child process after fork() starts with an empty registry: the parent's
// writers hold none of the child's locks (the child opens its files anew, as
// other file objects), and a parent thread may have held the registry's mutex
// at the fork.
void start_child_registry() noexcept { make_afresh(*g_registry); }

const ForkHandler kRegistryAcrossFork({.in_child = &start_child_registry});

CoreRegistry& registry() { return *g_registry; }

}  // namespace

Result<std::shared_ptr<WriterCore>> share_writer_core(
    const std::shared_ptr<storage::IndexFile>& file,
    const std::function<Result<std::unique_ptr<writer::IndexWriter>>()>& make) {
  CoreRegistry& cores = registry();
  std::shared_ptr<CoreSlot> slot;
  {
    std::lock_guard lock(cores.mu);
    if (auto it = cores.slots.find(file.get()); it != cores.slots.end()) slot = it->second.lock();
    if (!slot) {
      std::erase_if(cores.slots, [](const auto& entry) { return entry.second.expired(); });
      slot = std::make_shared<CoreSlot>();
      cores.slots[file.get()] = slot;
    }
  }
  std::lock_guard lock(slot->mu);
  if (std::shared_ptr<WriterCore> live = slot->core.lock()) return live;
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<writer::IndexWriter> made, make());
  auto core = std::make_shared<WriterCore>();
  {
    std::lock_guard registry_lock(cores.mu);
    std::weak_ptr<vector::VectorCache>& kept =
        cores.vector_caches[{file->device(), file->inode()}];
    if (std::shared_ptr<vector::VectorCache> cache = kept.lock()) {
      core->vector_cache = std::move(cache);
    } else {
      kept = core->vector_cache;
    }
    std::erase_if(cores.vector_caches, [](const auto& entry) { return entry.second.expired(); });
  }
  core->writer = std::move(made);
  core->writer->set_vector_cache(core->vector_cache);
  core->slot = slot;
  slot->core = core;
  return core;
}

}  // namespace kest::index
