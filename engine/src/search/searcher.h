#pragma once

// The searcher that queries bind to: the snapshot of one search.
//
// It holds nothing that binding changes, so the worker threads of a search
// and concurrent bindings share it without locks; the nested scope of the
// clause being bound travels in the binding's own context
// (query/bind_context.h).

#include <optional>
#include <string_view>

#include "core/ids.h"
#include "core/result.h"
#include "search/segment_store.h"

namespace kest::search {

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
  // nested field E (none at the root level), path must start with E's full
  // name followed by ".", else "{label}: "{path}" is not under the enclosing
  // nested path "{E}"".
  Result<FieldId> nested_field(std::string_view label, std::string_view path,
                               std::optional<FieldId> enclosing) const;

 private:
  const SegmentStore& store_;
};

}  // namespace kest::search
