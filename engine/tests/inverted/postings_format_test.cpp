/*
 * Checks the postings list formats against golden bytes and against the writers, table parsers and
 * cursor that share them. Writers (BlockMaxPostingListWriter, PositionPostingListWriter) produce
 * bytes, and BlockTable::parse, data_start, largest_tf and parse_list_header read back the header,
 * the per-block table and the impacts. PostingCursor then reads the entries from the data start
 * those readers agree on. BlockTable::parse answers in two layers: an error for a refused header,
 * or an empty optional for layouts without a table.
 */
#include "inverted/postings_format.h"

#include <gtest/gtest.h>

#include <random>

#include "inverted/block_max_postings.h"
#include "inverted/position_postings.h"
#include "inverted/postings_cursor.h"
#include "postings_model.h"
#include "support/test_support.h"

namespace kest::inverted::postings {
namespace {

using kest::testing::from_hex;
using testing::ModelPosting;

// Feeds (document, frequency) pairs in rising document order to a block-max writer; value() makes
// a refused write surface in the test.
std::vector<uint8_t> block_max_of(std::initializer_list<std::pair<DocId, uint32_t>> pairs) {
  BlockMaxPostingListWriter writer;
  for (auto [doc, tf] : pairs) writer.add(doc, tf);
  std::vector<uint8_t> out;
  writer.write_into(out).value();
  return out;
}

// The expected bytes pin the block-max layout exactly, and every table accessor must agree with
// them.
TEST(PostingsGolden, BlockMaxListOfThreeDocuments) {
  const std::vector<uint8_t> list = block_max_of({{0, 1}, {5, 2}, {300, 1}});
  EXPECT_EQ(list, from_hex("03000000 02 0100 2c010000 0200 0700 00 01 05 02 a702 01"));

  // The outer value() unwraps the parse result; the inner optional is present because block-max
  // lists always carry a table.
  auto table = BlockTable::parse(list).value();
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->format(), PostingsFormat::BlockMax);
  EXPECT_EQ(table->doc_freq(), 3u);
  EXPECT_EQ(table->block_count(), 1u);
  EXPECT_EQ(table->last_doc(0), 300u);
  EXPECT_EQ(table->block_max_tf(0), 2u);
  EXPECT_EQ(table->block_length(0), 7u);
  EXPECT_EQ(table->largest_tf(), 2u);
  EXPECT_EQ(table->data_start(), 15u);
  EXPECT_TRUE(table->impacts().empty());
  // data_start, computed without building a table, must match the table's own data start.
  EXPECT_EQ(data_start(PostingsFormat::BlockMax, list).value(), 15u);

  PostingCursor cursor = PostingCursor::open(list);
  std::vector<std::pair<DocId, uint32_t>> seen;
  DocId d = 0;
  uint32_t tf = 0;
  while (cursor.read(d, tf)) seen.push_back({d, tf});
  EXPECT_EQ(seen, (std::vector<std::pair<DocId, uint32_t>>{{0, 1}, {5, 2}, {300, 1}}));
}

// The inline layout, no longer written by the engine but kept readable.
TEST(PostingsGolden, PositionsListOfTwoDocuments) {
  // The Positions format is named explicitly, since the inline layout is only written on request.
  PositionPostingListWriter writer(PostingsFormat::Positions);
  const uint32_t first[] = {2, 9};
  const uint32_t second[] = {0};
  writer.add(3, first, 5);
  writer.add(10, second, 7);
  std::vector<uint8_t> list;
  writer.write_into(list);
  EXPECT_EQ(list, from_hex("02000000 03 03 02 02 07 07 01 00"));
  // Two documents stay under the 128-document block, so this layout has no table and its data
  // starts right after the header.
  EXPECT_FALSE(BlockTable::parse(list).value().has_value());
  EXPECT_EQ(data_start(PostingsFormat::Positions, list).value(), 5u);
  EXPECT_EQ(largest_tf(list).value(), 2u);

  // next_into yields each document with its positions and std::nullopt once the list is done.
  auto reader = PositionPostingListReader::open(list).value();
  std::vector<uint32_t> positions;
  EXPECT_EQ(reader.next_into(positions).value(), std::optional<DocId>(3));
  EXPECT_EQ(positions, (std::vector<uint32_t>{2, 9}));
  EXPECT_EQ(reader.next_into(positions).value(), std::optional<DocId>(10));
  EXPECT_EQ(positions, (std::vector<uint32_t>{0}));
  EXPECT_EQ(reader.next_into(positions).value(), std::nullopt);
}

TEST(PostingsGolden, FirstPostingOfDocumentZeroHasDeltaByteZero) {
  const std::vector<uint8_t> list = block_max_of({{0, 3}});
  EXPECT_EQ(list, from_hex("01000000 02 0100 00000000 0300 0200 00 03"));
}

// A single document still yields one block, whose last document is that document.
TEST(PostingsFormat, OneDocumentBlockMaxListHasOneBlockEndingAtIt) {
  const std::vector<uint8_t> list = block_max_of({{77, 1}});
  auto table = BlockTable::parse(list).value();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->block_count(), 1u);
  EXPECT_EQ(table->last_doc(0), 77u);
}

// 70000 exceeds what the table can store, so block 0's maximum is stored capped and flagged.
// largest_tf answers 65535 while the data keeps 70000.
TEST(PostingsFormat, SaturatedBlockMaximumIsKeptCappedAndFlagged) {
  const std::vector<uint8_t> list = block_max_of({{1, 7}, {2, 70000}, {3, 65535}});
  auto table = BlockTable::parse(list).value();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->block_max_tf(0), kMaxStoredBlockTf);
  EXPECT_TRUE(table->block_max_tf_saturated(0));
  EXPECT_TRUE(table->largest_tf_saturated());
  EXPECT_EQ(largest_tf(list).value(), 65535u);
  // The data keeps the exact frequency.
  PostingCursor cursor = PostingCursor::open(list);
  DocId d = 0;
  uint32_t tf = 0;
  ASSERT_TRUE(cursor.read(d, tf));
  ASSERT_TRUE(cursor.read(d, tf));
  EXPECT_EQ(d, 2u);
  EXPECT_EQ(tf, 70000u);

  // 65534 stays below the cap, so neither flag is set.
  const auto below_bytes = block_max_of({{1, 65534}});
  auto below = BlockTable::parse(below_bytes).value();
  EXPECT_FALSE(below->block_max_tf_saturated(0));
  EXPECT_FALSE(below->largest_tf_saturated());
}

// Builds documents 1, 3, 5, … whose frequency cycles through 1, 2 and 3, with positions 0, 4 and
// 8. For example, i = 5 gives document 11 with positions {0, 4, 8}. A norm_cycle of 0 gives every
// norm 1; otherwise the norms cycle from 1 to norm_cycle.
std::vector<ModelPosting> sequential(size_t n, uint8_t norm_cycle) {
  std::vector<ModelPosting> out;
  for (size_t i = 0; i < n; ++i) {
    ModelPosting p;
    p.doc = static_cast<DocId>(2 * i + 1);
    for (uint32_t k = 0; k <= i % 3; ++k) p.positions.push_back(k * 4);
    p.norm = static_cast<uint8_t>(norm_cycle == 0 ? 1 : 1 + i % norm_cycle);
    out.push_back(p);
  }
  return out;
}

// Exactly 128 documents keep the inline layout with no table; one more forces a table of two
// blocks.
TEST(PostingsFormat, PositionsListsGainATableAbove128Documents) {
  const auto exactly = testing::encode_positions(sequential(128, 0));
  EXPECT_EQ(exactly[4], kPositionsTag);
  EXPECT_FALSE(BlockTable::parse(exactly).value().has_value());
  EXPECT_EQ(data_start(PostingsFormat::Positions, exactly).value(), 5u);

  const auto above = testing::encode_positions(sequential(129, 0));
  auto table = BlockTable::parse(above).value();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->format(), PostingsFormat::Positions);
  EXPECT_EQ(table->block_count(), 2u);
  EXPECT_EQ(table->block_doc_count(0), 128u);
  EXPECT_EQ(table->block_doc_count(1), 1u);
  // Block 0 ends at document 2·127+1 = 255; block 1 holds only document 257.
  EXPECT_EQ(table->last_doc(0), 255u);
  EXPECT_EQ(table->last_doc(1), 257u);
  EXPECT_EQ(table->largest_tf(), 3u);
  // Without norms every block has the single pair (block maximum, norm byte 1).
  ImpactsReader impacts = table->impacts_reader();
  std::vector<Impact> pairs;
  impacts.next_block(pairs).value();
  EXPECT_EQ(pairs, (std::vector<Impact>{{3, 1}}));
  impacts.next_block(pairs).value();
  EXPECT_EQ(pairs, (std::vector<Impact>{{3, 1}}));  // document 257 has tf 3
  const auto offsets = table->data_offsets().value();
  // There is one more offset than blocks: the first is the data start and the last is the end of
  // the list.
  ASSERT_EQ(offsets.size(), 3u);
  EXPECT_EQ(offsets[0], table->data_start());
  EXPECT_EQ(offsets[2], above.size());
}

TEST(PostingsFormat, ImpactsKeepOnlyPairsThatBeatEveryShorterField) {
  // (norm, tf) in one block: (10, 2), (5, 3), (20, 3), (30, 7), (5, 1), (40, 7).
  // Norm 5 keeps 3, 10 is beaten by 5, 20 does not exceed 3, 30 gives 7, 40
  // does not exceed 7.
  PositionPostingListWriter writer;
  const std::pair<uint8_t, uint32_t> docs[] = {{10, 2}, {5, 3}, {20, 3}, {30, 7}, {5, 1}, {40, 7}};
  DocId doc = 0;
  for (int round = 0; round < 2; ++round) {  // two blocks: the table is rebuilt per block
    for (size_t i = 0; i < 128; ++i) {
      auto [norm, tf] = docs[i % std::size(docs)];
      if (round == 1) norm = 9;  // a block whose documents share one norm byte
      std::vector<uint32_t> positions(tf, 0);
      writer.add(doc++, positions, norm);
    }
  }
  // Block 0 mixes the norms; block 1 uses norm 9 throughout, so each block's pairs are computed
  // from its own documents only.
  std::vector<uint8_t> list;
  writer.write_into(list);
  auto table = BlockTable::parse(list).value();
  ASSERT_TRUE(table);
  ImpactsReader impacts = table->impacts_reader();
  std::vector<Impact> pairs;
  impacts.next_block(pairs).value();
  EXPECT_EQ(pairs, (std::vector<Impact>{{3, 5}, {7, 30}}));
  impacts.next_block(pairs).value();
  EXPECT_EQ(pairs, (std::vector<Impact>{{7, 9}}));
  // Pair bytes: count 2, (3 - 0 - 1) = 02 norm 05, (7 - 3 - 1) = 03 norm 1e; then 01, 06 09.
  EXPECT_EQ(std::vector<uint8_t>(table->impacts().begin(), table->impacts().end()),
            from_hex("02 02 05 03 1e 01 06 09"));
}

// A second list from the same writer must match a fresh split encoding. If the first list's norm
// 200 or frequency 5 leaked, an extra impact pair would appear.
TEST(PostingsFormat, WriterStateDoesNotLeakIntoTheNextList) {
  // The first list leaves an open block whose norm table must be reset.
  PositionPostingListWriter writer;
  const uint32_t many[] = {1, 2, 3, 4, 5};
  const uint32_t one[] = {1};
  writer.add(1, many, 200);
  std::vector<uint8_t> first;
  writer.write_into(first);
  // 129 documents push the list past one block, so it gains a table and impacts to compare.
  for (DocId d = 0; d < 129; ++d) writer.add(d, one, 3);
  std::vector<uint8_t> second;
  writer.write_into(second);
  EXPECT_EQ(second, testing::encode_split([] {
              std::vector<ModelPosting> v;
              for (DocId d = 0; d < 129; ++d) v.push_back({d, {1}, 3});
              return v;
            }()));
  auto table = BlockTable::parse(second).value();
  std::vector<Impact> pairs;
  ImpactsReader impacts = table->impacts_reader();
  impacts.next_block(pairs).value();
  EXPECT_EQ(pairs, (std::vector<Impact>{{1, 3}}));
}

TEST(PostingsFormat, LargestTfDecodesListsWithoutTable) {
  // The second entry's four positions make 4 the largest frequency, found by decoding the entries
  // since no table exists.
  const auto plain = testing::encode_plain({{1, {0, 0}, 1}, {4, {0, 0, 0, 0}, 1}, {9, {0}, 1}}, 9);
  EXPECT_FALSE(BlockTable::parse(plain).value().has_value());
  EXPECT_EQ(largest_tf(plain).value(), 4u);
  EXPECT_EQ(largest_tf(testing::encode_positions(sequential(50, 0))).value(), 3u);
  // Buffers of up to 4 bytes are too short for a header, so they read as empty and answer 0
  // whatever their content.
  for (size_t n = 0; n <= 4; ++n) {
    EXPECT_EQ(largest_tf(std::vector<uint8_t>(n, 0xff)).value(), 0u);
  }
}

TEST(PostingsFormat, ShortListsReadAsEmptyPlainLists) {
  // Any buffer shorter than the header, whatever its bytes, parses as an empty plain list instead
  // of an error.
  for (size_t n = 0; n < kListHeaderSize; ++n) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> bytes(n, 0x03);
    const ListHeader h = parse_list_header(bytes).value();
    EXPECT_EQ(h.format, PostingsFormat::Plain);
    EXPECT_EQ(h.doc_freq, 0u);
    EXPECT_FALSE(BlockTable::parse(bytes).value().has_value());
    EXPECT_EQ(PostingCursor::open(bytes).remaining(), 0u);
  }
}

TEST(PostingsFormat, DataStartPerFormat) {
  const auto block_max = block_max_of({{1, 1}, {2, 1}});
  // data_start follows the format it is given, not the list's tag, so asking for Plain on a
  // block-max list gives the 5-byte header size.
  EXPECT_EQ(data_start(PostingsFormat::Plain, block_max).value(), 5u);
  EXPECT_EQ(data_start(PostingsFormat::BlockMax, block_max).value(), 15u);
  const auto positions = testing::encode_positions(sequential(300, 4));
  auto table = BlockTable::parse(positions).value();
  EXPECT_EQ(data_start(PostingsFormat::Positions, positions).value(), table->data_start());
  // 300 documents make three blocks, so the data starts after 17 bytes, three 8-byte entries and
  // the impact bytes.
  EXPECT_EQ(table->data_start(), 17 + 3 * 8 + table->impacts().size());
  // Too short for the fields it reads.
  EXPECT_FALSE(data_start(PostingsFormat::BlockMax, from_hex("01000000 02 01")));
  EXPECT_FALSE(data_start(PostingsFormat::Positions, from_hex("81000000 03 00000000")));
}

TEST(PostingsFormat, HeaderChecksCatchInconsistentTables) {
  struct Case {
    const char* name;
    std::string hex;
  };
  const Case cases[] = {
      {"block count too small", "81000000 02 0100 01000000 0100 0100"},
      {"block count too large", "01000000 02 0200 01000000 0100 0100 02000000 0100 0100"},
      {"table beyond bytes", "01000000 02 0100 01000000 01"},
      {"positions impacts beyond bytes", "81000000 03 02000000 01000000 ffffffff"},
      {"positions table beyond bytes", "81000000 03 02000000 01000000 00000000 0000"},
  };
  // Each inconsistent header must be refused the same way by every reader. The parsers return
  // IndexCorrupted, and the cursor opens corrupted with nothing remaining.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = from_hex(c.hex);
    auto header = parse_list_header(bytes);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().kind(), ErrorKind::IndexCorrupted);
    // Here the parse fails outright, unlike a plain list, which parses to an empty optional.
    EXPECT_FALSE(BlockTable::parse(bytes));
    EXPECT_TRUE(PostingCursor::open(bytes).corrupted());
    EXPECT_EQ(PostingCursor::open(bytes).remaining(), 0u);
    EXPECT_FALSE(largest_tf(bytes));
  }
}

// One posting more than kMaxBlockMaxPostings is refused with InvalidValue. The output stays empty
// and the writer is left with no postings.
TEST(PostingsFormat, BlockMaxWriterRefusesMoreBlocksThanTheCountCanHold) {
  BlockMaxPostingListWriter writer;
  for (uint64_t d = 0; d <= kMaxBlockMaxPostings; ++d) writer.add(static_cast<DocId>(d), 1);
  std::vector<uint8_t> out;
  auto result = writer.write_into(out);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::InvalidValue);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(writer.size(), 0u);
}

}  // namespace
}  // namespace kest::inverted::postings
