#pragma once

// The interfaces every query executes through.
//
// A parsed Query is bound once per search to the searcher's snapshot
// (BoundQuery), through a BindContext that carries what binding threads down
// the tree (query/bind_context.h); the bound query is asked once per segment for a ScorerSupplier, which builds the
// segment's Scorer (scoring/scorer.h). Queries that can score a whole
// window of 2048 documents at a time offer a WindowScorer.
//
// A searcher drives a segment like this: the execution planned from the
// query's shape (query/bind/segment_plan.h), which may be the query's own
// bulk_score; when none ran, build the scorer from scorer_supplier, hand it
// the search's minimum competitive score when that is above 0, and loop:
// read doc_id, skip deleted documents with next, read score, offer the hit to
// the top-k collector, pass any rise of the collector's minimum to
// set_min_competitive_score, call next, until doc_id is kNoMoreDocs.
//
// Ownership: bound queries, suppliers, scorers and window scorers are owned
// singly through std::unique_ptr; "none" is nullptr (or std::nullopt for
// values). A supplier is consumed when it builds its scorer; a scorer owns the
// scorers it combines. Failures are KestError values; the per-document
// operations of Scorer and WindowScorer have none, so what can fail is
// settled while suppliers and scorers are built, except a score that comes
// out invalid (a script's NaN), which the scorer records in the binding's
// ScoreFaults (bind_context.h) for the search to report once it ends.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/check.h"
#include "core/ids.h"
#include "core/result.h"
#include "scoring/scorer.h"
#include "query/explanation.h"

namespace kest::segment {
class SegmentReader;
}  // namespace kest::segment

namespace kest::scoring {
class TopDocsCollector;
}  // namespace kest::scoring

namespace kest::query {

class BindContext;
class BoundQuery;
class BoundTermQuery;
struct NestedJoinState;

// What binding asks for: scores, or only which documents match (filter
// context, where queries produce a constant score). The values are the
// "scoring" byte of binding.
enum class Scoring : uint8_t {
  Scores = 0,
  Filter = 1,
};

class ScorerSupplier {
 public:
  ScorerSupplier() = default;
  virtual ~ScorerSupplier() = default;
  ScorerSupplier(const ScorerSupplier&) = delete;
  ScorerSupplier& operator=(const ScorerSupplier&) = delete;

  // Estimate of the documents the scorer will produce in the segment.
  virtual uint64_t cost() const = 0;
  // The number of documents the scorer will produce (deleted ones among
  // them) when the supplier knows it without producing them; none when
  // cost() is only an estimate. Lets a search that needs the count but few
  // of the matches test candidate documents instead of listing them all.
  virtual std::optional<uint64_t> exact_count() const { return std::nullopt; }
  // Consumes the supplier: std::move(*supplier).scorer(). The scorer stands
  // on its first match.
  virtual Result<std::unique_ptr<scoring::Scorer>> scorer() && = 0;
  // BoundQuery::bulk_score from what building the supplier already did, for
  // a searcher that built the supplier before scoring (to learn its cost):
  // a supplier whose build does the query's heavy work answers here so that
  // bulk_score does not do it again. None by default: the searcher then
  // runs the planned execution, and the scorer when that does not answer.
  virtual Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                                     scoring::TopDocsCollector& collector,
                                                     SegmentId segment_id) {
    (void)segment;
    (void)collector;
    (void)segment_id;
    return std::optional<uint64_t>();
  }
  // A should-only scoring bool with minimum_should_match of 2 or more,
  // fewer than its clauses (so that it would run as a WAND of them): that
  // minimum, for a disjunction holding it as a clause that would read its
  // clauses itself (should_scorers); 0 otherwise.
  virtual uint64_t should_group_minimum() const { return 0; }
  // Consumes the supplier: its should clauses' scorers, in clause order, in
  // place of scorer(). REQUIRES: should_group_minimum() > 0.
  virtual Result<std::vector<std::unique_ptr<scoring::Scorer>>> should_scorers() && {
    KEST_CHECK_MSG(false, "no should group");
    return std::vector<std::unique_ptr<scoring::Scorer>>();
  }
  // Whether doc_check can answer: the clause tests one document cheaply.
  virtual bool checks_docs() const { return false; }
  // The clause as a per-document test, for a conjunction led by other
  // clauses that visits about `candidates` documents, when testing them costs
  // less than listing the clause's own matches; else none, and the supplier
  // stays usable. A check replaces the scorer: it is asked for instead, never
  // beside it.
  virtual std::unique_ptr<scoring::DocCheck> doc_check(uint64_t candidates) {
    (void)candidates;
    return nullptr;
  }
};

// What a bound query is, as far as choosing how to execute it in a segment
// goes (query/bind/segment_plan.h): the shapes that have an execution of
// their own beside the scorer loop, and what that execution reads.
enum class ShapeKind : uint8_t {
  // One term query; terms holds it.
  Term,
  // A scoring conjunction of two or more term queries and nothing else;
  // terms holds them in clause order.
  TermConjunction,
  // A scoring bool of one or more required term queries (terms, in clause
  // order) and filter clauses (clauses) that may test the documents the
  // terms agree on as checks, nothing else.
  CheckedTerms,
  // A scoring bool of two or more optional clauses (clauses), at least one
  // of which must match, and nothing else.
  Disjunction,
  // A scoring terms list run as one union of its values (clauses, two or
  // more, each a term query or one repeated by a boost). Alone it runs as
  // the union; a parent that reads a disjunction's clauses in reads these
  // too, as it would read the bool of the same term queries, so that the
  // two spellings add the same scores in the same order wherever they
  // stand.
  TermsUnion,
  // Every root-level document of every segment.
  MatchAll,
  Other,
};

// A bound query's description of itself. The pointers borrow sub-queries of
// the query described, which outlives the shape.
struct QueryShape {
  ShapeKind kind = ShapeKind::Other;
  std::vector<const BoundTermQuery*> terms;
  std::vector<const BoundQuery*> clauses;
  // Whether matches get computed scores (not the constant of filter context).
  bool scores = false;
  // Estimate of the matching documents over the whole index, known before
  // any segment is asked (the searcher schedules segments by it); none when
  // the query cannot tell.
  std::optional<uint64_t> cost;
};

// Where a window scorer offers its hits: the segment's top-k collector and
// the segment's id, which every offer carries.
struct ScoreSink {
  scoring::TopDocsCollector& collector;
  SegmentId segment;
};

class WindowScorer {
 public:
  WindowScorer() = default;
  virtual ~WindowScorer() = default;
  WindowScorer(const WindowScorer&) = delete;
  WindowScorer& operator=(const WindowScorer&) = delete;

  // Offers every match in [start, end) to the sink and answers the number of
  // documents counted (what is counted is up to each implementation). live:
  // the segment's live-document words indexed from document 0 (words past its
  // end read as 0), absent when nothing is deleted. excluded: a window of 32
  // words indexed from start whose set bits must be skipped. start is a
  // multiple of 64.
  virtual uint64_t score_window(ScoreSink sink, std::optional<std::span<const uint64_t>> live,
                                const scoring::WindowWords* excluded, DocId start, DocId end) = 0;
  // Whether join_window is implemented.
  virtual bool supports_join() const { return false; }
  // Maps each match of the window to its enclosing document for a nested
  // join instead of offering it. Default: does nothing and answers 0.
  virtual uint64_t join_window(NestedJoinState& join, const scoring::WindowWords* excluded,
                               DocId start, DocId end) {
    (void)join;
    (void)excluded;
    (void)start;
    (void)end;
    return 0;
  }
  // The first document at or after the end of the last window handled that
  // may match; kNoMoreDocs when none.
  virtual DocId next_doc() const = 0;
};

// What a bool query with excluded clauses needs to score a segment window by
// window: the window scorer of its one required clause and a scorer per
// excluded clause.
struct ExclusionWindows {
  std::unique_ptr<WindowScorer> required;
  std::vector<std::unique_ptr<scoring::Scorer>> excluded;
};

// A query bound to one searcher. Shared read-only by the segment searches of
// one search, which may run in parallel: every operation must be callable
// from several threads at once.
class BoundQuery {
 public:
  BoundQuery() = default;
  virtual ~BoundQuery() = default;
  BoundQuery(const BoundQuery&) = delete;
  BoundQuery& operator=(const BoundQuery&) = delete;

  // The segment's supplier; nullptr when the query cannot match there.
  virtual Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const = 0;

  // What the query is, for the choice of its execution and the scheduling
  // of its segments; Other without a cost by default. Built anew on every
  // call: asked once per search, not per segment.
  virtual QueryShape shape() const { return QueryShape(); }

  // Whether the query matches every root-level document of every segment.
  bool is_match_all() const { return shape().kind == ShapeKind::MatchAll; }

  // Scores the whole segment into the collector and answers the number of
  // documents counted; none when the query does not handle the segment in
  // bulk (the searcher then runs the scorer loop). The planner asks it for
  // shapes without an execution of their own.
  virtual Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                                     scoring::TopDocsCollector& collector,
                                                     SegmentId segment_id) const {
    (void)segment;
    (void)collector;
    (void)segment_id;
    return std::optional<uint64_t>();
  }

  // A window scorer for the segment, or nullptr. constant_score, when given,
  // replaces 1.0 as the score of matches that carry no computed score.
  virtual Result<std::unique_ptr<WindowScorer>> window_scorer(
      const segment::SegmentReader& segment, std::optional<float> constant_score) const {
    (void)segment;
    (void)constant_score;
    return std::unique_ptr<WindowScorer>();
  }

  // Whether the query's window scorer implements join_window for nested joins.
  virtual bool window_joins() const { return false; }

  // Multiplies every score the query gives by factor (finite and above 0)
  // inside the query itself, where it can, and answers whether it did;
  // changes nothing when it cannot. A boost folded this way leaves the
  // query the shape it had (a term stays a term, a sum of clauses a sum),
  // where a wrapper would hide it from every execution its shape chooses.
  // Called only while binding, before the query is shared.
  virtual bool fold_boost(float factor) {
    (void)factor;
    return false;
  }

  // Lets a bool query with excluded clauses be scored window by window; none
  // by default.
  virtual Result<std::optional<ExclusionWindows>> exclusion_windows(
      const segment::SegmentReader& segment) const {
    (void)segment;
    return std::optional<ExclusionWindows>();
  }

  // The explanation of one document's score. Default: value 0 and "no
  // matching docs in segment" without a supplier; else the scorer advanced to
  // the document: its score with "score(doc={doc})" when it lands on it, else
  // 0 with "doc {doc} not matched". Errors of the supplier pass unchanged.
  virtual Result<Explanation> explain(const segment::SegmentReader& segment, DocId doc) const;
};

class Query {
 public:
  Query() = default;
  virtual ~Query() = default;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Binds the query to the snapshot of the context's searcher, in the
  // context's nested scope; called once per search. Sub-queries are bound
  // with the same context.
  virtual Result<std::unique_ptr<BoundQuery>> bind(BindContext& context,
                                                   Scoring scoring) const = 0;
};

// The default explanation, for bound queries that override explain but fall
// back to it in some cases.
Result<Explanation> explain_by_scorer(const BoundQuery& query,
                                      const segment::SegmentReader& segment, DocId doc);

}  // namespace kest::query
