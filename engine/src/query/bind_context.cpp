/*
 * Keeps the first scoring fault across threads, and the nested-scope stack that enter_nested
 * pushes and its guard pops on drop.
 */
#include "query/bind_context.h"

#include <string>
#include <utility>

#include "search/searcher.h"

namespace kest::query {

void ScoreFaults::record(std::string message) {
  // Once a message is kept, later callers leave after one load, without taking the lock.
  if (recorded_.load(std::memory_order_acquire)) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  // Checked again under the lock, so only one of two racing callers writes first_.
  if (recorded_.load(std::memory_order_relaxed)) return;
  first_ = std::move(message);
  recorded_.store(true, std::memory_order_release);
}

Result<void> ScoreFaults::outcome() const {
  // Pairs with record's release store, so first_ is complete once the flag is seen.
  if (!recorded_.load(std::memory_order_acquire)) return ok();
  const std::lock_guard<std::mutex> lock(mutex_);
  return KestError::invalid_query(first_);
}

NestedScopeGuard::~NestedScopeGuard() {
  if (context_ != nullptr && !context_->scopes_.empty()) context_->scopes_.pop_back();
}

Result<FieldId> BindContext::nested_field(std::string_view label, std::string_view path) const {
  return searcher_.nested_field(label, path, nested_scope());
}

NestedScopeGuard BindContext::enter_nested(std::optional<FieldId> field) {
  scopes_.push_back(field);
  return NestedScopeGuard(*this);
}

std::shared_ptr<ScoreFaults> BindContext::score_faults() {
  if (!score_faults_) score_faults_ = std::make_shared<ScoreFaults>();
  return score_faults_;
}

Result<void> BindContext::score_outcome() const {
  return score_faults_ ? score_faults_->outcome() : ok();
}

}  // namespace kest::query
