#pragma once

// What binding threads through a query tree besides the scoring wanted: the
// searcher whose snapshot the tree binds to, and the nested scope of the
// clause being bound.
//
// The searcher holds only the immutable snapshot, so any number of threads
// bind against one searcher at once; everything that changes while a tree is
// walked lives in the context, which one binding owns on one thread. Each
// entry point of binding (a search, an explanation, the inner-hits walk)
// makes a context of its own and hands it down by reference.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/result.h"

namespace kest::search {
class Searcher;
}  // namespace kest::search

namespace kest::query {

class BindContext;

// The first score a scorer could not give while a search scored documents.
// Scorers have no error path per document, so such a scorer records why
// here and scores 0, and the search that bound it returns the record once
// its segments are done instead of answering with the scores it got.
// Recording is safe from the threads that score segments at once; only the
// first record is kept, and one already made costs a later scorer one load.
class ScoreFaults {
 public:
  void record(std::string message);
  // Ok, or InvalidQuery with the first message recorded.
  Result<void> outcome() const;

 private:
  std::atomic<bool> recorded_{false};
  mutable std::mutex mutex_;
  std::string first_;
};

// Leaves the innermost nested scope when dropped, on every path out of the
// binding of a nested clause.
class [[nodiscard]] NestedScopeGuard {
 public:
  ~NestedScopeGuard();
  NestedScopeGuard(NestedScopeGuard&& other) noexcept : context_(other.context_) {
    other.context_ = nullptr;
  }
  NestedScopeGuard(const NestedScopeGuard&) = delete;
  NestedScopeGuard& operator=(const NestedScopeGuard&) = delete;
  NestedScopeGuard& operator=(NestedScopeGuard&&) = delete;

 private:
  friend class BindContext;
  explicit NestedScopeGuard(BindContext& context) : context_(&context) {}

  BindContext* context_;
};

class BindContext {
 public:
  // Starts at the root level. The searcher must outlive the context.
  explicit BindContext(const search::Searcher& searcher) : searcher_(searcher) {}
  BindContext(const BindContext&) = delete;
  BindContext& operator=(const BindContext&) = delete;

  const search::Searcher& searcher() const noexcept { return searcher_; }

  // The nested field whose clause is being bound; none at the root level
  // (before any nested clause, or inside a return to the root).
  std::optional<FieldId> nested_scope() const noexcept {
    return scopes_.empty() ? std::nullopt : scopes_.back();
  }

  // The FieldId of the nested field named path, checked against the current
  // scope as the enclosing one (Searcher::nested_field gives the messages).
  Result<FieldId> nested_field(std::string_view label, std::string_view path) const;

  // Makes field the innermost scope until the guard drops; none returns to
  // the root level (reverse_nested) for as long.
  NestedScopeGuard enter_nested(std::optional<FieldId> field);

  // Where the scorers of this binding record the scores they could not give
  // (made on first use; it outlives the context while a scorer holds it).
  std::shared_ptr<ScoreFaults> score_faults();
  // What they recorded so far: ok when nothing. An entry point that scores
  // documents asks once they are all scored.
  Result<void> score_outcome() const;

 private:
  friend class NestedScopeGuard;

  const search::Searcher& searcher_;
  // Innermost last; an absent entry marks a return to the root level.
  std::vector<std::optional<FieldId>> scopes_;
  std::shared_ptr<ScoreFaults> score_faults_;
};

}  // namespace kest::query
