/*
 * Writes and reads the block checksum table. encode() hashes whole payloads, and TableWriter
 * produces the same bytes from streamed input. decode() checks a table's size against the header's
 * component lengths, then locates each entry's checksums.
 */
#include "segment/block_checksums.h"

#include <algorithm>
#include <bit>
#include <string>

#include "core/bytes.h"
#include "core/check.h"

namespace kest::segment::block_checksums {
namespace {

bool is_table(const ComponentEntry& e) {
  return e.kind == static_cast<uint8_t>(ComponentKind::BlockChecksums);
}

}  // namespace

uint32_t block_for(uint64_t bytes) {
  constexpr uint64_t kTableBlocks = 40000;
  uint32_t block = 4096;
  while (block < kDefaultBlockBytes && block_count(bytes, block) > kTableBlocks) block *= 2;
  return block;
}

std::vector<uint8_t> encode(std::span<const std::span<const uint8_t>> payloads, uint32_t block) {
  KEST_CHECK(std::has_single_bit(block) && block >= kMinBlockBytes && block <= kMaxBlockBytes);
  uint64_t blocks = 0;
  for (std::span<const uint8_t> p : payloads) blocks += block_count(p.size(), block);
  // An empty payload contributes no checksums. A payload's last block may be short, as in the min
  // below.
  std::vector<uint8_t> out(4 + 8 * blocks);
  store_le32(out.data(), block);
  uint8_t* at = out.data() + 4;
  for (std::span<const uint8_t> p : payloads) {
    for (uint64_t from = 0; from < p.size(); from += block, at += 8) {
      const uint64_t n = std::min<uint64_t>(block, p.size() - from);
      store_le64(at, format::payload_checksum(p.subspan(from, n)));
    }
  }
  return out;
}

TableWriter::TableWriter(uint32_t block, std::span<const uint64_t> lengths) : block_(block) {
  KEST_CHECK(std::has_single_bit(block) && block >= kMinBlockBytes && block <= kMaxBlockBytes);
  uint64_t blocks = 0;
  for (uint64_t length : lengths) blocks += block_count(length, block);
  out_.resize(4 + 8 * blocks);
  store_le32(out_.data(), block);
}

void TableWriter::close_block() {
  KEST_CHECK(at_ + 8 <= out_.size());
  store_le64(out_.data() + at_, partial_->digest());
  at_ += 8;
  partial_.reset();
  in_block_ = 0;
}

void TableWriter::update(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // A whole block at a block boundary skips the stream. A block split across calls accumulates
    // in partial_ until it is full.
    if (in_block_ == 0 && bytes.size() >= block_) {
      // A whole block at hand is hashed in one call, as encode() does.
      KEST_CHECK(at_ + 8 <= out_.size());
      store_le64(out_.data() + at_, format::payload_checksum(bytes.first(block_)));
      at_ += 8;
      bytes = bytes.subspan(block_);
      continue;
    }
    if (!partial_) partial_ = std::make_unique<storage::PayloadHashStream>();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), block_ - in_block_));
    partial_->update(bytes.first(n));
    in_block_ += n;
    bytes = bytes.subspan(n);
    if (in_block_ == block_) close_block();
  }
}

void TableWriter::end_payload() {
  // Closes a payload's short last block; the next payload starts at a block boundary.
  if (in_block_ > 0) close_block();
}

std::vector<uint8_t> TableWriter::take() && {
  // Every reserved slot must be filled, with no block left open.
  KEST_CHECK(at_ == out_.size() && in_block_ == 0);
  return std::move(out_);
}

Result<Table> decode(std::span<const uint8_t> head, uint64_t table_length,
                     const SegmentHeader& header) {
  if (table_length < 4 || head.size() < 4) {
    return KestError::corrupted("block checksum table too short");
  }
  Table t;
  t.block = load_le32(head.data());
  if (!std::has_single_bit(t.block) || t.block < kMinBlockBytes || t.block > kMaxBlockBytes) {
    return KestError::corrupted("block checksum table: invalid block size " +
                                std::to_string(t.block));
  }
  // Counted before anything is allocated: the lengths come from the header.
  uint64_t blocks = 0;
  for (const ComponentEntry& e : header.components) {
    if (!is_table(e)) blocks += block_count(e.length, t.block);
  }
  // The first test rejects a count whose 8·blocks would exceed the table, before that product is
  // formed. Example: block 4096 with entries of 10000 and 0 bytes needs 3 checksums, so
  // table_length must be 28.
  if (blocks > (table_length - 4) / 8 || table_length - 4 != 8 * blocks) {
    return KestError::corrupted("block checksum table holds " + std::to_string(table_length) +
                                " bytes for " + std::to_string(blocks) + " blocks");
  }
  uint64_t at = 4;
  // Table entries keep the 0 from resize. An entry with zero length gets a start but owns no
  // checksums.
  t.starts.resize(header.components.size());
  for (size_t i = 0; i < header.components.size(); ++i) {
    const ComponentEntry& e = header.components[i];
    if (is_table(e)) continue;
    t.starts[i] = at;
    at += 8 * block_count(e.length, t.block);
  }
  return t;
}

}  // namespace kest::segment::block_checksums
