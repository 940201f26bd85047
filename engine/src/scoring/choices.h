#pragma once

// How often each way of executing a query was chosen, per process. The
// tests that hold pruned searches against exhaustive ones read the counts to
// see that every way was taken at least once: a way never taken is one they
// never held. Each count is one relaxed atomic add where the choice is made
// (once per segment and clause, or once per walk over a term's postings),
// never one per document.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kest::scoring {

// The choices, each with the name the tests know it by.
#define KEST_EXECUTION_CHOICES(X)                                                     \
  /* The segment plan's executions (query/bind/segment_plan.h). */                    \
  X(PlanScorerLoop, "plan.scorer_loop")                                               \
  X(PlanCountWindows, "plan.count_windows")                                           \
  X(PlanQueryBulk, "plan.query_bulk")                                                 \
  X(PlanTermTopK, "plan.term_top_k")                                                  \
  X(PlanTermLead, "plan.term_lead")                                                   \
  X(PlanConjunctionTopK, "plan.conjunction_top_k")                                    \
  X(PlanCheckedTermsTopK, "plan.checked_terms_top_k")                                 \
  X(PlanWindowBulk, "plan.window_bulk")                                               \
  X(PlanTermsUnion, "plan.terms_union")                                               \
  /* A checked conjunction of terms left to the scorer loop: below the walk's */      \
  /* bar, or a filter that would rather list its matches than be checked. */          \
  X(CheckedBelowBar, "checked.below_bar")                                             \
  X(CheckedDeclined, "checked.declined")                                              \
  /* The conjunction's walks (scoring/conjunction.h) and a lone lead's batch */       \
  /* orders, with each switch from one to the other. */                               \
  X(WalkLoneLead, "walk.lone_lead")                                                   \
  X(WalkRegions, "walk.regions")                                                      \
  X(WalkCheckedRegions, "walk.checked_regions")                                       \
  X(BatchChecksFirst, "walk.checks_first")                                            \
  X(BatchScoresFirst, "walk.scores_first")                                            \
  X(BatchToScoresFirst, "walk.to_scores_first")                                       \
  X(BatchToChecksFirst, "walk.to_checks_first")                                       \
  /* The bool's required clauses in the scorer loop: one alone, a conjunction */      \
  /* without checks, a lone leader with checks, leaders with checks; and each */      \
  /* filter that could be checked, checked or listed. */                              \
  X(BoolRequiredAlone, "bool.required_alone")                                         \
  X(BoolConjunction, "bool.conjunction")                                              \
  X(BoolCheckedLoneLeader, "bool.checked_lone_leader")                                \
  X(BoolCheckedLeaders, "bool.checked_leaders")                                       \
  X(BoolFilterChecked, "bool.filter_checked")                                         \
  X(BoolFilterListed, "bool.filter_listed")                                           \
  /* A sum of should clauses read into the bool it is a should clause of. */          \
  X(BoolShouldReadIn, "bool.should_read_in")                                          \
  /* A boost folded into the query it boosts (a term's weight, a sum's */             \
  /* clauses) instead of wrapping it. */                                              \
  X(BoostFolded, "bind.boost_folded")                                                 \
  /* A dis_max: with tie_breaker 1 bound as the sum of its sub-queries; with */       \
  /* 0, each sub-query's own top k merged, a sub-query without an execution */        \
  /* of its own run through its scorer loop. */                                       \
  X(DisMaxSum, "dis_max.sum")                                                         \
  X(DisMaxSubTopK, "dis_max.sub_top_k")                                               \
  X(DisMaxSubLoop, "dis_max.sub_loop")                                                \
  /* ... its matches counted again as one union, none having been skipped. */        \
  X(DisMaxRecounted, "dis_max.recounted")                                             \
  /* A WAND disjunction (a sum or a dis_max) passing its sub-scorers a */              \
  /* minimum of their own. */                                                         \
  X(WandSubMinimum, "wand.sub_minimum")                                               \
  /* The window bulk scorer handing a clause that is no term the least score */       \
  /* it must give for a document to reach the threshold with the others. */           \
  X(WindowClauseMinimum, "window.clause_minimum")                                     \
  /* A terms list: checked, a scorer, collected alone, or alone scored by */           \
  /* windows as its bool; its union counted, sorted, leading, or read whole */        \
  /* into bits or sorted entries. */                                                  \
  X(TermsChecked, "terms.checked")                                                    \
  X(TermsScorer, "terms.scorer")                                                      \
  X(TermsCollected, "terms.collected")                                                \
  X(TermsWindowed, "terms.windowed")                                                  \
  X(UnionCounted, "union.counted")                                                    \
  X(UnionSorted, "union.sorted")                                                      \
  X(UnionLead, "union.lead")                                                          \
  X(UnionWholeBits, "union.whole_bits")                                               \
  X(UnionWholeSorted, "union.whole_sorted")                                           \
  /* The window kernels of a disjunction (scoring/window_kernels.h), each */    \
  /* counted once per window it scores. */                                          \
  X(WindowCount, "window.count")                                                    \
  X(WindowPassed, "window.passed")                                                  \
  X(WindowTermCandidates, "window.term_candidates")                                 \
  X(WindowWideAllEssential, "window.wide_all_essential")                            \
  X(WindowWide, "window.wide")                                                      \
  X(WindowAllEssential, "window.all_essential")                                     \
  X(WindowDense, "window.dense")                                                    \
  X(WindowCandidates, "window.candidates")                                          \
  X(WindowGroupCount, "window.group_count")                                         \
  X(WindowGroupTerms, "window.group_terms")                                         \
  X(WindowGroupSumAll, "window.group_sum_all")                                      \
  X(WindowGroupWide, "window.group_wide")                                            \
  /* A disjunction holding a group of terms, too sparse for windows: its */           \
  /* clauses' postings read whole into entries sorted by document. */                 \
  X(GroupSorted, "group.sorted")                                                      \
  /* The candidates kernel's non-essential terms: each read whole at the */           \
  /* candidates, or moved to them, by its own entries in the window. */               \
  X(WindowClauseWhole, "window.clause_whole")                                         \
  X(WindowClauseChecked, "window.clause_checked")                                     \
  /* A disjunction of many terms, once it prunes: a non-essential clause's */          \
  /* window read whole, or walked to the candidates. */                               \
  X(MaxScoreTermsWhole, "max_score.terms_whole")                                      \
  X(MaxScoreTermsWalked, "max_score.terms_walked")                                    \
  /* ... and candidates left out between two such clauses, read from the */           \
  /* highest bound down. */                                                           \
  X(MaxScoreTermsPruned, "max_score.terms_pruned")                                    \
  /* ... and the same between two passive clauses of a disjunction holding a */        \
  /* group of terms. */                                                                \
  X(WindowGroupPruned, "window.group_pruned")                                         \
  /* ... every clause's window summed, candidates being most documents; and */       \
  /* a window left in part or whole unscored, its blocks' bounds there below */       \
  /* the threshold. */                                                                \
  X(MaxScoreTermsSummed, "max_score.terms_summed")                                    \
  X(MaxScorePartsSkipped, "max_score.parts_skipped")                                  \
  /* A range on a column: checked from its values or from the value order, */         \
  /* or listed. */                                                                    \
  X(RangeCheckedValues, "range.checked_values")                                       \
  X(RangeCheckedOrder, "range.checked_order")                                         \
  X(RangeListed, "range.listed")                                                      \
  /* A geo point filter: checked, or listed from its kept points. */                  \
  X(GeoChecked, "geo.checked")                                                        \
  X(GeoListed, "geo.listed")

enum class Choice : uint8_t {
#define KEST_CHOICE_ENUM(name, text) name,
  KEST_EXECUTION_CHOICES(KEST_CHOICE_ENUM)
#undef KEST_CHOICE_ENUM
};

inline constexpr size_t kChoiceCount = 0
#define KEST_CHOICE_COUNT(name, text) +1
    KEST_EXECUTION_CHOICES(KEST_CHOICE_COUNT)
#undef KEST_CHOICE_COUNT
    ;

// Counts one taking of the choice (n of them).
void count_choice(Choice choice, uint64_t n = 1) noexcept;

// The name of a choice, as the tests know it.
std::string_view choice_name(Choice choice) noexcept;

// Every choice's count since the process started, in the order above.
std::array<uint64_t, kChoiceCount> choice_counts() noexcept;

}  // namespace kest::scoring
