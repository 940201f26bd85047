#include "scoring/term_top_k.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "deletion/live_docs.h"
#include "posting_lists.h"
#include "printers.h"
#include "scoring/conjunction.h"
#include "scoring/top_docs_collector.h"
#include "support/test_support.h"

namespace kest::scoring {
namespace {

using testing::ListKind;
using testing::TestPosting;

// Dense postings whose tf is mostly 1 with rare large values, so that a few
// blocks hold the best hits and the others can be skipped.
std::vector<TestPosting> skewed_postings(std::mt19937_64& rng, size_t n, DocId spread) {
  std::vector<TestPosting> out;
  DocId doc = static_cast<DocId>(rng() % 4);
  for (size_t i = 0; i < n; ++i) {
    uint32_t tf = 1 + static_cast<uint32_t>(rng() % 2);
    if (rng() % 97 == 0) tf = 5 + static_cast<uint32_t>(rng() % 30);
    out.push_back({doc, tf});
    doc += 1 + static_cast<DocId>(rng() % spread);
  }
  return out;
}

// The lists of a conjunction: a rarer lead (postings, spread) beside denser
// followers, and a norm byte for every document they reach.
struct ConjunctionLists {
  std::vector<std::vector<TestPosting>> lists;
  std::vector<uint8_t> norms;
  DocId docs = 1;
};
ConjunctionLists conjunction_lists(std::mt19937_64& rng, size_t legs, size_t lead_n,
                                   DocId lead_spread, size_t follower_n, DocId follower_spread) {
  ConjunctionLists out;
  for (size_t i = 0; i < legs; ++i) {
    out.lists.push_back(i == 0 ? skewed_postings(rng, lead_n, lead_spread)
                               : skewed_postings(rng, follower_n, follower_spread));
    out.docs = std::max(out.docs, out.lists.back().back().doc + 1);
  }
  out.norms.resize(out.docs);
  for (auto& b : out.norms) b = static_cast<uint8_t>(1 + rng() % 40);
  return out;
}

// A leg as the term query builds it: uniform scoring when asked, else the
// norm bytes.
TermLeg make_leg(const std::vector<uint8_t>& list, const std::vector<uint8_t>& norms, float w,
                 bool uniform) {
  TermLeg leg{PostingCursor::open(list), std::nullopt, Bm25Weight::build(w, 6.0f), norms,
              std::nullopt};
  leg.bounds = leg.weight.block_bounds(list, uniform ? std::nullopt
                                                     : std::optional<std::span<const uint8_t>>(norms));
  if (uniform) {
    leg.uniform = UniformBm25::build(w, 6.0f, 1);
    leg.norms = {};
  }
  return leg;
}

float leg_score(const TermLeg& leg, const TestPosting& p) {
  if (leg.uniform) return leg.uniform->score(p.tf);
  return leg.weight.score(p.tf, p.doc < leg.norms.size() ? leg.norms[p.doc] : uint8_t{0});
}

std::vector<ScoredDoc> sorted(TopDocsCollector c) { return c.into_sorted(); }

std::optional<deletion::LiveDocs> random_live(std::mt19937_64& rng, DocId docs, bool deletions) {
  if (!deletions) return std::nullopt;
  std::vector<uint64_t> words((docs + 63) / 64);
  for (auto& w : words) w = rng() | rng();  // about a quarter deleted
  return deletion::LiveDocs::build(docs, nullptr, std::span<const uint64_t>(words));
}

// The bulk paths against every posting offered to a collector: same hits,
// same scores, whatever the layout, weight sign, norms, deletions and k.
TEST(TermTopK, OneTermMatchesOfferingEveryPosting) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (ListKind kind :
         {ListKind::BlockMax, ListKind::Positions, ListKind::Split, ListKind::Plain}) {
      for (size_t n : {size_t{1}, size_t{100}, size_t{129}, size_t{3000}}) {
        for (float w : {2.0f, -0.7f}) {
          for (bool uniform : {false, true}) {
            for (bool deletions : {false, true}) {
              SCOPED_TRACE(::testing::Message() << seed << " kind " << static_cast<int>(kind)
                                                << " n " << n << " w " << w << " uniform "
                                                << uniform << " deletions " << deletions);
              const auto postings = skewed_postings(rng, n, 6);
              const DocId docs = postings.back().doc + 1;
              std::vector<uint8_t> norms(docs);
              for (auto& b : norms) b = static_cast<uint8_t>(1 + rng() % 40);
              // A segment of one length has impacts of that length only.
              const auto list = testing::encode(kind, postings, uniform ? std::vector<uint8_t>{} : norms);
              const auto live = random_live(rng, docs, deletions);
              const deletion::LiveDocs* live_ptr = live ? &*live : nullptr;
              for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{5000}}) {
                TermLeg leg = make_leg(list, norms, w, uniform);
                TopDocsCollector want(k);
                uint64_t live_postings = 0;
                for (const TestPosting& p : postings) {
                  if (live_ptr != nullptr && !live_ptr->is_live(p.doc)) continue;
                  want.offer(p.doc, SegmentId(3), leg_score(leg, p));
                  ++live_postings;
                }
                TopDocsCollector got(k);
                const uint64_t offered =
                    leg.uniform ? collect_term_top_k(leg.cursor, leg.bounds, *leg.uniform, live_ptr,
                                                     got, SegmentId(3))
                                : collect_term_top_k(leg.cursor, leg.bounds, leg.weight, leg.norms,
                                                     live_ptr, got, SegmentId(3));
                // A block passed over is noted; with nothing deleted it held
                // a match, so the count falls short exactly then.
                if (!got.skipped()) {
                  EXPECT_EQ(offered, live_postings) << "k " << k;
                } else if (!deletions) {
                  EXPECT_LT(offered, live_postings) << "k " << k;
                }
                ASSERT_EQ(sorted(std::move(got)), sorted(std::move(want))) << "k " << k;
                EXPECT_LE(offered, live_postings);
                if (k >= postings.size()) {
                  EXPECT_EQ(offered, live_postings);
                }
              }
            }
          }
        }
      }
    }
  }
}

TEST(TermTopK, ConjunctionMatchesTheIntersectionSummedInLegOrder) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (size_t legs_count : {size_t{2}, size_t{3}}) {
      for (ListKind follower :
           {ListKind::BlockMax, ListKind::Split, ListKind::Positions, ListKind::Plain}) {
        for (bool deletions : {false, true}) {
          SCOPED_TRACE(::testing::Message() << seed << " legs " << legs_count << " follower "
                                            << static_cast<int>(follower) << " deletions "
                                            << deletions);
          // A rare lead beside dense lists, so that the followers land inside
          // their decoded runs, at and past their blocks' ends, in the next
          // blocks and beyond, and the lead runs on past their ends.
          const ConjunctionLists made = conjunction_lists(rng, legs_count, 300, 40, 2500, 4);
          const auto& lists = made.lists;
          const auto& norms = made.norms;
          const DocId docs = made.docs;
          std::vector<std::vector<uint8_t>> encoded;
          for (size_t i = 0; i < legs_count; ++i) {
            const ListKind kind = i == 0 ? (seed % 2 == 0 ? ListKind::Positions : ListKind::Split)
                                         : follower;
            encoded.push_back(
                testing::encode(kind, lists[i], i == 2 ? std::vector<uint8_t>{} : norms));
          }
          const auto live = random_live(rng, docs, deletions);
          const deletion::LiveDocs* live_ptr = live ? &*live : nullptr;
          for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{5000}}) {
            std::vector<TermLeg> legs;  // for the model's scores
            for (size_t i = 0; i < legs_count; ++i) {
              legs.push_back(make_leg(encoded[i], norms, 0.5f + static_cast<float>(i), i == 2));
            }
            // The model: per document, each list's posting, summed from -0.0
            // in leg order.
            TopDocsCollector want(k);
            uint64_t matches = 0;
            for (const TestPosting& p : lists[0]) {
              if (live_ptr != nullptr && !live_ptr->is_live(p.doc)) continue;
              float sum = -0.0f + leg_score(legs[0], p);
              bool all = true;
              for (size_t i = 1; i < legs_count && all; ++i) {
                const auto it = std::find_if(lists[i].begin(), lists[i].end(),
                                             [&](const TestPosting& q) { return q.doc == p.doc; });
                all = it != lists[i].end();
                if (all) sum += leg_score(legs[i], *it);
              }
              if (all) {
                want.offer(p.doc, SegmentId(1), sum);
                ++matches;
              }
            }
            const std::vector<ScoredDoc> want_hits = sorted(std::move(want));
            // A collector that counts every match passes over nothing; one
            // that does not skips documents and blocks that cannot enter.
            for (bool counts_all : {false, true}) {
              std::vector<TermLeg> fresh;
              for (size_t i = 0; i < legs_count; ++i) {
                fresh.push_back(make_leg(encoded[i], norms, 0.5f + static_cast<float>(i), i == 2));
              }
              TopDocsCollector got(k);
              got.set_counts_all(counts_all);
              const uint64_t offered =
                  collect_conjunction_top_k(fresh[0], std::span(fresh).subspan(1), {},
                                            live_ptr, got, SegmentId(1));
              ASSERT_EQ(sorted(std::move(got)), want_hits) << "k " << k << " all " << counts_all;
              if (counts_all || k >= matches) {
                EXPECT_EQ(offered, matches);
              } else {
                EXPECT_LE(offered, matches);
              }
            }
          }
        }
      }
    }
  }
}

// A check that keeps the documents of a set and records what it was asked,
// to see that it is asked in ascending order.
class SetCheck final : public DocCheck {
 public:
  // far: what reads_far() answers.
  explicit SetCheck(std::vector<bool> keep, bool far = true) : keep_(std::move(keep)), far_(far) {}
  bool reads_far() const override { return far_; }
  bool asked_in_order() const { return ascending_; }
  const std::vector<DocId>& asked() const { return asked_; }

 private:
  bool test(DocId doc) override {
    ascending_ = ascending_ && (asked_.empty() || asked_.back() < doc);
    asked_.push_back(doc);
    return doc < keep_.size() && keep_[doc];
  }

  std::vector<bool> keep_;
  bool far_;
  std::vector<DocId> asked_;
  bool ascending_ = true;
};

// A SetCheck per set, and the views the walk takes.
struct SetChecks {
  std::vector<std::unique_ptr<SetCheck>> owned;
  std::vector<DocCheck*> views;
};
SetChecks set_checks(const std::vector<std::vector<bool>>& keeps) {
  SetChecks out;
  for (const auto& keep : keeps) {
    out.owned.push_back(std::make_unique<SetCheck>(keep));
    out.views.push_back(out.owned.back().get());
  }
  return out;
}

// The checked term's bulk path against every posting that passes the checks
// offered to a collector: same hits, same scores, for every layout, weight
// sign, scoring, deletions, one or two checks of varied selectivity, k, and
// whether the collector counts every match.
TEST(TermTopK, CheckedTermMatchesThePostingsPassingTheChecks) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (ListKind kind :
         {ListKind::BlockMax, ListKind::Positions, ListKind::Split, ListKind::Plain}) {
      for (size_t n : {size_t{1}, size_t{129}, size_t{3000}}) {
        for (float w : {2.0f, -0.7f}) {
          for (bool uniform : {false, true}) {
            for (size_t check_count : {size_t{1}, size_t{2}}) {
              const bool deletions = rng() % 2 == 0;
              SCOPED_TRACE(::testing::Message()
                           << seed << " kind " << static_cast<int>(kind) << " n " << n << " w "
                           << w << " uniform " << uniform << " checks " << check_count
                           << " deletions " << deletions);
              const auto postings = skewed_postings(rng, n, 6);
              const DocId docs = postings.back().doc + 1;
              std::vector<uint8_t> norms(docs);
              for (auto& b : norms) b = static_cast<uint8_t>(1 + rng() % 40);
              const auto list =
                  testing::encode(kind, postings, uniform ? std::vector<uint8_t>{} : norms);
              const auto live = random_live(rng, docs, deletions);
              const deletion::LiveDocs* live_ptr = live ? &*live : nullptr;
              // Each check keeps a random share of the documents (some
              // beyond the postings' last), from almost none to all.
              std::vector<std::vector<bool>> keeps;
              for (size_t c = 0; c < check_count; ++c) {
                const uint64_t tenths = rng() % 11;
                std::vector<bool> keep(docs + (rng() % 2 == 0 ? 0 : 100));
                for (size_t d = 0; d < keep.size(); ++d) keep[d] = rng() % 10 < tenths;
                keeps.push_back(std::move(keep));
              }
              const auto passes = [&](DocId d) {
                for (const auto& keep : keeps) {
                  if (d >= keep.size() || !keep[d]) return false;
                }
                return true;
              };
              for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{5000}}) {
                TermLeg model_leg = make_leg(list, norms, w, uniform);
                TopDocsCollector want(k);
                uint64_t matches = 0;
                for (const TestPosting& p : postings) {
                  if (live_ptr != nullptr && !live_ptr->is_live(p.doc)) continue;
                  if (!passes(p.doc)) continue;
                  want.offer(p.doc, SegmentId(2), leg_score(model_leg, p));
                  ++matches;
                }
                const std::vector<ScoredDoc> want_hits = sorted(std::move(want));
                for (bool counts_all : {false, true}) {
                  TermLeg leg = make_leg(list, norms, w, uniform);
                  const SetChecks checks = set_checks(keeps);
                  TopDocsCollector got(k);
                  got.set_counts_all(counts_all);
                  const uint64_t offered =
                      collect_conjunction_top_k(leg, {}, checks.views, live_ptr, got, SegmentId(2));
                  ASSERT_EQ(sorted(std::move(got)), want_hits)
                      << "k " << k << " all " << counts_all;
                  // Pruning happens only above a minimum of 0.
                  if (counts_all || k >= matches || w < 0.0f) {
                    EXPECT_EQ(offered, matches) << "k " << k << " all " << counts_all;
                  } else {
                    EXPECT_LE(offered, matches);
                  }
                  for (const auto& check : checks.owned) EXPECT_TRUE(check->asked_in_order());
                }
              }
            }
          }
        }
      }
    }
  }
}

// Once the collector is full, an entry whose frequency scores below its
// minimum at any length is passed over before the checks: the best hits come
// first (frequency 30), then entries of frequency 1, which cannot place,
// among entries of frequency 3, which can and keep their blocks worth
// reading. The checks are asked about few of the first and the hits stay
// exact; a collector counting every match asks about them all.
TEST(TermTopK, CheckedTermPassesOverFrequenciesThatCannotPlace) {
  std::vector<TestPosting> postings;
  DocId doc = 0;
  for (int i = 0; i < 20; ++i) postings.push_back({doc++, 30});
  for (int i = 0; i < 80000; ++i) postings.push_back({doc++, i % 2 == 0 ? 1u : 3u});
  std::mt19937_64 rng(5);
  std::vector<uint8_t> norms(doc);
  for (auto& b : norms) b = static_cast<uint8_t>(1 + rng() % 40);
  const std::vector<bool> all(doc, true);
  for (ListKind kind : {ListKind::BlockMax, ListKind::Positions, ListKind::Plain}) {
    for (bool uniform : {false, true}) {
      const auto list = testing::encode(kind, postings, uniform ? std::vector<uint8_t>{} : norms);
      for (bool counts_all : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(kind) << " uniform "
                                          << uniform << " all " << counts_all);
        TermLeg model_leg = make_leg(list, norms, 2.0f, uniform);
        TopDocsCollector want(10);
        for (const TestPosting& p : postings) want.offer(p.doc, SegmentId(1), leg_score(model_leg, p));
        TermLeg leg = make_leg(list, norms, 2.0f, uniform);
        SetCheck check(all);
        DocCheck* views[] = {&check};
        TopDocsCollector got(10);
        got.set_counts_all(counts_all);
        const uint64_t offered =
            collect_conjunction_top_k(leg, {}, views, nullptr, got, SegmentId(1));
        EXPECT_EQ(sorted(std::move(got)), sorted(std::move(want)));
        size_t ones = 0;
        for (const DocId d : check.asked()) ones += static_cast<size_t>(postings[d].tf == 1);
        if (counts_all) {
          EXPECT_EQ(ones, 40000u);
          EXPECT_EQ(offered, postings.size());
        } else {
          // Those read before the first hits are scored, some batches behind.
          EXPECT_LT(ones, 40000u / 4);
          EXPECT_LT(offered, postings.size());
        }
      }
    }
  }
}

// A check that reads far (a column line per document) and keeps many
// documents is asked only about the entries whose scores can still enter
// the full collector: once the minimum has risen, the entries are scored
// first. A check that reads near is asked first about every entry read, and
// so is any check when every match is counted. The hits stay exact. The
// entries' frequencies are 1 or 2 over varied lengths, so that every block
// may hold a hit and the norm bytes settle which entries can. With uniform
// scoring the frequency alone settles it, as the entries are read.
TEST(TermTopK, CheckedTermScoresFirstWhereChecksReadFar) {
  std::mt19937_64 rng(17);
  std::vector<TestPosting> postings;
  for (DocId doc = 0; postings.size() < 40000; doc += 1 + static_cast<DocId>(rng() % 3)) {
    postings.push_back({doc, 1 + static_cast<uint32_t>(rng() % 2)});
  }
  const DocId docs = postings.back().doc + 1;
  std::vector<uint8_t> norms(docs);
  for (auto& b : norms) b = static_cast<uint8_t>(1 + rng() % 40);
  struct Case {
    uint32_t percent_kept;
    bool uniform;
    bool far_asked_less;  // whether the far check is asked about far fewer
  };
  for (const Case c : {Case{100, false, true}, Case{50, false, true}, Case{10, false, true},
                       Case{50, true, false}}) {
    std::vector<bool> keep(docs);
    for (size_t d = 0; d < docs; ++d) keep[d] = rng() % 100 < c.percent_kept;
    const auto list =
        testing::encode(ListKind::BlockMax, postings, c.uniform ? std::vector<uint8_t>{} : norms);
    TermLeg model_leg = make_leg(list, norms, 2.0f, c.uniform);
    TopDocsCollector want(10);
    for (const TestPosting& p : postings) {
      if (keep[p.doc]) want.offer(p.doc, SegmentId(1), leg_score(model_leg, p));
    }
    const std::vector<ScoredDoc> want_hits = sorted(std::move(want));
    size_t asked[2][2] = {};  // [far][counts_all]
    for (bool far : {false, true}) {
      for (bool counts_all : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.percent_kept << "% uniform " << c.uniform << " far "
                                          << far << " all " << counts_all);
        TermLeg leg = make_leg(list, norms, 2.0f, c.uniform);
        SetCheck check(keep, far);
        DocCheck* views[] = {&check};
        TopDocsCollector got(10);
        got.set_counts_all(counts_all);
        collect_conjunction_top_k(leg, {}, views, nullptr, got, SegmentId(1));
        EXPECT_EQ(sorted(std::move(got)), want_hits);
        EXPECT_TRUE(check.asked_in_order());
        asked[far][counts_all] = check.asked().size();
      }
    }
    SCOPED_TRACE(::testing::Message() << c.percent_kept << "% uniform " << c.uniform);
    EXPECT_EQ(asked[false][true], postings.size());
    EXPECT_EQ(asked[true][true], postings.size());
    if (c.far_asked_less) {
      EXPECT_LT(asked[true][false], asked[false][false] / 4)
          << asked[true][false] << " " << asked[false][false];
    } else {
      EXPECT_LE(asked[true][false], asked[false][false]);
    }
  }
}

// Damaged lists, cut at every offset or with a bit flipped in every byte:
// the bulk paths read only inside the bytes and end.
TEST(TermTopK, DamagedListsReadWithinBoundsAndEnd) {
  std::mt19937_64 rng(11);
  const std::vector<uint8_t> norms(4000, 9);
  const std::vector<uint8_t> other = testing::encode_block_max(skewed_postings(rng, 400, 3));
  for (ListKind kind :
       {ListKind::BlockMax, ListKind::Positions, ListKind::Split, ListKind::Plain}) {
    const std::vector<uint8_t> list = testing::encode(kind, skewed_postings(rng, 300, 3), norms);
    auto exercise = [&](const std::vector<uint8_t>& bytes) {
      const std::vector<uint8_t> copy(bytes);  // exact size, for the sanitizer
      TermLeg leg = make_leg(copy, norms, 1.0f, false);
      TopDocsCollector c(3);
      collect_term_top_k(leg.cursor, leg.bounds, leg.weight, leg.norms, nullptr, c, SegmentId(1));
      std::vector<TermLeg> legs;
      legs.push_back(make_leg(copy, norms, 1.0f, false));
      legs.push_back(make_leg(other, norms, 1.0f, true));
      TopDocsCollector both(3);
      collect_conjunction_top_k(legs[0], std::span(legs).subspan(1), {}, nullptr, both,
                                SegmentId(1));
      // A check per walk: each asks about rising documents from the start.
      TermLeg checked = make_leg(copy, norms, 1.0f, false);
      SetCheck check(std::vector<bool>(4000, true));
      DocCheck* views[] = {&check};
      TopDocsCollector filtered(3);
      collect_conjunction_top_k(checked, {}, views, nullptr, filtered, SegmentId(1));
      std::vector<TermLeg> checked_legs;
      checked_legs.push_back(make_leg(copy, norms, 1.0f, false));
      checked_legs.push_back(make_leg(other, norms, 1.0f, true));
      SetCheck both_check(std::vector<bool>(4000, true));
      DocCheck* both_views[] = {&both_check};
      TopDocsCollector both_filtered(3);
      collect_conjunction_top_k(checked_legs[0], std::span(checked_legs).subspan(1), both_views,
                                nullptr, both_filtered, SegmentId(1));
    };
    for (const auto& damaged : testing::damaged_variants(list, rng, 3)) exercise(damaged);
  }
}

// The conjunction's walk over every shape it takes (one to three terms, none
// to two checks) against a brute-force model: the lead's live postings that
// every other term holds and every check keeps, summed from -0.0 in leg
// order. Same hits and scores, with and without deletions, whether or not
// every match is counted, for small and large k; the count is exact unless
// pruning may pass over documents, and the checks are asked in order. A lone
// lead's batches also alternate their orders once scores prune, so that
// every switch between them comes.
TEST(Conjunction, EveryShapeMatchesTheBruteForceModel) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (size_t legs_count : {size_t{1}, size_t{2}, size_t{3}}) {
      for (size_t check_count : {size_t{0}, size_t{1}, size_t{2}}) {
        for (bool deletions : {false, true}) {
          SCOPED_TRACE(::testing::Message() << seed << " legs " << legs_count << " checks "
                                            << check_count << " deletions " << deletions);
          // A rarer lead beside denser lists, so that regions, blocks and
          // follower runs are skipped and landed in.
          const ConjunctionLists made = conjunction_lists(rng, legs_count, 1500, 12, 4000, 4);
          const auto& lists = made.lists;
          const auto& norms = made.norms;
          const DocId docs = made.docs;
          const ListKind kinds[] = {ListKind::Positions, ListKind::BlockMax, ListKind::Plain};
          std::vector<std::vector<uint8_t>> encoded;
          for (size_t i = 0; i < legs_count; ++i) {
            // The last of three legs scores uniformly.
            const bool uniform = legs_count == 3 && i == 2;
            encoded.push_back(testing::encode(kinds[(seed + i) % 3], lists[i],
                                              uniform ? std::vector<uint8_t>{} : norms));
          }
          const auto make_legs = [&] {
            std::vector<TermLeg> legs;
            for (size_t i = 0; i < legs_count; ++i) {
              legs.push_back(make_leg(encoded[i], norms, 0.5f + static_cast<float>(i),
                                      legs_count == 3 && i == 2));
            }
            return legs;
          };
          const auto live = random_live(rng, docs, deletions);
          const deletion::LiveDocs* live_ptr = live ? &*live : nullptr;
          std::vector<std::vector<bool>> keeps;
          for (size_t c = 0; c < check_count; ++c) {
            const uint64_t tenths = 1 + rng() % 10;
            std::vector<bool> keep(docs);
            for (size_t d = 0; d < keep.size(); ++d) keep[d] = rng() % 10 < tenths;
            keeps.push_back(std::move(keep));
          }
          const std::vector<TermLeg> model_legs = make_legs();
          for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{5000}}) {
            TopDocsCollector want(k);
            uint64_t matches = 0;
            for (const TestPosting& p : lists[0]) {
              if (live_ptr != nullptr && !live_ptr->is_live(p.doc)) continue;
              bool all = true;
              for (const auto& keep : keeps) all = all && keep[p.doc];
              float sum = -0.0f + leg_score(model_legs[0], p);
              for (size_t i = 1; i < legs_count && all; ++i) {
                const auto it = std::lower_bound(
                    lists[i].begin(), lists[i].end(), p.doc,
                    [](const TestPosting& q, DocId d) { return q.doc < d; });
                all = it != lists[i].end() && it->doc == p.doc;
                if (all) sum += leg_score(model_legs[i], *it);
              }
              if (!all) continue;
              want.offer(p.doc, SegmentId(4), sum);
              ++matches;
            }
            const std::vector<ScoredDoc> want_hits = sorted(std::move(want));
            for (bool counts_all : {false, true}) {
              for (bool alternate : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "k " << k << " all " << counts_all
                                                  << " alternate " << alternate);
                std::vector<TermLeg> legs = make_legs();
                const SetChecks checks = set_checks(keeps);
                TopDocsCollector got(k);
                got.set_counts_all(counts_all);
                const bool was = test_set_alternate_batch_orders(alternate);
                const uint64_t offered = collect_conjunction_top_k(
                    legs[0], std::span(legs).subspan(1), checks.views, live_ptr, got, SegmentId(4));
                test_set_alternate_batch_orders(was);
                // A walk that reports no skip counted every match.
                if (!got.skipped()) {
                  EXPECT_EQ(offered, matches);
                }
                if (counts_all) {
                  EXPECT_FALSE(got.skipped());
                }
                ASSERT_EQ(sorted(std::move(got)), want_hits);
                if (counts_all || k >= matches) {
                  EXPECT_EQ(offered, matches);
                } else {
                  EXPECT_LE(offered, matches);
                }
                for (const auto& check : checks.owned) EXPECT_TRUE(check->asked_in_order());
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kest::scoring
