#pragma once

// Block runs that readers of this process may still read. Segment readers
// read their components on first use, long after the commit that listed the
// segment was loaded, and results keep old snapshots alive; a later commit
// may meanwhile drop the segment and free its blocks. Allocation skips
// pinned runs, so a block is rewritten only once no reader can read it.
//
// Other processes cannot commit while this process holds the file open (a
// commit waits for every other process's shared lock), and while it does
// their writers take no block that is free in the latest commit, so pins
// are only needed within the process, where every handle of a file shares
// one IndexFile and thus one BlockPins.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kest::storage {

class IndexFile;

class BlockPins {
 public:
  // Whether any pinned run shares a block with [start, start + count).
  bool overlaps(uint64_t start, uint64_t count) const;
  // Pinned runs, for tests.
  size_t size() const;

  // Pins [start, start + count) of the file until the returned token is
  // dropped; the token keeps the file open.
  static std::shared_ptr<const void> pin(std::shared_ptr<IndexFile> file, uint64_t start,
                                         uint64_t count);

 private:
  struct Run {
    uint64_t id;
    uint64_t start;
    uint64_t end;
  };
  uint64_t add(uint64_t start, uint64_t end);
  void remove(uint64_t id);

  mutable std::mutex mu_;
  std::vector<Run> runs_;  // few: one per segment or vector blob a reader holds
  uint64_t next_id_ = 0;
};

}  // namespace kest::storage
