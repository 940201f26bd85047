// The walk of a positional list: advancing across blocks gives what a linear
// read gives, two walks meet on exactly their common documents and list the
// rest their blocks share, positions read in any order are each document's
// own, and damaged or extreme lists end the walk without reading outside
// them.

#include "query/phrase/positional_postings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "inverted/leb128.h"
#include "positional_index.h"
#include "segment/segment_reader.h"

namespace kest::query::positional {
namespace {

using testing::PositionalDoc;
using testing::PositionalIndex;

std::span<const uint8_t> list_of(const PositionalIndex& index, std::string_view term) {
  const segment::SegmentReader& r = index.reader(0);
  const auto state = r.term_state(testing::kBody, as_bytes(term)).value();
  return *r.postings_bytes(*state).value();
}

// Each case once with the SSE2 kernels and once with the AVX-512 ones
// (test_use_avx512 tells whether this CPU has them).
template <class T>
std::vector<std::pair<T, bool>> with_both_forms(const std::vector<T>& cases) {
  std::vector<std::pair<T, bool>> out;
  for (const bool avx512 : {false, true}) {
    for (const T& c : cases) out.emplace_back(c, avx512);
  }
  return out;
}

// After two walks meet on d: the documents their blocks share from there, as
// listed, are the next ones of want (from d on, in order, none left out
// before resume), and standing either walk on a listed entry stands it on
// that document with that entry's frequency and positions.
// Both ways of listing them, merged second (its resume is the one answered).
void expect_common_entries(const PositionalPostings& a, const PositionalPostings& b,
                           const std::vector<DocId>& want, DocId d, DocId& resume);
void expect_listed(const PositionalPostings& a, const PositionalPostings& b,
                   const std::vector<DocId>& want, DocId d, DocId& resume, bool merged) {
  SCOPED_TRACE(merged ? "merged" : "looked up");
  std::array<PositionalPostings::Common, inverted::postings::kBlockSize> out{};
  resume = 0;
  const uint32_t k = merged ? PositionalPostings::common_merged(a, b, out.data(), resume)
                            : PositionalPostings::common_entries(a, b, out.data(), resume);
  ASSERT_GE(k, 1u);
  const auto from = std::lower_bound(want.begin(), want.end(), d);
  ASSERT_LE(k, static_cast<size_t>(want.end() - from));
  for (uint32_t i = 0; i < k; ++i) {
    ASSERT_EQ(out[i].doc, from[i]) << "entry " << i;
    for (const auto& [walk, entry] : {std::pair{&a, out[i].a}, std::pair{&b, out[i].b}}) {
      PositionalPostings copy = *walk;
      copy.stand_on(entry);
      EXPECT_EQ(copy.doc(), out[i].doc);
      EXPECT_EQ(copy.tf(), walk->tf_at(entry));
      std::vector<uint32_t> p;
      ASSERT_TRUE(copy.read_positions(p));
      EXPECT_EQ(p.size(), copy.tf());
    }
  }
  EXPECT_GT(resume, out[k - 1].doc);
  const auto next = from + k;
  if (next != want.end()) {
    EXPECT_GE(*next, resume);
  }
}
void expect_common_entries(const PositionalPostings& a, const PositionalPostings& b,
                           const std::vector<DocId>& want, DocId d, DocId& resume) {
  ASSERT_NO_FATAL_FAILURE(expect_listed(a, b, want, d, resume, false));
  ASSERT_NO_FATAL_FAILURE(expect_listed(a, b, want, d, resume, true));
}

TEST(PositionalPostings, AdvanceAcrossBlocksMatchesALinearRead) {
  // "a" in every document (many blocks), its position moving with the
  // document, so each document's positions tell it apart.
  std::vector<PositionalDoc> docs;
  for (int d = 0; d < 3000; ++d) {
    std::string body;
    for (int k = 0; k < d % 5; ++k) body += "x ";
    docs.push_back({body + "a a", std::nullopt});
  }
  PositionalIndex index({docs});
  const auto list = list_of(index, "a");

  std::vector<std::pair<DocId, std::vector<uint32_t>>> all;
  auto linear = PositionalPostings::open(list).value();
  EXPECT_EQ(linear.doc_freq(), 3000u);
  for (DocId d = linear.doc(); d != kNoMoreDocs; d = linear.next()) {
    std::vector<uint32_t> p;
    ASSERT_TRUE(linear.read_positions(p));
    all.push_back({d, p});
  }
  ASSERT_EQ(all.size(), 3000u);
  EXPECT_EQ(all[7].second, (std::vector<uint32_t>{2, 3}));

  std::mt19937 rng(3);
  for (int round = 0; round < 40; ++round) {
    auto walk = PositionalPostings::open(list).value();
    DocId target = 0;
    std::uniform_int_distribution<DocId> step(1, round % 2 == 0 ? 20 : 700);
    while (true) {
      target += step(rng);
      // A mix of next and advance, as the leapfrog does.
      const DocId got = (target % 3 == 0) ? walk.next() : walk.advance(target);
      if (got == kNoMoreDocs) break;
      if (target % 3 == 0) target = got;
      ASSERT_LT(got, all.size());
      std::vector<uint32_t> p;
      ASSERT_TRUE(walk.read_positions(p));
      EXPECT_EQ(p, all[got].second);
      EXPECT_EQ(walk.tf(), 2u);
      EXPECT_GE(got, target);
    }
    EXPECT_EQ(walk.advance(target + 1), kNoMoreDocs);
    EXPECT_EQ(walk.next(), kNoMoreDocs);
  }
  // Advancing to a target at or below the current document stays.
  auto walk = PositionalPostings::open(list).value();
  EXPECT_EQ(walk.advance(2000), DocId{2000});
  EXPECT_EQ(walk.advance(1000), DocId{2000});
  EXPECT_EQ(walk.advance(2999), DocId{2999});
  EXPECT_EQ(walk.advance(3000), kNoMoreDocs);
}

TEST(PositionalPostings, PositionsOfEntriesReadInAnyOrderAreTheirOwn) {
  // Frequencies from 1 to 13 (1 in every third document), and every 37th
  // document 150 (one entry's positions past the 128 bytes a skip looks at
  // a step); every 11th starts 200 words in (a two-byte first position).
  // Reading a document's positions passes over those of the entries before
  // it in its block.
  std::vector<PositionalDoc> docs;
  for (int d = 0; d < 700; ++d) {
    std::string body;
    for (int k = 0; k < (d % 11 == 0 ? 200 : d % 3); ++k) body += "x ";
    const int tf = d % 37 == 0 ? 150 : d % 3 == 1 ? 1 : 1 + (d * 7) % 13;
    for (int k = 0; k < tf; ++k) body += (k % 4 == 3) ? "x a " : "a ";
    docs.push_back({body, std::nullopt});
  }
  PositionalIndex index({docs});
  const auto list = list_of(index, "a");
  std::vector<std::vector<uint32_t>> all;
  {
    auto linear = PositionalPostings::open(list).value();
    for (DocId d = linear.doc(); d != kNoMoreDocs; d = linear.next()) {
      ASSERT_EQ(d, all.size());
      all.emplace_back();
      ASSERT_TRUE(linear.read_positions(all.back()));
    }
  }
  ASSERT_EQ(all.size(), 700u);
  ASSERT_EQ(all[37].size(), 150u);
  for (const bool avx512 : {false, true}) {
    if (!test_use_avx512(avx512)) continue;
    SCOPED_TRACE(avx512 ? "AVX-512" : "SSE2");
    std::mt19937 rng(9);
    // Forward, from random targets.
    for (int round = 0; round < 20; ++round) {
      auto walk = PositionalPostings::open(list).value();
      for (DocId d = walk.advance(static_cast<DocId>(rng() % 9)); d != kNoMoreDocs;
           d = walk.advance(d + 1 + static_cast<DocId>(rng() % 9))) {
        std::vector<uint32_t> p;
        ASSERT_TRUE(walk.read_positions(p));
        ASSERT_EQ(p, all[d]) << "doc " << d;
      }
    }
    // Every entry of each block in a random order, backwards included, by
    // the entries the blocks list (a walk met with a copy of itself).
    auto a = PositionalPostings::open(list).value();
    auto b = PositionalPostings::open(list).value();
    for (DocId target = 0;;) {
      const DocId d = PositionalPostings::meet(a, b, target);
      if (d == kNoMoreDocs) break;
      std::array<PositionalPostings::Common, inverted::postings::kBlockSize> out{};
      DocId resume = 0;
      const uint32_t k = PositionalPostings::common_entries(a, b, out.data(), resume);
      ASSERT_GE(k, 1u);
      std::vector<uint32_t> order(k);
      for (uint32_t i = 0; i < k; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      for (const uint32_t i : order) {
        a.stand_on(out[i].a);
        // An entry of one position is asked for it alone first, half the
        // time, and then (half of those times) for all of its positions.
        const bool alone = a.tf() == 1 && rng() % 2 == 0;
        if (alone) {
          uint32_t position = 0;
          ASSERT_TRUE(a.only_position(position));
          ASSERT_EQ(position, all[out[i].doc].front()) << "doc " << out[i].doc;
        }
        if (!alone || rng() % 2 == 0) {
          std::vector<uint32_t> p;
          ASSERT_TRUE(a.read_positions(p));
          ASSERT_EQ(p, all[out[i].doc]) << "doc " << out[i].doc;
        }
        // And now and then an entry asked before is asked again.
        if (rng() % 4 == 0) {
          const uint32_t again = order[rng() % k];
          a.stand_on(out[again].a);
          std::vector<uint32_t> p;
          ASSERT_TRUE(a.read_positions(p));
          ASSERT_EQ(p, all[out[again].doc]) << "doc " << out[again].doc << " again";
        }
      }
      target = resume;
    }
  }
  test_use_avx512(true);
}

TEST(PositionalPostings, DamagedBytesEndTheWalkWithoutReadingOutside) {
  std::vector<PositionalDoc> docs;
  for (int d = 0; d < 700; ++d) docs.push_back({d % 3 == 0 ? "a b a" : "a", std::nullopt});
  PositionalIndex index({docs});
  const auto list = list_of(index, "a");
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    // An exact-size copy, so that ASan sees any read past the list.
    std::vector<uint8_t> bytes(list.begin(), list.end());
    std::uniform_int_distribution<size_t> at(0, bytes.size() - 1);
    for (int k = round % 4; k >= 0; --k) bytes[at(rng)] = static_cast<uint8_t>(rng());
    auto walk = PositionalPostings::open(std::span<const uint8_t>(bytes));
    if (!walk) continue;
    DocId last = 0;
    bool first = true;
    std::vector<uint32_t> positions;
    for (DocId d = walk->doc(); d != kNoMoreDocs; d = (d % 2) ? walk->next() : walk->advance(d + 3)) {
      EXPECT_TRUE(first || d > last);
      first = false;
      last = d;
      if (walk->read_positions(positions)) {
        EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
      }
    }
  }
}

class PositionalLayouts : public ::testing::TestWithParam<inverted::postings::PostingsFormat> {};

INSTANTIATE_TEST_SUITE_P(Layouts, PositionalLayouts,
                         ::testing::Values(inverted::postings::PostingsFormat::SplitPositions,
                                           inverted::postings::PostingsFormat::Positions),
                         [](const auto& info) {
                           return info.param == inverted::postings::PostingsFormat::Positions
                                      ? "inline"
                                      : "apart";
                         });

TEST_P(PositionalLayouts, MeetFindsEveryCommonDocumentOfTwoLists) {
  // Terms over 3000 documents at densities from every document to one in
  // 97, so that pairs run both through the merge of similar lists and
  // through advancing a dense list to a sparse one's documents, across
  // many blocks.
  const std::vector<std::pair<std::string, int>> terms = {
      {"all", 1}, {"half", 2}, {"third", 3}, {"fifth", 5}, {"ninth", 9}, {"rare", 97}};
  std::vector<PositionalDoc> docs;
  std::mt19937 rng(17);
  for (int d = 0; d < 3000; ++d) {
    std::string body;
    for (const auto& [term, every] : terms) {
      // A little jitter, so that the lists are not lattices.
      if ((d + static_cast<int>(rng() % 2)) % every == 0) body += term + " ";
    }
    docs.push_back({body.empty() ? "none" : body, std::nullopt});
  }
  PositionalIndex index({docs}, GetParam());
  const auto docs_of = [&](const std::string& term) {
    std::vector<DocId> out;
    auto walk = PositionalPostings::open(list_of(index, term)).value();
    for (DocId d = walk.doc(); d != kNoMoreDocs; d = walk.next()) out.push_back(d);
    return out;
  };
  for (const auto& [x, ex] : terms) {
    for (const auto& [y, ey] : terms) {
      if (x == y) continue;
      SCOPED_TRACE(x + " " + y);
      const std::vector<DocId> dx = docs_of(x);
      const std::vector<DocId> dy = docs_of(y);
      std::vector<DocId> want;
      std::set_intersection(dx.begin(), dx.end(), dy.begin(), dy.end(), std::back_inserter(want));
      // Each gap between targets with each form of the look-up.
      using Form = std::pair<DocId, bool>;  // the largest jump, AVX-512
      for (const auto& [jump, avx512] : {Form{1, false}, Form{40, false}, Form{1, true}, Form{40, true}}) {
        if (!test_use_avx512(avx512)) continue;
        auto a = PositionalPostings::open(list_of(index, x)).value();
        auto b = PositionalPostings::open(list_of(index, y)).value();
        DocId target = 0;
        while (true) {
          const auto it = std::lower_bound(want.begin(), want.end(), target);
          const DocId d = PositionalPostings::meet(a, b, target);
          ASSERT_EQ(d, it == want.end() ? kNoMoreDocs : *it) << "target " << target;
          if (d == kNoMoreDocs) break;
          ASSERT_EQ(a.doc(), d);
          ASSERT_EQ(b.doc(), d);
          // Both stand on the document: their positions are its own.
          std::vector<uint32_t> p;
          ASSERT_TRUE(a.read_positions(p));
          EXPECT_EQ(p.size(), a.tf());
          target = d + 1 + static_cast<DocId>(rng() % jump);
          if (a.blocked() && b.blocked()) {
            // As the phrase scorer lists them, sometimes going on from where
            // the list says.
            DocId resume = 0;
            ASSERT_NO_FATAL_FAILURE(expect_common_entries(a, b, want, d, resume));
            if (rng() % 2 == 0) target = resume;
          }
        }
      }
    }
  }
  test_use_avx512(true);
}

// A list with positions apart of at most 128 documents, written by hand:
// header, the two stream lengths, then gap and frequency per document and
// the positions, one per document (position 2 x entry + 1).
std::vector<uint8_t> split_list_of(uint32_t n, const std::vector<uint8_t>& data,
                                   const std::vector<uint8_t>& positions) {
  std::vector<uint8_t> out;
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(n >> (8 * k)));
  out.push_back(inverted::postings::kSplitPositionsTag);
  inverted::put_varint32(out, static_cast<uint32_t>(data.size()));
  inverted::put_varint32(out, static_cast<uint32_t>(positions.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), positions.begin(), positions.end());
  return out;
}

std::vector<uint8_t> split_list(const std::vector<uint32_t>& gaps) {
  std::vector<uint8_t> data;
  std::vector<uint8_t> positions;
  for (size_t i = 0; i < gaps.size(); ++i) {
    inverted::put_varint32(data, gaps[i]);
    inverted::put_varint32(data, 1);
    inverted::put_varint32(positions, static_cast<uint32_t>(2 * i + 1));
  }
  return split_list_of(static_cast<uint32_t>(gaps.size()), data, positions);
}

TEST(PositionalPostings, DocumentsOfAHandWrittenListIncludingGapsBeyondTwentyFourBits) {
  struct Case {
    const char* name;
    std::vector<uint32_t> gaps;
    std::vector<DocId> want;  // empty: the walk ends at once (damage)
  };
  const uint32_t big = uint32_t{1} << 25;
  // Forty documents (two rounds of sixteen and a tail): gaps i + 1, with one
  // changed.
  const auto forty = [](const char* name, size_t at, uint32_t gap) {
    Case c{name, {}, {}};
    uint64_t doc = 0;
    for (uint32_t i = 0; i < 40; ++i) {
      c.gaps.push_back(i == at ? gap : i + 1);
      doc += c.gaps.back();
      c.want.push_back(static_cast<DocId>(doc));
    }
    if (gap == 0 && at > 0 && at < 40) c.want.clear();  // damage
    return c;
  };
  std::vector<Case> cases = {
      forty("forty", 40, 0),
      forty("forty from document 0", 0, 0),
      forty("forty with a gap beyond 2^24 in the second round", 20, big),
      forty("forty with a gap beyond 2^24 in the tail", 37, big),
      forty("forty with a zero gap in the first round", 5, 0),
      forty("forty with a zero gap in the tail", 39, 0),
      {"small gaps", {0, 1, 2, 3, 4, 5}, {0, 1, 3, 6, 10, 15}},
      {"gaps beyond 2^24", {0, 3, big, 1, big, 7, 1}, {0, 3, 3 + big, 4 + big, 4 + 2 * big, 11 + 2 * big, 12 + 2 * big}},
      {"the largest document", {7, 1, 1, 0xFFFFFFFEu - 9}, {7, 8, 9, 0xFFFFFFFEu}},
      {"a zero gap after the first", {4, 1, 0, 1, 1}, {}},
      {"a zero gap at the end", {4, 1, 1, 1, 0}, {}},
      {"a zero gap among nine", {0, 1, 1, 1, 1, 1, 0, 1, 1}, {}},
      {"nine with a gap beyond 2^24",
       {0, 1, 1, 1, 1, big, 1, 1, 2},
       {0, 1, 2, 3, 4, 4 + big, 5 + big, 6 + big, 8 + big}},
      {"nine small gaps", {2, 1, 1, 1, 1, 1, 1, 1, 3}, {2, 3, 4, 5, 6, 7, 8, 9, 12}},
      {"documents reaching 2^32 - 1", {5, 1, 1, 0xFFFFFFFFu - 7}, {}},
      {"documents passing 2^32", {5, big, 0xFFFFFFF0u, 1, 1}, {}},
  };
  for (const auto& [c, avx512] : with_both_forms(cases)) {
    if (!test_use_avx512(avx512)) continue;
    SCOPED_TRACE(std::string(c.name) + (avx512 ? " (AVX-512)" : ""));
    const std::vector<uint8_t> bytes = split_list(c.gaps);
    auto walk = PositionalPostings::open(std::span<const uint8_t>(bytes)).value();
    std::vector<DocId> got;
    for (DocId d = walk.doc(); d != kNoMoreDocs; d = walk.next()) {
      got.push_back(d);
      std::vector<uint32_t> p;
      ASSERT_TRUE(walk.read_positions(p));
      EXPECT_EQ(p, (std::vector<uint32_t>{static_cast<uint32_t>(2 * (got.size() - 1) + 1)}));
    }
    EXPECT_EQ(got, c.want);
    if (!c.want.empty()) {
      auto again = PositionalPostings::open(std::span<const uint8_t>(bytes)).value();
      EXPECT_EQ(again.advance(c.want.back()), c.want.back());
      EXPECT_EQ(again.tf(), 1u);
      EXPECT_EQ(again.next(), kNoMoreDocs);
    }
  }
  test_use_avx512(true);
}

TEST(PositionalPostings, AFrequencyBeyondThePositionsIsDamageFromItsDocumentOn) {
  // Three documents, the second claiming 2^25 positions where the stream
  // holds three: the first's positions read as written, the second's and
  // the third's (which lie past the second's) are damaged.
  std::vector<uint8_t> data;
  std::vector<uint8_t> positions;
  for (const auto& [gap, tf] : {std::pair{1u, 1u}, std::pair{1u, 1u << 25}, std::pair{1u, 1u}}) {
    inverted::put_varint32(data, gap);
    inverted::put_varint32(data, tf);
  }
  for (const uint32_t p : {3u, 5u, 7u}) inverted::put_varint32(positions, p);
  const std::vector<uint8_t> bytes = split_list_of(3, data, positions);
  for (const bool avx512 : {false, true}) {
    if (!test_use_avx512(avx512)) continue;
    SCOPED_TRACE(avx512 ? "AVX-512" : "SSE2");
    auto walk = PositionalPostings::open(std::span<const uint8_t>(bytes)).value();
    std::vector<uint32_t> p;
    ASSERT_EQ(walk.doc(), DocId{1});
    ASSERT_TRUE(walk.read_positions(p));
    EXPECT_EQ(p, (std::vector<uint32_t>{3}));
    ASSERT_EQ(walk.next(), DocId{2});
    EXPECT_FALSE(walk.read_positions(p));
    ASSERT_EQ(walk.next(), DocId{3});
    EXPECT_FALSE(walk.read_positions(p));
  }
  test_use_avx512(true);
}

TEST(PositionalPostings, MeetAcrossTwoToTheThirtyOne) {
  // One block each, documents on both sides of 2^31 (where a signed
  // comparison of documents would put them out of order): the dense list
  // every other document from 2^31 - 40, forty of them; the other sparse
  // (each of its documents looked up in the dense block, through the
  // groups of 16 and the unused entries after the fortieth), a miss before
  // each hit so that the lookup finds them, or as long (merged).
  const uint32_t half = uint32_t{1} << 31;
  const uint32_t base = half - 40;
  std::vector<DocId> dense_docs;
  for (uint32_t i = 0; i < 40; ++i) dense_docs.push_back(base + 2 * i);
  struct Case {
    const char* name;
    std::vector<DocId> docs;
  };
  std::vector<DocId> as_long;
  for (uint32_t i = 0; i < 30; ++i) as_long.push_back(half - 45 + 3 * i);
  const std::vector<Case> cases = {
      {"sparse, across 2^31", {half - 39, half - 21, half - 2, half + 9, half + 10, half + 21,
                               half + 30, half + 50}},
      {"sparse, group edges", {base + 29, base + 30, base + 31, base + 32, base + 61, base + 62,
                               base + 63, base + 64, base + 79}},
      {"as long", as_long},
  };
  const auto list = [](const std::vector<DocId>& docs) {
    std::vector<uint32_t> gaps;
    for (size_t i = 0; i < docs.size(); ++i) gaps.push_back(docs[i] - (i == 0 ? 0 : docs[i - 1]));
    return split_list(gaps);
  };
  const std::vector<uint8_t> dense = list(dense_docs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DocId> want;
    std::set_intersection(c.docs.begin(), c.docs.end(), dense_docs.begin(), dense_docs.end(),
                          std::back_inserter(want));
    ASSERT_FALSE(want.empty());
    const std::vector<uint8_t> bytes = list(c.docs);
    using Form = std::pair<bool, bool>;  // the sparse walk first, AVX-512
    for (const auto& [sparse_first, avx512] :
         {Form{true, false}, Form{false, false}, Form{true, true}, Form{false, true}}) {
      if (!test_use_avx512(avx512)) continue;
      auto s = PositionalPostings::open(std::span<const uint8_t>(bytes)).value();
      auto d = PositionalPostings::open(std::span<const uint8_t>(dense)).value();
      std::vector<DocId> got;
      for (DocId target = 0;;) {
        const DocId m = sparse_first ? PositionalPostings::meet(s, d, target)
                                     : PositionalPostings::meet(d, s, target);
        if (m == kNoMoreDocs) break;
        ASSERT_EQ(s.doc(), m);
        ASSERT_EQ(d.doc(), m);
        got.push_back(m);
        target = m + 1;
        // One block each: the list from here holds every common document
        // left.
        DocId resume = 0;
        ASSERT_NO_FATAL_FAILURE(sparse_first ? expect_common_entries(s, d, want, m, resume)
                                             : expect_common_entries(d, s, want, m, resume));
        EXPECT_EQ(want.end() - std::lower_bound(want.begin(), want.end(), m),
                  std::upper_bound(want.begin(), want.end(), resume - 1) -
                      std::lower_bound(want.begin(), want.end(), m));
      }
      EXPECT_EQ(got, want);
    }
  }
  test_use_avx512(true);
}

TEST(PositionalPostings, BlocksOfOneToThreeByteValuesReadAsTheirEntries) {
  // Random single blocks whose gaps and frequencies take one, two or three
  // bytes (two bytes in most, as in a common term's blocks), so that values
  // straddle each 64-byte step of the AVX-512 reading; each read through both
  // forms gives back its documents and frequencies. Then the same blocks
  // cut short by one byte, or with one more byte than their values: damage,
  // never a walk over other documents.
  std::mt19937 engine(29);
  const auto rng = [&engine] { return static_cast<uint32_t>(engine()); };
  const auto value = [&rng](uint32_t one_in_three_bytes) {
    const uint32_t pick = rng() % 100;
    if (pick < one_in_three_bytes) return (uint32_t{1} << 14) + rng() % 1000;  // three bytes
    if (pick < 40) return 1 + rng() % 127;                                      // one byte
    return 128 + rng() % 16000;                                                 // two bytes
  };
  for (int round = 0; round < 200; ++round) {
    const uint32_t n = 1 + rng() % 128;
    const uint32_t three_bytes = round % 4 == 0 ? 2 : 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> positions;
    std::vector<DocId> docs;
    std::vector<uint32_t> tfs;
    uint64_t doc = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t gap = value(three_bytes);
      const uint32_t tf = round % 2 == 0 ? value(three_bytes) % 300 + 1 : 1 + rng() % 3;
      doc += gap;
      docs.push_back(static_cast<DocId>(doc));
      tfs.push_back(tf);
      inverted::put_varint32(data, gap);
      inverted::put_varint32(data, tf);
      for (uint32_t k = 0; k < tf; ++k) inverted::put_varint32(positions, k == 0 ? 0 : 1);
    }
    for (const bool avx512 : {false, true}) {
      if (!test_use_avx512(avx512)) continue;
      SCOPED_TRACE(::testing::Message() << "round " << round << (avx512 ? " (AVX-512)" : ""));
      const std::vector<uint8_t> bytes = split_list_of(n, data, positions);
      auto walk = PositionalPostings::open(std::span<const uint8_t>(bytes)).value();
      for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(walk.doc(), docs[i]);
        ASSERT_EQ(walk.tf(), tfs[i]);
        walk.next();
      }
      EXPECT_EQ(walk.doc(), kNoMoreDocs);
      // The positions stream is left as it was: only the data's length and
      // count disagree.
      std::vector<uint8_t> shorter(data.begin(), data.end() - 1);
      std::vector<uint8_t> longer = data;
      longer.push_back(1);
      for (const std::vector<uint8_t>* damaged : {&shorter, &longer}) {
        const std::vector<uint8_t> bad = split_list_of(n, *damaged, positions);
        auto broken = PositionalPostings::open(std::span<const uint8_t>(bad)).value();
        EXPECT_EQ(broken.doc(), kNoMoreDocs);
      }
    }
  }
  test_use_avx512(true);
}

TEST(PositionalPostings, ABlockOfTwoBytesPerDocumentThatHidesALongerVarintIsDamage) {
  // Documents 0, 5, 10, ... in two bytes each, as if every gap and frequency
  // took one byte; then the continuation bit set on one gap, which makes it
  // swallow its frequency: fewer values than the count says, in a block of
  // the same length.
  for (const uint32_t n : {2u, 12u}) {
    for (const uint32_t at : {1u, n - 1}) {
      SCOPED_TRACE(::testing::Message() << n << " documents, long gap at " << at);
      std::vector<uint8_t> data;
      std::vector<uint8_t> positions;
      for (uint32_t i = 0; i < n; ++i) {
        data.push_back(i == 0 ? 0 : 5);
        data.push_back(1);
        positions.push_back(1);
      }
      const std::vector<uint8_t> sound = split_list_of(n, data, positions);
      auto read = PositionalPostings::open(std::span<const uint8_t>(sound)).value();
      for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(read.doc(), DocId{5 * i});
        read.next();
      }
      EXPECT_EQ(read.doc(), kNoMoreDocs);
      data[2 * at] |= 0x80;
      const std::vector<uint8_t> bytes = split_list_of(n, data, positions);
      auto walk = PositionalPostings::open(std::span<const uint8_t>(bytes)).value();
      EXPECT_EQ(walk.doc(), kNoMoreDocs);
    }
  }
}

TEST(PositionalPostings, RefusesListsWithoutPositionsOrWithABrokenHeader) {
  PositionalIndex index(std::vector<std::vector<PositionalDoc>>{{PositionalDoc{"a b", "tag"}}});
  const segment::SegmentReader& r = index.reader(0);
  const auto tag = r.term_state(testing::kTag, as_bytes("tag")).value();
  EXPECT_FALSE(PositionalPostings::open(r.postings_bytes(*tag).value()).has_value());
  EXPECT_FALSE(PositionalPostings::open(std::nullopt).has_value());
  const auto a = list_of(index, "a");
  EXPECT_TRUE(PositionalPostings::open(a).has_value());
  // A list of more than 128 documents whose block table is cut off.
  std::vector<uint8_t> cut{200, 0, 0, 0, 3, 2, 0, 0, 0};
  EXPECT_FALSE(PositionalPostings::open(std::span<const uint8_t>(cut)).has_value());
}

}  // namespace
}  // namespace kest::query::positional
