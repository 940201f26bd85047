#include "storage/scratch_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace kest::storage {

namespace {

// A named file unlinked at once: the name exists only between the two
// calls, and says what left it should a crash fall between them.
int create_unlinked(const std::string& dir) {
  std::string name = dir + "/.kest-merge-scratch-XXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (::unlink(buf.data()) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

Result<ScratchFile> ScratchFile::create(const std::string& dir, FileIo& io) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Refused by file systems without unnamed files (EOPNOTSUPP, or EISDIR
  // from kernels that do not know the flag): a named file, unlinked at once.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    fd = create_unlinked(dir);
  }
  if (fd < 0) return KestError::io(errno);
  return ScratchFile(fd, io);
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) ::close(fd_);
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), io_(other.io_) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  fd_ = std::exchange(other.fd_, -1);
  io_ = other.io_;
  return *this;
}

Result<void> ScratchFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  return io_->write_at(fd_, offset, bytes);
}

Result<void> ScratchFile::read_at(uint64_t offset, std::span<uint8_t> out) {
  return io_->read_at(fd_, offset, out);
}

std::string directory_of(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // Without a working directory to resolve against, none: the caller then
  // keeps its scratch in the index file.
  if (error) return {};
  return absolute.parent_path().string();
}

}  // namespace kest::storage
