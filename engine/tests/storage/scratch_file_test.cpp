#include "storage/scratch_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "storage/storage_test_util.h"
#include "support/test_support.h"

namespace kest::storage {
namespace {

bool same_file(int fd, const struct stat& st) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// A child forked while a scratch file is held has no descriptor of it (the
// file's space would stay taken until the child exits), and dropping the
// inherited object there leaves alone whatever file its number names by
// then. The parent goes on using its scratch file.
TEST(ScratchFile, ForkedChildKeepsNoDescriptorOfIt) {
  kest::testing::TempDir tmp;
  std::optional<ScratchFile> scratch =
      ScratchFile::create(tmp.path().string(), posix_file_io()).value();
  const std::vector<uint8_t> bytes = testing::pattern(5000, 1);
  ASSERT_TRUE(scratch->write_at(0, bytes).has_value());
  const int fd = scratch->test_fd();
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);

  const pid_t child = testing::spawn([&] {
    for (int other = 0; other < 1024; ++other) {
      if (same_file(other, st)) return 1;
    }
    // The lowest free number: most likely the one the scratch file had.
    const int reused = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (reused < 0) return 2;
    struct stat before {};
    if (::fstat(reused, &before) != 0) return 3;
    scratch.reset();
    return same_file(reused, before) ? 0 : 4;
  });
  EXPECT_EQ(testing::wait_exit_code(child), 0);

  std::vector<uint8_t> back(bytes.size());
  ASSERT_TRUE(scratch->read_at(0, back).has_value());
  EXPECT_EQ(back, bytes);
  EXPECT_TRUE(same_file(fd, st));
}

}  // namespace
}  // namespace kest::storage
