#include "storage/block_pins.h"

#include <algorithm>

#include "storage/index_file.h"

namespace kest::storage {
namespace {

struct PinToken {
  std::shared_ptr<IndexFile> file;
  uint64_t id;
};

}  // namespace

bool BlockPins::overlaps(uint64_t start, uint64_t count) const {
  const uint64_t end = start + count;
  std::lock_guard lock(mu_);
  return std::any_of(runs_.begin(), runs_.end(),
                     [&](const Run& r) { return r.start < end && start < r.end; });
}

size_t BlockPins::size() const {
  std::lock_guard lock(mu_);
  return runs_.size();
}

uint64_t BlockPins::add(uint64_t start, uint64_t end) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  runs_.push_back(Run{id, start, end});
  return id;
}

void BlockPins::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(runs_, [id](const Run& r) { return r.id == id; });
}

std::shared_ptr<const void> BlockPins::pin(std::shared_ptr<IndexFile> file, uint64_t start,
                                           uint64_t count) {
  const uint64_t id = file->pins().add(start, start + count);
  auto* token = new PinToken{std::move(file), id};
  return std::shared_ptr<const void>(token, [](const void* p) {
    const auto* t = static_cast<const PinToken*>(p);
    // In a child forked since the pin was taken the pins are the parent's
    // (whose threads may have held their mutex at the fork), and nothing
    // allocates from that file here.
    if (t->file->made_here()) t->file->pins().remove(t->id);
    delete t;
  });
}

}  // namespace kest::storage
