#include "index/writer_core.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/fork_generation.h"

namespace kest::index {
namespace {

// Every live writer core of this process by its file. A core owns its writer,
// which holds the file, so a key is never reused while its core lives; an
// entry whose core has gone is replaced or swept on the next registration.
struct CoreRegistry {
  std::mutex mu;
  std::unordered_map<const storage::IndexFile*, std::weak_ptr<WriterCore>> cores;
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
  std::lock_guard lock(cores.mu);
  if (auto it = cores.cores.find(file.get()); it != cores.cores.end()) {
    if (std::shared_ptr<WriterCore> live = it->second.lock()) return live;
  }
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<writer::IndexWriter> made, make());
  auto core = std::make_shared<WriterCore>();
  core->writer = std::move(made);
  std::erase_if(cores.cores, [](const auto& entry) { return entry.second.expired(); });
  cores.cores[file.get()] = core;
  return core;
}

}  // namespace kest::index
