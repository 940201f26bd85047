#include "index/writer_core.h"

#include <unistd.h>

#include <unordered_map>
#include <utility>

namespace kest::index {
namespace {

// Every live writer core of this process by its file. A core owns its writer,
// which holds the file, so a key is never reused while its core lives; an
// entry whose core has gone is replaced or swept on the next registration.
struct CoreRegistry {
  struct Entry {
    std::weak_ptr<WriterCore> core;
    // A child process after fork() must not share its parent's writer: it
    // holds none of the parent's locks (its own file object is another key,
    // but the entry is checked too).
    pid_t pid = 0;
  };
  std::mutex mu;
  std::unordered_map<const storage::IndexFile*, Entry> cores;

  static CoreRegistry& instance() {
    static CoreRegistry* registry = new CoreRegistry();  // outlives static destructors
    return *registry;
  }
};

}  // namespace

Result<std::shared_ptr<WriterCore>> share_writer_core(
    const std::shared_ptr<storage::IndexFile>& file,
    const std::function<Result<std::unique_ptr<writer::IndexWriter>>()>& make) {
  CoreRegistry& registry = CoreRegistry::instance();
  std::lock_guard lock(registry.mu);
  const pid_t pid = ::getpid();
  if (auto it = registry.cores.find(file.get()); it != registry.cores.end()) {
    if (it->second.pid == pid) {
      if (std::shared_ptr<WriterCore> live = it->second.core.lock()) return live;
    }
  }
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<writer::IndexWriter> made, make());
  auto core = std::make_shared<WriterCore>();
  core->writer = std::move(made);
  std::erase_if(registry.cores, [](const auto& entry) { return entry.second.core.expired(); });
  registry.cores[file.get()] = CoreRegistry::Entry{core, pid};
  return core;
}

}  // namespace kest::index
