// Storage container throughput: commits per second for a small segment, and
// the time to open an index file listing 1,000 segments.
//
// Usage: storage_bench [directory]   (default: the system temp directory)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/single_file_directory.h"

namespace {

using Clock = std::chrono::steady_clock;
using kest::SegmentId;
using kest::storage::SingleFileDirectory;

constexpr int kCommits = 200;
constexpr size_t kSmallSegmentBytes = 4096;
constexpr int kSegmentsForOpen = 1000;
constexpr int kOpenRepeats = 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int fail(const char* what, const kest::KestError& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.display().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  const std::string path = (dir / ("kest-storage-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(path);
  const std::vector<uint8_t> segment(kSmallSegmentBytes, 0x5a);

  auto created = SingleFileDirectory::create(path);
  if (!created) return fail("create", created.error());
  auto& storage = **created;

  auto start = Clock::now();
  // Segment ids run from 1 to kCommits, and each pass times one write plus its commit, so
  // commit_secs covers 200 commits of a 4096-byte segment.
  for (int i = 1; i <= kCommits; ++i) {
    if (auto r = storage.write_segment(SegmentId(static_cast<uint64_t>(i)), segment); !r) {
      return fail("write_segment", r.error());
    }
    if (auto r = storage.commit(); !r) return fail("commit", r.error());
  }
  const double commit_secs = seconds_since(start);
  std::printf("commit of one %zu-byte segment: %.1f commits/s (%.3f ms each, %d commits)\n",
              kSmallSegmentBytes, kCommits / commit_secs, 1000 * commit_secs / kCommits,
              kCommits);

  // Ids kCommits + 1 to kSegmentsForOpen are 800 more segments, published together by the single
  // commit below, which brings the listing to 1000 distinct ids.
  for (int i = kCommits + 1; i <= kSegmentsForOpen; ++i) {
    if (auto r = storage.write_segment(SegmentId(static_cast<uint64_t>(i)), segment); !r) {
      return fail("write_segment", r.error());
    }
  }
  if (auto r = storage.commit(); !r) return fail("commit", r.error());
  // Destroys the directory object, so each open below must read the listing back from the file;
  // storage refers to that object and must not be used after this line.
  created->reset();

  start = Clock::now();
  for (int i = 0; i < kOpenRepeats; ++i) {
    auto opened = SingleFileDirectory::open(path);
    if (!opened) return fail("open", opened.error());
    // The count must match both phases together (200 + 800), which confirms that every committed
    // segment is listed.
    if ((*opened)->segments().size() != kSegmentsForOpen) {
      std::fprintf(stderr, "open: expected %d segments\n", kSegmentsForOpen);
      return 1;
    }
  }
  // This is the mean of the 20 opens, and each open's result is dropped before the next one
  // starts.
  const double open_secs = seconds_since(start) / kOpenRepeats;
  std::printf("open with %d segments: %.3f ms\n", kSegmentsForOpen, 1000 * open_secs);
  std::filesystem::remove(path);
  return 0;
}
