#pragma once

// Helpers shared by the container's tests: file bytes, committed state as a
// comparable value, allocation invariants and child processes.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "storage/single_file_directory.h"

namespace kest::storage::testing {

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> out(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

inline void overwrite(const std::string& path, uint64_t offset, std::span<const uint8_t> bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void flip_byte(const std::string& path, uint64_t offset) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0xff);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(&c, 1);
}

// Deterministic content that differs by seed and length.
inline std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
  std::vector<uint8_t> out(n);
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + n + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

// Everything a commit makes visible, read back through the public interface.
struct CommittedState {
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> segments;  // in stored order
  // Each field's chain of vector blobs, laid end to end.
  std::map<uint16_t, std::vector<uint8_t>> vectors;
  std::vector<uint8_t> user_metadata;
  bool operator==(const CommittedState&) const = default;
};

inline Result<CommittedState> state_of(Storage& s) {
  CommittedState out;
  for (const auto& e : s.segments()) {
    KEST_ASSIGN_OR_RETURN(auto bytes, s.read_segment(e.id));
    out.segments.push_back({e.id.value, std::move(bytes)});
  }
  for (FieldId f : s.vector_index_fields()) {
    std::vector<uint8_t>& chain = out.vectors[f.value];
    for (const VectorIndexEntry& e : s.vector_chain(f)) {
      KEST_ASSIGN_OR_RETURN(auto blob, s.open_vector_blob(e));
      std::vector<uint8_t> bytes(blob->size());
      KEST_TRY(blob->read(0, bytes));
      chain.insert(chain.end(), bytes.begin(), bytes.end());
    }
  }
  auto um = s.user_metadata();
  out.user_metadata.assign(um.begin(), um.end());
  return out;
}

// A field's committed chain, each blob read as the writer reads it (none:
// the field has no chain).
inline Result<std::vector<std::vector<uint8_t>>> chain_blobs(SingleFileDirectory& s, FieldId f) {
  std::vector<std::vector<uint8_t>> out;
  for (const VectorIndexEntry& e : s.vector_chain(f)) {
    KEST_ASSIGN_OR_RETURN(auto blob, s.read_vector_blob(e));
    out.push_back(std::move(blob));
  }
  return out;
}

inline Result<CommittedState> state_of_file(const std::string& path) {
  KEST_ASSIGN_OR_RETURN(auto dir, SingleFileDirectory::open(path));
  return state_of(*dir);
}

// No block is both free and used, or used twice, and nothing lies past the
// high-water mark.
inline void expect_sound_allocation(const SingleFileDirectory& dir) {
  const MetadataSnapshot& c = dir.committed();
  std::vector<BlockRange> all;
  for (const auto& e : c.segments) all.push_back({e.start_block, e.start_block + e.block_count});
  for (const auto& e : c.vector_indexes) {
    all.push_back({e.start_block, e.start_block + e.block_count});
  }
  for (const auto& e : c.free_extents) all.push_back({e.start_block, e.start_block + e.block_count});
  const auto& root = dir.header().root(dir.header().active);
  if (root) all.push_back({root->block, root->block + 1});
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.start < b.start; });
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_LE(all[i].end, c.next_block);
    if (i > 0) {
      EXPECT_LE(all[i - 1].end, all[i].start) << "overlap at block " << all[i].start;
    }
  }
}

// Runs f in a child process, which exits with f's return value (never
// returning into the test framework).
template <typename F>
pid_t spawn(F&& f) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = f();
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

inline int wait_exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// A one-way signal between processes.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void signal() { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }
  bool wait() {
    char c;
    return ::read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace kest::storage::testing
