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
  if (blocks > (table_length - 4) / 8 || table_length - 4 != 8 * blocks) {
    return KestError::corrupted("block checksum table holds " + std::to_string(table_length) +
                                " bytes for " + std::to_string(blocks) + " blocks");
  }
  uint64_t at = 4;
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
