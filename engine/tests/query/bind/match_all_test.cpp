/*
 * Tests the match-all scorer, the per-level BitsScorer over a nested-paths table, and
 * match_all_supplier, each against a ListScorer holding the same documents. Random owner vectors
 * from random_owners become tables through make_paths, and the expected postings for a level are
 * simply the documents whose owner equals that level. Each scorer is checked three ways against
 * the reference: drained in full, moved by random advance targets, and filled window by window
 * through expect_fill_window_like_default.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "mapping/field_mapping.h"
#include "query/bind/match_all_query.h"
#include "scoring/list_scorer.h"
#include "scoring/printers.h"
#include "nested_paths_fixture.h"
#include "segment/nested_paths.h"
#include "support/test_support.h"

namespace kest::query {
namespace {

using scoring::testing::drain;
using scoring::testing::Hit;
using scoring::testing::ListScorer;
using scoring::testing::PostingList;

// Every document gets score 1.0, the constant score the match-all scorer yields (see
// WalksEveryDocumentBelowTheCount), so drained hits compare equal.
PostingList as_list(const std::vector<DocId>& docs) {
  PostingList out;
  for (DocId d : docs) out.push_back({d, 1.0f});
  return out;
}

using testing::make_paths;

// Roots followed by a few children of either nested field.
std::vector<uint16_t> random_owners(std::mt19937_64& rng, size_t docs) {
  std::vector<uint16_t> owners;
  std::uniform_int_distribution<int> children(0, 40);
  std::uniform_int_distribution<int> level(1, 2);
  // Each round adds a root and then up to 40 children, each randomly level 1 or 2; the size check
  // in both loops stops exactly at docs, so the last root may lose some children.
  while (owners.size() < docs) {
    owners.push_back(0);
    for (int i = children(rng); i > 0 && owners.size() < docs; --i) {
      owners.push_back(static_cast<uint16_t>(level(rng)));
    }
  }
  return owners;
}

// The scorer's own fill_window must mark and move exactly as the interface's
// default does on a plain list of the same documents.
void expect_fill_window_like_default(scoring::Scorer& own, const std::vector<DocId>& docs,
                                     std::mt19937_64& rng, DocId universe) {
  ListScorer reference(as_list(docs), 0);
  std::uniform_int_distribution<DocId> step(0, 3000);
  DocId base = 0;
  // Runs until the reference is exhausted; the comparison after each fill keeps both scorers on
  // the same document.
  while (reference.doc_id() != kNoMoreDocs) {
    SCOPED_TRACE(base);
    // Sometimes move inside the window first: nothing below the current
    // document may be marked.
    if (std::bernoulli_distribution(0.3)(rng)) {
      const DocId t = base + std::uniform_int_distribution<DocId>(0, 2047)(rng);
      ASSERT_EQ(own.advance(t), reference.advance(t));
    }
    scoring::WindowWords got{};
    scoring::WindowWords want{};
    own.fill_window(base, got);
    reference.fill_window(base, want);
    ASSERT_EQ(got, want);
    ASSERT_EQ(own.doc_id(), reference.doc_id());
    // step runs from 0 to 3000, so the factor is 1 or 2: step 2500 gives 1 + 2500 / 2048 = 2
    // windows, skipping one window entirely.
    base += scoring::kWindowSize * (1 + step(rng) / 2048);
    // Both scorers are still compared on windows past the last document, up to universe + 4096.
    if (base > universe + 4096) break;
  }
}

TEST(MatchAllScorer, WalksEveryDocumentBelowTheCount) {
  MatchAllScorer s(4);
  EXPECT_EQ(drain(s), (std::vector<Hit>{{0, 1.f}, {1, 1.f}, {2, 1.f}, {3, 1.f}}));
  MatchAllScorer t(10);
  EXPECT_EQ(t.advance(7), 7u);
  // A target below the current document leaves it in place, since advance never moves backward.
  EXPECT_EQ(t.advance(3), 7u);
  // A target equal to the count is past the last document 9.
  EXPECT_EQ(t.advance(10), kNoMoreDocs);
  EXPECT_EQ(t.next(), kNoMoreDocs);
  EXPECT_EQ(t.max_score(), scoring::kNoBound);
}

TEST(MatchAllScorer, FillWindowMatchesTheDefault) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // The counts sit just below, at and just above 64 and 2048.
    for (DocId count :
         {DocId{1}, DocId{63}, DocId{64}, DocId{2047}, DocId{2048}, DocId{2049}, DocId{5000}}) {
      SCOPED_TRACE(count);
      std::vector<DocId> docs(count);
      for (DocId d = 0; d < count; ++d) docs[d] = d;
      MatchAllScorer own(count);
      expect_fill_window_like_default(own, docs, rng, count);
    }
  }
}

TEST(BitsScorer, WalksTheDocumentsOfOneLevel) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const std::vector<uint16_t> owners = random_owners(rng, 6000);
    const auto paths = make_paths(owners);
    for (uint16_t level : std::initializer_list<uint16_t>{0, 1, 2}) {
      SCOPED_TRACE(level);
      std::vector<DocId> docs;
      for (DocId d = 0; d < owners.size(); ++d) {
        if (owners[d] == level) docs.push_back(d);
      }
      BitsScorer walk(paths, level);
      EXPECT_EQ(drain(walk), drain(*std::make_unique<ListScorer>(as_list(docs), 0)));
      BitsScorer jumps(paths, level);
      ListScorer reference(as_list(docs), 0);
      // A step of 0 repeats the current target, and the walk runs 100 past the last document so
      // both scorers reach exhaustion.
      for (DocId t = 0; t < owners.size() + 100;
           t += std::uniform_int_distribution<DocId>(0, 90)(rng)) {
        ASSERT_EQ(jumps.advance(t), reference.advance(t)) << t;
      }
      BitsScorer own(paths, level);
      expect_fill_window_like_default(own, docs, rng, static_cast<DocId>(owners.size()));
    }
  }
}

TEST(MatchAllSupplier, WhereMatchAllCanMatch) {
  // Roots are 0, 3 and 5; documents 1, 2 and 4 are children of "n1".
  const auto paths = make_paths({0, 1, 1, 0, 1, 0});  // no child of "n2"
  struct Case {
    const char* name;
    std::optional<FieldId> scope;
    uint32_t doc_count;
    std::shared_ptr<const segment::NestedPaths> paths;
    std::optional<uint64_t> cost;  // none: no supplier
  };
  // Cost 6 counts every document; cost 3 counts the three "n1" children. Field 3 ("n2") has no
  // documents, field 2 is a text field rather than a nested one, and a nested scope without a
  // table cannot be resolved, so each of these gives no supplier.
  const Case cases[] = {
      {"top_level", std::nullopt, 6, paths, 6},
      {"top_level_empty_segment", std::nullopt, 0, nullptr, std::nullopt},
      {"nested_level", FieldId(1), 6, paths, 3},
      {"nested_level_without_documents", FieldId(3), 6, paths, std::nullopt},
      {"field_not_nested_in_segment", FieldId(2), 6, paths, std::nullopt},
      {"segment_without_table", FieldId(1), 6, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<ScorerSupplier> s = match_all_supplier(c.scope, c.doc_count, c.paths);
    ASSERT_EQ(s != nullptr, c.cost.has_value());
    if (s != nullptr) {
      EXPECT_EQ(s->cost(), *c.cost);
    }
  }
  auto children = match_all_supplier(FieldId(1), 6, paths);
  // scorer() is callable only on an rvalue, hence the std::move before it.
  EXPECT_EQ(drain(*std::move(*children).scorer().value()),
            (std::vector<Hit>{{1, 1.f}, {2, 1.f}, {4, 1.f}}));
}

}  // namespace
}  // namespace kest::query
