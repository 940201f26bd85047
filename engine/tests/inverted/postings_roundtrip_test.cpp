// Random postings through every list format, read back by PostingCursor and PositionPostingListReader and compared with the
// model they were written from.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "inverted/postings_cursor.h"
#include "postings_model.h"
#include "support/test_support.h"

namespace kest::inverted::postings {
namespace {

using testing::ModelPosting;

using Format = testing::ListFormat;

struct Encoded {
  Format format;
  std::vector<uint8_t> bytes;
};

std::vector<Encoded> encode_all(const std::vector<ModelPosting>& model) {
  std::vector<Encoded> out;
  for (Format f : {Format::BlockMax, Format::Positions, Format::Split, Format::Plain}) {
    out.push_back({f, testing::encode(f, model)});
  }
  return out;
}

const char* name(Format f) { return testing::format_name(f); }

// The bytes a cursor sees: the list followed by other lists of the field.
std::vector<uint8_t> with_trailing_lists(std::vector<uint8_t> list, std::mt19937_64& rng) {
  // From 0 to 100 random bytes are appended. Zero is possible, so the list's own counts, not the
  // buffer end, must mark where it stops.
  const size_t extra = std::uniform_int_distribution<size_t>(0, 100)(rng);
  for (size_t i = 0; i < extra; ++i) list.push_back(static_cast<uint8_t>(rng()));
  return list;
}

// Reads every posting with PostingCursor::read until it returns false and compares each document
// and frequency with the model. Positions are read only for postings 0, 7, 14 and so on, so the
// cursor must step over the unread positions of the entries in between. After the end it must
// report no damage and keep returning false.
void expect_sequential_read(const Encoded& e, std::span<const uint8_t> bytes,
                            const std::vector<ModelPosting>& model) {
  PostingCursor cursor = PostingCursor::open(bytes);
  // Before any read, remaining() must already equal the posting count held by the list.
  EXPECT_EQ(cursor.remaining(), model.size());
  DocId d = 0;
  uint32_t tf = 0;
  std::vector<uint32_t> positions;
  size_t i = 0;
  for (; cursor.read(d, tf); ++i) {
    // Stops before model[i] is indexed if the cursor yields more postings than were written.
    ASSERT_LT(i, model.size());
    ASSERT_EQ(d, model[i].doc) << "posting " << i;
    ASSERT_EQ(tf, model[i].tf()) << "posting " << i;
    if (testing::carries_positions(e.format) && i % 7 == 0) {
      ASSERT_TRUE(cursor.positions(tf).read_into(positions));
      ASSERT_EQ(positions, model[i].positions) << "posting " << i;
    }
  }
  EXPECT_EQ(i, model.size());
  EXPECT_FALSE(cursor.corrupted());
  EXPECT_FALSE(cursor.read(d, tf));  // stays exhausted
}

// Walks the same bytes with PositionPostingListReader::next_into. Layouts without positions must
// hand back an empty vector, and after the last posting the reader must answer nullopt instead of
// decoding the trailing bytes.
void expect_reader(const Encoded& e, std::span<const uint8_t> bytes,
                   const std::vector<ModelPosting>& model) {
  auto reader = PositionPostingListReader::open(bytes).value();
  std::vector<uint32_t> positions;
  for (const ModelPosting& p : model) {
    auto doc = reader.next_into(positions).value();
    ASSERT_EQ(doc, std::optional<DocId>(p.doc));
    ASSERT_EQ(reader.term_frequency(), p.tf());
    if (testing::carries_positions(e.format)) {
      ASSERT_EQ(positions, p.positions);
      ASSERT_EQ(reader.first_position(), p.positions.front());
    } else {
      ASSERT_TRUE(positions.empty());
    }
  }
  EXPECT_EQ(reader.next_into(positions).value(), std::nullopt);
}

// The sizes sit on both sides of one and two full blocks of 128 entries, so lists with no table,
// with exactly full blocks, and with a short last block are all read.
const size_t kSizes[] = {1, 2, 127, 128, 129, 255, 256, 257, 1000, 3001};

TEST(PostingsRoundTrip, EveryFormatReadsBackTheModel) {
  for (uint64_t seed : kest::testing::test_seeds(3)) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (size_t n : kSizes) {
      SCOPED_TRACE(n);
      // The one rng feeds the model and the trailing bytes in a fixed order, so each seed replays
      // the same run.
      const auto model = testing::random_postings(rng, n);
      for (const Encoded& e : encode_all(model)) {
        SCOPED_TRACE(name(e.format));
        const auto bytes = with_trailing_lists(e.bytes, rng);
        expect_sequential_read(e, bytes, model);
        // Exactly the list's bytes: nothing to spare after the last block.
        expect_sequential_read(e, e.bytes, model);
        // Block-max lists are checked by the cursor only.
        if (e.format != Format::BlockMax) expect_reader(e, bytes, model);
      }
    }
  }
}

// Every third step adds 2^24, and the other steps add 1+i. For i from 0 to 299 the last model
// document is 1677751500. The jump from there to 0xfffffffe is 2617215794, which is above 2^28 and
// so needs a five-byte LEB128 gap.
TEST(PostingsRoundTrip, FiveByteGapsAndDocumentsNearTheTop) {
  std::vector<ModelPosting> model;
  DocId doc = 0;
  for (int i = 0; i < 300; ++i) {
    model.push_back({doc, {static_cast<uint32_t>(i), 0xfffffff0u}, 1});
    doc += i % 3 == 0 ? (1u << 28) / 16 : 1 + static_cast<DocId>(i);
  }
  model.push_back({0xfffffffeu, {0xffffffffu}, 2});  // the largest document kNoMoreDocs allows
  for (const Encoded& e : encode_all(model)) {
    SCOPED_TRACE(name(e.format));
    expect_sequential_read(e, e.bytes, model);
  }
}

TEST(PostingsRoundTrip, AdvanceStaysOnTheCurrentDocumentForLowerTargets) {
  std::mt19937_64 rng(3);
  const auto model = testing::random_postings(rng, 400);
  for (const Encoded& e : encode_all(model)) {
    SCOPED_TRACE(name(e.format));
    // mid is model[200].doc. Documents rise strictly, so model[10].doc lies below it.
    const DocId mid = model[200].doc;
    auto reader = PositionPostingListReader::open(e.bytes).value();
    EXPECT_EQ(reader.advance(mid).value().doc, mid);
    auto again = reader.advance(model[10].doc).value();
    EXPECT_TRUE(again.found);
    EXPECT_EQ(again.doc, mid);
    if (testing::carries_positions(e.format)) {
      EXPECT_TRUE(std::ranges::equal(reader.positions(), model[200].positions));
    }
    // random_postings keeps the last document at or below kNoMoreDocs - 2, so adding one cannot
    // wrap.
    auto past = reader.advance(model.back().doc + 1).value();
    EXPECT_FALSE(past.found);
    EXPECT_EQ(past.doc, model.back().doc);
  }
}

// 1000 postings in blocks of 128 make 8 blocks, and the last block holds 1000 - 896 = 104 entries.
TEST(PostingsRoundTrip, BlockTablesMatchTheModel) {
  std::mt19937_64 rng(11);
  const auto model = testing::random_postings(rng, 1000);
  for (Format f : {Format::BlockMax, Format::Positions, Format::Split}) {
    SCOPED_TRACE(name(f));
    const auto bytes = testing::encode(f, model);
    auto table = BlockTable::parse(bytes).value();
    ASSERT_TRUE(table);
    ASSERT_EQ(table->block_count(), 8u);
    ImpactsReader impacts = table->impacts_reader();
    std::vector<Impact> pairs;
    uint32_t largest = 0;
    for (uint32_t k = 0; k < 8; ++k) {
      const size_t begin = size_t{k} * kBlockSize;
      // The end is clamped for the short last block. For k = 7 the block runs from 896 to 1000.
      const size_t end = std::min(model.size(), begin + kBlockSize);
      EXPECT_EQ(table->last_doc(k), model[end - 1].doc);
      EXPECT_EQ(table->block_doc_count(k), end - begin);
      uint32_t block_max = 0;
      for (size_t i = begin; i < end; ++i) block_max = std::max(block_max, model[i].tf());
      largest = std::max(largest, block_max);
      // Frequencies drawn by random_postings stay at or below 41, so the stored block maximum is
      // never capped here.
      if (f == Format::BlockMax) {
        EXPECT_EQ(table->block_max_tf(k), block_max);
        continue;
      }
      // Impacts: for every posting some pair has a norm at or below its norm
      // and a tf at or above its tf; the last pair is the block maximum.
      impacts.next_block(pairs).value();
      ASSERT_FALSE(pairs.empty());
      EXPECT_EQ(pairs.back().tf, block_max);
      // Within a block the impact pairs must rise strictly in both norm and frequency.
      for (size_t p = 1; p < pairs.size(); ++p) {
        EXPECT_LT(pairs[p - 1].norm, pairs[p].norm);
        EXPECT_LT(pairs[p - 1].tf, pairs[p].tf);
      }
      for (size_t i = begin; i < end; ++i) {
        EXPECT_TRUE(std::ranges::any_of(pairs, [&](const Impact& im) {
          return im.norm <= model[i].norm && im.tf >= model[i].tf();
        }));
      }
    }
    EXPECT_EQ(table->largest_tf(), largest);
    // data_offsets has one entry more than there are blocks, and its last entry is where the data
    // ends.
    const auto offsets = table->data_offsets().value();
    // The positions stream follows the data of a split list.
    EXPECT_EQ(offsets.back(), f == Format::Split ? table->header().positions_offset : bytes.size());
  }
}

}  // namespace
}  // namespace kest::inverted::postings
