#include "storage/single_file_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "core/bytes.h"
#include "storage/storage_test_util.h"
#include "support/pass_through_io.h"
#include "support/test_support.h"

namespace kest::storage {
namespace {

using testing::chain_blobs;
using testing::file_bytes;
using testing::pattern;
using testing::state_of;
using testing::state_of_file;
using Blobs = std::vector<std::vector<uint8_t>>;

std::unique_ptr<SingleFileDirectory> create(const std::string& path) {
  auto dir = SingleFileDirectory::create(path);
  EXPECT_TRUE(dir.has_value()) << dir.error().display();
  return std::move(dir).value();
}

std::unique_ptr<SingleFileDirectory> open(const std::string& path) {
  auto dir = SingleFileDirectory::open(path);
  EXPECT_TRUE(dir.has_value()) << dir.error().display();
  return std::move(dir).value();
}

void commit_user_metadata(Storage& s, const std::string& text) {
  s.set_user_metadata(std::vector<uint8_t>(text.begin(), text.end()));
  ASSERT_TRUE(s.commit().has_value());
}

// Reports every write, other than the header's, into a block the file's
// current commit uses (its root block and chain, its segments and vector
// blobs): a crash after such a write would leave that commit damaged.
class CurrentCommitGuard final : public kest::testing::PassThroughFileIo {
 public:
  void watch(std::shared_ptr<IndexFile> file) { file_ = std::move(file); }

  Result<void> write_at(int fd, uint64_t offset, std::span<const uint8_t> data) override {
    if (file_ && offset >= kHeaderSize && !data.empty()) check(offset, data.size());
    return posix_file_io().write_at(fd, offset, data);
  }

 private:
  void check(uint64_t offset, uint64_t length) {
    auto current = SingleFileDirectory::open_from_handle(file_);
    ASSERT_TRUE(current.has_value()) << current.error().display();
    const SingleFileDirectory& c = **current;
    std::vector<BlockRange> used = c.root_blocks();
    for (const auto& e : c.segments()) {
      used.push_back({e.start_block, e.start_block + e.block_count});
    }
    for (const auto& e : c.committed().vector_indexes) {
      used.push_back({e.start_block, e.start_block + e.block_count});
    }
    const uint64_t first = (offset - kHeaderSize) >> kBlockShift;
    const uint64_t end = ((offset + length - 1 - kHeaderSize) >> kBlockShift) + 1;
    for (const BlockRange& r : used) {
      EXPECT_TRUE(r.end <= first || end <= r.start)
          << "a write into blocks " << first << ".." << end << " overlaps blocks " << r.start
          << ".." << r.end << " of the current commit";
    }
  }

  std::shared_ptr<IndexFile> file_;
};

class DirectoryTest : public ::testing::Test {
 protected:
  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
};

// Records the writes and flushes a directory makes (lock calls pass
// unrecorded), and fails every directory flush when told to.
class TracingFileIo final : public kest::testing::PassThroughFileIo {
 public:
  std::vector<std::string> calls;
  bool fail_directory_sync = false;

  Result<void> write_at(int fd, uint64_t offset, std::span<const uint8_t> data) override {
    calls.push_back("write " + std::to_string(offset) + " " + std::to_string(data.size()));
    return posix_file_io().write_at(fd, offset, data);
  }
  Result<void> sync(int fd) override {
    calls.push_back("sync");
    return posix_file_io().sync(fd);
  }
  Result<void> sync_directory(const std::string& dir) override {
    calls.push_back("sync directory " + dir);
    if (fail_directory_sync) return KestError::io(EIO);
    return posix_file_io().sync_directory(dir);
  }
};

// A new file is durable only once its directory entry is: the file is
// flushed with its header, then its directory, before create returns; the
// commits after it flush the file alone. A directory that cannot be flushed
// fails the create.
TEST_F(DirectoryTest, CreateFlushesTheNewFileAndThenItsDirectory) {
  TracingFileIo io;
  {
    auto dir = SingleFileDirectory::create(path_, io).value();
    EXPECT_EQ(io.calls, (std::vector<std::string>{"write 0 4096", "sync",
                                                  "sync directory " + tmp_.path().string()}));
    io.calls.clear();
    commit_user_metadata(*dir, "first");
    EXPECT_EQ(std::count(io.calls.begin(), io.calls.end(), "sync"), 2);
    EXPECT_EQ(std::count_if(io.calls.begin(), io.calls.end(),
                            [](const std::string& c) { return c.starts_with("sync directory"); }),
              0);
  }
  // A relative path names its directory as given.
  std::filesystem::remove(path_);
  io.calls.clear();
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp_.path());
  Result<std::unique_ptr<SingleFileDirectory>> relative =
      SingleFileDirectory::create("index.kest", io);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative.has_value()) << relative.error().display();
  EXPECT_EQ(io.calls.back(), "sync directory .");
  relative->reset();

  std::filesystem::remove(path_);
  io.fail_directory_sync = true;
  auto failed = SingleFileDirectory::create(path_, io);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(failed.error().os_error(), EIO);
}

// A child forked after the file was opened opens it again through the
// descriptor it was left (under /proc/self/fd, where no file can be made),
// and keeps its scratch files where the parent keeps them.
TEST_F(DirectoryTest, ChildReopeningAnInheritedFileKeepsItsScratchDirectory) {
  auto dir = create(path_);
  ASSERT_EQ(dir->scratch_dir(), tmp_.path().string());
  const std::string expected = dir->scratch_dir();
  const pid_t child = testing::spawn([&] {
    auto again = SingleFileDirectory::open_in_child(*dir->file());
    if (!again) return 2;
    return (*again)->scratch_dir() == expected ? 0 : 1;
  });
  EXPECT_EQ(testing::wait_exit_code(child), 0);
}

TEST_F(DirectoryTest, CreateWritesExactlyAFreshHeader) {
  auto dir = create(path_);
  EXPECT_EQ(file_bytes(path_), FileHeader{}.to_bytes());
  EXPECT_EQ(dir->lock_state(), LockState::Shared);

  auto again = SingleFileDirectory::create(path_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::Io);
  EXPECT_EQ(again.error().os_error(), EEXIST);

  auto fresh = open(path_);
  EXPECT_TRUE(fresh->segments().empty());
  EXPECT_TRUE(fresh->user_metadata().empty());
  EXPECT_EQ(fresh->committed().next_block, 0u);
}

TEST_F(DirectoryTest, OpenRefusesMissingEmptyShortAndForeignFiles) {
  auto missing = SingleFileDirectory::open(tmp_.file("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  EXPECT_EQ(missing.error().os_error(), ENOENT);

  const std::string not_index =
      "index corrupted: invalid magic bytes \xE2\x80\x94 not a Kest index file";
  const auto header = FileHeader{}.to_bytes();
  const std::string text(5000, 'x');
  struct Case {
    const char* name;
    std::span<const uint8_t> bytes;
    std::string message;
  };
  const Case kCases[] = {
      {"empty", {}, not_index},
      {"part of the magic", std::span(header).first(3), not_index},
      {"short text", as_bytes(std::string_view(text).substr(0, 100)), not_index},
      {"long text", as_bytes(text), not_index},
      {"truncated header", std::span(header).first(100),
       "index corrupted: file header truncated: need 4096 bytes, got 100"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<long>(c.bytes.size()));
    auto opened = SingleFileDirectory::open(path_);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().display(), c.message);
  }
}

TEST_F(DirectoryTest, CommitsAlternateSlotsAndMetadataBlocks) {
  auto dir = create(path_);
  struct Expect {
    uint8_t active;
    uint64_t block;
  };
  // First commit: root B at block 0; second: root A at block 1; from the
  // third on the older root's block is reused.
  const Expect kExpected[] = {{1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}};
  for (size_t i = 0; i < std::size(kExpected); ++i) {
    SCOPED_TRACE(i);
    commit_user_metadata(*dir, "commit " + std::to_string(i));
    const FileHeader on_disk = FileHeader::from_bytes(file_bytes(path_)).value();
    EXPECT_EQ(on_disk, dir->header());
    EXPECT_EQ(on_disk.active, kExpected[i].active);
    EXPECT_EQ(on_disk.root(on_disk.active)->block, kExpected[i].block);
    EXPECT_EQ(dir->lock_state(), LockState::Shared);
  }
  EXPECT_EQ(std::filesystem::file_size(path_), kHeaderSize + 2 * kBlockSize);
  auto last = state_of_file(path_).value().user_metadata;
  EXPECT_EQ(std::string(last.begin(), last.end()), "commit 4");
}

TEST_F(DirectoryTest, CommitWithNothingPendingTouchesNothing) {
  auto dir = create(path_);
  commit_user_metadata(*dir, "x");
  const auto before = file_bytes(path_);
  ASSERT_TRUE(dir->commit().has_value());
  EXPECT_EQ(file_bytes(path_), before);
  EXPECT_EQ(dir->lock_state(), LockState::Shared);

  // A reserved lock taken by refresh_committed stays held.
  ASSERT_TRUE(dir->refresh_committed().has_value());
  ASSERT_TRUE(dir->commit().has_value());
  EXPECT_EQ(dir->lock_state(), LockState::Reserved);
  ASSERT_TRUE(dir->release_write().has_value());
  EXPECT_EQ(dir->lock_state(), LockState::Shared);
}

TEST_F(DirectoryTest, SegmentsAreVisibleOnlyOnceCommitted) {
  auto dir = create(path_);
  const auto bytes = pattern(kBlockSize + 10, 5);
  ASSERT_TRUE(dir->write_segment(SegmentId(5), bytes).has_value());
  EXPECT_EQ(dir->lock_state(), LockState::Reserved);
  auto early = dir->read_segment(SegmentId(5));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().display(), "index not found: segment 5");

  ASSERT_TRUE(dir->commit().has_value());
  EXPECT_EQ(dir->read_segment(SegmentId(5)).value(), bytes);
  EXPECT_EQ(dir->read_segment_prefix(SegmentId(5), 16).value(),
            std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16));
  EXPECT_EQ(dir->read_segment_prefix(SegmentId(5), UINT64_MAX).value(), bytes);
  ASSERT_EQ(dir->segments().size(), 1u);
  EXPECT_EQ(dir->segments()[0], (SegmentEntry{SegmentId(5), 0, 2, 1, bytes.size()}));
  EXPECT_EQ(dir->generation(), 1u);

  auto reopened = open(path_);
  EXPECT_EQ(reopened->read_segment(SegmentId(5)).value(), bytes);
  EXPECT_EQ(reopened->generation(), 1u);
  EXPECT_EQ(reopened->read_segment(SegmentId(6)).error().kind(), ErrorKind::IndexNotFound);
}

TEST_F(DirectoryTest, EmptyWritesAreRefusedWithoutTakingTheLock) {
  auto dir = create(path_);
  auto seg = dir->write_segment(SegmentId(1), {});
  ASSERT_FALSE(seg.has_value());
  EXPECT_EQ(seg.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(seg.error().message(), "cannot write empty segment");
  auto vec = dir->write_vector_chain(FieldId(1), 0, {});
  EXPECT_EQ(vec.error().message(), "cannot write empty vector index");
  EXPECT_EQ(dir->lock_state(), LockState::Shared);
}

TEST_F(DirectoryTest, RemovingAFreshSegmentFreesItsBlocksForTheNextWrite) {
  auto dir = create(path_);
  ASSERT_TRUE(dir->write_segment(SegmentId(1), pattern(100, 1)).has_value());
  const SegmentId ids[] = {SegmentId(1)};
  dir->remove_segments(ids);
  ASSERT_TRUE(dir->commit().has_value());
  EXPECT_TRUE(dir->segments().empty());
  ASSERT_TRUE(dir->write_segment(SegmentId(2), pattern(100, 2)).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  EXPECT_EQ(dir->segments()[0].start_block, 0u);  // segment 1's block
  testing::expect_sound_allocation(*dir);
}

// A run is filled at any offsets and staged as a segment, or given back at
// once. One taken before a commit is refused afterwards, and giving it back
// then frees nothing: the commit after it frees its blocks as unreferenced,
// and freeing them twice would hand them out twice.
TEST_F(DirectoryTest, RunsAreFilledInAnyOrderAndOnlyTheirOwnCommitMayUseThem) {
  auto dir = create(path_);
  const auto taken = [&] {
    uint64_t n = dir->allocator().next_block();
    for (const FreeExtent& e : dir->allocator().free_extents()) n -= e.block_count;
    return n;
  };
  const std::vector<uint8_t> bytes = pattern(kBlockSize + 10, 3);
  auto run = dir->take_run(bytes.size()).value();
  EXPECT_EQ(run.count, 2u);
  ASSERT_TRUE(dir->write_run(run, 10, std::span(bytes).subspan(10)).has_value());
  ASSERT_TRUE(dir->write_run(run, 0, std::span(bytes).first(10)).has_value());
  std::vector<uint8_t> back(bytes.size());
  ASSERT_TRUE(dir->read_run(run, 0, back).has_value());
  EXPECT_EQ(back, bytes);
  for (const auto& [at, length] : {std::pair<uint64_t, uint64_t>{bytes.size(), 1},
                                   {bytes.size() - 1, 2}, {UINT64_MAX, 1}}) {
    const std::vector<uint8_t> some(static_cast<size_t>(length));
    EXPECT_EQ(dir->write_run(run, at, some).error().kind(), ErrorKind::InvalidQuery);
  }
  ASSERT_TRUE(dir->stage_segment_run(SegmentId(1), run).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  EXPECT_EQ(dir->read_segment(SegmentId(1)).value(), bytes);

  const uint64_t before = taken();
  auto given_back = dir->take_run(10).value();
  EXPECT_GT(taken(), before);
  dir->release_run(given_back);
  EXPECT_EQ(taken(), before);

  auto stale = dir->take_run(10).value();
  ASSERT_TRUE(dir->write_segment(SegmentId(2), pattern(10, 4)).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  EXPECT_EQ(dir->write_run(stale, 0, pattern(10, 5)).error().kind(), ErrorKind::InvalidQuery);
  EXPECT_FALSE(dir->stage_segment_run(SegmentId(3), stale).has_value());
  const uint64_t held = taken();
  dir->release_run(stale);
  EXPECT_EQ(taken(), held);
  // The next commit frees the stale run's block once, as unreferenced.
  dir->remove_segments(std::vector<SegmentId>{SegmentId(2)});
  ASSERT_TRUE(dir->commit().has_value());
  testing::expect_sound_allocation(*dir);
  auto reopened = open(path_);
  EXPECT_EQ(reopened->read_segment(SegmentId(1)).value(), bytes);
}

TEST_F(DirectoryTest, VectorIndexWritesReplacePerField) {
  auto dir = create(path_);
  ASSERT_TRUE(dir->write_vector_chain(FieldId(3), 0, pattern(50, 1)).has_value());
  ASSERT_TRUE(dir->write_vector_chain(FieldId(3), 0, pattern(60, 2)).has_value());
  ASSERT_TRUE(dir->write_vector_chain(FieldId(4), 0, pattern(70, 3)).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  EXPECT_EQ(dir->vector_index_fields(), (std::vector<FieldId>{FieldId(3), FieldId(4)}));
  EXPECT_EQ(chain_blobs(*dir, FieldId(3)).value(), (Blobs{pattern(60, 2)}));
  EXPECT_TRUE(chain_blobs(*dir, FieldId(9)).value().empty());

  const uint64_t old_block = dir->committed().vector_indexes[0].start_block;
  ASSERT_TRUE(dir->write_vector_chain(FieldId(3), 0, pattern(80, 4)).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  EXPECT_EQ(dir->vector_index_fields(), (std::vector<FieldId>{FieldId(4), FieldId(3)}));
  const auto& free = dir->committed().free_extents;
  EXPECT_TRUE(std::any_of(free.begin(), free.end(), [&](const FreeExtent& e) {
    return e.start_block <= old_block && old_block < e.start_block + e.block_count;
  }));
  EXPECT_EQ(open(path_)->vector_index_fields(), (std::vector<FieldId>{FieldId(4), FieldId(3)}));
  testing::expect_sound_allocation(*dir);
}

// The tail is read from where the blob ends, not from its first block: the
// blob spans two blocks, and only the second holds its last bytes.
TEST_F(DirectoryTest, VectorIndexTailIsTheLastBytesOfTheBlob) {
  auto dir = create(path_);
  const std::vector<uint8_t> blob = pattern(kBlockSize + 10, 6);
  ASSERT_TRUE(dir->write_vector_chain(FieldId(3), 0, blob).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  for (const uint64_t length : {uint64_t{0}, uint64_t{8}, uint64_t{20}, uint64_t{blob.size()},
                                uint64_t{blob.size() + 1}}) {
    SCOPED_TRACE("length " + std::to_string(length));
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(length, blob.size()));
    EXPECT_EQ(dir->read_vector_index_tail(FieldId(3), length).value(),
              std::vector<uint8_t>(blob.end() - static_cast<std::ptrdiff_t>(kept), blob.end()));
  }
  EXPECT_FALSE(dir->read_vector_index_tail(FieldId(9), 8).value().has_value());
}

TEST_F(DirectoryTest, DamagedActiveRootFallsBackAndOnlyOpenRepairsTheHeader) {
  {
    auto dir = create(path_);
    commit_user_metadata(*dir, "first");
    commit_user_metadata(*dir, "second");
  }
  const FileHeader before = FileHeader::from_bytes(file_bytes(path_)).value();
  const uint64_t active_block = before.root(before.active)->block;
  testing::flip_byte(path_, block_offset(active_block) + 30);

  auto holder = open(path_);  // repairs
  EXPECT_EQ(std::string(holder->user_metadata().begin(), holder->user_metadata().end()), "first");
  EXPECT_TRUE(holder->fell_back_at_open());
  const FileHeader repaired = FileHeader::from_bytes(file_bytes(path_)).value();
  EXPECT_EQ(repaired.active, 1 - before.active);
  EXPECT_FALSE(open(path_)->fell_back_at_open());  // the repaired file opens plainly

  // Damage the repaired active root's partner is gone; restore the damage
  // scenario for the views: flip the active byte back on disk.
  auto header_bytes = before.to_bytes();
  testing::overwrite(path_, 0, header_bytes);
  auto view = SingleFileDirectory::open_from_handle(holder->file());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(std::string((*view)->user_metadata().begin(), (*view)->user_metadata().end()), "first");
  EXPECT_EQ(file_bytes(path_).at(48), before.active);  // not repaired
  EXPECT_EQ((*view)->write_segment(SegmentId(1), pattern(10, 1)).error().message(),
            "storage view is read-only");

  ASSERT_TRUE(holder->refresh_committed().has_value());
  EXPECT_EQ(file_bytes(path_).at(48), before.active);  // not repaired either
  // The next commit replaces the damaged root and keeps the good one.
  commit_user_metadata(*holder, "third");
  const FileHeader after = FileHeader::from_bytes(file_bytes(path_)).value();
  EXPECT_EQ(after.active, before.active);
  EXPECT_EQ(after.root(1 - after.active), before.root(1 - before.active));
  testing::expect_sound_allocation(*holder);
  EXPECT_EQ(state_of_file(path_)->user_metadata, (std::vector<uint8_t>{'t', 'h', 'i', 'r', 'd'}));
}

TEST_F(DirectoryTest, BothRootsDamagedIsCorrupted) {
  {
    auto dir = create(path_);
    commit_user_metadata(*dir, "first");
    commit_user_metadata(*dir, "second");
  }
  testing::flip_byte(path_, block_offset(0) + 5);
  testing::flip_byte(path_, block_offset(1) + 5);
  auto dir = SingleFileDirectory::open(path_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().display(),
            "index corrupted: both root pointers failed checksum validation");
}

TEST_F(DirectoryTest, MetadataLargerThanABlockIsChainedAndReadBack) {
  auto dir = create(path_);
  ASSERT_TRUE(dir->write_segment(SegmentId(1), pattern(10, 1)).has_value());
  // 24 + 36 + U + 12 (the trailer with the commit number): exactly one
  // block is still the plain layout.
  constexpr size_t kFixed = 24 + 36 + 12;
  dir->set_user_metadata(pattern(kBlockSize - kFixed, 7));
  ASSERT_TRUE(dir->commit().has_value());
  auto plain_root = dir->header().root(dir->header().active)->block;
  EXPECT_NE(testing::file_bytes(path_).at(block_offset(plain_root)), 0xff);

  // One byte more, and then several blocks' worth, go through a chain.
  for (size_t size : {size_t{kBlockSize - kFixed + 1}, size_t{3 * kBlockSize + 5}, size_t{100}}) {
    SCOPED_TRACE(size);
    dir->set_user_metadata(pattern(size, size));
    ASSERT_TRUE(dir->commit().has_value());
    const auto root = dir->header().root(dir->header().active)->block;
    const bool chained = size + kFixed > kBlockSize;
    EXPECT_EQ(load_le64(file_bytes(path_).data() + block_offset(root)) == kChainMarker, chained);
    auto back = state_of_file(path_);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(back->user_metadata, pattern(size, size));
    EXPECT_EQ(back->segments.size(), 1u);
    testing::expect_sound_allocation(*dir);
  }
  // The chain blocks come back once no root names them.
  commit_user_metadata(*dir, "small");
  commit_user_metadata(*dir, "small again");
  EXPECT_LE(std::filesystem::file_size(path_), kHeaderSize + 10 * kBlockSize);
  EXPECT_GE(dir->committed().free_extents.size(), 1u);
}

TEST_F(DirectoryTest, ReplacingASegmentTwoHundredTimesReusesFreedBlocks) {
  auto dir = create(path_);
  const size_t kSegmentBytes = 2 * kBlockSize - 100;
  for (uint64_t i = 1; i <= 200; ++i) {
    ASSERT_TRUE(dir->write_segment(SegmentId(i), pattern(kSegmentBytes, i)).has_value());
    if (i > 1) {
      const SegmentId old[] = {SegmentId(i - 1)};
      dir->remove_segments(old);
    }
    ASSERT_TRUE(dir->commit().has_value());
  }
  EXPECT_EQ(dir->read_segment(SegmentId(200)).value(), pattern(kSegmentBytes, 200));
  // Live: one 2-block segment and two roots; a small multiple is allowed
  // for the segment written before the old one is freed.
  EXPECT_LE(std::filesystem::file_size(path_), kHeaderSize + 8 * kBlockSize);
  testing::expect_sound_allocation(*dir);
}

TEST_F(DirectoryTest, ReaderViewSeesTheWritersCommits) {
  auto dir = create(path_);
  ASSERT_TRUE(dir->write_segment(SegmentId(4), pattern(30, 4)).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  auto view = SingleFileDirectory::open_from_handle(dir->file());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ((*view)->read_segment(SegmentId(4)).value(), pattern(30, 4));
  EXPECT_EQ((*view)->lock_state(), LockState::Unlocked);
  EXPECT_EQ((*view)->generation(), 1u);
  view->reset();  // dropping an unlocked view releases nothing
  ASSERT_TRUE(dir->write_segment(SegmentId(5), pattern(30, 5)).has_value());
  ASSERT_TRUE(dir->commit().has_value());
}

// A view made from what a directory loaded serves that commit without
// reading the file, pins its segments like a loaded view, and stays current
// only while the file's header still names that commit and its root blocks
// are all in the file.
TEST_F(DirectoryTest, ViewOfTheLoadedCommitIsCurrentUntilTheFileMovesOn) {
  {
    auto dir = create(path_);
    ASSERT_TRUE(dir->write_segment(SegmentId(1), pattern(100, 1)).has_value());
    ASSERT_TRUE(dir->commit().has_value());
  }
  auto dir = open(path_);
  auto view = dir->view_of_committed();
  EXPECT_TRUE(view->still_current().value());
  EXPECT_EQ(view->read_segment(SegmentId(1)).value(), pattern(100, 1));
  EXPECT_EQ(view->lock_state(), LockState::Unlocked);
  EXPECT_EQ(view->generation(), dir->generation());
  EXPECT_EQ(dir->file()->pins().size(), 1u);

  // Another handle's commit rewrites the header: the view is stale, and the
  // segment it names keeps its blocks while it lives.
  auto other = open(path_);
  const SegmentId ids[] = {SegmentId(1)};
  other->remove_segments(ids);
  ASSERT_TRUE(other->write_segment(SegmentId(2), pattern(100, 2)).has_value());
  ASSERT_TRUE(other->commit().has_value());
  EXPECT_FALSE(view->still_current().value());
  EXPECT_EQ(view->read_segment(SegmentId(1)).value(), pattern(100, 1));
  view.reset();
  EXPECT_EQ(dir->file()->pins().size(), 0u);

  // Unchanged header, but the file cut inside the commit's root blocks.
  auto fresh = open(path_)->view_of_committed();
  EXPECT_TRUE(fresh->still_current().value());
  std::filesystem::resize_file(path_, kHeaderSize + 10);
  EXPECT_FALSE(fresh->still_current().value());
  std::filesystem::resize_file(path_, 10);
  EXPECT_FALSE(fresh->still_current().value());
}

// Readers read a segment's components long after they loaded its commit:
// the blocks of a segment a reader holds are not reused when a commit drops
// it, neither by segment writes nor by metadata blocks, until it is gone.
TEST_F(DirectoryTest, BlocksOfASegmentAReaderHoldsAreNotReused) {
  auto dir = create(path_);
  ASSERT_TRUE(dir->write_segment(SegmentId(1), pattern(100, 1)).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  ASSERT_EQ(dir->segments()[0].start_block, 0u);
  auto view = SingleFileDirectory::open_from_handle(dir->file()).value();
  std::shared_ptr<const StoredBlob> blob = view->open_segment(SegmentId(1)).value();
  EXPECT_EQ(view->open_segment(SegmentId(9)).error().kind(), ErrorKind::IndexNotFound);
  view.reset();  // the blob keeps its own pin

  const SegmentId ids[] = {SegmentId(1)};
  dir->remove_segments(ids);
  ASSERT_TRUE(dir->commit().has_value());
  for (uint64_t id = 2; id < 5; ++id) {
    ASSERT_TRUE(dir->write_segment(SegmentId(id), pattern(100, id)).has_value());
    ASSERT_TRUE(dir->commit().has_value());
    EXPECT_NE(dir->segments().back().start_block, 0u) << id;
  }
  const std::vector<uint8_t> first = pattern(100, 1);
  std::vector<uint8_t> read(100);
  ASSERT_TRUE(blob->read(0, read).has_value());
  EXPECT_EQ(read, first);
  read.assign(50, 0);
  ASSERT_TRUE(blob->read(50, read).has_value());
  EXPECT_EQ(read, std::vector<uint8_t>(first.begin() + 50, first.end()));
  read.assign(51, 0);
  EXPECT_EQ(blob->read(50, read).error().kind(), ErrorKind::IndexCorrupted);

  blob.reset();
  EXPECT_EQ(dir->file()->pins().size(), 0u);
  ASSERT_TRUE(dir->write_segment(SegmentId(5), pattern(100, 5)).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  EXPECT_EQ(dir->segments().back().start_block, 0u);
  testing::expect_sound_allocation(*dir);
}

// A reader view reads a field's vector blob after it loaded the commit that
// lists it, while the writer goes on committing: replacing the blob frees its
// blocks, and the commit after next may write a new blob there. A view, both
// the loaded kind and the one made from the open commit, reads the bytes of
// the commit it loaded, whatever was written since.
TEST_F(DirectoryTest, VectorBlobsAViewHoldsAreNotReused) {
  auto dir = create(path_);
  ASSERT_TRUE(dir->write_vector_chain(FieldId(3), 0, pattern(5000, 1)).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  const auto loaded = SingleFileDirectory::open_from_handle(dir->file()).value();
  const auto made = dir->view_of_committed();
  for (uint64_t round = 2; round < 8; ++round) {
    ASSERT_TRUE(dir->write_vector_chain(FieldId(3), 0, pattern(5000, round)).has_value());
    ASSERT_TRUE(dir->commit().has_value());
  }
  EXPECT_EQ(chain_blobs(*loaded, FieldId(3)).value(), (Blobs{pattern(5000, 1)}));
  EXPECT_EQ(chain_blobs(*made, FieldId(3)).value(), (Blobs{pattern(5000, 1)}));
  EXPECT_EQ(chain_blobs(*dir, FieldId(3)).value(), (Blobs{pattern(5000, 7)}));
  testing::expect_sound_allocation(*dir);
}

// A file shortened underneath an open reader makes its reads errors, not
// signals or short buffers.
TEST_F(DirectoryTest, ReadingAShortenedFileIsAnError) {
  auto dir = create(path_);
  ASSERT_TRUE(dir->write_segment(SegmentId(1), pattern(5000, 1)).has_value());
  ASSERT_TRUE(dir->commit().has_value());
  std::shared_ptr<const StoredBlob> blob = dir->open_segment(SegmentId(1)).value();
  std::filesystem::resize_file(path_, block_offset(0) + 1000);
  const std::vector<uint8_t> written = pattern(5000, 1);
  std::vector<uint8_t> read(1000);
  ASSERT_TRUE(blob->read(0, read).has_value());
  EXPECT_EQ(read, std::vector<uint8_t>(written.begin(), written.begin() + 1000));
  const Result<void> cut = blob->read(500, read);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), ErrorKind::IndexCorrupted);
  EXPECT_NE(cut.error().message().find("segment 1"), std::string::npos);
}

// A blob is held while some handle of the process has kept the file open
// since the blob's commit was loaded: no other process can commit before
// the last one goes. Once it has gone, opening the file again does not make
// the blob held, as another process may have committed in between. A failed
// check of a blob that is not held is damage while the file's header is the
// one its commit was loaded under, and a changed index after a commit.
TEST_F(DirectoryTest, BlobsAreHeldUntilTheProcessLetsGoOfTheFile) {
  auto first = create(path_);
  ASSERT_TRUE(first->write_segment(SegmentId(1), pattern(100, 1)).has_value());
  ASSERT_TRUE(first->commit().has_value());
  std::vector<std::shared_ptr<const StoredBlob>> blobs;
  blobs.push_back(first->open_segment(SegmentId(1)).value());
  const auto loaded = SingleFileDirectory::open_from_handle(first->file()).value();
  blobs.push_back(loaded->open_segment(SegmentId(1)).value());
  blobs.push_back(first->view_of_committed()->open_segment(SegmentId(1)).value());
  const KestError damage = KestError::corrupted("segment 1 component DocStore checksum mismatch");
  const auto expect = [&](bool held, const KestError& failure) {
    for (const auto& blob : blobs) {
      EXPECT_EQ(blob->held(), held);
      EXPECT_EQ(blob->failed_check(damage), failure);
    }
  };
  expect(true, damage);

  auto second = open(path_);
  first.reset();
  expect(true, damage);
  second.reset();
  expect(false, damage);

  auto again = open(path_);
  expect(false, damage);
  ASSERT_TRUE(again->write_segment(SegmentId(2), pattern(100, 2)).has_value());
  ASSERT_TRUE(again->commit().has_value());
  expect(false, KestError::io_text(std::string(kChangedSinceRead)));
  // Bytes the commit left in place still read.
  std::vector<uint8_t> read(100);
  ASSERT_TRUE(blobs[0]->read(0, read).has_value());
  EXPECT_EQ(read, pattern(100, 1));
}

TEST_F(DirectoryTest, ReleaseWriteDropsStagedBlockWrites) {
  auto dir = create(path_);
  ASSERT_TRUE(dir->write_segment(SegmentId(1), pattern(30, 1)).has_value());
  dir->set_user_metadata({1, 2, 3});
  ASSERT_TRUE(dir->release_write().has_value());
  ASSERT_TRUE(dir->commit().has_value());  // the user metadata is still staged
  auto back = state_of_file(path_).value();
  EXPECT_TRUE(back.segments.empty());
  EXPECT_EQ(back.user_metadata, (std::vector<uint8_t>{1, 2, 3}));
}

// Entries pointing past the end of the file (a truncated or foreign file)
// are refused before anything is allocated for them.
TEST_F(DirectoryTest, TruncationIsCorruptionOrTheOtherRootNeverACrash) {
  std::vector<testing::CommittedState> states;
  {
    auto dir = create(path_);
    for (uint64_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(dir->write_segment(SegmentId(i), pattern(kBlockSize / 2 + i, i)).has_value());
      dir->set_user_metadata(pattern(20, i));
      ASSERT_TRUE(dir->commit().has_value());
      states.push_back(state_of(*dir).value());
    }
  }
  const auto full = file_bytes(path_);
  for (uint64_t cut : {uint64_t{0}, uint64_t{100}, kHeaderSize - 1, kHeaderSize, kHeaderSize + 7,
                       kHeaderSize + kBlockSize, kHeaderSize + kBlockSize + 1000,
                       static_cast<uint64_t>(full.size()) - 1}) {
    SCOPED_TRACE(cut);
    std::filesystem::resize_file(path_, cut);
    auto dir = SingleFileDirectory::open(path_);
    if (cut < kHeaderSize) {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().kind(), ErrorKind::IndexCorrupted);
    } else if (dir.has_value()) {
      auto state = state_of(**dir);
      if (state.has_value()) {
        EXPECT_TRUE(std::find(states.begin(), states.end(), *state) != states.end());
      } else {
        EXPECT_EQ(state.error().kind(), ErrorKind::IndexCorrupted) << state.error().display();
      }
    } else {
      EXPECT_EQ(dir.error().kind(), ErrorKind::IndexCorrupted) << dir.error().display();
    }
    dir = Result<std::unique_ptr<SingleFileDirectory>>(KestError::io(0));
    testing::overwrite(path_, 0, full);
  }
}

TEST_F(DirectoryTest, AnyFlippedHeaderOrMetadataByteIsCorruptionOrTheOtherRoot) {
  std::vector<testing::CommittedState> states;
  {
    auto dir = create(path_);
    for (uint64_t i = 1; i <= 2; ++i) {
      ASSERT_TRUE(dir->write_segment(SegmentId(i), pattern(1000, i)).has_value());
      dir->set_user_metadata(pattern(40, i));
      ASSERT_TRUE(dir->commit().has_value());
      states.push_back(state_of(*dir).value());
    }
  }
  const auto full = file_bytes(path_);
  const FileHeader h = FileHeader::from_bytes(full).value();
  std::vector<uint64_t> offsets;
  for (uint64_t i = 0; i < 64; ++i) offsets.push_back(i);
  offsets.push_back(3000);
  for (uint8_t slot : std::initializer_list<uint8_t>{0, 1}) {
    const uint64_t base = block_offset(h.root(slot)->block);
    for (uint64_t i = 0; i < 200; ++i) offsets.push_back(base + i);
    offsets.push_back(base + kBlockSize - 1);
  }
  for (uint64_t offset : offsets) {
    SCOPED_TRACE(offset);
    testing::flip_byte(path_, offset);
    {
      auto dir = SingleFileDirectory::open(path_);
      if (dir.has_value()) {
        auto state = state_of(**dir);
        ASSERT_TRUE(state.has_value()) << state.error().display();
        EXPECT_TRUE(std::find(states.begin(), states.end(), *state) != states.end());
      } else {
        EXPECT_EQ(dir.error().kind(), ErrorKind::IndexCorrupted) << dir.error().display();
      }
    }
    testing::flip_byte(path_, offset);
  }
  EXPECT_EQ(file_bytes(path_), full);
}

// Random sequences of writes, removals, commits, reopenings and damaged
// roots, against a model of what each commit made durable.
TEST_F(DirectoryTest, RandomHistoriesMatchAModel) {
  for (uint64_t seed : kest::testing::test_seeds(3)) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const std::string path = tmp_.file("random-" + std::to_string(seed));
    CurrentCommitGuard guard;
    auto reopen = [&] {
      auto opened = SingleFileDirectory::open(path, guard);
      EXPECT_TRUE(opened.has_value()) << opened.error().display();
      guard.watch(opened.value()->file());
      return std::move(opened).value();
    };
    auto dir = SingleFileDirectory::create(path, guard).value();
    guard.watch(dir->file());
    testing::CommittedState model;
    testing::CommittedState staged;
    uint64_t next_id = 1;
    // Damage only while the other root is known good: a commit was written
    // since the last damage.
    bool may_damage = false;
    for (int step = 0; step < 150; ++step) {
      switch (rng() % 8) {
        case 0:
        case 1: {
          const uint64_t id = next_id++;
          auto bytes = pattern(1 + rng() % (3 * kBlockSize), id);
          ASSERT_TRUE(dir->write_segment(SegmentId(id), bytes).has_value());
          staged.segments.push_back({id, std::move(bytes)});
          break;
        }
        case 2:
          if (!staged.segments.empty()) {
            const size_t i = rng() % staged.segments.size();
            const SegmentId ids[] = {SegmentId(staged.segments[i].first)};
            dir->remove_segments(ids);
            staged.segments.erase(staged.segments.begin() + static_cast<long>(i));
          }
          break;
        case 3: {
          const auto field = static_cast<uint16_t>(rng() % 3);
          auto bytes = pattern(1 + rng() % kBlockSize, rng());
          ASSERT_TRUE(dir->write_vector_chain(FieldId(field), 0, bytes).has_value());
          staged.vectors[field] = std::move(bytes);
          break;
        }
        case 4:
          staged.user_metadata = pattern(rng() % 2 ? 10 : kBlockSize + rng() % 1000, rng());
          dir->set_user_metadata(staged.user_metadata);
          break;
        case 5:
        case 6: {
          const FileHeader before = dir->header();
          ASSERT_TRUE(dir->commit().has_value());
          may_damage = may_damage || !(before == dir->header());
          model = staged;
          // Vector entries list replaced fields last; compare as a map only.
          ASSERT_EQ(state_of(*dir).value(), model);
          testing::expect_sound_allocation(*dir);
          break;
        }
        case 7: {
          const FileHeader before = dir->header();
          ASSERT_TRUE(dir->commit().has_value());
          may_damage = may_damage || !(before == dir->header());
          model = staged;
          guard.watch(nullptr);
          dir.reset();
          if (may_damage && rng() % 2) {
            may_damage = false;
            // Damage the active root: the previous commit becomes current.
            const FileHeader h = FileHeader::from_bytes(file_bytes(path)).value();
            if (h.root_a && h.root_b) {
              auto previous = state_of_file(path);  // sanity: the file is fine now
              ASSERT_TRUE(previous.has_value());
              testing::flip_byte(path, block_offset(h.root(h.active)->block) + 3);
            }
          }
          dir = reopen();
          testing::expect_sound_allocation(*dir);
          model = state_of(*dir).value();
          staged = model;
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kest::storage
