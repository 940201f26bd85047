/*
 * Encodes and decodes the fixed header laid out in header.h. to_bytes stores the fields in the
 * first sector, then repeats them with a checksum in the copy. The two readers pass their bytes to
 * the same parse_fields checks. from_bytes treats a first sector it cannot read as an error.
 * copy_from_bytes instead reports a short buffer, or a copy whose checksum fails, as no copy, and
 * leaves the choice between the two to its caller.
 */
#include "storage/header.h"

#include <algorithm>
#include <string>

#include "core/bytes.h"
#include "storage/payload_hash.h"

namespace kest::storage {

namespace {
constexpr size_t kRootAOffset = 16;
constexpr size_t kRootBOffset = 32;
constexpr size_t kActiveOffset = 48;
static_assert(kActiveOffset + 1 == kHeaderFieldsSize);
static_assert(kHeaderFieldsSize <= kHeaderCopyChecksumOffset);
// The copy begins on a 512-byte sector boundary and ends within the header's kHeaderSize bytes.
static_assert(kHeaderCopyOffset % 512 == 0 && kHeaderCopyOffset + kHeaderCopySize <= kHeaderSize);

std::optional<RootPointer> read_root(const uint8_t* p) {
  const uint64_t block = load_le64(p);
  // An empty slot's checksum field is never read; write_root stores zero there, so an empty root
  // round-trips as none.
  if (block == kEmptySlot) return std::nullopt;
  return RootPointer{block, load_le64(p + 8)};
}

void write_root(uint8_t* p, const std::optional<RootPointer>& root) {
  store_le64(p, root ? root->block : kEmptySlot);
  store_le64(p + 8, root ? root->checksum : 0);
}

bool has_magic(std::span<const uint8_t> bytes) {
  return bytes.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.data());
}

// The fields at p (the first sector's or the copy's), checked in order.
// REQUIRES: kHeaderFieldsSize bytes at p, which begin with the magic.
Result<FileHeader> parse_fields(const uint8_t* p) {
  FileHeader h;
  h.version = load_le32(p + 8);
  // Newer versions are checked before older ones, so version 9 reads as unsupported and version 7
  // asks for a rebuild; only kFormatVersion gets through.
  if (h.version > kFormatVersion) {
    return KestError::corrupted("unsupported format version " + std::to_string(h.version) +
                                " (max supported: " + std::to_string(kFormatVersion) + ")");
  }
  if (h.version < kFormatVersion) {
    return KestError::corrupted("format version " + std::to_string(h.version) +
                                " is not supported; rebuild this index for v" +
                                std::to_string(kFormatVersion));
  }
  h.block_size = load_le32(p + 12);
  if (h.block_size != kBlockSize) {
    return KestError::corrupted("unexpected block size " + std::to_string(h.block_size) +
                                " (expected " + std::to_string(kBlockSize) + ")");
  }
  h.active = p[kActiveOffset];
  if (h.active > 1) {
    return KestError::corrupted("invalid active root flag: " + std::to_string(h.active));
  }
  h.root_a = read_root(p + kRootAOffset);
  h.root_b = read_root(p + kRootBOffset);
  return h;
}

}  // namespace

Result<FileHeader> FileHeader::from_bytes(std::span<const uint8_t> bytes) {
  // The magic first: an empty or short file that does not begin with it is
  // not an index file at all, which says more than a truncated header.
  if (!has_magic(bytes)) {
    return KestError::corrupted("invalid magic bytes \xE2\x80\x94 not a Kest index file");
  }
  // A buffer that begins with the magic but is shorter than kHeaderSize, say 100 bytes, is
  // reported as truncated rather than parsed.
  if (bytes.size() < kHeaderSize) {
    return ByteReader(bytes, "file header").truncated(kHeaderSize);
  }
  return parse_fields(bytes.data());
}

Result<std::optional<FileHeader>> FileHeader::copy_from_bytes(std::span<const uint8_t> bytes) {
  using Out = std::optional<FileHeader>;
  if (bytes.size() < kHeaderSize) return Out();
  const std::span<const uint8_t> copy = bytes.subspan(kHeaderCopyOffset, kHeaderCopySize);
  const uint64_t stored = load_le64(copy.data() + kHeaderCopyChecksumOffset);
  // The checksum is checked before the magic. A copy that fails it counts as absent, so damage
  // there never fails a read. A copy that passes it but lacks the magic is reported as corruption.
  if (header::xxh3_checksum(copy.first(kHeaderCopyChecksumOffset)) != stored) return Out();
  if (!has_magic(copy)) {
    return KestError::corrupted("invalid magic bytes \xE2\x80\x94 not a Kest index file");
  }
  KEST_ASSIGN_OR_RETURN(FileHeader h, parse_fields(copy.data()));
  return Out(std::move(h));
}

std::vector<uint8_t> FileHeader::to_bytes() const {
  std::vector<uint8_t> out(kHeaderSize, 0);
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  store_le32(out.data() + 8, version);
  store_le32(out.data() + 12, block_size);
  write_root(out.data() + kRootAOffset, root_a);
  write_root(out.data() + kRootBOffset, root_b);
  out[kActiveOffset] = active;
  uint8_t* copy = out.data() + kHeaderCopyOffset;
  // The copy is taken after every field is stored, so it repeats exactly bytes 0..48. The checksum
  // covers those bytes and the zero-filled ones up to kHeaderCopyChecksumOffset.
  std::copy_n(out.begin(), kHeaderFieldsSize, copy);
  store_le64(copy + kHeaderCopyChecksumOffset,
             header::xxh3_checksum(std::span<const uint8_t>(copy, kHeaderCopyChecksumOffset)));
  return out;
}

namespace header {
uint64_t xxh3_checksum(std::span<const uint8_t> bytes) { return payload_hash(bytes); }
}  // namespace header

}  // namespace kest::storage
