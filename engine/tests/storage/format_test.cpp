// Byte formats of the index file: header, commit metadata, metadata chain.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "storage/header.h"
#include "storage/metadata.h"
#include "support/test_support.h"

namespace kest::storage {
namespace {

using kest::testing::from_hex;
using kest::testing::to_hex;

std::string zeros(size_t n) { return std::string(2 * n, '0'); }

// The first sector's 49 bytes; the copy repeats them at 3584.
const std::string kFreshFields =
    "4b455354 00000001"                  // "KEST" 00 00 00 01
    "08000000"                           // version 8
    "00000400"                           // block size 262144
    "ffffffffffffffff 0000000000000000"  // root A empty
    "ffffffffffffffff 0000000000000000"  // root B empty
    "00";                                // active: A

const std::string kFieldsWithRoots =
    "4b455354 00000001 08000000 00000400"
    "0000000000000000 efcdab8967452301"  // root A: block 0, checksum 0x0123456789abcdef
    "0500000000000000 8877665544332211"  // root B: block 5
    "01";                                // active: B

// The fields, zeros up to the copy, the copy (fields, 7 zeros, XXH3-64 of
// its first 56 bytes) and zeros to the end.
std::string header_hex(const std::string& fields, const std::string& copy_checksum) {
  return fields + zeros(3535) + fields + zeros(7) + copy_checksum + zeros(448);
}

const std::string kFreshHeader = header_hex(kFreshFields, "2cc8258cd6177080");
const std::string kHeaderWithRoots = header_hex(kFieldsWithRoots, "bbcf399428745b5c");

TEST(FileHeader, EncodesToGoldenBytesAndDecodesBack) {
  FileHeader fresh;
  EXPECT_EQ(to_hex(fresh.to_bytes()), to_hex(from_hex(kFreshHeader)));
  EXPECT_EQ(FileHeader::from_bytes(from_hex(kFreshHeader)).value(), fresh);
  EXPECT_EQ(FileHeader::copy_from_bytes(from_hex(kFreshHeader)).value(), fresh);

  FileHeader h;
  h.root_a = RootPointer{0, 0x0123456789abcdefull};  // block 0 is a present root
  h.root_b = RootPointer{5, 0x1122334455667788ull};
  h.active = 1;
  EXPECT_EQ(to_hex(h.to_bytes()), to_hex(from_hex(kHeaderWithRoots)));
  EXPECT_EQ(FileHeader::from_bytes(from_hex(kHeaderWithRoots)).value(), h);
  EXPECT_EQ(FileHeader::copy_from_bytes(from_hex(kHeaderWithRoots)).value(), h);
}

// A header an earlier version wrote has zeros where the copy goes: no copy,
// and the first sector reads as ever.
TEST(FileHeader, HeaderOfAnEarlierVersionHasNoCopy) {
  const auto bytes = from_hex(kFieldsWithRoots + zeros(4047));
  EXPECT_FALSE(FileHeader::copy_from_bytes(bytes).value().has_value());
  EXPECT_EQ(FileHeader::from_bytes(bytes).value().active, 1);
}

TEST(FileHeader, EmptySlotDropsItsStoredChecksumAndTailIsNotChecked) {
  auto bytes = from_hex(kFreshHeader);
  bytes[24] = 0x42;    // checksum of an empty root A
  bytes[4000] = 0x99;  // the zero tail
  auto h = FileHeader::from_bytes(bytes);
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->root_a.has_value());
  EXPECT_TRUE(FileHeader::copy_from_bytes(bytes).value().has_value());
}

// Any damage to the copy's 64 bytes leaves no copy, never a different one;
// a short header has none.
TEST(FileHeader, DamagedOrMissingCopyIsNoCopy) {
  const auto golden = from_hex(kHeaderWithRoots);
  for (size_t at = kHeaderCopyOffset; at < kHeaderCopyOffset + kHeaderCopySize; ++at) {
    SCOPED_TRACE(at);
    auto bytes = golden;
    bytes[at] ^= 0x01;
    EXPECT_FALSE(FileHeader::copy_from_bytes(bytes).value().has_value());
  }
  EXPECT_FALSE(FileHeader::copy_from_bytes(std::span(golden).first(kHeaderSize - 1))
                   .value()
                   .has_value());
}

TEST(FileHeader, RefusesDamageInCheckOrder) {
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  const Case kCases[] = {
      {"magic", 0, {'K', 'E', 'S', 'X'}, "invalid magic bytes \xE2\x80\x94 not a Kest index file"},
      {"magic suffix", 7, {2}, "invalid magic bytes \xE2\x80\x94 not a Kest index file"},
      {"newer version", 8, {9}, "unsupported format version 9 (max supported: 8)"},
      {"older version", 8, {7}, "format version 7 is not supported; rebuild this index for v8"},
      {"block size", 12, {0, 0, 1, 0}, "unexpected block size 65536 (expected 262144)"},
      {"active flag", 48, {2}, "invalid active root flag: 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto bytes = from_hex(kFreshHeader);
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<long>(c.offset));
    auto h = FileHeader::from_bytes(bytes);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(h.error().message(), c.message);
    // A copy that says the same, checksum and all, is refused alike.
    auto copy = FileHeader{}.to_bytes();
    std::copy(c.bytes.begin(), c.bytes.end(),
              copy.begin() + static_cast<long>(kHeaderCopyOffset + c.offset));
    store_le64(copy.data() + kHeaderCopyOffset + kHeaderCopyChecksumOffset,
               header::xxh3_checksum(
                   std::span(copy).subspan(kHeaderCopyOffset, kHeaderCopyChecksumOffset)));
    auto from_copy = FileHeader::copy_from_bytes(copy);
    ASSERT_FALSE(from_copy.has_value());
    EXPECT_EQ(from_copy.error().message(), c.message);
  }
  // Bad magic is reported before a bad version.
  auto both = from_hex(kFreshHeader);
  both[0] = 'X';
  both[8] = 9;
  EXPECT_EQ(FileHeader::from_bytes(both).error().message(),
            "invalid magic bytes \xE2\x80\x94 not a Kest index file");
}

TEST(Xxh3Checksum, MatchesTheReferenceValueOfEmptyInput) {
  EXPECT_EQ(header::xxh3_checksum({}), 0x2D06800538D394C2ull);
}

const char* kSnapshotGolden =
    "0900000000000000 01000000 01000000 01000000"
    // segment 5: start 2, 3 blocks, generation 4, 600000 bytes
    "0500000000000000 0200000000000000 03000000 0400000000000000 c027090000000000"
    // free extent: start 7, 2 blocks
    "0700000000000000 02000000"
    // vector index of field 3: start 1, 1 block, 100 bytes
    "0300 0100000000000000 01000000 6400000000000000"
    // user metadata "abc"
    "03000000 616263";

MetadataSnapshot golden_snapshot() {
  MetadataSnapshot s;
  s.next_block = 9;
  s.segments = {{SegmentId(5), 2, 3, 4, 600000}};
  s.free_extents = {{7, 2}};
  s.vector_indexes = {{FieldId(3), 1, 1, 100}};
  s.user_metadata = {'a', 'b', 'c'};
  return s;
}

TEST(MetadataSnapshot, EncodesToGoldenBytesAndDecodesBack) {
  const MetadataSnapshot s = golden_snapshot();
  EXPECT_EQ(to_hex(s.to_bytes()), to_hex(from_hex(kSnapshotGolden)));
  EXPECT_EQ(s.encoded_size(), 97u);
  // As stored: followed by zeros to the end of the block.
  auto block = from_hex(kSnapshotGolden);
  block.resize(kBlockSize, 0);
  EXPECT_EQ(MetadataSnapshot::from_bytes(block).value(), s);

  MetadataSnapshot empty;
  EXPECT_EQ(to_hex(empty.to_bytes()), to_hex(from_hex(zeros(24))));
}

// The trailer after the user metadata: its length (8) and the commit number.
TEST(MetadataSnapshot, CommitNumberEncodesToGoldenBytesAndDecodesBack) {
  MetadataSnapshot s = golden_snapshot();
  s.commit = 0x0102030405060708ull;
  const std::string golden = std::string(kSnapshotGolden) + "08000000 0807060504030201";
  EXPECT_EQ(to_hex(s.to_bytes()), to_hex(from_hex(golden)));
  EXPECT_EQ(s.encoded_size(), 109u);
  auto block = from_hex(golden);
  block.resize(kBlockSize, 0);
  EXPECT_EQ(MetadataSnapshot::from_bytes(block).value(), s);
  // Bytes after the commit number, in a longer trailer, are not read.
  auto longer = from_hex(std::string(kSnapshotGolden) + "0a000000 0807060504030201 ffff");
  EXPECT_EQ(MetadataSnapshot::from_bytes(longer).value(), s);
}

TEST(MetadataSnapshot, RefusesATrailerThatDoesNotFitOrACommitNumberOutOfRange) {
  struct Case {
    const char* name;
    std::string trailer;
    const char* message;  // null: no commit number, no error
  };
  const Case kCases[] = {
      {"no bytes after the user metadata", "", nullptr},
      {"three bytes", "000000", nullptr},
      {"length 0", "00000000 ffffffff", nullptr},
      {"length 4", "04000000 01000000",
       "commit metadata trailer of 4 bytes has no room for the commit number"},
      {"length past the end", "10000000 0100000000000000",
       "commit metadata trailer of 16 bytes does not fit the 8 bytes after the user metadata"},
      {"commit number 2^63", "08000000 0000000000000080",
       "commit number 9223372036854775808 out of range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = MetadataSnapshot::from_bytes(from_hex(std::string(kSnapshotGolden) + c.trailer));
    if (c.message == nullptr) {
      ASSERT_TRUE(s.has_value()) << s.error().display();
      EXPECT_EQ(s->commit, 0u);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().kind(), ErrorKind::IndexCorrupted);
      EXPECT_EQ(s.error().message(), c.message);
    }
  }
}

// The user metadata holds an index's mapping and deletions, and every writer
// writes its length: one that does not fit is damage, not "none" (which
// opened an index without its mapping and with its deleted documents back).
TEST(MetadataSnapshot, RefusesAUserMetadataLengthThatDoesNotFit) {
  auto bytes = from_hex(kSnapshotGolden);
  bytes[90] = 4;  // U = 4 with 3 bytes after it
  auto s = MetadataSnapshot::from_bytes(bytes);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), ErrorKind::IndexCorrupted);
  EXPECT_EQ(s.error().message(),
            "commit metadata's user metadata of 4 bytes does not fit the 3 bytes after its length");
  bytes[90] = 3;
  EXPECT_TRUE(MetadataSnapshot::from_bytes(bytes).has_value());
  // Fewer than 4 bytes left for U.
  s = MetadataSnapshot::from_bytes(std::span(bytes).first(92));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), ErrorKind::IndexCorrupted);
  EXPECT_EQ(s.error().message(), "commit metadata ends before its user metadata's length");
}

TEST(MetadataSnapshot, RefusesTruncationAndHugeCounts) {
  const auto bytes = from_hex(kSnapshotGolden);
  for (size_t n = 0; n < 90; ++n) {
    SCOPED_TRACE(n);
    auto s = MetadataSnapshot::from_bytes(std::span(bytes).first(n));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(s.error().message(), n < 20 ? "metadata block too small for header"
                                          : "metadata block truncated: need 90 bytes, got " +
                                                std::to_string(n));
  }
  auto huge = bytes;
  for (size_t i = 8; i < 20; ++i) huge[i] = 0xff;
  auto s = MetadataSnapshot::from_bytes(huge);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "metadata block truncated: need 300647710670 bytes, got 97");
}

TEST(MetadataChain, EncodesToGoldenBytesAndIsTellableFromASnapshot) {
  MetadataChain chain{300000, 0x0102030405060708ull, {{12, 2}}};
  const auto block = chain.to_block();
  ASSERT_EQ(block.size(), kBlockSize);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(block.begin(), block.begin() + 44)),
            to_hex(from_hex("ffffffffffffffff 01000000 e093040000000000 0807060504030201"
                            "01000000 0c00000000000000 02000000")));
  EXPECT_EQ(MetadataChain::from_block(block).value(), chain);

  auto plain = from_hex(kSnapshotGolden);
  EXPECT_FALSE(MetadataChain::from_block(plain).value().has_value());

  auto bad_format = block;
  bad_format[8] = 2;
  EXPECT_EQ(MetadataChain::from_block(bad_format).error().message(),
            "unknown metadata chain format 2");
  auto many_runs = block;
  many_runs[28] = 0xff;
  many_runs[29] = 0xff;
  many_runs[30] = 0xff;
  EXPECT_EQ(MetadataChain::from_block(many_runs).error().kind(), ErrorKind::IndexCorrupted);
}

// A root block parsed from the prefix its extent names reads the same as
// the whole block parsed, whatever the block holds: plain snapshots whose
// user metadata ends just inside, at or past the prefix, one whose length
// does not fit the block, huge counts, chains, a damaged chain.
TEST(RootBlockExtent, ParsingThePrefixGivesWhatTheWholeBlockGives) {
  constexpr size_t kHead = 32 * 1024;
  const auto snapshot_block = [](size_t user, uint64_t commit = 0) {
    MetadataSnapshot s = golden_snapshot();
    s.user_metadata.assign(user, 0x5a);
    s.commit = commit;
    std::vector<uint8_t> block = s.to_bytes();
    block.resize(kBlockSize, 0);
    return block;
  };
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"golden", snapshot_block(3)},
      {"empty user metadata", snapshot_block(0)},
      {"user metadata ends inside the head", snapshot_block(kHead - 95)},
      {"user metadata ends at the head", snapshot_block(kHead - 94)},
      {"user metadata ends past the head", snapshot_block(kHead - 93)},
      {"user metadata fills the block", snapshot_block(kBlockSize - 94)},
      {"all zeros", std::vector<uint8_t>(kBlockSize, 0)},
      {"commit number", snapshot_block(3, 9)},
      {"trailer ends just inside the head", snapshot_block(kHead - 107, 9)},
      {"trailer ends at the head", snapshot_block(kHead - 106, 9)},
      {"trailer ends past the head", snapshot_block(kHead - 105, 9)},
      {"trailer length past the head", snapshot_block(kHead - 98, 9)},
  };
  std::vector<uint8_t> long_trailer = snapshot_block(3, 9);
  long_trailer[99] = 0xff;
  long_trailer[100] = 0xff;
  cases.emplace_back("trailer length past the block", long_trailer);
  std::vector<uint8_t> short_trailer = snapshot_block(3, 9);
  short_trailer[97] = 4;
  cases.emplace_back("trailer too short", short_trailer);
  std::vector<uint8_t> too_long = snapshot_block(3);
  too_long[93] = 0xff;
  too_long[94] = 0xff;
  cases.emplace_back("user metadata length past the block", too_long);
  std::vector<uint8_t> huge = snapshot_block(3);
  for (size_t i = 8; i < 20; ++i) huge[i] = 0xff;
  cases.emplace_back("huge counts", huge);
  cases.emplace_back("chain", MetadataChain{300000, 7, {{12, 2}, {40, 1}}}.to_block());
  std::vector<FreeExtent> runs(kBlockSize / 12 - 3, FreeExtent{5, 1});
  cases.emplace_back("chain of many runs", MetadataChain{1, 2, runs}.to_block());
  std::vector<uint8_t> bad_chain = MetadataChain{300000, 7, {{12, 2}}}.to_block();
  bad_chain[8] = 2;
  cases.emplace_back("chain of another format", bad_chain);

  // What the opener makes of a block: the chain, else the snapshot, or the
  // error, as text.
  const auto parse = [](std::span<const uint8_t> bytes) -> std::string {
    Result<std::optional<MetadataChain>> chain = MetadataChain::from_block(bytes);
    if (!chain) return "error " + chain.error().message();
    if (*chain) return "chain " + std::to_string((*chain)->runs.size());
    Result<MetadataSnapshot> snap = MetadataSnapshot::from_bytes(bytes);
    if (!snap) return "error " + snap.error().message();
    return "snapshot " + to_hex(snap->to_bytes());
  };
  for (const auto& [name, block] : cases) {
    SCOPED_TRACE(name);
    const uint64_t extent = root_block_extent(std::span(block).first(kHead));
    ASSERT_LE(extent, kBlockSize);
    if (extent <= kHead) {
      EXPECT_EQ(parse(std::span(block).first(extent)), parse(block));
    }
  }
  // The user metadata, then the trailer's length, which a plain block of an
  // earlier version holds as zeros.
  EXPECT_EQ(root_block_extent(std::span(cases[0].second).first(kHead)), 101u);
  EXPECT_EQ(root_block_extent(std::span(cases[3].second).first(kHead)), kHead + 4);
  EXPECT_EQ(root_block_extent(std::span(cases[4].second).first(kHead)), kHead + 5);
  EXPECT_EQ(root_block_extent(std::span(cases[0].second).first(20)), kBlockSize);
  EXPECT_EQ(root_block_extent(std::span(cases[7].second).first(kHead)), 109u);
  EXPECT_EQ(root_block_extent(std::span(cases[9].second).first(kHead)), kHead);
  EXPECT_EQ(root_block_extent(std::span(cases[10].second).first(kHead)), kHead + 1);
}

}  // namespace
}  // namespace kest::storage
