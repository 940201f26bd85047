// Damage to the header and headers torn by a power loss: the file opens at
// the newest commit the header still names, or is reported corrupted, never
// at an older commit (whose blocks later commits may have reused). Files an
// earlier version wrote, whose header has no copy and whose commits have no
// number, open as they always did.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/header.h"
#include "storage/metadata.h"
#include "storage/single_file_directory.h"
#include "storage/storage_test_util.h"
#include "support/test_support.h"

namespace kest::storage {
namespace {

using testing::CommittedState;
using testing::file_bytes;
using testing::overwrite;
using testing::pattern;
using testing::state_of;

constexpr size_t kSector = 512;

Result<CommittedState> open_state(const std::string& path) {
  KEST_ASSIGN_OR_RETURN(auto dir, SingleFileDirectory::open(path));
  return state_of(*dir);
}

std::vector<uint8_t> header_of(const std::vector<uint8_t>& file) {
  return {file.begin(), file.begin() + kHeaderSize};
}

// Four commits; the third and the fourth each delete a segment, and the
// fourth's metadata takes a block other than that of the second commit's
// root, which stays intact though a segment it lists does not: a header that
// named that root as current would bring deleted data back, some of it
// overwritten.
class HeaderDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = SingleFileDirectory::create(path_).value();
    ASSERT_TRUE(dir->write_segment(SegmentId(1), pattern(1000, 1)).has_value());
    commit(*dir, 1);
    ASSERT_TRUE(dir->write_segment(SegmentId(2), pattern(1000, 2)).has_value());
    commit(*dir, 2);
    second_ = state_of(*dir).value();
    const SegmentId second[] = {SegmentId(2)};
    dir->remove_segments(second);
    commit(*dir, 3);
    third_ = state_of(*dir).value();
    third_header_ = header_of(file_bytes(path_));
    // The second commit's root is freed next to the second segment's
    // blocks, and the new root takes the first block of the run they make.
    const SegmentId first[] = {SegmentId(1)};
    dir->remove_segments(first);
    commit(*dir, 4);
    newest_ = state_of(*dir).value();
    dir.reset();
    bytes_ = file_bytes(path_);

    // The root the third commit's header keeps beside its own (the second
    // commit's) is intact in the final file, in the slot the fourth wrote.
    const FileHeader third = FileHeader::from_bytes(third_header_).value();
    const FileHeader fourth = FileHeader::from_bytes(bytes_).value();
    const uint8_t slot = fourth.active;
    ASSERT_NE(third.active, slot);
    ASSERT_NE(third.root(slot)->block, fourth.root(slot)->block);
    const uint64_t at = block_offset(third.root(slot)->block);
    ASSERT_EQ(header::xxh3_checksum(std::span(bytes_).subspan(at, kBlockSize)),
              third.root(slot)->checksum);
  }

  static void commit(Storage& s, uint64_t i) {
    s.set_user_metadata(pattern(40, i));
    ASSERT_TRUE(s.commit().has_value());
  }

  // The final file with this header.
  void put_header(std::span<const uint8_t> header) { overwrite(path_, 0, header); }

  // Opens the file and expects one of `allowed`, or IndexCorrupted when
  // `may_fail`; an open then takes a further commit, and the file reopens
  // at it. The final file is restored after.
  void expect_opens_at(const std::vector<CommittedState>& allowed, bool may_fail = false) {
    Result<CommittedState> state = open_state(path_);
    if (!state) {
      EXPECT_TRUE(may_fail) << state.error().display();
      EXPECT_EQ(state.error().kind(), ErrorKind::IndexCorrupted) << state.error().display();
    } else {
      EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), *state) != allowed.end())
          << "opened a commit older than the header names";
      auto dir = SingleFileDirectory::open(path_).value();
      ASSERT_TRUE(dir->write_segment(SegmentId(9), pattern(10, 9)).has_value());
      commit(*dir, 9);
      CommittedState next = *state;
      next.segments.push_back({9, pattern(10, 9)});
      next.user_metadata = pattern(40, 9);
      dir.reset();
      EXPECT_EQ(open_state(path_).value(), next);
    }
    std::filesystem::resize_file(path_, bytes_.size());
    overwrite(path_, 0, bytes_);
  }

  kest::testing::TempDir tmp_;
  std::string path_ = tmp_.file("index.kest");
  CommittedState second_;
  CommittedState third_;
  CommittedState newest_;
  std::vector<uint8_t> third_header_;
  std::vector<uint8_t> bytes_;
};

// One bit, or a whole byte, flipped anywhere in the header: the newest
// commit, found through whichever of the first sector and the copy is
// intact; the open rewrites the header whole.
TEST_F(HeaderDamageTest, AnyFlippedHeaderByteOpensTheNewestCommit) {
  for (uint64_t at = 0; at < kHeaderSize; ++at) {
    const bool named = at < kHeaderFieldsSize ||
                       (at >= kHeaderCopyOffset && at < kHeaderCopyOffset + kHeaderCopySize);
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0xff}}) {
      if (mask == 0xff && !named) continue;
      SCOPED_TRACE(::testing::Message() << "byte " << at << " mask " << int{mask});
      std::vector<uint8_t> header = header_of(bytes_);
      header[at] ^= mask;
      put_header(header);
      {
        auto dir = SingleFileDirectory::open(path_);
        ASSERT_TRUE(dir.has_value()) << dir.error().display();
        EXPECT_EQ(state_of(**dir).value(), newest_);
        EXPECT_FALSE((*dir)->fell_back_at_open());
      }
      if (named) {
        EXPECT_EQ(header_of(file_bytes(path_)), header_of(bytes_));
      }
      std::filesystem::resize_file(path_, bytes_.size());
      overwrite(path_, 0, bytes_);
    }
  }
}

// The states a power loss during the fourth commit's header write can leave
// when sectors land whole or not (and, outside that model, a torn first
// sector that kept only its active byte or only the new slot), and when a
// sector reads back damaged: the third or the fourth commit, never the
// second; both copies damaged is IndexCorrupted.
TEST_F(HeaderDamageTest, TornOrDamagedHeaderSectorsOpenThePreviousOrTheNewCommit) {
  const std::vector<uint8_t> old_header = third_header_;
  const std::vector<uint8_t> new_header = header_of(bytes_);
  const uint8_t slot = new_header[48];
  std::vector<uint8_t> active_only = old_header;
  active_only[48] = new_header[48];
  std::vector<uint8_t> slot_only = old_header;
  std::copy_n(new_header.begin() + 16 + 16 * slot, 16, slot_only.begin() + 16 + 16 * slot);
  const std::vector<uint8_t> zeros(kSector, 0);
  const std::vector<uint8_t> garbage = pattern(kSector, 77);
  const auto sector = [](const std::vector<uint8_t>& header, size_t offset) {
    return std::vector<uint8_t>(header.begin() + static_cast<long>(offset),
                                header.begin() + static_cast<long>(offset + kSector));
  };
  struct Choice {
    const char* name;
    std::vector<uint8_t> bytes;
    bool damaged;
  };
  const Choice firsts[] = {
      {"old", sector(old_header, 0), false},
      {"new", sector(new_header, 0), false},
      {"old with the new active byte", sector(active_only, 0), false},
      {"old with the new slot", sector(slot_only, 0), false},
      {"zeros", zeros, true},
      {"garbage", garbage, true},
  };
  const Choice copies[] = {
      {"old", sector(old_header, kHeaderCopyOffset), false},
      {"new", sector(new_header, kHeaderCopyOffset), false},
      {"zeros", zeros, true},
      {"garbage", garbage, true},
  };
  for (const Choice& first : firsts) {
    for (const Choice& copy : copies) {
      SCOPED_TRACE(std::string("first sector ") + first.name + ", copy " + copy.name);
      std::vector<uint8_t> header = new_header;
      std::copy(first.bytes.begin(), first.bytes.end(), header.begin());
      std::copy(copy.bytes.begin(), copy.bytes.end(), header.begin() + kHeaderCopyOffset);
      put_header(header);
      expect_opens_at({third_, newest_}, first.damaged && copy.damaged);
    }
  }
}

// A file as an earlier version wrote it: commits without a number, a header
// without a copy (each such write put zeros there).
void rewrite_as_earlier_version(const std::string& path, bool every_root) {
  std::vector<uint8_t> bytes = file_bytes(path);
  FileHeader h = FileHeader::from_bytes(bytes).value();
  for (uint8_t slot : {uint8_t{0}, uint8_t{1}}) {
    if (!h.root(slot) || (!every_root && slot != h.active)) continue;
    const uint64_t at = block_offset(h.root(slot)->block);
    MetadataSnapshot snap =
        MetadataSnapshot::from_bytes(std::span(bytes).subspan(at, kBlockSize)).value();
    snap.commit = 0;
    std::vector<uint8_t> block = snap.to_bytes();
    block.resize(kBlockSize, 0);
    overwrite(path, at, block);
    h.root(slot)->checksum = header::xxh3_checksum(block);
  }
  std::vector<uint8_t> header = h.to_bytes();
  std::fill(header.begin() + kHeaderFieldsSize, header.end(), 0);
  overwrite(path, 0, header);
}

TEST_F(HeaderDamageTest, FileOfAnEarlierVersionOpensAsBefore) {
  rewrite_as_earlier_version(path_, true);
  const std::vector<uint8_t> earlier = file_bytes(path_);
  {
    auto dir = SingleFileDirectory::open(path_).value();
    EXPECT_EQ(state_of(*dir).value(), newest_);
    EXPECT_EQ(dir->committed().commit, 0u);
  }
  // Opening wrote nothing.
  EXPECT_EQ(file_bytes(path_), earlier);
  // Its header is read as it always was: the active byte names the commit.
  std::vector<uint8_t> flipped = header_of(earlier);
  flipped[48] ^= 1;
  overwrite(path_, 0, flipped);
  EXPECT_EQ(open_state(path_).value(), third_);
  overwrite(path_, 0, header_of(earlier));

  // A commit of this version numbers itself and writes the copy, after
  // which the active byte no longer decides alone.
  {
    auto dir = SingleFileDirectory::open(path_).value();
    commit(*dir, 5);
    EXPECT_EQ(dir->committed().commit, 1u);
  }
  CommittedState fifth = newest_;
  fifth.user_metadata = pattern(40, 5);
  std::vector<uint8_t> header = header_of(file_bytes(path_));
  header[48] ^= 1;
  overwrite(path_, 0, header);
  EXPECT_EQ(open_state(path_).value(), fifth);
}

// An earlier version committed last over commits of this version: its
// commit is current, and the next commit of this version is numbered above
// the numbered commit it replaces, so that the two the header then names
// rank in the order they were made.
TEST_F(HeaderDamageTest, CommitOfAnEarlierVersionOverNumberedCommits) {
  rewrite_as_earlier_version(path_, false);
  const FileHeader h = FileHeader::from_bytes(file_bytes(path_)).value();
  {
    auto dir = SingleFileDirectory::open(path_).value();
    EXPECT_EQ(state_of(*dir).value(), newest_);
    EXPECT_EQ(dir->committed().commit, 0u);
    commit(*dir, 5);
    EXPECT_EQ(dir->committed().commit, 4u);  // the third commit's number, plus one
  }
  CommittedState fifth = newest_;
  fifth.user_metadata = pattern(40, 5);
  EXPECT_EQ(FileHeader::from_bytes(file_bytes(path_)).value().root(h.active), h.root(h.active));
  for (const size_t at : {size_t{48}, kHeaderCopyOffset + 48}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> header = header_of(file_bytes(path_));
    header[at] ^= 1;
    overwrite(path_, 0, header);
    EXPECT_EQ(open_state(path_).value(), fifth);
  }
}

// What open tells of the commit it loaded: a warning (fell_back_at_open)
// only when a commit older than the one the header names as current was
// loaded, that one being unusable; never when the newest commit was loaded,
// nor when a torn header write left the previous commit current (the commit
// being written never completed). Of the first sector and the copy, the
// copy's word counts when its checksum holds; the first sector's alone
// otherwise. The open repairs the header, after which the file opens at the
// same commit without a warning.
TEST_F(HeaderDamageTest, WarnsOnlyWhenACommitOlderThanTheNamedOneIsLoaded) {
  enum class Opens { Newest, Previous, Corrupted };
  const std::vector<uint8_t> old_header = third_header_;
  const std::vector<uint8_t> new_header = header_of(bytes_);
  const FileHeader newest = FileHeader::from_bytes(new_header).value();
  const FileHeader third = FileHeader::from_bytes(old_header).value();
  const uint8_t slot = newest.active;
  const uint64_t newest_block = newest.root(slot)->block;
  // The root the third commit's header keeps beside its own, which the
  // fourth commit's slot named before (the second commit's).
  const uint64_t older_block = third.root(slot)->block;
  const size_t copy_active = kHeaderCopyOffset + 48;

  // A header made of a first sector and a copy sector, each taken from the
  // old header, the new one, or garbage, and then edited.
  enum class From { Old, New, Garbage };
  const auto header = [&](From first, From copy, std::function<void(std::vector<uint8_t>&)> edit =
                                                     [](std::vector<uint8_t>&) {}) {
    const auto source = [&](From f, size_t at) {
      if (f == From::Garbage) return pattern(kSector, 77 + at);
      const std::vector<uint8_t>& h = f == From::Old ? old_header : new_header;
      return std::vector<uint8_t>(h.begin() + static_cast<long>(at),
                                  h.begin() + static_cast<long>(at + kSector));
    };
    std::vector<uint8_t> out = new_header;
    const std::vector<uint8_t> a = source(first, 0);
    const std::vector<uint8_t> b = source(copy, kHeaderCopyOffset);
    std::copy(a.begin(), a.end(), out.begin());
    std::copy(b.begin(), b.end(), out.begin() + kHeaderCopyOffset);
    edit(out);
    return out;
  };
  const auto new_slot = [&](std::vector<uint8_t>& h) {
    std::copy_n(new_header.begin() + 16 + 16 * slot, 16, h.begin() + 16 + 16 * slot);
  };
  const auto new_active = [&](std::vector<uint8_t>& h) { h[48] = new_header[48]; };
  const auto flip_active = [](std::vector<uint8_t>& h) { h[48] ^= 1; };
  const auto flip_copy_active = [&](std::vector<uint8_t>& h) { h[copy_active] ^= 1; };

  struct State {
    const char* name;
    std::vector<uint8_t> header;
    // Blocks whose bytes are damaged: the newest commit's metadata block,
    // the older root's (taken by the newest root in most files).
    bool newest_damaged;
    bool older_damaged;
    Opens opens;
    bool warns;
  };
  const State states[] = {
      {"intact", header(From::New, From::New), false, false, Opens::Newest, false},
      {"torn in the first sector: the new slot landed, not the active byte nor the copy",
       header(From::Old, From::Old, new_slot), false, false, Opens::Newest, false},
      {"torn in the first sector: the active byte landed, not the slot nor the copy",
       header(From::Old, From::Old, new_active), false, false, Opens::Previous, false},
      {"torn in the first sector: the active byte landed, the older root's block reused",
       header(From::Old, From::Old, new_active), false, true, Opens::Previous, false},
      {"the header's write lost whole", header(From::Old, From::Old), false, false,
       Opens::Previous, false},
      {"copy newer: the first sector not written", header(From::Old, From::New), false, false,
       Opens::Newest, false},
      {"copy older: the copy not written", header(From::New, From::Old), false, false,
       Opens::Newest, false},
      {"active bit flipped, the copy from before the last commit",
       header(From::New, From::Old, flip_active), false, false, Opens::Newest, false},
      {"active bit flipped", header(From::New, From::New, flip_active), false, false,
       Opens::Newest, false},
      {"the copy's active bit flipped", header(From::New, From::New, flip_copy_active), false,
       false, Opens::Newest, false},
      {"first sector damaged", header(From::Garbage, From::New), false, false, Opens::Newest,
       false},
      {"copy damaged", header(From::New, From::Garbage), false, false, Opens::Newest, false},
      {"both damaged", header(From::Garbage, From::Garbage), false, false, Opens::Corrupted,
       false},
      {"the newest commit's block damaged", header(From::New, From::New), true, false,
       Opens::Previous, true},
      {"the newest commit's block and the copy damaged", header(From::New, From::Garbage), true,
       false, Opens::Previous, true},
      {"the newest commit's block and the first sector damaged",
       header(From::Garbage, From::New), true, false, Opens::Previous, true},
      {"the newest commit's block damaged, the active bit flipped",
       header(From::New, From::New, flip_active), true, false, Opens::Previous, true},
      {"the newest commit's block damaged, the copy newer",
       header(From::Old, From::New), true, false, Opens::Previous, true},
      {"the newest commit's block damaged, the copy older",
       header(From::New, From::Old), true, false, Opens::Previous, false},
      // Without a copy the first sector's word is all there is: it names as
      // current a commit that is gone.
      {"torn in the first sector: the active byte landed, the older root's block reused, the "
       "copy damaged",
       header(From::Old, From::Garbage, new_active), false, true, Opens::Previous, true},
  };
  for (const State& s : states) {
    SCOPED_TRACE(s.name);
    put_header(s.header);
    if (s.newest_damaged) overwrite(path_, block_offset(newest_block) + 100000, pattern(8, 5));
    if (s.older_damaged) overwrite(path_, block_offset(older_block) + 100000, pattern(8, 6));
    {
      auto dir = SingleFileDirectory::open(path_);
      if (s.opens == Opens::Corrupted) {
        ASSERT_FALSE(dir.has_value());
        EXPECT_EQ(dir.error().kind(), ErrorKind::IndexCorrupted) << dir.error().display();
      } else {
        ASSERT_TRUE(dir.has_value()) << dir.error().display();
        EXPECT_EQ(state_of(**dir).value(), s.opens == Opens::Newest ? newest_ : third_);
        EXPECT_EQ((*dir)->fell_back_at_open(), s.warns);
      }
    }
    if (s.opens != Opens::Corrupted) {
      auto again = SingleFileDirectory::open(path_).value();
      EXPECT_EQ(state_of(*again).value(), s.opens == Opens::Newest ? newest_ : third_);
      EXPECT_FALSE(again->fell_back_at_open()) << "the repaired header";
    }
    std::filesystem::resize_file(path_, bytes_.size());
    overwrite(path_, 0, bytes_);
  }

  // A file an earlier version wrote: no copy, commits without a number.
  rewrite_as_earlier_version(path_, true);
  const std::vector<uint8_t> earlier = file_bytes(path_);
  const struct {
    const char* name;
    bool flip;
    bool newest_damaged;
    Opens opens;
    bool warns;
  } earlier_states[] = {
      {"an earlier version's file", false, false, Opens::Newest, false},
      {"an earlier version's file, the newest commit's block damaged", false, true,
       Opens::Previous, true},
      {"an earlier version's file, the active bit flipped", true, false, Opens::Previous, false},
  };
  for (const auto& s : earlier_states) {
    SCOPED_TRACE(s.name);
    std::vector<uint8_t> h = header_of(earlier);
    if (s.flip) h[48] ^= 1;
    put_header(h);
    if (s.newest_damaged) overwrite(path_, block_offset(newest_block) + 100000, pattern(8, 5));
    {
      auto dir = SingleFileDirectory::open(path_).value();
      EXPECT_EQ(state_of(*dir).value(), s.opens == Opens::Newest ? newest_ : third_);
      EXPECT_EQ(dir->fell_back_at_open(), s.warns);
    }
    overwrite(path_, 0, earlier);
  }
}

}  // namespace
}  // namespace kest::storage
