// Component bytes verified block by block: what a read verifies, that damage
// is an error of exactly the reads that touch it, that a file shortened
// underneath gives errors instead of signals, that segments written without
// block checksums still read (verified whole), and that concurrent first
// touches verify a block once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/bytes.h"
#include "inverted/inverted_component.h"
#include "inverted/norms.h"
#include "segment/block_checksums.h"
#include "segment/component_bytes.h"
#include "segment/segment_builder.h"
#include "segment/segment_reader.h"
#include "segment_test_util.h"
#include "storage/single_file_directory.h"
#include "support/test_support.h"

namespace kest::segment {
namespace {

using field_value::FieldTokens;
using mapping::FieldKind;
using mapping::FieldMapping;
using testing::make_mapping;
using testing::tokens;

// The segment committed alone to a new index file at path, and the file
// opened again: its storage, which must outlive every source of the segment.
std::unique_ptr<storage::SingleFileDirectory> stored_alone(const std::string& path, SegmentId id,
                                                           const std::vector<uint8_t>& segment) {
  {
    auto writer = storage::SingleFileDirectory::create(path).value();
    EXPECT_TRUE(writer->write_segment(id, segment).has_value());
    EXPECT_TRUE(writer->commit().has_value());
  }
  return storage::SingleFileDirectory::open(path).value();
}

// The segment as a source: its bytes in memory, or (in_file) committed alone
// to a new index file at path and read from there, through storage.
struct SegmentAt {
  std::unique_ptr<storage::SingleFileDirectory> storage;
  std::optional<SegmentSource> source;
};

SegmentAt segment_at(bool in_file, const std::string& path, SegmentId id,
                     const std::vector<uint8_t>& segment) {
  SegmentAt out;
  if (in_file) {
    out.storage = stored_alone(path, id, segment);
    out.source.emplace(out.storage->open_segment(id).value());
  } else {
    out.source.emplace(segment);
  }
  return out;
}

// Bytes [offset, offset + out.size()) of c into out, by a peek or by a read.
Result<void> peek_or_read(const ComponentBytes& c, bool peek, uint64_t offset,
                          std::vector<uint8_t>& out) {
  if (peek) return c.peek(offset, out);
  KEST_ASSIGN_OR_RETURN(std::span<const uint8_t> read, c.read(offset, out.size()));
  out.assign(read.begin(), read.end());
  return ok();
}

constexpr uint32_t kBlock = 64;

std::vector<uint64_t> block_sums(std::span<const uint8_t> payload, uint64_t block) {
  std::vector<uint64_t> out;
  for (uint64_t at = 0; at < payload.size(); at += block) {
    out.push_back(format::payload_checksum(payload.subspan(at, std::min(block, payload.size() - at))));
  }
  return out;
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
  return out;
}

// Random ranges against a model of the verified blocks: every read answers
// the payload's bytes, verifies exactly the blocks it touches that were not
// verified yet, and a read touching the damaged block fails each time,
// naming it, while all others succeed. Blocks of a power-of-two size (as
// every segment writes them) and of another size (blocks are numbered by a
// shift for the first, a division for the second). Blocks of 8 bytes make
// 125, so that reads span the words the verified flags are kept in, and
// begin and end on either side of a word's edge.
TEST(ComponentBytes, ReadsVerifyExactlyTheBlocksTheyTouch) {
  // 15 whole blocks of 64 and one of 40 bytes; 20 of 48 and one of 40; 125 of 8.
  const std::vector<uint8_t> good = pattern(1000);
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> cases;
  for (const uint64_t block : {uint64_t{kBlock}, uint64_t{48}, uint64_t{8}}) {
    for (const std::optional<uint64_t> damaged :
         {std::optional<uint64_t>(), std::optional<uint64_t>(300), std::optional<uint64_t>(999)}) {
      cases.emplace_back(block, damaged);
    }
  }
  for (const auto& [block, damaged] : cases) {
    SCOPED_TRACE((damaged ? std::to_string(*damaged) : "intact") + " in blocks of " +
                 std::to_string(block));
    std::vector<uint8_t> segment(16, 0xab);  // the payload sits at offset 16
    segment.insert(segment.end(), good.begin(), good.end());
    if (damaged) segment[16 + *damaged] ^= 0x04;
    const auto c = ComponentBytes::make(SegmentSource(segment), 16, good.size(), block,
                                        block_sums(good, block), "segment 1 component Inverted",
                                        false)
                       .value();
    std::set<uint64_t> verified;
    std::mt19937_64 rng(5);
    for (int i = 0; i < 300; ++i) {
      const uint64_t offset = rng() % (good.size() + 1);
      const uint64_t longest = block == 8 ? 700 : 200;
      const uint64_t length =
          i % 7 == 0 ? 0 : rng() % (std::min<uint64_t>(longest, good.size() - offset) + 1);
      SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
      const Result<std::span<const uint8_t>> r = c->read(offset, length);
      const bool touches = damaged && length > 0 && *damaged / block >= offset / block &&
                           *damaged / block <= (offset + length - 1) / block;
      if (touches) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
        EXPECT_NE(r.error().message().find("segment 1 component Inverted checksum mismatch in block " +
                                           std::to_string(*damaged / block)),
                  std::string::npos)
            << r.error().message();
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_TRUE(std::equal(r->begin(), r->end(), good.begin() + static_cast<ptrdiff_t>(offset)));
        EXPECT_EQ(r->size(), length);
      }
      // Blocks before the damaged one in the same read are kept.
      for (uint64_t b = offset / block; length > 0 && b <= (offset + length - 1) / block; ++b) {
        if (damaged && b == *damaged / block) break;
        verified.insert(b);
      }
      EXPECT_EQ(c->verified_blocks(), verified.size());
    }
    for (const auto& [offset, length] : {std::pair<uint64_t, uint64_t>{1001, 0}, {990, 11},
                                         {0, UINT64_MAX}}) {
      const Result<std::span<const uint8_t>> r = c->read(offset, length);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
    }
  }
}

// A component written before block checksums is one block: the first read
// of any byte verifies all of it, and damage anywhere fails every read with
// the whole component's message.
TEST(ComponentBytes, WholeChecksumVerifiesEverythingOnFirstRead) {
  const std::vector<uint8_t> good = pattern(500);
  const uint64_t sum = format::payload_checksum(good);
  const auto c = ComponentBytes::make(SegmentSource(good), 0, good.size(), good.size(), {sum},
                                      "segment 3 component Columnar", true)
                     .value();
  ASSERT_TRUE(c->read(10, 1).has_value());
  EXPECT_EQ(c->verified_blocks(), 1u);
  EXPECT_EQ(c->loads(), 1u);
  ASSERT_TRUE(c->all().has_value());
  EXPECT_EQ(c->loads(), 1u);

  std::vector<uint8_t> bad = good;
  bad[499] ^= 1;
  const auto d = ComponentBytes::make(SegmentSource(bad), 0, bad.size(), bad.size(), {sum},
                                      "segment 3 component Columnar", true)
                     .value();
  const Result<std::span<const uint8_t>> r = d->read(0, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("segment 3 component Columnar checksum mismatch: stored=", 0),
            0u)
      << r.error().message();
}

// Peeks against a model of the verified blocks, with reads in between: a
// peek copies out the payload's bytes, fails exactly when it touches the
// damaged block (naming it, as a read does), and leaves the blocks it
// verified unkept when the payload lies in the file, so that only reads
// verify and load; in memory the bytes are verified in place, as a read
// would. A block read and kept is peeked from what was kept.
TEST(ComponentBytes, PeeksVerifyWithoutKeepingFileBlocks) {
  const std::vector<uint8_t> good = pattern(1000);
  kest::testing::TempDir dir;
  for (const bool in_file : {false, true}) {
    for (const std::optional<uint64_t> damaged :
         {std::optional<uint64_t>(), std::optional<uint64_t>(300), std::optional<uint64_t>(999)}) {
      SCOPED_TRACE(std::string(in_file ? "file " : "memory ") +
                   (damaged ? std::to_string(*damaged) : "intact"));
      std::vector<uint8_t> segment(16, 0xab);  // the payload sits at offset 16
      segment.insert(segment.end(), good.begin(), good.end());
      if (damaged) segment[16 + *damaged] ^= 0x04;
      const SegmentAt at = segment_at(
          in_file, dir.file("peek" + std::to_string(damaged.value_or(0))), SegmentId(4), segment);
      const SegmentSource& source = *at.source;
      const auto c = ComponentBytes::make(source, 16, good.size(), kBlock,
                                          block_sums(good, kBlock), "segment 4 component Columnar",
                                          false)
                         .value();
      std::set<uint64_t> verified;
      std::mt19937_64 rng(11);
      for (int i = 0; i < 400; ++i) {
        const uint64_t offset = rng() % (good.size() + 1);
        const uint64_t length =
            i % 9 == 0 ? 0 : rng() % (std::min<uint64_t>(150, good.size() - offset) + 1);
        const bool peek = i % 3 != 0;
        SCOPED_TRACE(std::string(peek ? "peek " : "read ") + std::to_string(offset) + "+" +
                     std::to_string(length));
        const bool touches = damaged && length > 0 && *damaged / kBlock >= offset / kBlock &&
                             *damaged / kBlock <= (offset + length - 1) / kBlock;
        std::vector<uint8_t> out(length, 0);
        const Result<void> r = peek_or_read(*c, peek, offset, out);
        if (touches) {
          ASSERT_FALSE(r.has_value());
          EXPECT_NE(r.error().message().find(
                        "segment 4 component Columnar checksum mismatch in block " +
                        std::to_string(*damaged / kBlock)),
                    std::string::npos)
              << r.error().message();
        } else {
          ASSERT_TRUE(r.has_value()) << r.error().message();
          EXPECT_TRUE(std::equal(out.begin(), out.end(), good.begin() + static_cast<ptrdiff_t>(offset)));
        }
        for (uint64_t b = offset / kBlock; (!peek || !in_file) && length > 0 &&
                                           b <= (offset + length - 1) / kBlock;
             ++b) {
          if (damaged && b == *damaged / kBlock) break;
          verified.insert(b);
        }
        EXPECT_EQ(c->verified_blocks(), verified.size());
      }
      std::vector<uint8_t> out(11);
      const Result<void> outside = c->peek(990, out);
      ASSERT_FALSE(outside.has_value());
      EXPECT_EQ(outside.error().kind(), ErrorKind::IndexCorrupted);
    }
  }
}

// A read of the block last peeked takes it from the peek, verified there,
// instead of reading the file again: seen with the file cut short after the
// peek, where that block still reads and every other fails.
TEST(ComponentBytes, AReadTakesTheBlockLastPeekedFromThePeek) {
  const std::vector<uint8_t> good = pattern(1000);
  std::vector<uint8_t> segment(16, 0xab);  // the payload sits at offset 16
  segment.insert(segment.end(), good.begin(), good.end());
  kest::testing::TempDir dir;
  const std::string path = dir.file("adopt");
  auto storage = stored_alone(path, SegmentId(4), segment);
  const auto c = ComponentBytes::make(SegmentSource(storage->open_segment(SegmentId(4)).value()), 16,
                                      good.size(), kBlock, block_sums(good, kBlock),
                                      "segment 4 component Inverted", false)
                     .value();
  std::vector<uint8_t> out(4);
  ASSERT_TRUE(c->peek(5 * kBlock + 3, out).has_value());
  EXPECT_EQ(c->verified_blocks(), 0u);
  // The first segment of a fresh file starts right after the 4096-byte
  // file header.
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  const Result<std::span<const uint8_t>> kept = c->read(5 * kBlock, kBlock);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_TRUE(std::equal(kept->begin(), kept->end(), good.begin() + 5 * kBlock));
  EXPECT_EQ(c->verified_blocks(), 1u);
  EXPECT_FALSE(c->read(4 * kBlock, 1).has_value());
  EXPECT_FALSE(c->read(6 * kBlock, 1).has_value());
  EXPECT_TRUE(c->read(5 * kBlock + 10, 20).has_value());
}

// Sums read from a checksum table as blocks need them, in memory and from
// the file: a damaged entry fails exactly the reads and peeks touching the
// block it names, naming that block, and every other read answers the
// payload's bytes; the table is read only in the pages holding the entries
// of blocks read.
TEST(ComponentBytes, TableEntriesCheckOnlyTheBlockTheyName) {
  const std::vector<uint8_t> good = pattern(1000);  // 16 blocks
  const std::vector<uint64_t> sums = block_sums(good, kBlock);
  constexpr uint64_t kPage = 32;     // the table's pages: four entries each
  constexpr uint64_t kTableAt = 24;  // where the payload's entries start in the table
  kest::testing::TempDir dir;
  for (const bool in_file : {false, true}) {
    for (const std::optional<uint64_t> damaged :
         {std::optional<uint64_t>(), std::optional<uint64_t>(0), std::optional<uint64_t>(6),
          std::optional<uint64_t>(15)}) {
      SCOPED_TRACE(std::string(in_file ? "file " : "memory ") +
                   (damaged ? "entry " + std::to_string(*damaged) : "intact"));
      // The table (kTableAt bytes of other entries, then the payload's),
      // then the payload.
      std::vector<uint8_t> segment(kTableAt + 8 * sums.size(), 0x5c);
      for (size_t b = 0; b < sums.size(); ++b) store_le64(segment.data() + kTableAt + 8 * b, sums[b]);
      if (damaged) segment[kTableAt + 8 * *damaged + 3] ^= 0x40;
      const uint64_t payload_at = segment.size();
      segment.insert(segment.end(), good.begin(), good.end());
      const SegmentAt at = segment_at(
          in_file, dir.file("table" + std::to_string(damaged.value_or(99))), SegmentId(6), segment);
      const SegmentSource& source = *at.source;
      const auto table =
          ComponentBytes::make_unchecked(
              source, 0, payload_at, kPage, "segment 6 component BlockChecksums",
              format::payload_checksum(std::span<const uint8_t>(segment).first(payload_at)))
              .value();
      const auto c = ComponentBytes::make(source, payload_at, good.size(), kBlock, table.get(),
                                          kTableAt, "segment 6 component Inverted")
                         .value();
      std::set<uint64_t> pages;
      std::mt19937_64 rng(17);
      for (int i = 0; i < 300; ++i) {
        const uint64_t offset = rng() % (good.size() + 1);
        const uint64_t length = i % 11 == 0 ? 0 : rng() % (std::min<uint64_t>(120, good.size() - offset) + 1);
        const bool peek = i % 4 == 0;
        SCOPED_TRACE(std::string(peek ? "peek " : "read ") + std::to_string(offset) + "+" +
                     std::to_string(length));
        const bool touches = damaged && length > 0 && *damaged >= offset / kBlock &&
                             *damaged <= (offset + length - 1) / kBlock;
        std::vector<uint8_t> out(length, 0);
        const Result<void> r = peek_or_read(*c, peek, offset, out);
        if (touches) {
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
          EXPECT_NE(r.error().message().find("segment 6 component Inverted checksum mismatch in block " +
                                             std::to_string(*damaged)),
                    std::string::npos)
              << r.error().message();
          continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_TRUE(std::equal(out.begin(), out.end(), good.begin() + static_cast<ptrdiff_t>(offset)));
        for (uint64_t b = offset / kBlock; length > 0 && b <= (offset + length - 1) / kBlock; ++b) {
          pages.insert((kTableAt + 8 * b) / kPage);
        }
        if (in_file && !damaged) {
          EXPECT_LE(table->verified_blocks(), pages.size());
        }
      }
      if (!damaged) {
        ASSERT_TRUE(c->all().has_value());
        // The entries' pages, and not the page of other entries before them.
        EXPECT_EQ(table->verified_blocks(), (kTableAt + 8 * sums.size() - 1) / kPage + 1 - kTableAt / kPage);
      }
    }
  }
}

// Once this process lets go of the file (its last directory of it dropped),
// another process may commit and write other data over a segment that
// readers still read. Here the segment's blocks are overwritten with another
// payload of the same layout whose table agrees with it: a table page read
// after the release and the block it names would agree. Only the segment's
// own bytes pass. Blocks verified before the release answer from memory;
// others fail, as damage while the file's header is unchanged (nothing was
// committed, so the blocks must be the segment's) and as a changed index
// once a commit was made; an untouched file answers every block.
TEST(ComponentBytes, AfterTheFileIsLetGoOnlyTheSegmentsOwnBytesPass) {
  constexpr uint64_t kPage = 32;     // four entries a page, as above
  constexpr uint64_t kTableAt = 24;
  const std::vector<uint8_t> good = pattern(1000);
  std::vector<uint8_t> other = good;
  for (uint8_t& byte : other) byte ^= 0x5a;
  const auto with_table = [&](const std::vector<uint8_t>& payload) {
    const std::vector<uint64_t> sums = block_sums(payload, kBlock);
    std::vector<uint8_t> segment(kTableAt + 8 * sums.size(), 0x5c);
    for (size_t b = 0; b < sums.size(); ++b) store_le64(segment.data() + kTableAt + 8 * b, sums[b]);
    segment.insert(segment.end(), payload.begin(), payload.end());
    return segment;
  };
  const std::vector<uint8_t> mine = with_table(good);
  const std::vector<uint8_t> theirs = with_table(other);
  const uint64_t payload_at = mine.size() - good.size();
  const uint64_t blocks = (good.size() + kBlock - 1) / kBlock;
  constexpr uint64_t kReadBefore = 2;  // blocks 0 and 1; table pages 0 and 1 (entries 0 to 4)

  enum class Change { kNone, kOverwritten, kOverwrittenThenCommitted };
  struct Case {
    const char* name;
    Change change;
    std::optional<ErrorKind> error;  // of the blocks not read before the release
  };
  const Case cases[] = {
      {"untouched", Change::kNone, std::nullopt},
      {"overwritten", Change::kOverwritten, ErrorKind::IndexCorrupted},
      {"overwritten, then a commit", Change::kOverwrittenThenCommitted, ErrorKind::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kest::testing::TempDir dir;
    const std::string path = dir.file("let-go");
    SegmentAt at = segment_at(true, path, SegmentId(6), mine);
    const uint64_t start = storage::block_offset(at.storage->segments().front().start_block);
    const std::shared_ptr<storage::IndexFile> file = at.storage->file();
    const SegmentSource& source = *at.source;
    const auto table =
        ComponentBytes::make_unchecked(
            source, 0, payload_at, kPage, "segment 6 component BlockChecksums",
            format::payload_checksum(std::span<const uint8_t>(mine).first(payload_at)))
            .value();
    const auto bytes = ComponentBytes::make(source, payload_at, good.size(), kBlock, table.get(),
                                            kTableAt, "segment 6 component Inverted")
                           .value();
    ASSERT_TRUE(bytes->read(0, kReadBefore * kBlock).has_value());
    EXPECT_FALSE(source.outlived());
    at.storage.reset();
    EXPECT_TRUE(source.outlived());
    if (c.change != Change::kNone) {
      ASSERT_TRUE(storage::posix_file_io().write_at(file->fd(), start, theirs).has_value());
    }
    if (c.change == Change::kOverwrittenThenCommitted) {
      auto writer = storage::SingleFileDirectory::open(path).value();
      ASSERT_TRUE(writer->write_segment(SegmentId(7), std::vector<uint8_t>(10, 1)).has_value());
      ASSERT_TRUE(writer->commit().has_value());
    }
    for (uint64_t b = 0; b < blocks; ++b) {
      for (const bool peek : {true, false}) {
        SCOPED_TRACE((peek ? "peek of block " : "read of block ") + std::to_string(b));
        const uint64_t at_byte = b * kBlock;
        std::vector<uint8_t> out(std::min<uint64_t>(kBlock, good.size() - at_byte));
        const Result<void> r = peek_or_read(*bytes, peek, at_byte, out);
        if (b < kReadBefore || !c.error) {
          ASSERT_TRUE(r.has_value()) << r.error().display();
          EXPECT_TRUE(std::equal(out.begin(), out.end(),
                                 good.begin() + static_cast<ptrdiff_t>(at_byte)));
          continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), *c.error) << r.error().display();
        if (*c.error == ErrorKind::Io) {
          EXPECT_TRUE(storage::is_changed_since_read(r.error())) << r.error().display();
        }
      }
    }
  }
}

// ---- Segments

std::vector<uint8_t> body_segment(uint32_t checksum_block) {
  const mapping::Mapping m = make_mapping({FieldMapping::with_defaults("body", FieldKind::Text)});
  SegmentBuilder b = SegmentBuilder::create(SegmentId(8), m).value();
  const std::string words[] = {"alpha", "beta", "gamma", "delta", "eps"};
  for (uint32_t d = 0; d < 120; ++d) {
    std::vector<std::string> texts = {"w" + std::to_string(d % 23), "v" + std::to_string(d % 7),
                                      words[d % 5], "u" + std::to_string(d)};
    std::vector<analysis::Token> toks;
    for (uint32_t i = 0; i < texts.size(); ++i) toks.push_back(analysis::Token{texts[i], 0, 0, i});
    b.add_document(std::vector<FieldTokens>{{FieldId(0), toks}}, "{\"d\":" + std::to_string(d) + "}");
    b.mark_root();
  }
  return builder::assemble_segment(std::move(b).into_parts().value(), checksum_block).value();
}

struct TermList {
  std::string term;
  uint64_t begin = 0;  // segment offsets of the list's bytes
  uint64_t end = 0;
};

// Every term of the body field with the segment bytes of its list, and the
// segment offset of the field's postings.
std::vector<TermList> term_lists(const std::vector<uint8_t>& segment, uint64_t& postings_at) {
  const SegmentReader r = SegmentReader::open(segment).value();
  const ComponentEntry* e = r.header().find_component(ComponentKind::Inverted);
  const std::span<const uint8_t> component = r.component(ComponentKind::Inverted).value().value();
  const auto fields = inverted::decode_inverted_component(component).value();
  postings_at = e->offset + static_cast<uint64_t>(fields[0].postings.data() - component.data());
  std::vector<TermList> out;
  inverted::term_dict::TermWalk walk = r.field_index(FieldId(0)).value()->term_dict.walk();
  while (walk.next().value()) out.push_back({std::string(walk.term().begin(), walk.term().end()),
                                            postings_at + walk.output(), 0});
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].end = i + 1 < out.size() ? out[i + 1].begin : postings_at + fields[0].postings.size();
  }
  return out;
}

// The block of the inverted component that holds a segment byte.
uint64_t block_of(const SegmentHeader& h, uint64_t at) {
  return (at - h.find_component(ComponentKind::Inverted)->offset) / kBlock;
}

// Where the body's norm bytes lie: after the postings, the norms flag, the
// run's length and its header.
uint64_t norms_begin(const std::vector<TermList>& lists) { return lists.back().end + 1 + 4 + 6; }

// The norm bytes (one per document) and their totals, which end the
// component.
constexpr uint64_t kNormsTail = 120 + inverted::norms::kNormTotalsSize;

// The blocks of the inverted component that its first use verifies: all
// but those lying wholly inside the postings or the norm bytes and their
// totals, which are verified when a list or the norms are asked for.
std::set<uint64_t> eager_blocks(const SegmentHeader& h, const std::vector<TermList>& lists) {
  const ComponentEntry* inv = h.find_component(ComponentKind::Inverted);
  std::set<uint64_t> out;
  for (uint64_t at = inv->offset; at < lists.front().begin; ++at) out.insert(block_of(h, at));
  const uint64_t norms = norms_begin(lists);
  for (uint64_t at = lists.back().end; at < inv->offset + inv->length; ++at) {
    if (at < norms || at >= norms + kNormsTail) out.insert(block_of(h, at));
  }
  return out;
}

std::set<uint64_t> list_blocks(const SegmentHeader& h, const TermList& t) {
  std::set<uint64_t> out;
  for (uint64_t b = block_of(h, t.begin); b <= block_of(h, t.end - 1); ++b) out.insert(b);
  return out;
}

// A byte flipped inside one term's list: reading a list fails exactly when
// the list shares the damaged block (every list, when the block also holds
// part of the directory, a dictionary or the norms, which the first use
// verifies), checked for every term against the block arithmetic.
TEST(BlockChecksums, DamagedListFailsOnlyTheListsSharingItsBlock) {
  const std::vector<uint8_t> good = body_segment(kBlock);
  const SegmentHeader h = SegmentHeader::from_bytes(good).value();
  uint64_t postings_at = 0;
  const std::vector<TermList> lists = term_lists(good, postings_at);
  ASSERT_GT(lists.size(), 100u);
  ASSERT_GT(block_of(h, lists.back().end - 1), block_of(h, lists.front().begin) + 10);
  const std::set<uint64_t> eager = eager_blocks(h, lists);
  for (size_t victim : {size_t{0}, lists.size() / 3, lists.size() / 2, lists.size() - 1}) {
    const uint64_t at = (lists[victim].begin + lists[victim].end) / 2;
    const bool everything = eager.contains(block_of(h, at));
    SCOPED_TRACE(lists[victim].term + " byte " + std::to_string(at) +
                 (everything ? " (first use fails)" : ""));
    std::vector<uint8_t> bad = good;
    bad[at] ^= 0x20;
    const SegmentReader r = SegmentReader::open(std::move(bad)).value();
    size_t failed = 0;
    for (const TermList& t : lists) {
      const bool shares = everything || list_blocks(h, t).contains(block_of(h, at));
      const auto read = testing::read_postings(r, FieldId(0), t.term);
      EXPECT_EQ(read.has_value(), !shares) << t.term;
      if (!read.has_value()) {
        ++failed;
        EXPECT_EQ(read.error().kind(), ErrorKind::IndexCorrupted);
        EXPECT_NE(read.error().message().find("segment 8 component Inverted checksum mismatch in block " +
                                              std::to_string(block_of(h, at))),
                  std::string::npos)
            << read.error().message();
      }
    }
    EXPECT_GE(failed, 1u);
    if (!everything) {
      EXPECT_LT(failed, lists.size() / 4);
    }
    EXPECT_TRUE(r.doc_store().has_value());
    EXPECT_FALSE(testing::read_everything(r).has_value());
  }
}

// Only what a query needs is read: one term's list verifies the blocks of
// the directory, dictionary and norms, and the list's own, nothing else.
TEST(BlockChecksums, OneListReadsOnlyItsBlocksBeyondTheDictionary) {
  const std::vector<uint8_t> good = body_segment(kBlock);
  const SegmentHeader h = SegmentHeader::from_bytes(good).value();
  uint64_t postings_at = 0;
  const std::vector<TermList> lists = term_lists(good, postings_at);
  for (size_t i : {size_t{1}, lists.size() / 2, lists.size() - 2}) {
    SCOPED_TRACE(lists[i].term);
    const SegmentReader r = SegmentReader::open(good).value();
    ASSERT_TRUE(testing::read_postings(r, FieldId(0), lists[i].term).has_value());
    std::set<uint64_t> expected = eager_blocks(h, lists);
    const std::set<uint64_t> own = list_blocks(h, lists[i]);
    expected.insert(own.begin(), own.end());
    const ComponentBytes* c = r.component_bytes(ComponentKind::Inverted).value();
    EXPECT_EQ(c->verified_blocks(), expected.size());
    EXPECT_LT(c->verified_blocks(), block_checksums::block_count(c->size(), kBlock));
    EXPECT_EQ(r.component_bytes(ComponentKind::DocStore).value()->verified_blocks(), 0u);
  }
}

// A dictionary of many unrelated terms, far larger than the nodes one
// lookup reads.
std::vector<uint8_t> wide_segment(uint32_t checksum_block) {
  const mapping::Mapping m = make_mapping({FieldMapping::with_defaults("body", FieldKind::Text)});
  SegmentBuilder b = SegmentBuilder::create(SegmentId(8), m).value();
  std::mt19937_64 rng(11);
  for (uint32_t d = 0; d < 20000; ++d) {
    std::string word;
    for (int i = 0; i < 10; ++i) word.push_back(static_cast<char>('a' + rng() % 26));
    std::vector<analysis::Token> toks{analysis::Token{word, 0, 0, 0}};
    b.add_document(std::vector<FieldTokens>{{FieldId(0), toks}}, "{}");
    b.mark_root();
  }
  return builder::assemble_segment(std::move(b).into_parts().value(), checksum_block).value();
}

// A lookup verifies the dictionary nodes it reads, not the whole dictionary,
// and finds each list's end where the next term's list begins, checked for
// every term against a walk of the dictionary; field_index, whose walks may
// read anything, verifies the dictionary whole.
TEST(BlockChecksums, LookupsVerifyTheirNodesAndEndListsAtTheNextTerm) {
  constexpr uint32_t kWide = 1024;
  const std::vector<uint8_t> segment = wide_segment(kWide);
  uint64_t postings_at = 0;
  const std::vector<TermList> lists = term_lists(segment, postings_at);
  ASSERT_GT(lists.size(), 19900u);
  const SegmentReader r = SegmentReader::open(segment).value();
  ASSERT_TRUE(r.term_state(FieldId(0), lists[lists.size() / 3].term).value().has_value());
  const ComponentBytes* c = r.component_bytes(ComponentKind::Inverted).value();
  const uint64_t dictionary_blocks = (postings_at - r.header().find_component(ComponentKind::Inverted)->offset) / kWide;
  ASSERT_GT(dictionary_blocks, 40u);
  EXPECT_LT(c->verified_blocks(), dictionary_blocks / 2);

  for (const TermList& t : lists) {
    const std::optional<TermState> state = r.term_state(FieldId(0), t.term).value();
    ASSERT_TRUE(state.has_value()) << t.term;
    EXPECT_EQ(state->offset, t.begin - postings_at) << t.term;
    EXPECT_EQ(state->end, t.end - postings_at) << t.term;
    EXPECT_EQ(state->doc_freq, 1u);
  }
  for (const char* absent : {"", "a", "zzzzzzzzzzz", "aaaaaaaaaa"}) {
    if (std::none_of(lists.begin(), lists.end(), [&](const TermList& t) { return t.term == absent; })) {
      EXPECT_EQ(r.term_state(FieldId(0), absent).value(), std::nullopt) << absent;
    }
  }

  const SegmentReader fresh = SegmentReader::open(segment).value();
  ASSERT_TRUE(fresh.field_index(FieldId(0)).value().has_value());
  EXPECT_GE(fresh.component_bytes(ComponentKind::Inverted).value()->verified_blocks(),
            dictionary_blocks);
}

// Damage in a dictionary or the component's directory is an error of the
// component's first use, whatever the term; damage in the norm bytes is an
// error of handing the norms out.
TEST(BlockChecksums, DamagedDictionaryOrNormsFailTheFirstUse) {
  const std::vector<uint8_t> good = body_segment(kBlock);
  uint64_t postings_at = 0;
  const std::vector<TermList> lists = term_lists(good, postings_at);
  const SegmentHeader h = SegmentHeader::from_bytes(good).value();
  const ComponentEntry* inv = h.find_component(ComponentKind::Inverted);
  const uint64_t norms = norms_begin(lists);
  ASSERT_EQ(norms + kNormsTail, inv->offset + inv->length);
  {
    std::vector<uint8_t> bad = good;
    bad[norms + 119] ^= 0x01;
    const SegmentReader r = SegmentReader::open(std::move(bad)).value();
    if (!eager_blocks(h, lists).contains(block_of(h, norms + 119))) {
      EXPECT_TRUE(r.term_state(FieldId(0), lists[0].term).has_value());
    }
    const auto n = r.field_norms(FieldId(0));
    ASSERT_FALSE(n.has_value());
    EXPECT_NE(n.error().message().find("segment 8 component Inverted checksum mismatch"),
              std::string::npos);
  }
  for (const uint64_t at : {inv->offset + 10, postings_at - 1, lists.back().end + 2}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> bad = good;
    bad[at] ^= 0x01;
    const SegmentReader r = SegmentReader::open(std::move(bad)).value();
    const auto state = r.term_state(FieldId(0), lists[0].term);
    ASSERT_FALSE(state.has_value());
    EXPECT_NE(state.error().message().find("segment 8 component Inverted checksum mismatch"),
              std::string::npos);
    EXPECT_TRUE(r.doc_store().has_value());
  }
}

// Where block b of the inverted component's checksum lies in the segment.
uint64_t table_entry(const SegmentHeader& h, ComponentKind kind, uint64_t b) {
  const ComponentEntry* table = h.find_component(ComponentKind::BlockChecksums);
  const uint32_t block = kBlock;
  uint64_t at = table->offset + 4;
  for (const ComponentEntry& e : h.components) {
    if (e.kind == static_cast<uint8_t>(ComponentKind::BlockChecksums)) continue;
    if (e.kind == static_cast<uint8_t>(kind)) return at + 8 * b;
    at += 8 * block_checksums::block_count(e.length, block);
  }
  ADD_FAILURE() << "no component " << component_kind_name(static_cast<uint8_t>(kind));
  return 0;
}

// A damaged entry of the checksum table fails the reads of the block it
// names and nothing else on the query path; an entry of a block no read
// touches guards nothing. Reading a component whole, as a merge does,
// still checks the table whole.
TEST(BlockChecksums, DamagedTableEntryFailsOnlyTheReadsOfItsBlock) {
  const std::vector<uint8_t> good = body_segment(kBlock);
  const SegmentHeader h = SegmentHeader::from_bytes(good).value();
  ASSERT_EQ(load_le32(good.data() + h.find_component(ComponentKind::BlockChecksums)->offset), kBlock);
  uint64_t postings_at = 0;
  const std::vector<TermList> lists = term_lists(good, postings_at);
  const std::set<uint64_t> eager = eager_blocks(h, lists);
  // A postings block that the first use does not read.
  uint64_t victim = block_of(h, (lists[lists.size() / 2].begin + lists[lists.size() / 2].end) / 2);
  while (eager.contains(victim)) ++victim;
  std::vector<uint8_t> bad = good;
  bad[table_entry(h, ComponentKind::Inverted, victim) + 5] ^= 0x01;
  const SegmentReader r = SegmentReader::open(bad).value();
  size_t failed = 0;
  for (const TermList& t : lists) {
    const auto read = testing::read_postings(r, FieldId(0), t.term);
    EXPECT_EQ(read.has_value(), !list_blocks(h, t).contains(victim)) << t.term;
    if (!read.has_value()) {
      ++failed;
      EXPECT_EQ(read.error().kind(), ErrorKind::IndexCorrupted);
      EXPECT_NE(read.error().message().find("segment 8 component Inverted checksum mismatch in block " +
                                            std::to_string(victim)),
                std::string::npos)
          << read.error().message();
    }
  }
  EXPECT_GE(failed, 1u);
  EXPECT_LT(failed, lists.size() / 4);
  EXPECT_TRUE(r.field_norms(FieldId(0)).has_value());
  store::DocStoreReader docs = r.doc_store().value();
  for (DocId d = 0; d < docs.doc_count(); ++d) EXPECT_TRUE(docs.get(d).has_value()) << d;
  for (const ComponentKind kind : {ComponentKind::Inverted, ComponentKind::DocStore}) {
    const auto whole = r.component(kind);
    ASSERT_FALSE(whole.has_value());
    EXPECT_NE(whole.error().message().find("segment 8 component BlockChecksums checksum mismatch: "),
              std::string::npos)
        << whole.error().message();
  }

  // The last entry, of the document store's last block: every query of the
  // body reads as before.
  const ComponentEntry* store_entry = h.find_component(ComponentKind::DocStore);
  std::vector<uint8_t> unused = good;
  unused[table_entry(h, ComponentKind::DocStore,
                     block_checksums::block_count(store_entry->length, kBlock) - 1)] ^= 0x80;
  const SegmentReader u = SegmentReader::open(unused).value();
  for (const TermList& t : lists) {
    EXPECT_EQ(testing::read_postings(u, FieldId(0), t.term).value(),
              testing::read_postings(SegmentReader::open(good).value(), FieldId(0), t.term).value());
  }
  EXPECT_TRUE(u.field_norms(FieldId(0)).has_value());
  EXPECT_FALSE(testing::read_everything(u).has_value());
  EXPECT_FALSE(u.component(ComponentKind::Inverted).has_value());
}

// The table's block size is read without a check of its own: any other
// value fails the first use of every component, as the table's length no
// longer fits the entries' blocks.
TEST(BlockChecksums, DamagedTableBlockSizeFailsEveryFirstUse) {
  const std::vector<uint8_t> good = body_segment(kBlock);
  const SegmentHeader h = SegmentHeader::from_bytes(good).value();
  const uint64_t at = h.find_component(ComponentKind::BlockChecksums)->offset;
  for (const uint32_t block : {0u, 32u, 63u, 128u, 4096u, uint32_t{1} << 31}) {
    SCOPED_TRACE(block);
    std::vector<uint8_t> bad = good;
    store_le32(bad.data() + at, block);
    const SegmentReader r = SegmentReader::open(std::move(bad)).value();
    for (const auto& use : {std::function<Result<void>()>([&]() -> Result<void> {
                              KEST_TRY(r.term_state(FieldId(0), "alpha"));
                              return ok();
                            }),
                            std::function<Result<void>()>([&]() -> Result<void> {
                              KEST_TRY(r.doc_store());
                              return ok();
                            })}) {
      const Result<void> got = use();
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), ErrorKind::IndexCorrupted);
      EXPECT_NE(got.error().message().find("block checksum table"), std::string::npos)
          << got.error().message();
    }
  }
}

// A first query of a large segment in the file reads the checksum table by
// page: only the pages naming the blocks it reads.
TEST(BlockChecksums, FirstQueryReadsFewTablePages) {
  const std::vector<uint8_t> segment = wide_segment(kBlock);
  uint64_t postings_at = 0;
  const std::vector<TermList> lists = term_lists(segment, postings_at);
  kest::testing::TempDir dir;
  auto storage = stored_alone(dir.file("index.kest"), SegmentId(8), segment);
  const SegmentReader r = SegmentReader::open(storage->open_segment(SegmentId(8)).value()).value();
  ASSERT_TRUE(testing::read_postings(r, FieldId(0), lists[lists.size() / 2].term).has_value());
  const ComponentBytes* table = r.component_bytes(ComponentKind::BlockChecksums).value();
  const uint64_t pages = block_checksums::block_count(table->size(), 4096);
  ASSERT_GT(pages, 16u);
  EXPECT_LT(table->verified_blocks(), pages / 2) << pages;
  // Read whole, the segment's table is read and checked whole.
  ASSERT_TRUE(r.component(ComponentKind::Inverted).has_value());
  EXPECT_EQ(table->verified_blocks(), pages);
}

// The same segment without its table, as segments were written before block
// checksums: it reads the same, each component verified whole on first use.
TEST(BlockChecksums, SegmentWithoutTableReadsVerifiedWhole) {
  const std::vector<uint8_t> with_table = body_segment(kBlock);
  SegmentHeader h = SegmentHeader::from_bytes(with_table).value();
  ASSERT_EQ(h.components[0].kind, static_cast<uint8_t>(ComponentKind::BlockChecksums));
  h.components.erase(h.components.begin());
  // The payloads stay where they are; the old header's tail and the table
  // are left as unreferenced bytes.
  std::vector<uint8_t> old = with_table;
  const std::vector<uint8_t> head = h.to_bytes().value();
  std::copy(head.begin(), head.end(), old.begin());

  uint64_t postings_at = 0;
  const std::vector<TermList> lists = term_lists(with_table, postings_at);
  const SegmentReader a = SegmentReader::open(with_table).value();
  const SegmentReader b = SegmentReader::open(old).value();
  for (const TermList& t : lists) {
    EXPECT_EQ(testing::read_postings(a, FieldId(0), t.term).value(),
              testing::read_postings(b, FieldId(0), t.term).value());
  }
  EXPECT_TRUE(testing::read_everything(b).has_value());
  EXPECT_EQ(b.component_loads(), 2u);  // inverted and document store, once each

  old[lists[3].begin] ^= 0x08;
  const SegmentReader damaged = SegmentReader::open(old).value();
  const auto read = testing::read_postings(damaged, FieldId(0), lists[40].term);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().message().find("segment 8 component Inverted checksum mismatch: "),
            std::string::npos)
      << read.error().message();
}

// ---- Through the index file

// The body segment committed to a fresh index file, and a reader of it
// there that has read nothing but the header.
struct InFile {
  InFile() {
    storage = stored_alone(path, SegmentId(8), segment);
    reader.emplace(SegmentReader::open(storage->open_segment(SegmentId(8)).value()).value());
  }

  std::vector<uint8_t> segment = body_segment(kBlock);
  uint64_t postings_at = 0;
  std::vector<TermList> lists = term_lists(segment, postings_at);
  kest::testing::TempDir dir;
  std::string path = dir.file("index.kest");
  std::unique_ptr<storage::SingleFileDirectory> storage;
  std::optional<SegmentReader> reader;
};

// Threads touching the same lists for the first time at once: every block is
// read and verified once, and every thread sees the same bytes.
TEST(BlockChecksums, ConcurrentFirstTouchesVerifyOnceAndAgree) {
  const InFile f;
  const SegmentReader& r = *f.reader;
  const std::vector<TermList>& lists = f.lists;
  std::vector<std::vector<std::vector<testing::PostingEntry>>> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < lists.size(); i += 3) {
        seen[t].push_back(testing::read_postings(r, FieldId(0), lists[i].term).value());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t t = 1; t < seen.size(); ++t) EXPECT_EQ(seen[t], seen[0]) << t;
  // The first use's blocks (the whole dictionary of this small segment among
  // them) and those of the lists read, each counted once.
  std::set<uint64_t> expected = eager_blocks(r.header(), lists);
  for (size_t i = 0; i < lists.size(); i += 3) {
    const std::set<uint64_t> own = list_blocks(r.header(), lists[i]);
    expected.insert(own.begin(), own.end());
  }
  const ComponentBytes* inv = r.component_bytes(ComponentKind::Inverted).value();
  EXPECT_EQ(inv->verified_blocks(), expected.size());
  ASSERT_TRUE(testing::read_everything(r).has_value());
  EXPECT_EQ(inv->verified_blocks(), block_checksums::block_count(inv->size(), kBlock));
}

// The file shortened underneath an open reader: blocks already verified
// keep reading, and every read of a block past the new end is an error, not
// a signal.
TEST(BlockChecksums, FileShortenedUnderneathGivesErrors) {
  const InFile f;
  const SegmentReader& r = *f.reader;
  const std::vector<TermList>& lists = f.lists;
  const auto first = testing::read_postings(r, FieldId(0), lists[0].term).value();
  // A list past the cut that shares no block with what the first use read.
  const uint64_t cut = lists[lists.size() / 2].begin;
  const std::set<uint64_t> eager = eager_blocks(r.header(), lists);
  const auto beyond = std::find_if(lists.begin(), lists.end(), [&](const TermList& t) {
    if (t.begin < cut) return false;
    const std::set<uint64_t> own = list_blocks(r.header(), t);
    return std::none_of(own.begin(), own.end(), [&](uint64_t b) { return eager.contains(b); });
  });
  ASSERT_NE(beyond, lists.end());
  // The first segment of a fresh file starts at its first block, right after
  // the 4096-byte file header.
  ASSERT_EQ(::truncate(f.path.c_str(), static_cast<off_t>(4096 + cut)), 0);
  EXPECT_EQ(testing::read_postings(r, FieldId(0), lists[0].term).value(), first);
  const auto late = testing::read_postings(r, FieldId(0), beyond->term);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), ErrorKind::IndexCorrupted);
  EXPECT_NE(late.error().message().find("past the end of the file"), std::string::npos)
      << late.error().message();
  const Result<store::DocStoreReader> docs = r.doc_store();
  ASSERT_FALSE(docs.has_value());
  EXPECT_EQ(docs.error().kind(), ErrorKind::IndexCorrupted);
}

}  // namespace
}  // namespace kest::segment
