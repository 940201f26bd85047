#include "merge/segment_spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/pass_through_io.h"
#include "segment/segment_builder.h"
#include "segment/segment_header.h"
#include "storage/single_file_directory.h"
#include "support/test_support.h"

namespace kest::merge {
namespace {

using segment::ComponentKind;

// Blocks the allocator has handed out and not taken back.
uint64_t taken_blocks(const storage::SingleFileDirectory& dir) {
  uint64_t taken = dir.allocator().next_block();
  for (const storage::FreeExtent& e : dir.allocator().free_extents()) taken -= e.block_count;
  return taken;
}

std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

struct Shape {
  const char* name;
  // Inverted, columnar, spatial, field presence; then the document store's
  // tables (prepended) and its blocks (appended).
  size_t lengths[4];
  size_t store_tables;
  size_t store_blocks;
};

// Lengths around the 4 KiB checksum blocks these segments use, empty
// payloads that the layout leaves out, and payloads many buffers long.
constexpr Shape kShapes[] = {
    {"empty store alone", {0, 0, 0, 0}, 8, 0},
    {"block edges", {4097, 0, 1, 4096}, 100, 4095},
    {"large", {300000, 5000, 0, 12}, 40, 200000},
};

segment::SegmentParts parts_of(const Shape& shape, std::mt19937_64& rng) {
  segment::SegmentParts parts;
  parts.segment_id = SegmentId(42);
  parts.doc_count = 3;
  parts.fields.push_back(segment::FieldMeta{"title", mapping::FieldType(mapping::FieldKind::Text),
                                            FieldId(0), segment::kFlagIndex});
  parts.inverted = random_bytes(rng, shape.lengths[0]);
  parts.columnar = random_bytes(rng, shape.lengths[1]);
  parts.spatial = random_bytes(rng, shape.lengths[2]);
  parts.field_presence = random_bytes(rng, shape.lengths[3]);
  parts.doc_store = random_bytes(rng, shape.store_tables + shape.store_blocks);
  return parts;
}

// Feeds the payloads as a merge does, each appended in pieces of random
// size, the document store's tables last.
void feed(SegmentSpool& spool, const segment::SegmentParts& parts, const Shape& shape,
          std::mt19937_64& rng) {
  const std::pair<ComponentKind, const std::vector<uint8_t>*> payloads[] = {
      {ComponentKind::Inverted, &parts.inverted},
      {ComponentKind::Columnar, &parts.columnar},
      {ComponentKind::Spatial, &parts.spatial},
      {ComponentKind::FieldPresence, &parts.field_presence},
  };
  const auto append_in_pieces = [&](std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      const size_t n = std::min<size_t>(bytes.size(), 1 + rng() % 9000);
      ASSERT_TRUE(spool.append(bytes.first(n)).has_value());
      bytes = bytes.subspan(n);
    }
  };
  for (const auto& [kind, bytes] : payloads) {
    spool.begin(kind);
    append_in_pieces(*bytes);
  }
  spool.begin(ComponentKind::DocStore);
  const std::span<const uint8_t> store(parts.doc_store);
  append_in_pieces(store.subspan(shape.store_tables));
  spool.prepend(std::vector<uint8_t>(store.begin(), store.begin() + shape.store_tables));
}

segment::SegmentParts meta_of(const segment::SegmentParts& parts) {
  segment::SegmentParts meta;
  meta.segment_id = parts.segment_id;
  meta.doc_count = parts.doc_count;
  meta.fields = parts.fields;
  return meta;
}

// The large shape's payloads, fed from `seed`, and the segment
// assemble_segment joins of them.
struct LargeSegment {
  explicit LargeSegment(uint64_t seed)
      : rng(seed),
        parts(parts_of(shape, rng)),
        expected(segment::builder::assemble_segment(parts).value()) {}
  const Shape& shape = kShapes[2];
  std::mt19937_64 rng;
  segment::SegmentParts parts;
  std::vector<uint8_t> expected;
};

constexpr SegmentSpool::Scratch kScratchKinds[] = {SegmentSpool::Scratch::TempFile,
                                                    SegmentSpool::Scratch::FileRuns};

// Whether spooled in memory or through scratch of any size, in a file of
// its own or in runs of the index, the segment is byte for byte the one
// assemble_segment joins from the same payloads, and the index file keeps
// no block of the scratch once it is written.
TEST(SegmentSpool, WritesTheSegmentAssembleSegmentJoins) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    std::mt19937_64 rng(7);
    const segment::SegmentParts parts = parts_of(shape, rng);
    const std::vector<uint8_t> expected = segment::builder::assemble_segment(parts).value();
    {
      SegmentSpool spool;
      feed(spool, parts, shape, rng);
      EXPECT_TRUE(spool.join(meta_of(parts)).value() == expected);
    }
    for (const SegmentSpool::Scratch scratch : kScratchKinds) {
      for (size_t buffer : {size_t{1}, size_t{1000}, size_t{4096}, kSpoolBufferBytes}) {
        SCOPED_TRACE(::testing::Message() << "buffer " << buffer << " scratch "
                                          << static_cast<int>(scratch));
        kest::testing::TempDir tmp;
        auto dir = storage::SingleFileDirectory::create(tmp.file("spool.kest")).value();
        ASSERT_TRUE(dir->refresh_committed().has_value());
        const uint64_t before = taken_blocks(*dir);
        SegmentSpool spool(*dir, buffer, scratch);
        feed(spool, parts, shape, rng);
        const size_t payload_bytes = parts.doc_store.size() - shape.store_tables +
                                     parts.inverted.size() + parts.columnar.size() +
                                     parts.spatial.size() + parts.field_presence.size();
        EXPECT_EQ(spool.spilled_bytes() > 0, payload_bytes > buffer);
        EXPECT_EQ(spool.scratch_runs() > 0,
                  payload_bytes > buffer && scratch == SegmentSpool::Scratch::FileRuns);
        EXPECT_LE(spool.held_bytes(), 2 * buffer + 9000);
        ASSERT_TRUE(spool.write_segment(meta_of(parts)).has_value());
        EXPECT_EQ(taken_blocks(*dir), before + storage::blocks_for(expected.size()));
        ASSERT_TRUE(dir->commit().has_value());
        EXPECT_TRUE(dir->read_segment(parts.segment_id).value() == expected);
      }
    }
  }
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Scratch kept in the index file lies past its end when no free run fits
// it, and the segment then goes after it, so the file stays longer by the
// whole scratch. The spool's own file leaves the index as long as its
// segment and the commit make it, and nothing beside the index, while the
// spool holds its bytes or after.
TEST(SegmentSpool, ScratchFileLeavesTheIndexAsLongAsTheSegmentAlone) {
  LargeSegment large(11);
  auto& [shape, rng, parts, expected] = large;
  for (const SegmentSpool::Scratch scratch : kScratchKinds) {
    SCOPED_TRACE(static_cast<int>(scratch));
    kest::testing::TempDir tmp;
    auto dir = storage::SingleFileDirectory::create(tmp.file("spool.kest")).value();
    ASSERT_TRUE(dir->refresh_committed().has_value());
    SegmentSpool spool(*dir, 64 * 1024, scratch);
    feed(spool, parts, shape, rng);
    ASSERT_GT(spool.spilled_bytes(), storage::kBlockSize);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"spool.kest"});
    ASSERT_TRUE(spool.write_segment(meta_of(parts)).has_value());
    ASSERT_TRUE(dir->commit().has_value());
    // The segment's blocks and one metadata block.
    const uint64_t needed = storage::block_offset(storage::blocks_for(expected.size()) + 1);
    const uint64_t length = std::filesystem::file_size(tmp.file("spool.kest"));
    if (scratch == SegmentSpool::Scratch::TempFile) {
      EXPECT_LE(length, needed);
    } else {
      EXPECT_GT(length, needed + storage::kBlockSize);
    }
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"spool.kest"});
  }
}

// A writer whose directory no longer takes a file (here: moved away since
// the index was opened) spools into runs of the index file instead.
TEST(SegmentSpool, FallsBackToRunsOfTheIndexWhereNoScratchFileCanBeMade) {
  LargeSegment large(13);
  auto& [shape, rng, parts, expected] = large;
  kest::testing::TempDir tmp;
  std::filesystem::create_directory(tmp.path() / "a");
  auto dir = storage::SingleFileDirectory::create(tmp.file("a/spool.kest")).value();
  ASSERT_TRUE(dir->refresh_committed().has_value());
  std::filesystem::rename(tmp.path() / "a", tmp.path() / "b");
  SegmentSpool spool(*dir, 1000);
  feed(spool, parts, shape, rng);
  EXPECT_GT(spool.scratch_runs(), 0u);
  ASSERT_TRUE(spool.write_segment(meta_of(parts)).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  EXPECT_TRUE(dir->read_segment(parts.segment_id).value() == expected);
  EXPECT_EQ(names_in(tmp.path() / "b"), std::vector<std::string>{"spool.kest"});
}

// Passes everything on, and records the ranges said to be garbage.
class DiscardRecordingIo final : public testing::PassThroughFileIo {
 public:
  void discard(int fd, uint64_t offset, uint64_t length) override {
    discarded.emplace_back(offset, offset + length);
    storage::posix_file_io().discard(fd, offset, length);
  }

  std::vector<std::pair<uint64_t, uint64_t>> discarded;
};

// The scratch runs' bytes are given up once copied, never a byte of the
// segment: the segment reads back whole from the file afterwards.
TEST(SegmentSpool, DiscardsItsScratchRunsAndNothingElse) {
  LargeSegment large(5);
  auto& [shape, rng, parts, expected] = large;
  kest::testing::TempDir tmp;
  DiscardRecordingIo io;
  auto dir = storage::SingleFileDirectory::create(tmp.file("spool.kest"), io).value();
  ASSERT_TRUE(dir->refresh_committed().has_value());
  SegmentSpool spool(*dir, 1000, SegmentSpool::Scratch::FileRuns);
  feed(spool, parts, shape, rng);
  const size_t runs = spool.scratch_runs();
  ASSERT_GT(runs, 0u);
  ASSERT_TRUE(spool.write_segment(meta_of(parts)).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  EXPECT_EQ(io.discarded.size(), runs);
  const storage::SegmentEntry& e = dir->segments().at(0);
  const uint64_t from = storage::block_offset(e.start_block);
  const uint64_t to = from + uint64_t{e.block_count} * storage::kBlockSize;
  for (const auto& [start, end] : io.discarded) EXPECT_TRUE(end <= from || start >= to);
  auto reopened = storage::SingleFileDirectory::open(tmp.file("spool.kest")).value();
  EXPECT_TRUE(reopened->read_segment(parts.segment_id).value() == expected);
}

// A spool given up before its segment is written takes nothing with it.
TEST(SegmentSpool, GivesItsScratchRunsBackWhenDropped) {
  std::mt19937_64 rng(3);
  const Shape& shape = kShapes[2];
  const segment::SegmentParts parts = parts_of(shape, rng);
  kest::testing::TempDir tmp;
  auto dir = storage::SingleFileDirectory::create(tmp.file("spool.kest")).value();
  ASSERT_TRUE(dir->refresh_committed().has_value());
  const uint64_t before = taken_blocks(*dir);
  for (const SegmentSpool::Scratch scratch : kScratchKinds) {
    {
      SegmentSpool spool(*dir, 1000, scratch);
      feed(spool, parts, shape, rng);
      ASSERT_GT(spool.spilled_bytes(), 0u);
      EXPECT_EQ(taken_blocks(*dir) > before, scratch == SegmentSpool::Scratch::FileRuns);
    }
    EXPECT_EQ(taken_blocks(*dir), before);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"spool.kest"});
  }
}

}  // namespace
}  // namespace kest::merge
