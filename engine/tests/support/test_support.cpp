/*
 * Implements the shared test helpers: per-object temporary directories, the seed list for
 * randomized tests, conversion between hex text and bytes for golden vectors, and the
 * ThreadSanitizer fork check. The helpers are independent of one another; the only state is
 * TempDir's process-wide counter.
 */
#include "support/test_support.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace kest::testing {

TempDir::TempDir() {
  // One counter for every TempDir in the process, atomic so objects made on different threads
  // still get distinct names; the pid in the name keeps concurrent test binaries apart.
  static std::atomic<uint64_t> counter{0};
  const char* base = std::getenv("KEST_TEST_TMPDIR");
  std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  path_ = root / ("kest-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  // A leftover directory with the same name, from an earlier process that had the same pid, is
  // cleared so each test starts empty.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor; the
  // failure is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<uint64_t> test_seeds(size_t count) {
  if (const char* env = std::getenv("KEST_TEST_SEED")) {
    // When set, the variable overrides count and exactly one seed is returned; strtoull reads base
    // 10 and yields 0 for text that is not a number.
    return {std::strtoull(env, nullptr, 10)};
  }
  static const uint64_t kSeeds[] = {1, 42, 20261212, 0x9e3779b97f4a7c15ull, 7777,
                                    31337, 123456789, 987654321, 55, 2024};
  std::vector<uint64_t> out;
  // A count larger than the fixed list returns only the list's seeds.
  for (size_t i = 0; i < count && i < std::size(kSeeds); ++i) out.push_back(kSeeds[i]);
  return out;
}

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == '\n' || c == '\t') continue;
    else throw std::invalid_argument("bad hex digit");
    // hi holds the first digit of a pair until the second arrives: "0a" gives 0 then 0*16+10 = 10.
    // Whitespace is skipped even inside a pair, so "f f" gives 255.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Lowercase bytes joined by single spaces, a form from_hex reads back.
    if (i) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

bool forked_child_may_start_threads() {
#if defined(__SANITIZE_THREAD__)
  const char* options = std::getenv("TSAN_OPTIONS");
  return options != nullptr && std::string_view(options).find("die_after_fork=0") != std::string_view::npos;
#else
  // Outside ThreadSanitizer builds there is no restriction to check.
  return true;
#endif
}

}  // namespace kest::testing
