#include "query/term_union.h"

#include <gtest/gtest.h>

#include <set>
#include <random>
#include <string>

#include "scoring/list_scorer.h"
#include "support/test_support.h"
#include "scoring/window_check.h"

namespace kest::query {
namespace {

using scoring::kNoBound;
using scoring::testing::PostingList;
using Start = UnionScorer::Start;

// The union in filter context over the lists' scorers, starting as asked;
// the postings known to a mode that reads whole.
UnionScorer union_of_lists(const std::vector<PostingList>& lists, Start start) {
  UnionScorers values;
  values.scorers = scoring::testing::make_scorers(lists, 4);
  values.scoring = Scoring::Filter;
  for (const PostingList& l : lists) {
    values.postings += l.size();
    for (const auto& p : l) values.doc_count = std::max<uint32_t>(values.doc_count, p.doc + 1);
  }
  return UnionScorer(std::move(values), start);
}

constexpr Start kStarts[] = {Start::Window, Start::Follow, Start::Lead, Start::Whole};


std::vector<DocId> union_of(const std::vector<PostingList>& lists) {
  std::set<DocId> docs;
  for (const auto& l : lists) {
    for (const auto& p : l) docs.insert(p.doc);
  }
  return {docs.begin(), docs.end()};
}

// Up to four lists, dense ones and ones whose documents lie thousands apart.
std::vector<PostingList> random_lists(std::mt19937_64& rng) {
  std::vector<PostingList> lists;
  const size_t n = rng() % 5;
  for (size_t i = 0; i < n; ++i) {
    PostingList l;
    DocId d = static_cast<DocId>(rng() % 100);
    const DocId gap = rng() % 2 == 0 ? 8 : 6000;
    for (int j = 0; j < 300 && d < 2000000; ++j) {
      l.push_back({d, 3.0f});
      d += 1 + static_cast<DocId>(rng() % gap);
    }
    lists.push_back(std::move(l));
  }
  return lists;
}

// In every mode a filter-context union walks the documents of any of its
// values, whether moved by next or by advance, near or far.
TEST(UnionScorer, NextAndAdvanceMatchTheUnion) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 20; ++round) {
      const Start start = kStarts[round % 4];
      SCOPED_TRACE(std::to_string(seed) + " round " + std::to_string(round));
      const std::vector<PostingList> lists = random_lists(rng);
      const auto expected = union_of(lists);
      UnionScorer u = union_of_lists(lists, start);
      size_t pos = 0;
      while (true) {
        const DocId want = pos < expected.size() ? expected[pos] : kNoMoreDocs;
        ASSERT_EQ(u.doc_id(), want);
        if (want == kNoMoreDocs) break;
        ASSERT_EQ(u.score(), 1.0f);
        const uint64_t op = rng() % 3;
        if (op == 0) {
          ++pos;
          u.next();
        } else {
          // Inside the current window, or well beyond it.
          const DocId target = want + static_cast<DocId>(op == 1 ? rng() % 1500 : rng() % 20000);
          while (pos < expected.size() && expected[pos] < target) ++pos;
          u.advance(target);
        }
      }
      EXPECT_EQ(u.next(), kNoMoreDocs);
    }
  }
}

TEST(UnionScorer, FillWindowMatchesTheUnion) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::to_string(seed) + " round " + std::to_string(round));
      const std::vector<PostingList> lists = random_lists(rng);
      UnionScorer u = union_of_lists(lists, kStarts[round % 4]);
      scoring::testing::expect_fills_match(u, union_of(lists), rng);
    }
  }
}

TEST(UnionScorer, EdgeCases) {
  using Lists = std::vector<PostingList>;
  for (const Start start : kStarts) {
    SCOPED_TRACE(static_cast<int>(start));
    {
      SCOPED_TRACE("no value, or only exhausted ones: exhausted at once");
      EXPECT_EQ(union_of_lists(Lists{}, start).doc_id(), kNoMoreDocs);
      EXPECT_EQ(union_of_lists(Lists{{}, {}}, start).doc_id(), kNoMoreDocs);
    }
    if (start == Start::Window) {
      SCOPED_TRACE("documents at the top of the number space");
      const Lists lists = {{{5, 2.0f}, {0xFFFFFFF0u, 2.0f}}, {{0xFFFFFFFEu, 7.0f}}};
      UnionScorer u = union_of_lists(lists, start);
      std::vector<DocId> got;
      for (DocId d = u.doc_id(); d != kNoMoreDocs; d = u.next()) got.push_back(d);
      EXPECT_EQ(got, (std::vector<DocId>{5, 0xFFFFFFF0u, 0xFFFFFFFEu}));
      UnionScorer v = union_of_lists(lists, start);
      EXPECT_EQ(v.advance(0xFFFFFFF1u), 0xFFFFFFFEu);
      EXPECT_EQ(v.advance(3), 0xFFFFFFFEu);
    }
    {
      SCOPED_TRACE("every document scores 1.0, its bound");
      const Lists lists = {{{1, 5.0f}}, {{1, 6.0f}}};
      UnionScorer u = union_of_lists(lists, start);
      EXPECT_EQ(u.score(), 1.0f);
      EXPECT_EQ(u.max_score(), 1.0f);
      EXPECT_EQ(u.block_end_at(0), kNoMoreDocs);
    }
  }
}

// Raw lists ORed into bits walk as the union of their documents.
TEST(UnionScorer, WalksBitsOfRawLists) {
  const std::vector<DocId> docs = {0, 63, 64, 2047, 2048, 4100};
  std::vector<uint64_t> words(4100 / 64 + 1, 0);
  for (const DocId d : docs) words[d / 64] |= uint64_t{1} << (d % 64);
  UnionScorer u(std::move(words));
  std::vector<DocId> got;
  for (DocId d = u.doc_id(); d != kNoMoreDocs; d = u.next()) got.push_back(d);
  EXPECT_EQ(got, docs);
  UnionScorer v(std::vector<uint64_t>(3, 0));
  EXPECT_EQ(v.doc_id(), kNoMoreDocs);
}

// The read chosen for each use at its bars: a check only in filter context
// with fewer candidates than postings (else the scorer that replaces it), a
// bool's optional clauses a window union only in filter context with one
// sufficing, and raw lists' first k only when k per list is a small share
// of the postings and no total is counted.
TEST(UnionRead, ChoosesAtEachUsesBars) {
  constexpr uint32_t kDocs = 1u << 20;
  // 40 values of 640 postings each: followed as a scorer.
  const UnionShape filter{25600, kDocs, 40, Scoring::Filter, false};
  const UnionShape scores{25600, kDocs, 40, Scoring::Scores, false};
  // 200 values of 2 postings each: read at once into sorted entries.
  const UnionShape sparse{400, kDocs, 200, Scoring::Filter, false};
  // Raw: 10 lists of 100 postings each, too sparse for bits; 40 lists of
  // 640, dense enough.
  const UnionShape raw{1000, kDocs, 10, Scoring::Filter, true};
  const UnionShape dense_raw{25600, kDocs, 40, Scoring::Filter, true};
  const UnionShape lone_raw{1000, kDocs, 1, Scoring::Filter, true};
  const UnionShape clauses{0, 0, 3, Scoring::Filter, false};
  const UnionShape scored_clauses{0, 0, 3, Scoring::Scores, false};
  const struct {
    const char* name;
    UnionShape shape;
    UnionUse use;
    UnionRead read;
  } cases[] = {
      {"check, fewer candidates", filter, UnionUse::as_check(25599), UnionRead::Check},
      {"check, as many candidates", filter, UnionUse::as_check(25600), UnionRead::Follow},
      {"check, sparse values declined", sparse, UnionUse::as_check(400), UnionRead::WholeSorted},
      {"check, sparse values", sparse, UnionUse::as_check(399), UnionRead::Check},
      {"check with scores", scores, UnionUse::as_check(0), UnionRead::Follow},
      {"clauses, none required", clauses, UnionUse::clauses(0), UnionRead::Window},
      {"clauses, one required", clauses, UnionUse::clauses(1), UnionRead::Window},
      {"clauses, two required", clauses, UnionUse::clauses(2), UnionRead::Disjunction},
      {"clauses with scores", scored_clauses, UnionUse::clauses(1), UnionRead::Disjunction},
      // 10 lists of 10 heads, times the share of 4: 400 of 1,000 postings.
      {"raw, first k", raw, UnionUse::collected(10, false), UnionRead::FirstK},
      {"raw, first k at the share", raw, UnionUse::collected(25, false), UnionRead::Follow},
      {"raw, counted all", raw, UnionUse::collected(10, true), UnionRead::Follow},
      {"raw, a lone list", lone_raw, UnionUse::collected(10, false), UnionRead::Follow},
      {"raw, counted", raw, UnionUse::collected(0, false), UnionRead::Follow},
      {"raw, first k of dense lists", dense_raw, UnionUse::collected(10, false),
       UnionRead::FirstK},
      {"raw, dense lists counted all", dense_raw, UnionUse::collected(10, true),
       UnionRead::WholeBits},
      {"raw, dense lists as a scorer", dense_raw, UnionUse::as_scorer(), UnionRead::WholeBits},
      {"raw, sparse lists as a scorer", raw, UnionUse::as_scorer(), UnionRead::Follow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(union_read(c.shape, c.use)), static_cast<int>(c.read)) << c.name;
  }
}

}  // namespace
}  // namespace kest::query
