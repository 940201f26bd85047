#include "scoring/max_score_bulk_scorer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "deletion/live_docs.h"
#include "list_scorer.h"
#include "posting_lists.h"
#include "printers.h"
#include "scoring/choices.h"
#include "scoring/term_scorers.h"
#include "scoring/top_docs_collector.h"
#include "scoring/wand_scorer.h"
#include "scoring/window_kernels.h"
#include "support/test_support.h"

namespace kest::scoring {
namespace {

// The exhaustive model of a disjunction: each document's score summed from
// 0, clauses in ascending order of max_score (stable), through the scorers'
// own next and score.
std::map<DocId, float> summed_in_bound_order(std::vector<std::unique_ptr<Scorer>> clauses) {
  std::vector<size_t> index(clauses.size());
  for (size_t i = 0; i < index.size(); ++i) index[i] = i;
  std::stable_sort(index.begin(), index.end(), [&](size_t a, size_t b) {
    return clauses[a]->max_score() < clauses[b]->max_score();
  });
  std::map<DocId, float> model;
  for (size_t i : index) {
    for (DocId d = clauses[i]->doc_id(); d != kNoMoreDocs; d = clauses[i]->next()) {
      model[d] += clauses[i]->score();
    }
  }
  return model;
}

using testing::ListKind;
using testing::TestPosting;

// One clause of a test disjunction: a term scorer over an encoded list, or an
// in-memory list (whose score_window is the interface's default).
struct Clause {
  std::vector<uint8_t> list;
  Bm25Weight weight;
  testing::PostingList scores;  // in-memory clauses only
  bool in_memory = false;

  std::unique_ptr<Scorer> scorer(const std::vector<uint8_t>& norms) const {
    if (in_memory) return std::make_unique<testing::ListScorer>(scores, 16);
    return std::make_unique<Bm25Scorer>(weight, PostingCursor::open(list), norms,
                                        weight.block_bounds(list, norms));
  }
};

// A term holding each of `at` with the frequencies given, under one weight.
Clause term_of(const std::vector<TestPosting>& at, float weight,
               const std::vector<uint8_t>& norms) {
  Clause c;
  c.list = testing::encode(ListKind::BlockMax, at, norms);
  c.weight = Bm25Weight::build(weight, 10.0f);
  return c;
}

// A term holding each of `at` once.
Clause term_at(const std::vector<DocId>& at, float weight, const std::vector<uint8_t>& norms) {
  std::vector<TestPosting> postings;
  for (DocId d : at) postings.push_back({d, 1});
  return term_of(postings, weight, norms);
}

// The top `size` of one outer term beside a group needing two of its terms
// (group() makes them anew each call), as the exhaustive model sums the
// bool and as the window scorer finds it, pruning.
struct GroupTops {
  std::vector<ScoredDoc> want;
  std::vector<ScoredDoc> got;
};
GroupTops tops_beside_group(const Clause& outer,
                            const std::function<std::vector<std::unique_ptr<Scorer>>()>& group,
                            size_t size, DocId docs, const std::vector<uint8_t>& norms) {
  std::vector<std::unique_ptr<Scorer>> as_wand;
  as_wand.push_back(outer.scorer(norms));
  as_wand.push_back(WANDScorer::with_params(group(), WandMode::Sum, 2, 0.0f));
  const std::map<DocId, float> model = summed_in_bound_order(std::move(as_wand));
  TopDocsCollector want(size);
  for (const auto& [d, sc] : model) want.offer(d, SegmentId(7), sc);
  std::vector<std::unique_ptr<Scorer>> beside;
  beside.push_back(outer.scorer(norms));
  MaxScoreBulkScorer bulk(std::move(beside), TermGroup{group(), 2, 1});
  TopDocsCollector got(size);
  bulk.score(got, SegmentId(7), docs, nullptr, true);
  return {want.into_sorted(), got.into_sorted()};
}

// A group's terms: `twice` listed twice, next to itself, then `once`.
std::function<std::vector<std::unique_ptr<Scorer>>()> twice_then(
    const Clause& twice, const Clause& once, const std::vector<uint8_t>& norms) {
  return [&twice, &once, &norms] {
    std::vector<std::unique_ptr<Scorer>> out;
    out.push_back(twice.scorer(norms));
    out.push_back(twice.scorer(norms));
    out.push_back(once.scorer(norms));
    return out;
  };
}

std::vector<Clause> random_clauses(std::mt19937_64& rng, size_t n, DocId docs,
                                   const std::vector<uint8_t>& norms, bool zero_scores) {
  std::vector<Clause> out;
  for (size_t i = 0; i < n; ++i) {
    Clause c;
    // Dense and rare clauses together, so that the split moves.
    const DocId spread = i == 0 ? 2 : (i % 2 == 1 ? 40 : 6);
    if (zero_scores && i == n - 1) {
      c.in_memory = true;
      for (DocId d = static_cast<DocId>(rng() % 5); d < docs; d += 1 + static_cast<DocId>(rng() % spread)) {
        c.scores.push_back({d, 0.0f});
      }
    } else {
      std::vector<TestPosting> postings;
      for (DocId d = static_cast<DocId>(rng() % 5); d < docs; d += 1 + static_cast<DocId>(rng() % spread)) {
        uint32_t tf = 1 + static_cast<uint32_t>(rng() % 3);
        if (rng() % 60 == 0) tf = 10 + static_cast<uint32_t>(rng() % 30);
        postings.push_back({d, tf});
      }
      c.list = testing::encode(i % 2 == 0 ? ListKind::BlockMax : ListKind::Positions, postings,
                               norms);
      c.weight = Bm25Weight::build(0.5f + static_cast<float>(rng() % 30) / 10.0f, 20.0f);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::unique_ptr<Scorer>> scorers_of(const std::vector<Clause>& clauses,
                                                const std::vector<uint8_t>& norms) {
  std::vector<std::unique_ptr<Scorer>> out;
  for (const Clause& c : clauses) out.push_back(c.scorer(norms));
  return out;
}

// Each matching document's score: from 0, the clauses' scores in ascending
// order of max_score (stable), as WAND adds them.
std::map<DocId, float> brute_force(const std::vector<Clause>& clauses,
                                   const std::vector<uint8_t>& norms) {
  std::vector<std::pair<float, size_t>> order;
  for (size_t i = 0; i < clauses.size(); ++i) order.emplace_back(clauses[i].scorer(norms)->max_score(), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<DocId, float> out;
  for (const auto& [bound, i] : order) {
    std::unique_ptr<Scorer> s = clauses[i].scorer(norms);
    for (DocId d = s->doc_id(); d != kNoMoreDocs; d = s->next()) {
      auto [it, fresh] = out.emplace(d, 0.0f);
      it->second += s->score();
    }
  }
  return out;
}

// The searcher's scorer loop over WAND, feeding the collector's minimum back.
void wand_loop(std::vector<std::unique_ptr<Scorer>> scorers, const deletion::LiveDocs* live,
               TopDocsCollector& top) {
  auto wand = WANDScorer::with_params(std::move(scorers), WandMode::Sum, 1, 0.0f);
  float told = 0.0f;
  for (DocId d = wand->doc_id(); d != kNoMoreDocs; d = wand->next()) {
    if (live != nullptr && !live->is_live(d)) continue;
    top.offer(d, SegmentId(4), wand->score());
    const float m = top.min_competitive_score();
    if (m > told) {
      wand->set_min_competitive_score(m);
      told = m;
    }
  }
}

// The bulk scorer against a brute-force model and against the WAND scorer
// loop: the same hits with the same score bits, ties to the lower document,
// for every k (0 counts only), with and without deletions and pruning, with
// term scorers and in-memory clauses scoring 0. Without pruning (or with k
// above the matches) it counts every live match; pruning only lowers the
// count.
TEST(MaxScoreBulkScorer, MatchesBruteForceAndWand) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    // Past 16 clauses the disjunction is scored as a wide one.
    for (size_t n : {size_t{2}, size_t{3}, size_t{5}, size_t{24}, size_t{60}}) {
      for (bool deletions : {false, true}) {
        for (bool zero_scores : {false, true}) {
          SCOPED_TRACE(::testing::Message() << seed << " clauses " << n << " deletions "
                                            << deletions << " zero " << zero_scores);
          const DocId docs = 3000 + static_cast<DocId>(rng() % 9000);
          std::vector<uint8_t> norms(docs);
          for (auto& b : norms) b = static_cast<uint8_t>(1 + rng() % 60);
          const std::vector<Clause> clauses = random_clauses(rng, n, docs, norms, zero_scores);
          std::optional<deletion::LiveDocs> live;
          if (deletions) {
            std::vector<uint64_t> words((docs + 63) / 64);
            for (auto& w : words) w = rng() | rng();
            live = deletion::LiveDocs::build(docs, nullptr, std::span<const uint64_t>(words));
          }
          const deletion::LiveDocs* live_ptr = live ? &*live : nullptr;
          const std::map<DocId, float> model = brute_force(clauses, norms);
          uint64_t live_matches = 0;
          for (const auto& [d, s] : model) live_matches += live_ptr == nullptr || live_ptr->is_live(d);
          for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{10}, uint64_t{100000}}) {
            TopDocsCollector want(k);
            for (const auto& [d, s] : model) {
              if (live_ptr == nullptr || live_ptr->is_live(d)) want.offer(d, SegmentId(4), s);
            }
            const std::vector<ScoredDoc> want_hits = want.into_sorted();
            TopDocsCollector wand(k);
            wand_loop(scorers_of(clauses, norms), live_ptr, wand);
            ASSERT_EQ(wand.into_sorted(), want_hits) << "wand, k " << k;
            for (bool prune : {false, true}) {
              MaxScoreBulkScorer bulk(scorers_of(clauses, norms));
              TopDocsCollector got(k);
              const uint64_t count = bulk.score(got, SegmentId(4), docs, live_ptr, prune);
              // A skip it does not report would make a count short of the
              // matches pass for exact; over terms alone, with nothing
              // deleted, every skip it reports is a match left uncounted.
              if (!got.skipped()) {
                EXPECT_EQ(count, live_matches) << "k " << k << " prune " << prune;
              } else if (!deletions && !zero_scores) {
                EXPECT_LT(count, live_matches) << "k " << k << " prune " << prune;
              }
              ASSERT_EQ(got.into_sorted(), want_hits) << "k " << k << " prune " << prune;
              if (!prune || k == 0 || k >= live_matches) {
                EXPECT_EQ(count, live_matches) << "k " << k << " prune " << prune;
              } else {
                EXPECT_LE(count, live_matches);
              }
            }
          }
        }
      }
    }
  }
}

// The window paths against the brute-force model over segments of many
// windows: every clause a term whose essential clauses match densely (their
// non-essential clauses read whole), rare essential clauses (checked
// candidate by candidate), more clauses than the dense path enumerates
// (summed whole where every clause is dense, candidates picked where the
// essential ones are rare next to the others), uniform-length terms beside
// norms, and an in-memory clause among terms.
TEST(MaxScoreBulkScorer, WindowPathsMatchBruteForce) {
  struct Shape {
    const char* name;
    std::vector<DocId> spreads;  // per clause: gaps drawn from 1..spread
    bool uniform_odd = false;    // odd clauses score by one common length
    bool in_memory_last = false;
    std::vector<float> weights = {};  // per clause; drawn at random when empty
  };
  std::vector<DocId> forty;
  for (DocId i = 0; i < 40; ++i) forty.push_back(i % 3 == 0 ? 400 : 2 + i % 7);
  const std::vector<Shape> shapes = {
      {"forty clauses", forty, true, true},
      {"dense terms", {2, 3, 3, 4, 6}},
      {"two dense terms", {2, 3}},
      {"rare essential", {2, 3, 400}},
      {"nine clauses", {2, 3, 3, 4, 4, 5, 6, 8, 9}},
      {"nine clauses, rare essential", {2, 2, 3, 3, 2, 400, 300, 500, 400}},
      {"twenty clauses, uniform beside norms",
       {2, 3, 3, 4, 4, 5, 6, 8, 9, 2, 3, 3, 4, 4, 5, 6, 8, 9, 2, 3},
       true},
      {"uniform beside norms", {2, 3, 4, 5}, true},
      {"in-memory clause", {2, 3, 5}, false, true},
      // Stopwords beside middling words, as a typed question mixes them: the
      // stopwords are non-essential and hold many entries a candidate (moved
      // to the candidates), a rarer low word few (read whole).
      {"stopwords beside middling words", {2, 2, 60, 40, 80}, false, false,
       {0.3f, 0.4f, 0.5f, 2.5f, 3.0f}},
      {"stopwords and a rare low word beside middling words", {2, 3, 300, 30, 50, 70}, false,
       false, {0.2f, 0.3f, 0.6f, 2.0f, 2.5f, 3.0f}},
  };
  constexpr float kAvgdl = 20.0f;
  const std::array<uint64_t, kChoiceCount> before = choice_counts();
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(::testing::Message() << seed << " " << shape.name);
      const DocId docs = 20000 + static_cast<DocId>(rng() % 20000);
      std::vector<uint8_t> norms(docs);
      for (auto& b : norms) b = static_cast<uint8_t>(1 + rng() % 60);
      struct Made {
        std::vector<uint8_t> list;
        Bm25Weight weight;
        std::optional<UniformBm25> uniform;
        testing::PostingList scores;
      };
      std::vector<Made> made;
      for (size_t i = 0; i < shape.spreads.size(); ++i) {
        Made m;
        const float drawn = 0.5f + static_cast<float>(rng() % 30) / 10.0f;
        const float w = shape.weights.empty() ? drawn : shape.weights[i];
        const bool in_memory = shape.in_memory_last && i + 1 == shape.spreads.size();
        std::vector<TestPosting> postings;
        for (DocId d = static_cast<DocId>(rng() % 5); d < docs;
             d += 1 + static_cast<DocId>(rng() % shape.spreads[i])) {
          uint32_t tf = 1 + static_cast<uint32_t>(rng() % 3);
          if (rng() % 60 == 0) tf = 10 + static_cast<uint32_t>(rng() % 30);
          postings.push_back({d, tf});
          if (in_memory) m.scores.push_back({d, static_cast<float>(tf) / 4.0f});
        }
        if (!in_memory) {
          m.list = testing::encode(i % 2 == 0 ? ListKind::BlockMax : ListKind::Positions,
                                   postings, norms);
          m.weight = Bm25Weight::build(w, kAvgdl);
          if (shape.uniform_odd && i % 2 == 1) m.uniform = UniformBm25::build(w, kAvgdl, 1);
        }
        made.push_back(std::move(m));
      }
      const auto scorers = [&] {
        std::vector<std::unique_ptr<Scorer>> out;
        for (const Made& m : made) {
          if (!m.scores.empty()) {
            out.push_back(std::make_unique<testing::ListScorer>(m.scores, 16));
          } else if (m.uniform) {
            // Every document reads norm byte 1, the common length's.
            out.push_back(std::make_unique<UniformBm25Scorer>(
                *m.uniform, PostingCursor::open(m.list), m.weight.block_bounds(m.list, std::nullopt)));
          } else {
            out.push_back(std::make_unique<Bm25Scorer>(m.weight, PostingCursor::open(m.list), norms,
                                                       m.weight.block_bounds(m.list, norms)));
          }
        }
        return out;
      };
      std::map<DocId, float> model = summed_in_bound_order(scorers());
      for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{100}}) {
        TopDocsCollector want(k);
        for (const auto& [d, sc] : model) want.offer(d, SegmentId(2), sc);
        MaxScoreBulkScorer bulk(scorers());
        TopDocsCollector got(k);
        const uint64_t count = bulk.score(got, SegmentId(2), docs, nullptr, true);
        if (!got.skipped()) {
          EXPECT_EQ(count, model.size()) << "k " << k;
        } else if (!shape.in_memory_last) {
          EXPECT_LT(count, model.size()) << "k " << k;
        }
        ASSERT_EQ(got.into_sorted(), want.into_sorted()) << "k " << k;
        EXPECT_LE(count, model.size());
        EXPECT_GE(count, k);
      }
    }
  }
  // The term kernels' ways of reading the non-essential clauses, candidates
  // left out between two of them included, and the candidates kernel's.
  const std::array<uint64_t, kChoiceCount> after = choice_counts();
  for (Choice choice : {Choice::WindowTermCandidates, Choice::MaxScoreTermsWhole,
                        Choice::MaxScoreTermsWalked, Choice::MaxScoreTermsPruned,
                        Choice::WindowDense, Choice::WindowCandidates,
                        Choice::WindowClauseWhole, Choice::WindowClauseChecked}) {
    EXPECT_GT(after[static_cast<size_t>(choice)], before[static_cast<size_t>(choice)])
        << choice_name(choice) << " never chosen";
  }
}

// The dense kernel's per-set test against a bit-by-bit model, for every set
// of up to eight clauses (each size has its own loop), with pass holding
// documents already.
TEST(MaxScoreBulkScorer, ASetPassesTheDocumentsEachOfItsClausesMatches) {
  std::mt19937_64 rng(7);
  const size_t n = WindowState::kMaxSubsetClauses;
  std::vector<WindowWords> words(n);
  // Dense and sparse clauses, so that sets of every size pass some
  // documents and leave others out.
  for (size_t i = 0; i < n; ++i) {
    for (uint64_t& w : words[i]) w = i % 2 == 0 ? rng() | rng() : rng();
  }
  WindowWords any{};
  for (uint64_t& w : any) w = rng() | rng() | rng();
  for (uint32_t set = 1; set < (uint32_t{1} << n); ++set) {
    SCOPED_TRACE(set);
    WindowWords before{};
    for (uint64_t& w : before) w = rng() & rng() & rng();
    WindowWords got = before;
    pass_set(words, set, any, got);
    for (size_t p = 0; p < kWindowSize; ++p) {
      bool all = bit_at(any, p);
      for (size_t i = 0; i < n; ++i) {
        if ((set >> i) & 1) all = all && bit_at(words[i], p);
      }
      ASSERT_EQ(bit_at(got, p), bit_at(before, p) || all) << "slot " << p;
    }
  }
}

// Nine terms in every document, scoring high in the first 100 documents of
// the second and third windows (tf 3, short) and low everywhere else (tf 1,
// long): once the collector holds the second window's high ones, the parts
// of the third window whose blocks are all low are left unscored, though
// the window, holding a high block, is not; the hits are the exhaustive
// model's all the same, for each kind of list.
TEST(MaxScoreBulkScorer, PartsBelowTheThresholdAreLeftUnscored) {
  constexpr DocId kDocs = 9000;
  const auto high = [](DocId d) { return (d >= 2048 && d < 2148) || (d >= 4096 && d < 4196); };
  std::vector<uint8_t> norms(kDocs, 50);
  for (DocId d = 0; d < kDocs; ++d) {
    if (high(d)) norms[d] = 3;
  }
  for (ListKind kind : {ListKind::BlockMax, ListKind::Positions, ListKind::Split}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::vector<Clause> clauses;
    for (size_t i = 0; i < 9; ++i) {
      std::vector<TestPosting> postings;
      for (DocId d = 0; d < kDocs; ++d) postings.push_back({d, high(d) ? 3u : 1u});
      Clause c;
      c.list = testing::encode(kind, postings, norms);
      c.weight = Bm25Weight::build(1.0f + 0.1f * static_cast<float>(i), 20.0f);
      clauses.push_back(std::move(c));
    }
    const std::map<DocId, float> model = brute_force(clauses, norms);
    for (uint64_t k : {uint64_t{1}, uint64_t{10}}) {
      TopDocsCollector want(k);
      for (const auto& [d, sc] : model) want.offer(d, SegmentId(2), sc);
      const uint64_t before =
          choice_counts()[static_cast<size_t>(Choice::MaxScorePartsSkipped)];
      MaxScoreBulkScorer bulk(scorers_of(clauses, norms));
      TopDocsCollector got(k);
      bulk.score(got, SegmentId(2), kDocs, nullptr, true);
      ASSERT_EQ(got.into_sorted(), want.into_sorted()) << "k " << k;
      EXPECT_GT(choice_counts()[static_cast<size_t>(Choice::MaxScorePartsSkipped)], before)
          << "k " << k;
    }
  }
}

// A clause of a disjunction whose clauses may be disjunctions themselves:
// a term (its index among the terms), or WAND summing its children, at
// least minimum of them matching.
struct Tree {
  size_t term = 0;
  std::vector<Tree> children;
  uint64_t minimum = 1;
};

std::unique_ptr<Scorer> tree_scorer(const Tree& t, const std::vector<Clause>& terms,
                                    const std::vector<uint8_t>& norms) {
  if (t.children.empty()) return terms[t.term].scorer(norms);
  std::vector<std::unique_ptr<Scorer>> kids;
  for (const Tree& c : t.children) kids.push_back(tree_scorer(c, terms, norms));
  return WANDScorer::with_params(std::move(kids), WandMode::Sum, t.minimum, 0.0f);
}

Tree leaf(size_t term) {
  Tree t;
  t.term = term;
  return t;
}

Tree random_tree(std::mt19937_64& rng, size_t depth, size_t terms) {
  Tree t;
  if (depth == 0 || rng() % 4 == 0) return leaf(rng() % terms);
  const size_t n = 2 + rng() % 6;
  for (size_t i = 0; i < n; ++i) t.children.push_back(random_tree(rng, depth - 1, terms));
  if (rng() % 3 == 0) t.minimum = 1 + rng() % 2;
  return t;
}

// Disjunctions of terms and nested disjunctions (depth 1 to 3, some needing
// two clauses to match, narrow and wide) against the exhaustive model: each
// clause iterated alone with no minimum given, the clauses' scores added in
// ascending order of max_score. Passing a nested clause the least score it
// must reach may only drop documents that could not be offered.
TEST(MaxScoreBulkScorer, NestedDisjunctionsMatchTheExhaustiveModel) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (size_t outer : {size_t{2}, size_t{3}, size_t{6}, size_t{20}}) {
      for (size_t depth : {size_t{1}, size_t{2}, size_t{3}}) {
        SCOPED_TRACE(::testing::Message() << seed << " clauses " << outer << " depth " << depth);
        const DocId docs = 5000 + static_cast<DocId>(rng() % 8000);
        std::vector<uint8_t> norms(docs);
        for (auto& b : norms) b = static_cast<uint8_t>(1 + rng() % 60);
        const std::vector<Clause> terms = random_clauses(rng, 12, docs, norms, false);
        std::vector<Tree> trees;
        // The first clause nested, so that every case holds one.
        for (size_t i = 0; i < outer; ++i) {
          trees.push_back(i == 0 ? random_tree(rng, depth, terms.size()) : leaf(rng() % 12));
          if (i == 0 && trees[0].children.empty()) {
            for (int c = 0; c < 3; ++c) trees[0].children.push_back(leaf(rng() % 12));
          }
        }
        const auto scorers = [&] {
          std::vector<std::unique_ptr<Scorer>> out;
          for (const Tree& t : trees) out.push_back(tree_scorer(t, terms, norms));
          return out;
        };
        std::map<DocId, float> model = summed_in_bound_order(scorers());
        std::vector<uint64_t> words((docs + 63) / 64);
        for (auto& w : words) w = rng() | rng() | rng();
        const std::optional<deletion::LiveDocs> live =
            deletion::LiveDocs::build(docs, nullptr, std::span<const uint64_t>(words));
        for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{100}}) {
          TopDocsCollector want(k);
          for (const auto& [d, sc] : model) {
            if (live->is_live(d)) want.offer(d, SegmentId(3), sc);
          }
          MaxScoreBulkScorer bulk(scorers());
          TopDocsCollector got(k);
          bulk.score(got, SegmentId(3), docs, &*live, true);
          ASSERT_EQ(got.into_sorted(), want.into_sorted()) << "k " << k;
        }
      }
    }
  }
}

// A frequent term beside a disjunction of frequent terms, top 10: once the
// collector is full, the disjunction learns the least score it must give,
// and skips matches instead of producing each one.
TEST(MaxScoreBulkScorer, NestedDisjunctionIsPruned) {
  std::mt19937_64 rng(5);
  constexpr DocId kDocs = 60000;
  std::vector<uint8_t> norms(kDocs);
  for (auto& b : norms) b = static_cast<uint8_t>(1 + rng() % 60);
  const std::vector<Clause> terms = random_clauses(rng, 9, kDocs, norms, false);
  uint64_t steps[2] = {};
  std::vector<ScoredDoc> hits[2];
  for (bool prune : {false, true}) {
    std::vector<std::unique_ptr<Scorer>> inner;
    for (size_t i = 1; i < terms.size(); ++i) inner.push_back(terms[i].scorer(norms));
    auto wand = WANDScorer::with_params(std::move(inner), WandMode::Sum, 1, 0.0f);
    const WANDScorer* nested = wand.get();
    std::vector<std::unique_ptr<Scorer>> outer;
    outer.push_back(terms[0].scorer(norms));
    outer.push_back(std::move(wand));
    MaxScoreBulkScorer bulk(std::move(outer));
    TopDocsCollector top(10);
    bulk.score(top, SegmentId(1), kDocs, nullptr, prune);
    steps[prune] = nested->test_steps();
    hits[prune] = top.into_sorted();
  }
  EXPECT_EQ(hits[1], hits[0]);
  // Unpruned, the disjunction does the same work either way.
  EXPECT_LT(steps[1] * 3, steps[0] * 2) << steps[1] << " against " << steps[0];
}

// The work of top 10 over n clauses of 24 postings each in one segment of
// 2^18 documents: each window costs a few passes per clause and each posting
// a few steps, never a look at every clause per candidate, so from 64 to
// 2048 clauses the steps per clause grow by no more than a constant times
// log n.
TEST(MaxScoreBulkScorer, WorkGrowsNoFasterThanNLogN) {
  constexpr DocId kDocs = DocId{1} << 18;
  std::mt19937_64 rng(11);
  std::vector<double> per_n_log_n;
  for (size_t n : {size_t{64}, size_t{512}, size_t{2048}}) {
    std::vector<std::unique_ptr<Scorer>> scorers;
    for (size_t i = 0; i < n; ++i) {
      std::vector<DocId> docs;
      for (int k = 0; k < 24; ++k) docs.push_back(static_cast<DocId>(rng() % kDocs));
      std::sort(docs.begin(), docs.end());
      docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
      const float scale = std::uniform_real_distribution<float>(0.5f, 6.0f)(rng);
      std::uniform_real_distribution<float> any(0.01f, scale);
      testing::PostingList l;
      for (DocId d : docs) l.push_back({d, any(rng)});
      scorers.push_back(std::make_unique<testing::ListScorer>(std::move(l), 16));
    }
    MaxScoreBulkScorer bulk(std::move(scorers));
    TopDocsCollector top(10);
    bulk.score(top, SegmentId(1), kDocs, nullptr, true);
    per_n_log_n.push_back(static_cast<double>(bulk.test_steps()) /
                          (static_cast<double>(n) * std::log2(static_cast<double>(n))));
  }
  EXPECT_LE(per_n_log_n[1], 4 * per_n_log_n[0]);
  EXPECT_LE(per_n_log_n[2], 4 * per_n_log_n[0]);
}

// A clause that is non-essential in one window by that window's bound may
// score high in the gap before the essential clauses' next document: the
// windows must not jump that gap.
TEST(MaxScoreBulkScorer, NoGapIsSkippedOnAnotherWindowsBounds) {
  std::vector<std::unique_ptr<Scorer>> scorers;
  // A block per posting, running from the one before: 0.1 over the second
  // window [2048, 4096), 5.5 after it.
  scorers.push_back(std::make_unique<testing::ListScorer>(
      testing::PostingList{{0, 5.0f}, {2100, 0.1f}, {4095, 0.1f}, {5000, 5.5f}}, 1));
  // One block from document 1 to 20000: its bound, 6, covers every window.
  scorers.push_back(std::make_unique<testing::ListScorer>(
      testing::PostingList{{1, 0.2f}, {20000, 6.0f}}, 2));
  MaxScoreBulkScorer bulk(std::move(scorers));
  TopDocsCollector top(2);
  bulk.score(top, SegmentId(1), 30000, nullptr, true);
  const std::vector<ScoredDoc> hits = top.into_sorted();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].doc, 20000u);
  EXPECT_EQ(hits[1].doc, 5000u);
}

TEST(MaxScoreBulkScorer, ExhaustedClausesAreDroppedAndNothingIsCounted) {
  std::vector<std::unique_ptr<Scorer>> scorers;
  scorers.push_back(std::make_unique<testing::ListScorer>(testing::PostingList{}, 4));
  scorers.push_back(std::make_unique<testing::ListScorer>(testing::PostingList{}, 4));
  MaxScoreBulkScorer bulk(std::move(scorers));
  TopDocsCollector top(10);
  EXPECT_EQ(bulk.score(top, SegmentId(1), 100, nullptr, true), 0u);
  EXPECT_EQ(top.size(), 0u);
}

// Every clause holding every document at one frequency and length: all
// documents tie, so a full page's threshold passes none over, whichever
// window path reads the clauses (read whole, candidate by candidate, summed
// by terms), and the count is every live document, reported exact. The
// same page over clauses that differ does report its skips.
TEST(MaxScoreBulkScorer, AFullPageOfTiesSkipsNothing) {
  constexpr DocId kDocs = 6000;
  const std::vector<uint8_t> norms(kDocs, 7);
  for (size_t n : {size_t{2}, size_t{5}, size_t{12}, size_t{30}}) {
    for (bool deletions : {false, true}) {
      for (bool tied : {true, false}) {
        SCOPED_TRACE(::testing::Message() << n << " clauses, deletions " << deletions
                                          << (tied ? " tied" : " apart"));
        std::vector<std::vector<uint8_t>> lists;
        for (size_t i = 0; i < n; ++i) {
          std::vector<TestPosting> postings;
          for (DocId d = 0; d < kDocs; ++d) {
            postings.push_back({d, tied ? 1u : 1u + static_cast<uint32_t>((d * 7 + i) % 5)});
          }
          lists.push_back(testing::encode(ListKind::BlockMax, postings, norms));
        }
        const Bm25Weight weight = Bm25Weight::build(1.5f, 20.0f);
        std::optional<deletion::LiveDocs> live;
        uint64_t live_docs = kDocs;
        if (deletions) {
          std::vector<uint64_t> words(kDocs / 64 + 1, ~uint64_t{0});
          words[3] = 0;
          words[50] &= ~uint64_t{0xff};
          live = deletion::LiveDocs::build(kDocs, nullptr, std::span<const uint64_t>(words));
          live_docs = live->live_count();
        }
        for (uint64_t k : {uint64_t{1}, uint64_t{10}}) {
          std::vector<std::unique_ptr<Scorer>> scorers;
          for (const auto& list : lists) {
            scorers.push_back(std::make_unique<Bm25Scorer>(weight, PostingCursor::open(list), norms,
                                                           weight.block_bounds(list, norms)));
          }
          MaxScoreBulkScorer bulk(std::move(scorers));
          TopDocsCollector top(k);
          const uint64_t count = bulk.score(top, SegmentId(1), kDocs, live ? &*live : nullptr, true);
          if (tied && deletions && n > 8) {
            // Summed term by term, a clause moved over the candidates also
            // passes its entries on deleted documents, which it cannot tell
            // from matches: it may report a skip, never hide one.
            if (!top.skipped()) {
              EXPECT_EQ(count, live_docs) << "k " << k;
            }
          } else if (tied) {
            EXPECT_FALSE(top.skipped()) << "k " << k;
            EXPECT_EQ(count, live_docs) << "k " << k;
          } else {
            EXPECT_TRUE(top.skipped()) << "k " << k;
            EXPECT_LT(count, live_docs) << "k " << k;
          }
        }
      }
    }
  }
}

// A pruned window's skips that only the counts of a term's entries show:
// a dense low clause beside sparse high ones, read candidate by candidate
// (few clauses) or summed term by term (many), whose documents between the
// candidates go unread although every candidate reaches the threshold. The
// same clauses holding the same documents skip nothing.
TEST(MaxScoreBulkScorer, ReportsTheEntriesANonEssentialTermPassesOver) {
  constexpr DocId kDocs = 9000;
  const std::vector<uint8_t> norms(kDocs, 7);
  for (size_t highs : {size_t{1}, size_t{9}}) {
    for (bool dense_low : {true, false}) {
      SCOPED_TRACE(::testing::Message() << highs << " high clauses, low clause "
                                        << (dense_low ? "dense" : "on the candidates"));
      std::vector<std::vector<uint8_t>> lists;
      std::vector<Bm25Weight> weights;
      std::vector<TestPosting> low;
      // From the second window on: the first, scored before the threshold
      // is known, then offers each high document at a tie and drops none.
      for (DocId d = 2100; d < kDocs; d += dense_low ? 1 : 100) low.push_back({d, 1});
      lists.push_back(testing::encode(ListKind::BlockMax, low, norms));
      weights.push_back(Bm25Weight::build(0.2f, 20.0f));
      for (size_t i = 0; i < highs; ++i) {
        std::vector<TestPosting> high;
        for (DocId d = 0; d < kDocs; d += 100) high.push_back({d, 1});
        lists.push_back(testing::encode(ListKind::BlockMax, high, norms));
        weights.push_back(Bm25Weight::build(3.0f, 20.0f));
      }
      std::vector<std::unique_ptr<Scorer>> scorers;
      for (size_t i = 0; i < lists.size(); ++i) {
        scorers.push_back(std::make_unique<Bm25Scorer>(weights[i], PostingCursor::open(lists[i]),
                                                       norms,
                                                       weights[i].block_bounds(lists[i], norms)));
      }
      MaxScoreBulkScorer bulk(std::move(scorers));
      TopDocsCollector top(1);
      const uint64_t count = bulk.score(top, SegmentId(1), kDocs, nullptr, true);
      EXPECT_EQ(top.skipped(), dense_low);
      EXPECT_EQ(count, kDocs / 100);
    }
  }
}

// Every match but a few ties: a frequent term in every long document beside
// eight rare terms in the last documents of the first window. The first
// window offers every document (ties are never below the threshold); in the
// windows after it the frequent term's block bounds, taken at the shortest
// length, reach the threshold while none of its long documents does, so each
// window reads its matches and offers none. Those matches passed over must
// be told, or the count, short of them, passes for exact; on every path (nine
// clauses summed term by term, and beside them, past the narrow ones).
TEST(MaxScoreBulkScorer, AWindowWhoseMatchesAllFallBelowTheThresholdNotesTheSkip) {
  constexpr DocId kDocs = 3 * kWindowSize;
  constexpr DocId kRareFrom = kWindowSize - 10;
  std::vector<uint8_t> norms(kDocs, 50);
  for (DocId d = kRareFrom; d < kWindowSize; ++d) norms[d] = 3;
  for (size_t rare : {size_t{8}, size_t{20}}) {
    for (bool deletions : {false, true}) {
      SCOPED_TRACE(::testing::Message() << rare << " rare terms, deletions " << deletions);
      std::vector<std::vector<uint8_t>> lists;
      std::vector<Bm25Weight> weights;
      std::vector<TestPosting> frequent;
      for (DocId d = 0; d < kDocs; ++d) frequent.push_back({d, 1});
      lists.push_back(testing::encode(ListKind::BlockMax, frequent, norms));
      weights.push_back(Bm25Weight::build(3.0f, 20.0f));
      for (size_t i = 0; i < rare; ++i) {
        std::vector<TestPosting> few;
        for (DocId d = kRareFrom; d < kWindowSize; ++d) few.push_back({d, 1});
        lists.push_back(testing::encode(ListKind::BlockMax, few, norms));
        weights.push_back(Bm25Weight::build(0.001f, 20.0f));
      }
      std::optional<deletion::LiveDocs> live;
      uint64_t live_docs = kDocs;
      if (deletions) {
        std::vector<uint64_t> words(kDocs / 64, ~uint64_t{0});
        words[40] = 0;
        words[70] &= ~uint64_t{0xf0};
        live = deletion::LiveDocs::build(kDocs, nullptr, std::span<const uint64_t>(words));
        live_docs = live->live_count();
      }
      std::vector<std::unique_ptr<Scorer>> scorers;
      for (size_t i = 0; i < lists.size(); ++i) {
        scorers.push_back(std::make_unique<Bm25Scorer>(weights[i], PostingCursor::open(lists[i]),
                                                       norms,
                                                       weights[i].block_bounds(lists[i], norms)));
      }
      MaxScoreBulkScorer bulk(std::move(scorers));
      TopDocsCollector top(10);
      const uint64_t count = bulk.score(top, SegmentId(1), kDocs, live ? &*live : nullptr, true);
      EXPECT_TRUE(top.skipped());
      EXPECT_LT(count, live_docs);
      const std::vector<ScoredDoc> hits = top.into_sorted();
      ASSERT_EQ(hits.size(), 10u);
      for (const ScoredDoc& hit : hits) EXPECT_GE(hit.doc, kRareFrom);
    }
  }
}

// Every kernel of the table against the brute-force model: narrow and wide
// disjunctions of terms alone and beside an in-memory clause, k = 0 and
// pruned pages, with deletions, plus the layouts above that leave parts of a
// window or whole windows below the threshold. Each must give the model's
// hits, an exact count whenever it reports no skip, and the table must have
// chosen every kernel at least once: a kernel never chosen is one never held
// against the model.
TEST(MaxScoreBulkScorer, TheKernelTableReachesEveryKernel) {
  std::array<uint64_t, kChoiceCount> before = choice_counts();
  const auto run = [](std::vector<std::unique_ptr<Scorer>> scorers,
                      const std::map<DocId, float>& model, DocId docs,
                      const deletion::LiveDocs* live, uint64_t k) {
    TopDocsCollector want(k);
    uint64_t live_matches = 0;
    for (const auto& [d, sc] : model) {
      if (live != nullptr && !live->is_live(d)) continue;
      want.offer(d, SegmentId(5), sc);
      ++live_matches;
    }
    MaxScoreBulkScorer bulk(std::move(scorers));
    TopDocsCollector got(k);
    const uint64_t count = bulk.score(got, SegmentId(5), docs, live, true);
    if (!got.skipped() || k == 0) {
      EXPECT_EQ(count, live_matches) << "k " << k;
    }
    EXPECT_EQ(got.into_sorted(), want.into_sorted()) << "k " << k;
  };
  std::mt19937_64 rng(21);
  for (size_t n : {size_t{3}, size_t{6}, size_t{12}, size_t{24}}) {
    for (bool in_memory : {false, true}) {
      SCOPED_TRACE(::testing::Message() << n << " clauses, in-memory " << in_memory);
      const DocId docs = 12000;
      std::vector<uint8_t> norms(docs);
      for (auto& b : norms) b = static_cast<uint8_t>(1 + rng() % 60);
      const std::vector<Clause> clauses = random_clauses(rng, n, docs, norms, in_memory);
      const std::map<DocId, float> model = brute_force(clauses, norms);
      std::vector<uint64_t> words((docs + 63) / 64);
      for (auto& w : words) w = rng() | rng();
      const std::optional<deletion::LiveDocs> live =
          deletion::LiveDocs::build(docs, nullptr, std::span<const uint64_t>(words));
      for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{10}}) {
        run(scorers_of(clauses, norms), model, docs, nullptr, k);
        run(scorers_of(clauses, norms), model, docs, &*live, k);
      }
    }
  }
  // Rare essential terms beside dense ones, narrow (checked candidate by
  // candidate rather than read whole) and past the dense kernel's nine
  // (candidates picked from the rare terms' matches).
  for (size_t dense : {size_t{2}, size_t{5}}) {
    const DocId docs = 30000;
    std::vector<uint8_t> norms(docs);
    for (auto& b : norms) b = static_cast<uint8_t>(1 + rng() % 60);
    std::vector<Clause> clauses;
    for (size_t i = 0; i < dense + 4; ++i) {
      const DocId spread = i < dense ? 2 + static_cast<DocId>(i % 2) : 300 + 100 * static_cast<DocId>(i % 3);
      Clause c;
      std::vector<TestPosting> postings;
      for (DocId d = static_cast<DocId>(rng() % 5); d < docs; d += 1 + static_cast<DocId>(rng() % spread)) {
        postings.push_back({d, 1 + static_cast<uint32_t>(rng() % 3)});
      }
      c.list = testing::encode(i % 2 == 0 ? ListKind::BlockMax : ListKind::Positions, postings, norms);
      c.weight = Bm25Weight::build(i < dense ? 0.5f : 4.0f, 20.0f);
      clauses.push_back(std::move(c));
    }
    const std::map<DocId, float> model = brute_force(clauses, norms);
    for (uint64_t k : {uint64_t{1}, uint64_t{10}}) {
      run(scorers_of(clauses, norms), model, docs, nullptr, k);
    }
  }
  // High documents first, then windows of a low clause alone whose bounds
  // stay below the threshold: passed whole.
  {
    testing::PostingList high;
    testing::PostingList low;
    for (DocId d = 0; d < 20; ++d) high.push_back({d, 5.0f});
    for (DocId d = 0; d < 9000; d += 7) low.push_back({d, d < 20 ? 1.0f : 0.1f});
    std::map<DocId, float> model;
    for (const auto& [d, sc] : low) model[d] += sc;
    for (const auto& [d, sc] : high) model[d] += sc;
    std::vector<std::unique_ptr<Scorer>> scorers;
    scorers.push_back(std::make_unique<testing::ListScorer>(low, 16));
    scorers.push_back(std::make_unique<testing::ListScorer>(high, 16));
    run(std::move(scorers), model, 9000, nullptr, 2);
  }
  // A term beside a group of six needing two, and of seventy: the group
  // kernels, counting (k = 0) and scoring.
  for (size_t group_size : {size_t{6}, size_t{70}}) {
    const DocId docs = 12000;
    std::vector<uint8_t> norms(docs);
    for (auto& b : norms) b = static_cast<uint8_t>(1 + rng() % 60);
    const std::vector<Clause> terms = random_clauses(rng, group_size + 1, docs, norms, false);
    const std::vector<Clause> group(terms.begin() + 1, terms.end());
    std::vector<std::unique_ptr<Scorer>> as_wand;
    as_wand.push_back(terms[0].scorer(norms));
    as_wand.push_back(WANDScorer::with_params(scorers_of(group, norms), WandMode::Sum, 2, 0.0f));
    const std::map<DocId, float> model = summed_in_bound_order(std::move(as_wand));
    for (uint64_t k : {uint64_t{0}, uint64_t{10}}) {
      TopDocsCollector want(k);
      for (const auto& [d, sc] : model) want.offer(d, SegmentId(5), sc);
      std::vector<std::unique_ptr<Scorer>> beside;
      beside.push_back(terms[0].scorer(norms));
      MaxScoreBulkScorer bulk(std::move(beside), TermGroup{scorers_of(group, norms), 2, 1});
      TopDocsCollector got(k);
      const uint64_t count = bulk.score(got, SegmentId(5), docs, nullptr, true);
      if (k == 0) {
        EXPECT_EQ(count, model.size());
      }
      EXPECT_EQ(got.into_sorted(), want.into_sorted()) << "k " << k;
    }
  }
  const std::array<uint64_t, kChoiceCount> after = choice_counts();
  for (size_t i = 0; i < kKernelCount; ++i) {
    const Choice choice = KernelTable::choice_of(static_cast<Kernel>(i));
    EXPECT_GT(after[static_cast<size_t>(choice)], before[static_cast<size_t>(choice)])
        << choice_name(choice) << " never chosen";
  }
}

// A disjunction of terms holding a should-only bool of terms with
// minimum_should_match m (a group): the outer terms, the group's terms, m,
// where the group stands among the clauses, whether every score ties, and
// how many of the group's terms it lists again (the first twice more, the
// others once), as a bool repeating a word does, and whether each term
// holds a stretch of the documents only, so that terms start and run out
// mid-way.
struct GroupCase {
  size_t outer;
  size_t group;
  uint64_t minimum;
  size_t position;
  bool ties;
  size_t repeats = 0;
  bool stretches = false;
};

// Terms for a group case: spread alike, so that a group's documents often
// hold m of its terms; tied, every posting has tf 1, one norm and one
// weight, so that a page of equal scores sits at the threshold; in
// stretches, each over a random run of the documents.
std::vector<Clause> group_terms_for(std::mt19937_64& rng, size_t n, DocId docs,
                                    const std::vector<uint8_t>& norms, bool ties,
                                    bool stretches = false) {
  if (stretches) {
    std::vector<Clause> out;
    for (size_t i = 0; i < n; ++i) {
      const DocId from = static_cast<DocId>(rng() % (docs / 2));
      const DocId to = from + 1 + static_cast<DocId>(rng() % (docs - from));
      std::vector<TestPosting> postings;
      for (DocId d = from; d < to; d += 1 + static_cast<DocId>(rng() % 5)) {
        postings.push_back({d, 1 + static_cast<uint32_t>(rng() % 3)});
      }
      Clause c;
      c.list = testing::encode(ListKind::BlockMax, postings, norms);
      c.weight = Bm25Weight::build(0.5f + static_cast<float>(rng() % 30) / 10.0f, 20.0f);
      out.push_back(std::move(c));
    }
    return out;
  }
  if (!ties) return random_clauses(rng, n, docs, norms, false);
  std::vector<Clause> out;
  for (size_t i = 0; i < n; ++i) {
    Clause c;
    std::vector<TestPosting> postings;
    for (DocId d = static_cast<DocId>(rng() % 3); d < docs; d += 1 + static_cast<DocId>(rng() % 4)) {
      postings.push_back({d, 1});
    }
    c.list = testing::encode(ListKind::BlockMax, postings, norms);
    c.weight = Bm25Weight::build(1.5f, 20.0f);
    out.push_back(std::move(c));
  }
  return out;
}

// The disjunction of the outer clauses with the group of terms (needing
// minimum of them) at position, scored by the group kernels and read whole
// and sorted, against the exhaustive model: the same disjunction with the
// group as a WAND of its terms, each clause iterated alone and the scores
// added in ascending order of max_score. The same hits with the same score
// bits for every k (0 counts only), with and without deletions, pruning or
// not (count_unpruned: also counting with no pruning); a count said whole
// (nothing noted skipped, or no pruning) is every live match.
template <typename OuterScorers, typename GroupScorers>
void expect_group_matches_model(const OuterScorers& outer_scorers,
                                const GroupScorers& group_scorers, uint64_t minimum,
                                size_t position, DocId docs, std::mt19937_64& rng,
                                bool count_unpruned) {
  std::vector<std::unique_ptr<Scorer>> as_wand = outer_scorers();
  as_wand.insert(as_wand.begin() + static_cast<std::ptrdiff_t>(position),
                 WANDScorer::with_params(group_scorers(), WandMode::Sum, minimum, 0.0f));
  const std::map<DocId, float> model = summed_in_bound_order(std::move(as_wand));
  std::vector<uint64_t> words((docs + 63) / 64);
  for (auto& w : words) w = rng() | rng();
  const std::optional<deletion::LiveDocs> live =
      deletion::LiveDocs::build(docs, nullptr, std::span<const uint64_t>(words));
  for (const deletion::LiveDocs* l : {static_cast<const deletion::LiveDocs*>(nullptr), &*live}) {
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{10}, uint64_t{100}}) {
      for (bool prune : {true, false}) {
        if (k == 0 && !prune && !count_unpruned) continue;
        SCOPED_TRACE(::testing::Message() << "k " << k << " prune " << prune
                                          << " deletions " << (l != nullptr));
        TopDocsCollector want(k);
        uint64_t live_matches = 0;
        for (const auto& [d, sc] : model) {
          if (l != nullptr && !l->is_live(d)) continue;
          want.offer(d, SegmentId(6), sc);
          ++live_matches;
        }
        TermGroup g{group_scorers(), minimum, position};
        std::vector<std::unique_ptr<Scorer>> others = outer_scorers();
        ASSERT_TRUE(MaxScoreBulkScorer::takes_group(others, g));
        MaxScoreBulkScorer bulk(std::move(others), std::move(g));
        TopDocsCollector got(k);
        const uint64_t count = bulk.score(got, SegmentId(6), docs, l, prune);
        if (!got.skipped() || !prune || k == 0) {
          EXPECT_EQ(count, live_matches);
        } else {
          EXPECT_LE(count, live_matches);
        }
        const std::vector<ScoredDoc> wanted = want.into_sorted();
        ASSERT_EQ(got.into_sorted(), wanted);
        // Read whole and sorted, as a sparse disjunction is: every
        // live match counted.
        if (k == 0 || !prune) continue;
        TopDocsCollector sorted(k);
        MaxScoreBulkScorer whole(outer_scorers(),
                                 TermGroup{group_scorers(), minimum, position});
        EXPECT_EQ(whole.score_sorted(sorted, SegmentId(6), docs, l), live_matches);
        ASSERT_EQ(sorted.into_sorted(), wanted);
      }
    }
  }
}

// The group kernels against the exhaustive model (expect_group_matches_model)
// over groups of up to 30 terms, with ties, repeats and stretches.
TEST(MaxScoreBulkScorer, GroupedTermsMatchTheExhaustiveModel) {
  const std::array<uint64_t, kChoiceCount> before = choice_counts();
  const GroupCase cases[] = {
      {1, 2, 2, 0, false}, {1, 3, 2, 1, false}, {1, 3, 3, 0, false}, {1, 6, 2, 1, false},
      {1, 6, 4, 0, false}, {2, 10, 2, 1, false}, {2, 10, 5, 2, false}, {3, 12, 3, 0, false},
      {1, 20, 2, 1, false}, {1, 30, 7, 0, false}, {1, 6, 2, 1, true}, {2, 8, 3, 0, true},
      {0, 5, 2, 0, false}, {1, 6, 2, 1, false, 2}, {2, 10, 4, 0, false, 3},
      {1, 20, 2, 1, false, 5}, {1, 6, 3, 0, true, 2}, {1, 6, 2, 1, false, 0, true},
      {2, 12, 3, 1, false, 2, true}, {1, 20, 2, 0, false, 0, true},
  };
  for (uint64_t seed : kest::testing::test_seeds(3)) {
    std::mt19937_64 rng(seed);
    for (const GroupCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << seed << " outer " << c.outer << " group " << c.group
                                        << " m " << c.minimum << " at " << c.position
                                        << " ties " << c.ties << " repeats " << c.repeats
                                        << " stretches " << c.stretches);
      const DocId docs = 7000 + static_cast<DocId>(rng() % 6000);
      std::vector<uint8_t> norms(docs);
      for (auto& b : norms) b = c.ties ? uint8_t{20} : static_cast<uint8_t>(1 + rng() % 60);
      const std::vector<Clause> outer = group_terms_for(rng, c.outer, docs, norms, c.ties);
      const std::vector<Clause> group =
          group_terms_for(rng, c.group, docs, norms, c.ties, c.stretches);
      const auto outer_scorers = [&] {
        std::vector<std::unique_ptr<Scorer>> out;
        for (const Clause& t : outer) out.push_back(t.scorer(norms));
        return out;
      };
      // A repeated term is listed again right after itself, over the same
      // list: equal clauses next to each other in the order, which the
      // group kernels read once. Where every score ties the repeats come
      // last, and the order (stable among ties) keeps them apart from their
      // term.
      const auto group_scorers = [&] {
        std::vector<std::unique_ptr<Scorer>> out;
        std::vector<std::unique_ptr<Scorer>> last;
        for (size_t i = 0; i < group.size(); ++i) {
          out.push_back(group[i].scorer(norms));
          const size_t again = i < c.repeats ? (i == 0 ? 2 : 1) : 0;
          for (size_t r = 0; r < again; ++r) {
            (c.ties ? last : out).push_back(group[i].scorer(norms));
          }
        }
        for (auto& s : last) out.push_back(std::move(s));
        return out;
      };
      expect_group_matches_model(outer_scorers, group_scorers, c.minimum, c.position, docs, rng,
                                 /*count_unpruned=*/true);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  const std::array<uint64_t, kChoiceCount> after = choice_counts();
  for (Choice choice : {Choice::WindowGroupCount, Choice::WindowGroupTerms,
                        Choice::WindowGroupSumAll, Choice::WindowGroupPruned,
                        Choice::GroupSorted,
                        Choice::MaxScoreTermsWhole, Choice::MaxScoreTermsWalked}) {
    EXPECT_GT(after[static_cast<size_t>(choice)], before[static_cast<size_t>(choice)])
        << choice_name(choice) << " never chosen";
  }
}

// Groups past the clauses that keep rows of their own (65, 200 and 1,000
// clauses in all, and 64 just below) against the exhaustive model, as
// above (read by windows, and read whole and sorted): mostly middling
// terms (a few dozen to a few hundred documents of 20,000), a few frequent
// ones among them so that the group's minimum is met in places and the
// split moves, some listed twice; beside one or two outer terms, a
// frequent one and a middling one; minimums from 2 to every clause.
TEST(MaxScoreBulkScorer, WideGroupsMatchTheExhaustiveModel) {
  const std::array<uint64_t, kChoiceCount> before = choice_counts();
  struct WideCase {
    size_t outer;
    size_t group;
    uint64_t minimum;
    size_t position;
  };
  const WideCase cases[] = {
      {1, 63, 2, 1}, {1, 64, 2, 1}, {2, 63, 3, 0}, {1, 199, 2, 0}, {2, 198, 5, 2},
      {1, 999, 2, 1}, {1, 999, 3, 0}, {1, 70, 70, 1},
  };
  const DocId docs = 20000;
  for (uint64_t seed : kest::testing::test_seeds(2)) {
    std::mt19937_64 rng(seed);
    for (const WideCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << seed << " outer " << c.outer << " group " << c.group
                                        << " m " << c.minimum << " at " << c.position);
      std::vector<uint8_t> norms(docs);
      for (auto& b : norms) b = static_cast<uint8_t>(1 + rng() % 60);
      const auto terms = [&](size_t n, bool frequent_first) {
        std::vector<Clause> out;
        for (size_t i = 0; i < n; ++i) {
          const bool frequent = i % 23 == (frequent_first ? 0 : 11);
          // The frequent outer term dense enough to be walked to a few
          // candidates rather than read whole.
          const DocId spread =
              frequent ? (frequent_first ? 1 : 4) : 40 + static_cast<DocId>(rng() % 600);
          std::vector<TestPosting> postings;
          for (DocId d = static_cast<DocId>(rng() % spread); d < docs;
               d += 1 + static_cast<DocId>(rng() % spread)) {
            postings.push_back({d, 1 + static_cast<uint32_t>(rng() % 3)});
          }
          Clause t;
          t.list = testing::encode(i % 2 == 0 ? ListKind::BlockMax : ListKind::Positions,
                                   postings, norms);
          t.weight = Bm25Weight::build(
              frequent ? 0.5f : 1.0f + static_cast<float>(rng() % 30) / 10.0f, 20.0f);
          out.push_back(std::move(t));
        }
        return out;
      };
      const std::vector<Clause> outer = terms(c.outer, true);
      const std::vector<Clause> group = terms(c.group, false);
      const auto outer_scorers = [&] {
        std::vector<std::unique_ptr<Scorer>> out;
        for (const Clause& t : outer) out.push_back(t.scorer(norms));
        return out;
      };
      // Every 50th term listed again right after itself: one clause that
      // counts twice.
      const auto group_scorers = [&] {
        std::vector<std::unique_ptr<Scorer>> out;
        for (size_t i = 0; i < group.size(); ++i) {
          out.push_back(group[i].scorer(norms));
          if (i % 50 == 7) out.push_back(group[i].scorer(norms));
        }
        return out;
      };
      expect_group_matches_model(outer_scorers, group_scorers, c.minimum, c.position, docs, rng,
                                 /*count_unpruned=*/false);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  const std::array<uint64_t, kChoiceCount> after = choice_counts();
  for (Choice choice : {Choice::WindowGroupCount, Choice::WindowGroupWide,
                        Choice::WindowGroupTerms, Choice::MaxScoreTermsWhole,
                        Choice::MaxScoreTermsWalked, Choice::GroupSorted}) {
    EXPECT_GT(after[static_cast<size_t>(choice)], before[static_cast<size_t>(choice)])
        << choice_name(choice) << " never chosen";
  }
}

// A term listed twice in a group needing two is read once and counts twice:
// past the first window, where a common outer term has filled the page, a
// rare term's documents match the group on its two copies alone, and the
// window's bounds must count both copies for them to stay candidates.
TEST(MaxScoreBulkScorer, ATermListedTwiceInAGroupCountsTwice) {
  const DocId docs = 6000;
  const std::vector<uint8_t> norms(docs, 10);
  const auto span = [](DocId first, DocId last) {
    std::vector<DocId> at;
    for (DocId d = first; d < last; ++d) at.push_back(d);
    return at;
  };
  const Clause common = term_at(span(0, 200), 1.0f, norms);
  const Clause rare = term_at(span(5000, 5010), 3.0f, norms);
  const Clause elsewhere = term_at({10}, 2.0f, norms);
  const GroupTops tops =
      tops_beside_group(common, twice_then(rare, elsewhere, norms), 10, docs, norms);
  EXPECT_EQ(tops.got, tops.want);
  ASSERT_FALSE(tops.got.empty());
  EXPECT_GE(tops.got.front().doc, DocId{5000});
}

// A match left out between two passive clauses is told, in a group's
// disjunction and in a flat one of many terms alike. Past the first window
// (whose best document holds every clause and sets h), the outer term alone
// is essential; a document it holds alone stays a candidate on the passive
// clauses' bounds until the highest of them proves absent there, and is
// left out then. The passive terms hold nothing else in that window, so no
// other entry is passed over: the total is exact only if the left-out
// match is counted, and must say otherwise.
TEST(MaxScoreBulkScorer, AMatchLeftOutBetweenPassiveClausesIsTold) {
  const DocId docs = 2 * kWindowSize;
  const std::vector<uint8_t> norms(docs, 10);
  constexpr DocId kAll = kWindowSize + 900;    // every term: scores h again
  constexpr DocId kAlone = kWindowSize + 1000; // the outer term alone
  struct Case {
    const char* name;
    size_t passive;  // weighing 1, 2, ...
    float outer;     // above the passive terms' sum: essential alone
    bool grouped;    // the passive terms a group needing two
    Choice choice;
  };
  for (const Case& c : {Case{"group", 3, 4.0f, true, Choice::WindowGroupPruned},
                        Case{"flat", 9, 50.0f, false, Choice::MaxScoreTermsPruned}}) {
    SCOPED_TRACE(c.name);
    const Clause outer = term_at({0, kAll, kAlone}, c.outer, norms);
    std::vector<Clause> passive;
    for (size_t i = 1; i <= c.passive; ++i) {
      passive.push_back(term_at({0, kAll}, static_cast<float>(i), norms));
    }
    const std::array<uint64_t, kChoiceCount> before = choice_counts();
    std::vector<std::unique_ptr<Scorer>> beside;
    beside.push_back(outer.scorer(norms));
    std::optional<MaxScoreBulkScorer> bulk;
    if (c.grouped) {
      bulk.emplace(std::move(beside), TermGroup{scorers_of(passive, norms), 2, 1});
    } else {
      for (auto& p : scorers_of(passive, norms)) beside.push_back(std::move(p));
      bulk.emplace(std::move(beside));
    }
    TopDocsCollector got(1);
    const uint64_t count = bulk->score(got, SegmentId(8), docs, nullptr, true);
    EXPECT_TRUE(got.skipped() || count == 3) << count;
    EXPECT_GT(choice_counts()[static_cast<size_t>(c.choice)],
              before[static_cast<size_t>(c.choice)]);
    const auto hits = got.into_sorted();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits.front().doc, DocId{0});
  }
}

// A passive term listed twice counts twice when the passive clauses are
// read from the highest bound down: past the first window (whose best
// document sets h on the outer term's higher frequency), a document holds
// the outer term and the repeated term, which takes the group to its
// minimum of two and the document above h. The group's other term has no
// block near that document, so once the repeated term is read the group's
// share rests on the copies alone; counted once, it would be left out.
TEST(MaxScoreBulkScorer, APassiveTermListedTwiceCountsTwice) {
  const DocId docs = 2 * kWindowSize;
  const std::vector<uint8_t> norms(docs, 10);
  constexpr DocId kBest = kWindowSize + 900;
  const Clause outer = term_of({{0, 2}, {kBest, 1}}, 4.0f, norms);
  const Clause repeated = term_at({kBest}, 1.0f, norms);
  // Two blocks: the first window, and past kBest's part of the second.
  std::vector<TestPosting> apart;
  for (DocId d = 1; d <= 128; ++d) apart.push_back({d, 1});
  for (DocId d = kBest + 600; d < kBest + 728; ++d) apart.push_back({d, 1});
  const Clause other = term_of(apart, 0.5f, norms);
  const GroupTops tops =
      tops_beside_group(outer, twice_then(repeated, other, norms), 1, docs, norms);
  EXPECT_EQ(tops.got, tops.want);
  ASSERT_EQ(tops.got.size(), 1u);
  EXPECT_EQ(tops.got.front().doc, kBest);
}

// The group joins a document's score even where its last clause, passed
// over as it holds nothing past the first window, is left unread: past
// that window the best document holds the outer term and the group's two
// lower terms.
TEST(MaxScoreBulkScorer, AGroupWhoseLastClauseIsSpentStillJoins) {
  const DocId docs = 2 * kWindowSize;
  const std::vector<uint8_t> norms(docs, 10);
  constexpr DocId kBest = kWindowSize + 900;
  const Clause outer = term_at({0, kBest}, 4.0f, norms);
  const std::vector<Clause> group_terms = {term_at({kBest}, 1.0f, norms),
                                           term_at({kBest}, 1.5f, norms),
                                           term_at({0}, 5.0f, norms)};
  const GroupTops tops =
      tops_beside_group(outer, [&] { return scorers_of(group_terms, norms); }, 1, docs, norms);
  EXPECT_EQ(tops.got, tops.want);
  ASSERT_EQ(tops.got.size(), 1u);
  EXPECT_EQ(tops.got.front().doc, kBest);
}

// A group is read as its terms only where every clause is a term scoring
// above 0 and it needs two or more of them: one need is a disjunction the
// parent reads in, and a clause of another kind has no postings to read.
TEST(MaxScoreBulkScorer, AGroupIsReadAsTermsOnlyWhereItCanBe) {
  std::mt19937_64 rng(8);
  const DocId docs = 3000;
  std::vector<uint8_t> norms(docs, 10);
  const std::vector<Clause> terms = random_clauses(rng, 4, docs, norms, false);
  const auto group = [&](uint64_t m, bool in_memory) {
    TermGroup g{scorers_of(terms, norms), m, 0};
    if (in_memory) {
      g.clauses.push_back(std::make_unique<testing::ListScorer>(
          testing::PostingList{{1, 1.0f}, {7, 2.0f}}, 4));
    }
    return g;
  };
  std::vector<std::unique_ptr<Scorer>> none;
  EXPECT_TRUE(MaxScoreBulkScorer::takes_group(none, group(2, false)));
  EXPECT_FALSE(MaxScoreBulkScorer::takes_group(none, group(1, false)));
  EXPECT_FALSE(MaxScoreBulkScorer::takes_group(none, group(2, true)));
  std::vector<std::unique_ptr<Scorer>> beside;
  beside.push_back(std::make_unique<testing::ListScorer>(testing::PostingList{{3, 1.0f}}, 4));
  EXPECT_FALSE(MaxScoreBulkScorer::takes_group(beside, group(2, false)));
}

// Matches at or past the document count are never offered.
TEST(MaxScoreBulkScorer, StopsAtTheDocumentCount) {
  std::vector<std::unique_ptr<Scorer>> scorers;
  scorers.push_back(std::make_unique<testing::ListScorer>(
      testing::PostingList{{1, 1.0f}, {2500, 1.0f}, {5000, 1.0f}}, 4));
  scorers.push_back(
      std::make_unique<testing::ListScorer>(testing::PostingList{{2, 2.0f}, {4999, 2.0f}}, 4));
  MaxScoreBulkScorer bulk(std::move(scorers));
  TopDocsCollector top(10);
  EXPECT_EQ(bulk.score(top, SegmentId(1), 4999, nullptr, true), 3u);
}

}  // namespace
}  // namespace kest::scoring
