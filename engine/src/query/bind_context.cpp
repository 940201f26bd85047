#include "query/bind_context.h"

#include "search/searcher.h"

namespace kest::query {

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

}  // namespace kest::query
