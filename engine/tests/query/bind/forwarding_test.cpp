// The forwarding base of the wrapping queries: which operations reach the
// wrapped scorer, supplier and bound query, and which a wrapper keeps to
// itself.

#include "query/forwarding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "list_supplier.h"
#include "query/bind/bool_scorers.h"
#include "query/bind/boost_query.h"
#include "query/bind/boosting_query.h"
#include "query/bind/constant_score_query.h"
#include "scoring/printers.h"
#include "test_index.h"

namespace kest::query {
namespace {

using scoring::testing::drain;
using testing::Hit;
using testing::list_supplier;
using testing::PostingList;

// Logs every call with its arguments and answers values of its own, so a
// test sees which calls reached it and whose answer came back.
class RecordingScorer final : public scoring::Scorer {
 public:
  // The recorder only holds a reference to the log, so the vector must outlive it; in run() the
  // log is the Outcome's own calls.
  explicit RecordingScorer(std::vector<std::string>& calls) : calls_(calls) {}

  // Every operation answers a value of its own (11, 12, 13, 14 for documents; 1.5, 2.5, 3.5 for
  // scores), so a wrong answer shows which operation it came from. doc_id can log despite being
  // const because calls_ is a reference.
  DocId doc_id() const override { return log("doc_id", DocId{11}); }
  DocId next() override { return log("next", DocId{12}); }
  DocId advance(DocId target) override {
    return log("advance " + std::to_string(target), DocId{13});
  }
  float score() override { return log("score", 1.5f); }
  float max_score() override { return log("max_score", 2.5f); }
  float max_score_within(DocId from, DocId to) override {
    return log("max_score_within " + std::to_string(from) + " " + std::to_string(to), 3.5f);
  }
  DocId block_end_at(DocId target) override {
    return log("block_end_at " + std::to_string(target), DocId{14});
  }
  // The 0 answer only lets the void operation reuse log(); nothing reads it.
  void set_min_competitive_score(float min) override {
    log("set_min_competitive_score " + std::to_string(min), 0);
  }
  // Answers without logging, and scorer_ops() has no entry for it, so no test here checks whether
  // a wrapper forwards it.
  bool acts_on_minimum() const override { return true; }
  // ORs 0b101 into the first word, so on zeroed words the answer read back is "5".
  void fill_window(DocId base, std::span<uint64_t, scoring::kWindowWords> words) override {
    words[0] |= log("fill_window " + std::to_string(base), uint64_t{0b101});
  }

 private:
  // Appends the call text, then hands back the answer unchanged, so each operation logs exactly
  // one line per call.
  template <typename T>
  T log(std::string call, T answer) const {
    calls_.push_back(std::move(call));
    return answer;
  }

  std::vector<std::string>& calls_;
};

// One operation of Scorer: the call it makes, as the recorder logs it, and
// its answer as text.
struct Op {
  std::string call;
  // Runs the operation on the first scorer and returns its answer as text; none of the lambdas
  // below use the second argument.
  std::function<std::string(scoring::Scorer&, RecordingScorer&)> run;
};

const std::vector<Op>& scorer_ops() {
  static const std::vector<Op> ops = {
      {"doc_id", [](scoring::Scorer& s, RecordingScorer&) { return std::to_string(s.doc_id()); }},
      {"next", [](scoring::Scorer& s, RecordingScorer&) { return std::to_string(s.next()); }},
      {"advance 7",
       [](scoring::Scorer& s, RecordingScorer&) { return std::to_string(s.advance(7)); }},
      {"score", [](scoring::Scorer& s, RecordingScorer&) { return std::to_string(s.score()); }},
      {"max_score",
       [](scoring::Scorer& s, RecordingScorer&) { return std::to_string(s.max_score()); }},
      {"max_score_within 3 9",
       [](scoring::Scorer& s, RecordingScorer&) {
         return std::to_string(s.max_score_within(3, 9));
       }},
      {"block_end_at 5",
       [](scoring::Scorer& s, RecordingScorer&) { return std::to_string(s.block_end_at(5)); }},
      {"set_min_competitive_score " + std::to_string(2.25f),
       [](scoring::Scorer& s, RecordingScorer&) {
         // A void operation answers the empty string for both wrapper and inner, so only the call
         // log can tell them apart.
         s.set_min_competitive_score(2.25f);
         return std::string();
       }},
      {"fill_window 2048",
       [](scoring::Scorer& s, RecordingScorer&) {
         // Zero-initialised, so the inner's OR is the only source of bits in the answer.
         scoring::WindowWords words{};
         s.fill_window(2048, words);
         return std::to_string(words[0]);
       }},
  };
  return ops;
}

// Runs op on the wrapper that make builds around a fresh recorder; answers
// the wrapper's answer, the inner's answer to the same op, and the calls the
// wrapper made.
struct Outcome {
  std::string wrapper;
  std::string inner;
  std::vector<std::string> calls;
};

using MakeWrapper =
    std::function<std::unique_ptr<scoring::Scorer>(std::unique_ptr<scoring::Scorer>)>;

// Wrapper calls land in out.calls, while the inner's own answer comes from a second recorder
// logging into direct_calls. That way calls shows only what the wrapper passed on, never the
// reference run.
Outcome run(const Op& op, const MakeWrapper& make) {
  Outcome out;
  auto recorder = std::make_unique<RecordingScorer>(out.calls);
  // Taken before the move, since recorder is empty once make() owns it.
  RecordingScorer& inner = *recorder;
  // The wrapper, and with it the recorder holding a reference into out.calls, is destroyed when
  // run() returns, so no reference to the log outlives it.
  std::unique_ptr<scoring::Scorer> wrapper = make(std::move(recorder));
  out.wrapper = op.run(*wrapper, inner);
  std::vector<std::string> direct_calls;
  RecordingScorer direct(direct_calls);
  out.inner = op.run(direct, direct);
  return out;
}

TEST(ForwardingScorer, ForwardsEveryOperationOnceAndAnswersTheInnersAnswer) {
  const MakeWrapper make =
      [](std::unique_ptr<scoring::Scorer> inner) -> std::unique_ptr<scoring::Scorer> {
    return std::make_unique<ForwardingScorer>(std::move(inner));
  };
  for (const Op& op : scorer_ops()) {
    SCOPED_TRACE(op.call);
    const Outcome o = run(op, make);
    // Exactly one logged call with the same text: forwarded once, with its arguments unchanged.
    EXPECT_EQ(o.calls, std::vector<std::string>{op.call});
    // The wrapper adds nothing of its own; its answer is the inner's.
    EXPECT_EQ(o.wrapper, o.inner);
  }
}

// What matches and where a wrapper stands are its inner scorer's, whatever
// the wrapper does with the score.
TEST(ForwardingScorer, EveryWrapperForwardsTheDocumentOperations) {
  struct Wrapper {
    const char* name;
    MakeWrapper make;
  };
  // Each entry builds one wrapper kind around the inner scorer, with the numeric arguments shown.
  const std::vector<Wrapper> wrappers = {
      {"unbounded",
       [](std::unique_ptr<scoring::Scorer> s) -> std::unique_ptr<scoring::Scorer> {
         return std::make_unique<UnboundedForwardingScorer>(std::move(s));
       }},
      {"boost",
       [](std::unique_ptr<scoring::Scorer> s) -> std::unique_ptr<scoring::Scorer> {
         return std::make_unique<BoostScorer>(std::move(s), 2.0f);
       }},
      {"constant_score",
       [](std::unique_ptr<scoring::Scorer> s) -> std::unique_ptr<scoring::Scorer> {
         return std::make_unique<ConstantScoreScorer>(std::move(s), 4.0f);
       }},
      {"boosting",
       [](std::unique_ptr<scoring::Scorer> s) -> std::unique_ptr<scoring::Scorer> {
         return std::make_unique<BoostingScorer>(std::move(s), nullptr, 0.5f);
       }},
      {"zero_score",
       [](std::unique_ptr<scoring::Scorer> s) -> std::unique_ptr<scoring::Scorer> {
         return std::make_unique<ZeroScoreScorer>(std::move(s));
       }},
  };
  // Only these four are checked for every wrapper; the score operations may legitimately differ
  // per wrapper.
  const std::vector<std::string> document_ops = {"doc_id", "next", "advance 7",
                                                 "fill_window 2048"};
  for (const Wrapper& w : wrappers) {
    for (const Op& op : scorer_ops()) {
      // Skips every operation not in document_ops.
      if (std::find(document_ops.begin(), document_ops.end(), op.call) == document_ops.end()) {
        continue;
      }
      SCOPED_TRACE(std::string(w.name) + " " + op.call);
      const Outcome o = run(op, w.make);
      EXPECT_EQ(o.calls, std::vector<std::string>{op.call});
      EXPECT_EQ(o.wrapper, o.inner);
    }
  }
}

TEST(UnboundedForwardingScorer, HidesTheInnerBoundsAndKeepsTheMinimum) {
  const MakeWrapper make =
      [](std::unique_ptr<scoring::Scorer> inner) -> std::unique_ptr<scoring::Scorer> {
    return std::make_unique<UnboundedForwardingScorer>(std::move(inner));
  };
  // Operations kept from the inner, with the interface default they answer.
  const std::map<std::string, std::string> hidden = {
      {"max_score", std::to_string(scoring::kNoBound)},
      {"max_score_within 3 9", std::to_string(scoring::kNoBound)},
      {"block_end_at 5", std::to_string(kNoMoreDocs)},
      {"set_min_competitive_score " + std::to_string(2.25f), ""},
  };
  for (const Op& op : scorer_ops()) {
    SCOPED_TRACE(op.call);
    const Outcome o = run(op, make);
    const auto h = hidden.find(op.call);
    // An operation outside the hidden map must be forwarded as usual. A hidden one must not reach
    // the inner at all, and answers the default given in the map.
    if (h == hidden.end()) {
      EXPECT_EQ(o.calls, std::vector<std::string>{op.call});
      EXPECT_EQ(o.wrapper, o.inner);
    } else {
      EXPECT_TRUE(o.calls.empty());
      EXPECT_EQ(o.wrapper, h->second);
    }
  }
}

// A supplier that fails to build its scorer.
class FailingSupplier final : public ScorerSupplier {
 public:
  // Cost 3 is checked later through the wrapping supplier, showing the inner's cost passes through
  // even though the scorer fails.
  uint64_t cost() const override { return 3; }
  // Rvalue-qualified, so callers must move the supplier to build its scorer, as the tests do with
  // std::move(*failing).
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    return KestError::invalid_query("inner scorer failed");
  }
};

// A non-null window scorer that scores nothing; a wrapper that forwarded window_scorer would
// return it instead of the null the test expects.
class NoWindow final : public WindowScorer {
 public:
  uint64_t score_window(ScoreSink, std::optional<std::span<const uint64_t>>,
                        const scoring::WindowWords*, DocId, DocId) override {
    return 0;
  }
  DocId next_doc() const override { return kNoMoreDocs; }
};

// Answers every operation with something other than the interface default,
// so that a wrapper forwarding one it must not shows it.
class OpinionatedBoundQuery final : public BoundQuery {
 public:
  enum class Supplies { Nothing, Error, FailingScorer, List };
  explicit OpinionatedBoundQuery(Supplies supplies) : supplies_(supplies) {}

  // Nothing yields success with a null supplier, Error fails before any supplier exists, and
  // FailingScorer yields a supplier whose scorer() fails. List falls through the switch to the
  // posting list below.
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader&) const override {
    switch (supplies_) {
      case Supplies::Nothing:
        return std::unique_ptr<ScorerSupplier>();
      case Supplies::Error:
        return KestError::invalid_query("inner supplier failed");
      case Supplies::FailingScorer:
        return std::unique_ptr<ScorerSupplier>(std::make_unique<FailingSupplier>());
      case Supplies::List:
        break;
    }
    // Documents 1 and 2 scoring 1.0 and 3.0; the test expects this supplier's cost to be 2.
    return list_supplier(PostingList{{1, 1.0f}, {2, 3.0f}}, 0);
  }
  QueryShape shape() const override {
    // Kind MatchAll with cost 42. Wrappers must report ShapeKind::Other and not match-all, while
    // the boost and constant_score wrappers still carry the cost 42.
    return QueryShape{ShapeKind::MatchAll, {}, {}, false, 42};
  }
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader&,
                                             scoring::TopDocsCollector&,
                                             SegmentId) const override {
    // A count of 7 where the wrappers must answer no count at all.
    return std::optional<uint64_t>(7);
  }
  Result<std::unique_ptr<WindowScorer>> window_scorer(const segment::SegmentReader&,
                                                      std::optional<float>) const override {
    return std::unique_ptr<WindowScorer>(std::make_unique<NoWindow>());
  }
  bool window_joins() const override { return true; }
  Result<std::optional<ExclusionWindows>> exclusion_windows(
      const segment::SegmentReader&) const override {
    // A present but empty value, as opposed to the nullopt the wrappers must answer.
    return std::optional<ExclusionWindows>(ExclusionWindows{});
  }
  Result<Explanation> explain(const segment::SegmentReader&, DocId) const override {
    // Value 9.0 and "inner" reveal an explain that was delegated instead of computed by the
    // wrapper.
    return Explanation{9.0f, "inner", {}};
  }

 private:
  const Supplies supplies_;
};

TEST(ForwardingBoundQuery, WrapsTheInnerSupplierAndKeepsTheScoringDefaults) {
  using Supplies = OpinionatedBoundQuery::Supplies;
  using Make = std::function<std::unique_ptr<BoundQuery>(Supplies)>;
  struct Case {
    const char* name;
    Make make;
    std::optional<uint64_t> cost;
    std::vector<Hit> hits;  // over the inner's {1: 1.0, 2: 3.0}
  };
  const auto inner = [](Supplies s) { return std::make_unique<OpinionatedBoundQuery>(s); };
  const std::vector<Case> cases = {
      {"boost",
       [&](Supplies s) { return std::make_unique<BoundBoostQuery>(inner(s), 2.0f); },
       42,
       {{1, 2.0f}, {2, 6.0f}}},
      {"constant_score",
       [&](Supplies s) { return std::make_unique<BoundConstantScoreQuery>(inner(s), 0.5f); },
       42,
       {{1, 0.5f}, {2, 0.5f}}},
      // The negative query supplies nothing: every score is the positive's.
      {"boosting",
       [&](Supplies s) {
         // The negative side is built with Supplies::Nothing, so it matches no document. The
         // positive's scores come through unchanged, and the shape has no cost.
         return std::make_unique<BoundBoostingQuery>(inner(s), inner(Supplies::Nothing), 0.5f);
       },
       std::nullopt,
       {{1, 1.0f}, {2, 3.0f}}},
  };
  // A one-document index only supplies a segment reader; OpinionatedBoundQuery ignores the reader
  // it is given.
  testing::TestIndex index({{testing::TestDoc{{"fox"}, std::nullopt, {}}}});
  const segment::SegmentReader& segment = index.reader(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<BoundQuery> q = c.make(Supplies::List);
    EXPECT_EQ(q->shape().cost, c.cost);
    EXPECT_EQ(q->shape().kind, ShapeKind::Other);
    EXPECT_FALSE(q->is_match_all());
    EXPECT_FALSE(q->window_joins());
    scoring::TopDocsCollector collector(10);
    EXPECT_EQ(q->bulk_score(segment, collector, SegmentId(1)).value(), std::nullopt);
    EXPECT_EQ(q->window_scorer(segment, 1.0f).value(), nullptr);
    EXPECT_FALSE(q->exclusion_windows(segment).value().has_value());

    // The wrapper wraps the inner's list supplier: its cost 2 passes through, while the scores it
    // yields are the wrapper's.
    auto supplier = q->scorer_supplier(segment).value();
    ASSERT_NE(supplier, nullptr);
    EXPECT_EQ(supplier->cost(), 2u);
    EXPECT_EQ(drain(*std::move(*supplier).scorer().value()), c.hits);
    // Explained through the wrapper's own scorer, not by the inner query.
    const Explanation e = q->explain(segment, 2).value();
    // Document 2's expected score, e.g. 3.0 * 2.0 = 6.0 for the boost, 0.5 for constant_score, 3.0
    // for boosting.
    EXPECT_EQ(e.value, c.hits[1].score);
    EXPECT_EQ(e.description, "score(doc=2)");

    // A null inner supplier stays null instead of being wrapped.
    EXPECT_EQ(c.make(Supplies::Nothing)->scorer_supplier(segment).value(), nullptr);
    // The inner's error reaches the caller with its message intact.
    const auto failed = c.make(Supplies::Error)->scorer_supplier(segment);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "inner supplier failed");
    // A supplier whose scorer fails is still wrapped. The failure only surfaces when scorer() is
    // called, carrying the inner's message.
    auto failing = c.make(Supplies::FailingScorer)->scorer_supplier(segment).value();
    ASSERT_NE(failing, nullptr);
    EXPECT_EQ(failing->cost(), 3u);
    const auto scorer = std::move(*failing).scorer();
    ASSERT_FALSE(scorer.has_value());
    EXPECT_EQ(scorer.error().message(), "inner scorer failed");
  }
}

}  // namespace
}  // namespace kest::query
