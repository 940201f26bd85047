#pragma once

// An unnamed file beside the index for bytes a writer reads back before its
// commit (a merge's spilled payloads). Scratch kept in the index file itself
// had to lie past the end whenever no free run fit it, and the segment it
// was copied into then went after it: the file stayed longer by the scratch
// for good, since blocks are never given back. Here the scratch takes disk
// only while it is held and leaves nothing behind, a crash included: it is
// made with O_TMPFILE, or, where the file system lacks that, created under
// a unique name and unlinked at once.
//
// A child forked while a scratch file is held would keep its descriptor, and
// with it the file's disk space, until it exits or execs, though it never
// uses the file (the thread that held it is gone there). So the fork rule
// closes every scratch descriptor in the child, and a scratch file made
// before a fork neither uses nor closes its descriptor number afterwards.

#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"
#include "storage/file_io.h"

namespace kest::storage {

class ScratchFile {
 public:
  // In directory `dir` (that of the index, so that the scratch takes space
  // where the index does rather than in a memory-backed /tmp). Io when the
  // directory cannot hold a file.
  static Result<ScratchFile> create(const std::string& dir, FileIo& io);
  ~ScratchFile();
  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes);
  Result<void> read_at(uint64_t offset, std::span<uint8_t> out);

  // The scratch file's descriptor, for tests that look for it.
  int test_fd() const noexcept { return fd_; }

  // Where the process's scratch descriptors are listed for the fork rule.
  struct Listing;

 private:
  ScratchFile(int fd, FileIo& io, Listing* listing) : fd_(fd), io_(&io), listing_(listing) {}
  // Closes the descriptor and takes it off the list, in the process that
  // made it; a child forked since leaves both alone (the fork closed it).
  void release() noexcept;

  int fd_ = -1;
  FileIo* io_ = nullptr;
  Listing* listing_ = nullptr;  // owned; null once moved from
};

// The directory that holds the file at `path`, made absolute against the
// working directory now, so that a later change of it does not move the
// scratch elsewhere; empty when the working directory cannot be read.
std::string directory_of(const std::string& path);

}  // namespace kest::storage
