#pragma once

// The searcher that queries bind to: the snapshot of one search and the
// nested-scope stack that binding keeps while it walks nested clauses.
//
// The stack holds optional nested field ids; the last entry is the innermost
// scope, an absent entry marks a return to the root level (reverse_nested),
// and an empty stack is the root level. It is only changed while binding, on
// the calling thread, but the searcher is shared with worker threads, so the
// stack sits behind a mutex ("nested scope lock").

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "search/segment_store.h"

namespace kest::search {

class Searcher;

// Pops the innermost nested scope when dropped, on every path out of binding.
class [[nodiscard]] NestedScopeGuard {
 public:
  explicit NestedScopeGuard(Searcher& searcher) : searcher_(&searcher) {}
  ~NestedScopeGuard();
  NestedScopeGuard(NestedScopeGuard&& other) noexcept : searcher_(other.searcher_) {
    other.searcher_ = nullptr;
  }
  NestedScopeGuard(const NestedScopeGuard&) = delete;
  NestedScopeGuard& operator=(const NestedScopeGuard&) = delete;
  NestedScopeGuard& operator=(NestedScopeGuard&&) = delete;

 private:
  Searcher* searcher_;
};

class Searcher {
 public:
  // The store must outlive the searcher.
  explicit Searcher(const SegmentStore& store) : store_(store) {}
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  const SegmentStore& store() const noexcept { return store_; }

  // The FieldId of the nested field named path, or InvalidQuery (label names
  // the clause): "{label}: index has no mapping"; "{label}: "{path}" is not a
  // nested field" when path is unmapped or not nested; inside an enclosing
  // nested scope E, path must start with E's full name followed by ".", else
  // "{label}: "{path}" is not under the enclosing nested path "{E}"".
  Result<FieldId> nested_field(std::string_view label, std::string_view path) const;

  // The nested field whose clause is being bound; none at the root level
  // (an empty stack, or an absent innermost entry after reverse_nested).
  std::optional<FieldId> nested_scope() const;

  // Pushes an entry (none: back to the root level) until the guard drops.
  NestedScopeGuard enter_nested(std::optional<FieldId> field);

 private:
  friend class NestedScopeGuard;
  void exit_nested();

  const SegmentStore& store_;
  mutable std::mutex nested_scope_lock_;
  std::vector<std::optional<FieldId>> nested_scopes_;
};

}  // namespace kest::search
