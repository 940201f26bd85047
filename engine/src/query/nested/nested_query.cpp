/*
 * Binds the nested query and, per segment, joins the child query's matches to the documents that
 * enclose them. Binding resolves the field in the current scope, notes that scope as the enclosing
 * one, and binds the child inside the field's scope. levels() maps both fields to table levels.
 * join() feeds a NestedJoinState from the first feed that works: exclusion windows, then the
 * child's window scorer, then its plain scorer. The joined list is then either offered directly to
 * the collector at top level or walked by NestedScorer.
 */
#include "query/nested/nested_query.h"

#include <algorithm>
#include <utility>

#include "deletion/live_docs.h"
#include "query/bind_context.h"
#include "scoring/top_docs_collector.h"
#include "segment/nested_paths.h"
#include "segment/segment_reader.h"

namespace kest::query {

namespace {

// The one error for every way the child matches and the nested-paths table disagree.
KestError damaged_table() {
  return KestError::corrupted("a child follows the document that encloses it");
}

// Drives a window scorer over the segment, a 2048-document window at a time,
// with the excluded scorers' matches of each window removed.
Result<void> join_windows(WindowScorer& windows,
                          std::span<const std::unique_ptr<scoring::Scorer>> excluded,
                          uint32_t doc_count, NestedJoinState& join) {
  scoring::WindowWords excluded_words;
  for (DocId d = windows.next_doc(); d < doc_count; d = windows.next_doc()) {
    // Rounds down to the window start: with the 2048-document windows, d = 5000 gives start 4096.
    const DocId start = d / scoring::kWindowSize * scoring::kWindowSize;
    const DocId end = std::min<DocId>(doc_count, scoring::window_end(start));
    bool any_excluded = false;
    // Reset per window so that bits from an earlier window never exclude documents of this one.
    excluded_words.fill(0);
    for (const std::unique_ptr<scoring::Scorer>& scorer : excluded) {
      // A scorer whose current document is at or past end has nothing in this window and is left
      // untouched.
      if (scorer->doc_id() < end) {
        scorer->fill_window(start, excluded_words);
        any_excluded = true;
      }
    }
    // nullptr tells the join that nothing in the window is excluded.
    windows.join_window(join, any_excluded ? &excluded_words : nullptr, start, end);
    // Checked after every window, so a damaged table stops the sweep at the first window that
    // shows it.
    if (join.damaged) return damaged_table();
  }
  return ok();
}

}  // namespace

Result<std::unique_ptr<BoundQuery>> NestedQuery::bind(BindContext& context, Scoring scoring) const {
  KEST_ASSIGN_OR_RETURN(const FieldId field, context.nested_field("nested", path_));
  // Read before entering the field's scope, so it names the scope the clause itself sits in.
  const std::optional<FieldId> enclosing = context.nested_scope();
  std::unique_ptr<BoundQuery> child;
  {
    // The guard's scope ends at the closing brace, before the bound query is built.
    NestedScopeGuard scope = context.enter_nested(field);
    KEST_ASSIGN_OR_RETURN(child, child_->bind(context, scoring));
  }
  return std::unique_ptr<BoundQuery>(
      std::make_unique<BoundNestedQuery>(std::move(child), field, enclosing));
}

std::optional<BoundNestedQuery::Levels> BoundNestedQuery::levels(
    const segment::NestedPaths* paths) const {
  // A segment without a table or without nested fields yields no levels, and callers treat that as
  // no match.
  if (paths == nullptr || paths->nested_fields().empty()) return std::nullopt;
  const std::optional<uint16_t> child = paths->level_of_field(field_);
  if (!child) return std::nullopt;
  // Without an enclosing scope the parent level stays 0, the top level.
  Levels out{*child, 0};
  if (enclosing_) {
    const std::optional<uint16_t> parent = paths->level_of_field(*enclosing_);
    if (!parent) return std::nullopt;
    out.parent = *parent;
  }
  return out;
}

Result<std::unique_ptr<ScorerSupplier>> BoundNestedQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  const segment::NestedPaths* paths = segment.nested_paths().get();
  const std::optional<Levels> l = levels(paths);
  // A null supplier means no document of this segment matches.
  if (!l) return std::unique_ptr<ScorerSupplier>();
  KEST_ASSIGN_OR_RETURN(std::vector<JoinedDoc> joined,
                        join(*child_, segment, *paths, l->child, l->parent));
  if (joined.empty()) return std::unique_ptr<ScorerSupplier>();
  return std::unique_ptr<ScorerSupplier>(
      std::make_unique<NestedScorerSupplier>(std::move(joined), !enclosing_.has_value()));
}

Result<std::optional<uint64_t>> BoundNestedQuery::bulk_score(const segment::SegmentReader& segment,
                                                             scoring::TopDocsCollector& collector,
                                                             SegmentId segment_id) const {
  using Out = std::optional<uint64_t>;
  // Inside a nested scope the result is none rather than a count, so the searcher falls back to
  // the scorer.
  if (enclosing_) return Out();
  const segment::NestedPaths* paths = segment.nested_paths().get();
  const std::optional<Levels> l = levels(paths);
  // Zero offered documents, not none, since the top-level clause was still handled for this
  // segment.
  if (!l) return Out(0);
  KEST_ASSIGN_OR_RETURN(std::vector<JoinedDoc> joined,
                        join(*child_, segment, *paths, l->child, l->parent));
  return Out(offer_joined(joined, segment, collector, segment_id));
}

uint64_t offer_joined(std::span<const JoinedDoc> joined, const segment::SegmentReader& segment,
                      scoring::TopDocsCollector& collector, SegmentId segment_id) {
  const deletion::LiveDocs* live = segment.live_docs();
  uint64_t offered = 0;
  for (const JoinedDoc& j : joined) {
    // Deleted documents are skipped; a null live_docs means every document counts as live.
    if (live != nullptr && !live->is_live(j.doc)) continue;
    collector.offer(j.doc, segment_id, j.score);
    ++offered;
  }
  return offered;
}

Result<std::vector<JoinedDoc>> BoundNestedQuery::join(const BoundQuery& child,
                                                      const segment::SegmentReader& segment,
                                                      const segment::NestedPaths& paths,
                                                      uint16_t child_level, uint16_t parent_level) {
  NestedJoinState state(paths, child_level, parent_level);
  // The table covers every document of the segment (the header checks it).
  const uint32_t doc_count = paths.doc_count();
  KEST_ASSIGN_OR_RETURN(std::optional<ExclusionWindows> exclusion, child.exclusion_windows(segment));
  // A required clause whose window scorer cannot join (a term's) would join
  // nothing at all: such a child is joined through its scorer instead.
  if (exclusion && exclusion->required->supports_join()) {
    KEST_TRY(join_windows(*exclusion->required, exclusion->excluded, doc_count, state));
    return std::move(state.joined);
  }
  if (child.window_joins()) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<WindowScorer> windows,
                          child.window_scorer(segment, std::nullopt));
    if (windows != nullptr && windows->supports_join()) {
      KEST_TRY(join_windows(*windows, {}, doc_count, state));
      return std::move(state.joined);
    }
  }
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> supplier, child.scorer_supplier(segment));
  // A null supplier returns the state's list, which is still empty at this point.
  if (supplier == nullptr) return std::move(state.joined);
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*supplier).scorer());
  const std::span<const uint16_t> owners = state.owners;
  for (DocId d = scorer->doc_id(); d != kNoMoreDocs; d = scorer->next()) {
    // A match past the owners table cannot be placed at any level.
    if (d >= owners.size()) return damaged_table();
    // Only matches at the child level are joined; matches on documents of other levels are passed
    // over.
    if (owners[d] != child_level) continue;
    state.add(d, scorer->score());
    if (state.damaged) return damaged_table();
  }
  return std::move(state.joined);
}

DocId NestedScorer::advance(DocId target) {
  while (i_ < joined_.size() && joined_[i_].doc < target) ++i_;
  return doc_id();
}

}  // namespace kest::query
