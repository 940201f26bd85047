#pragma once

// Helpers shared by the engine's test binaries.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kest::testing {

// A fresh directory removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Seeds for randomized tests: KEST_TEST_SEED from the environment if set,
// otherwise a fixed list. Wrap each use in SCOPED_TRACE(seed).
std::vector<uint64_t> test_seeds(size_t count = 5);

// Parses hex text ("0a ff 01", spaces ignored) into bytes, for golden vectors.
std::vector<uint8_t> from_hex(const std::string& hex);
std::string to_hex(const std::vector<uint8_t>& bytes);

// Whether a child forked from a process with several threads may start
// threads of its own (the worker pool's, say): ThreadSanitizer ends such a
// child unless TSAN_OPTIONS holds die_after_fork=0, as make test-tsan sets.
bool forked_child_may_start_threads();

}  // namespace kest::testing
