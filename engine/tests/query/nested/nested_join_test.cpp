// The nested join against a brute-force model, through each way a child
// query can feed it, and the scorer over the joined list.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "exec/store_fixture.h"
#include "mapping/field_mapping.h"
#include "query/nested/nested_query.h"
#include "query/nested_join.h"
#include "scoring/list_scorer.h"
#include "segment/nested_paths.h"
#include "segment/segment_reader.h"

namespace kest::query {
namespace {

using scoring::testing::ListScorer;
using scoring::testing::PostingList;

// Nested fields a (id 1, level 1), a.b (id 2, level 2), c (id 3, level 3).
std::shared_ptr<const segment::NestedPaths> make_paths(const std::vector<uint16_t>& owners) {
  std::vector<mapping::FieldMapping> fields = {
      mapping::FieldMapping::with_defaults("t", mapping::FieldKind::Text),
      mapping::FieldMapping::with_defaults("a", mapping::FieldKind::Nested),
      mapping::FieldMapping::with_defaults("a.b", mapping::FieldKind::Nested),
      mapping::FieldMapping::with_defaults("c", mapping::FieldKind::Nested),
  };
  return segment::NestedPaths::create({FieldId(1), FieldId(2), FieldId(3)}, fields, owners)
      .value();
}

// A segment reader the fake queries ignore; the join takes its table apart.
const segment::SegmentReader& any_reader() {
  static const std::shared_ptr<const search::SegmentStore> store =
      exec::testing::StoreBuilder("").segment(1, {"{}"}).build();
  return *store->segments()[0].reader;
}

// A child query over fixed (document, score) matches that can feed a join in
// each of the three ways: as a scorer, as a window scorer that joins, or as
// the required window scorer of exclusion windows whose excluded scorer
// removes `noise`, which the required one also matches. Exclusion windows
// whose required scorer cannot join (as a term's cannot) must leave the join
// to the scorer.
enum class Feed { Scorer, WindowJoin, Exclusion, ExclusionWithoutJoin };

class Windows final : public WindowScorer {
 public:
  explicit Windows(PostingList postings, bool joins = true)
      : postings_(std::move(postings)), joins_(joins) {}
  uint64_t score_window(ScoreSink, std::optional<std::span<const uint64_t>>,
                        const scoring::WindowWords*, DocId, DocId) override {
    ADD_FAILURE() << "a join never scores windows";
    return 0;
  }
  bool supports_join() const override { return joins_; }
  uint64_t join_window(NestedJoinState& join, const scoring::WindowWords* excluded, DocId start,
                       DocId end) override {
    if (!joins_) return 0;  // the interface's default
    uint64_t count = 0;
    for (; pos_ < postings_.size() && postings_[pos_].doc < end; ++pos_) {
      const DocId d = postings_[pos_].doc;
      EXPECT_GE(d, start);
      const DocId i = d - start;
      if (excluded != nullptr && (((*excluded)[i / 64] >> (i % 64)) & 1) != 0) continue;
      join.add(d, postings_[pos_].score);
      ++count;
    }
    return count;
  }
  DocId next_doc() const override {
    return pos_ < postings_.size() ? postings_[pos_].doc : kNoMoreDocs;
  }

 private:
  PostingList postings_;
  const bool joins_;
  size_t pos_ = 0;
};

class FakeChild final : public BoundQuery {
 public:
  FakeChild(PostingList matches, Feed feed, PostingList noise = {})
      : matches_(std::move(matches)), feed_(feed), noise_(std::move(noise)) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader&) const override {
    // The child's matches, as a bool's scorer gives its required clause's
    // matches less the excluded ones.
    if (matches_.empty()) return std::unique_ptr<ScorerSupplier>();
    return std::unique_ptr<ScorerSupplier>(std::make_unique<Supplier>(matches_));
  }
  Result<std::unique_ptr<WindowScorer>> window_scorer(const segment::SegmentReader&,
                                                      std::optional<float>) const override {
    return std::unique_ptr<WindowScorer>(std::make_unique<Windows>(matches_));
  }
  bool window_joins() const override { return feed_ == Feed::WindowJoin; }
  Result<std::optional<ExclusionWindows>> exclusion_windows(
      const segment::SegmentReader&) const override {
    if (feed_ != Feed::Exclusion && feed_ != Feed::ExclusionWithoutJoin) {
      return std::optional<ExclusionWindows>();
    }
    PostingList all = matches_;
    all.insert(all.end(), noise_.begin(), noise_.end());
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.doc < b.doc; });
    ExclusionWindows w;
    w.required = std::make_unique<Windows>(all, feed_ == Feed::Exclusion);
    w.excluded.push_back(std::make_unique<ListScorer>(noise_, 0));
    return std::optional<ExclusionWindows>(std::move(w));
  }

 private:
  class Supplier final : public ScorerSupplier {
   public:
    explicit Supplier(PostingList p) : p_(std::move(p)) {}
    uint64_t cost() const override { return p_.size(); }
    Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
      return std::unique_ptr<scoring::Scorer>(std::make_unique<ListScorer>(std::move(p_), 0));
    }

   private:
    PostingList p_;
  };

  PostingList matches_;
  Feed feed_;
  PostingList noise_;
};

Result<std::vector<JoinedDoc>> run_join(const segment::NestedPaths& paths, const PostingList& m,
                                        Feed feed, uint16_t child, uint16_t parent,
                                        const PostingList& noise = {}) {
  const FakeChild q(m, feed, noise);
  return BoundNestedQuery::join(q, any_reader(), paths, child, parent);
}

// The model: each match's enclosing document is the nearest document before
// it whose level is no deeper than the parent level (which, in a table the
// builder wrote, is at the parent level); it keeps its best child's score.
std::vector<JoinedDoc> model_join(const segment::NestedPaths& paths, const PostingList& m,
                                  uint16_t child, uint16_t parent) {
  const auto owners = paths.owners();
  const auto depths = paths.depths();
  std::map<DocId, float> best;
  for (const auto& p : m) {
    if (owners[p.doc] != child) continue;
    DocId e = p.doc;
    while (depths[owners[e]] > depths[parent]) --e;
    if (owners[e] != parent) continue;  // not under a parent-level document
    auto [it, fresh] = best.emplace(e, p.score);
    if (!fresh) it->second = std::max(it->second, p.score);
  }
  std::vector<JoinedDoc> out;
  for (auto [doc, score] : best) out.push_back({doc, score});
  return out;
}

// Roots, each with a few "a" children holding a few "a.b" grandchildren,
// then a few "c" children.
std::vector<uint16_t> random_owners(std::mt19937& rng, size_t roots) {
  std::vector<uint16_t> owners;
  std::uniform_int_distribution<int> few(0, 3);
  for (size_t r = 0; r < roots; ++r) {
    owners.push_back(0);
    for (int a = few(rng); a > 0; --a) {
      owners.push_back(1);
      for (int b = few(rng); b > 0; --b) owners.push_back(2);
    }
    for (int c = few(rng); c > 0; --c) owners.push_back(3);
  }
  return owners;
}

TEST(NestedJoin, ParentScoredByItsBestChild) {
  // Root 0 with a-children 1, 2, 3; root 4 with a-child 5.
  const auto paths = make_paths({0, 1, 1, 1, 0, 1});
  for (Feed feed : {Feed::Scorer, Feed::WindowJoin, Feed::Exclusion}) {
    EXPECT_EQ(run_join(*paths, {{1, 0.5f}, {2, 2.0f}, {3, 1.0f}, {5, 0.25f}}, feed, 1, 0).value(),
              (std::vector<JoinedDoc>{{0, 2.0f}, {4, 0.25f}}));
  }
}

TEST(NestedJoin, EveryFeedAgreesWithTheModel) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    // Enough roots for several 2048-document windows in some rounds.
    const size_t roots = round % 4 == 0 ? 3000 : 1 + static_cast<size_t>(rng() % 60);
    const auto paths = make_paths(random_owners(rng, roots));
    const auto owners = paths->owners();
    for (auto [child, parent] : {std::pair<uint16_t, uint16_t>{1, 0}, {2, 0}, {2, 1}, {3, 0}}) {
      PostingList matches, noise;
      std::uniform_real_distribution<float> score(0.0f, 4.0f);
      for (DocId d = 0; d < owners.size(); ++d) {
        if (owners[d] != child) continue;
        const uint32_t pick = rng() % 4;
        if (pick == 0) matches.push_back({d, score(rng)});
        if (pick == 1) noise.push_back({d, score(rng)});
      }
      const std::vector<JoinedDoc> want = model_join(*paths, matches, child, parent);
      for (Feed feed :
           {Feed::Scorer, Feed::WindowJoin, Feed::Exclusion, Feed::ExclusionWithoutJoin}) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " child " << child
                                          << " parent " << parent << " feed "
                                          << static_cast<int>(feed));
        EXPECT_EQ(run_join(*paths, matches, feed, child, parent, noise).value(), want);
      }
    }
  }
}

TEST(NestedJoin, TheScorerFeedSkipsMatchesOfOtherLevels) {
  // A child query bound at top level may match roots and other levels; only
  // documents of the child level are joined.
  const auto paths = make_paths({0, 1, 2, 3, 0, 1});
  EXPECT_EQ(run_join(*paths, {{0, 9.0f}, {1, 1.0f}, {2, 8.0f}, {3, 7.0f}, {5, 2.0f}},
                     Feed::Scorer, 1, 0)
                .value(),
            (std::vector<JoinedDoc>{{0, 1.0f}, {4, 2.0f}}));
}

TEST(NestedJoin, ADamagedTableIsCorruptionOnEveryFeed) {
  // Document 0 is a child with no root before it.
  const auto paths = make_paths({1, 0, 1});
  for (Feed feed : {Feed::Scorer, Feed::WindowJoin, Feed::Exclusion}) {
    SCOPED_TRACE(static_cast<int>(feed));
    const auto r = run_join(*paths, {{0, 1.0f}, {2, 1.0f}}, feed, 1, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(r.error().message(), "a child follows the document that encloses it");
  }
  // A scorer's match beyond the table (windows stop at its end).
  const auto small = make_paths({0, 1});
  const auto r = run_join(*small, {{1, 1.0f}, {5, 1.0f}}, Feed::Scorer, 1, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
}

TEST(NestedJoin, WindowWordsJoinLikeTheirDocuments) {
  // Roots at 0, 70 and 130; a-children in between.
  std::vector<uint16_t> owners(200, 1);
  owners[0] = owners[70] = owners[130] = 0;
  const auto paths = make_paths(owners);
  NestedJoinState by_words(*paths, 1, 0);
  // Children 3, 64 and 69 under root 0; 71 and 127 under 70; 199 under 130.
  const uint64_t words[] = {uint64_t{1} << 3, (uint64_t{1} << 0) | (uint64_t{1} << 5) |
                                                  (uint64_t{1} << 7) | (uint64_t{1} << 63),
                            0, uint64_t{1} << 7};
  EXPECT_EQ(by_words.add_words(words, 0, 1.5f), 6u);
  EXPECT_FALSE(by_words.damaged);
  EXPECT_EQ(by_words.joined, (std::vector<JoinedDoc>{{0, 1.5f}, {70, 1.5f}, {130, 1.5f}}));
  // A window further on continues the same enclosing document.
  NestedJoinState split(*paths, 1, 0);
  split.add(69, 1.0f);
  EXPECT_EQ(split.add_words(std::span<const uint64_t>(words).subspan(2), 128, 2.0f), 1u);
  EXPECT_EQ(split.joined, (std::vector<JoinedDoc>{{0, 1.0f}, {130, 2.0f}}));
}

TEST(NestedJoin, NoMatchesGiveAnEmptyList) {
  const auto paths = make_paths({0, 1, 0});
  for (Feed feed : {Feed::Scorer, Feed::WindowJoin, Feed::Exclusion}) {
    EXPECT_TRUE(run_join(*paths, {}, feed, 1, 0).value().empty());
  }
}

TEST(NestedScorer, WalksTheListAndStaysExhausted) {
  NestedScorer s({{2, 1.0f}, {5, 3.0f}, {9, 2.0f}});
  EXPECT_EQ(s.doc_id(), 2u);
  EXPECT_EQ(s.advance(2), 2u);  // a target equal to the current document stays
  EXPECT_EQ(s.advance(1), 2u);  // never backwards
  EXPECT_EQ(s.advance(6), 9u);
  EXPECT_EQ(s.score(), 2.0f);
  EXPECT_EQ(s.next(), kNoMoreDocs);
  EXPECT_EQ(s.next(), kNoMoreDocs);
  EXPECT_EQ(s.score(), 0.0f);
  NestedScorer t({{2, 1.0f}});
  EXPECT_EQ(t.advance(3), kNoMoreDocs);
  EXPECT_EQ(t.advance(1), kNoMoreDocs);
  EXPECT_EQ(NestedScorerSupplier({{1, 1.0f}, {4, 1.0f}}, true).cost(), 2u);
}

}  // namespace
}  // namespace kest::query
