#include "storage/stored_blob.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace kest::storage {

StoredBlob::StoredBlob(std::shared_ptr<IndexFile> file, FileIo& io,
                       std::shared_ptr<const void> pin, uint64_t file_offset, uint64_t length,
                       std::string what, uint64_t holds, uint64_t header)
    : file_(std::move(file)),
      io_(io),
      pin_(std::move(pin)),
      file_offset_(file_offset),
      length_(length),
      what_(std::move(what)),
      holds_(holds),
      header_(header) {}

Result<void> StoredBlob::read(uint64_t offset, std::span<uint8_t> out) const {
  const uint64_t length = out.size();
  if (offset > length_ || length > length_ - offset) {
    return KestError::corrupted(what_ + ": range of " + std::to_string(length) +
                                " bytes at offset " + std::to_string(offset) +
                                " lies outside its " + std::to_string(length_) + " bytes");
  }
  // Read in a child forked since: this process holds no lock on the file,
  // so commits of the parent or of other processes may have freed and
  // rewritten the blob's blocks.
  if (!file_->made_here()) [[unlikely]] return KestError::io_text(std::string(kOpenedBeforeFork));
  const uint64_t at = file_offset_ + offset;
  Result<void> read = io_.read_at(file_->fd(), at, out);
  if (read) return read;
  // The file may have been shortened since the commit naming the blob was
  // loaded, which a read past its end reports only as a short read. The
  // size is asked after a failed read only: a first query reads dozens of
  // blocks one by one, and each paid a second system call for it.
  KEST_ASSIGN_OR_RETURN(uint64_t file_size, io_.file_size(file_->fd()));
  if (at > file_size || length > file_size - at) {
    return failed_check(KestError::corrupted(
        what_ + " extends past the end of the file: needs " + std::to_string(length) +
        " bytes at offset " + std::to_string(at) + ", file has " + std::to_string(file_size)));
  }
  return read;
}

// A commit always rewrites the header (a new root in the other slot), so a
// header unchanged to the byte means the blocks are still the commit's. A
// header that cannot be read is not the commit's either: a search made now
// would find out what the file holds, damage included.
KestError StoredBlob::failed_check(KestError damage) const {
  if (held() || !file_->made_here()) return damage;
  std::vector<uint8_t> bytes(kHeaderSize);
  std::shared_lock guard(file_->header_mutex());
  if (io_.read_at(file_->fd(), 0, bytes) && header::fingerprint(bytes) == header_) return damage;
  return KestError::io_text(std::string(kChangedSinceRead));
}

}  // namespace kest::storage
