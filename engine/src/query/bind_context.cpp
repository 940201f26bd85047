#include "query/bind_context.h"

#include "core/check.h"
#include "search/searcher.h"

namespace kest::query {

NestedScopeGuard::~NestedScopeGuard() {
  if (context_ == nullptr) return;
  KEST_CHECK_MSG(context_->depth_ == depth_, "nested scope guards drop in reverse order");
  context_->scope_ = enclosing_;
  --context_->depth_;
}

Result<FieldId> BindContext::nested_field(std::string_view label, std::string_view path) const {
  return searcher_.nested_field(label, path, scope_);
}

NestedScopeGuard BindContext::enter_nested(std::optional<FieldId> field) {
  NestedScopeGuard guard(*this, scope_, ++depth_);
  scope_ = field;
  return guard;
}

}  // namespace kest::query
