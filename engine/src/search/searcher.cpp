#include "search/searcher.h"

#include <string>

#include "mapping/mapping.h"

namespace kest::search {

NestedScopeGuard::~NestedScopeGuard() {
  if (searcher_ != nullptr) searcher_->exit_nested();
}

Result<FieldId> Searcher::nested_field(std::string_view label, std::string_view path) const {
  const mapping::Mapping* mapping = store_.mapping();
  if (mapping == nullptr) {
    return KestError::invalid_query(std::string(label) + ": index has no mapping");
  }
  const std::optional<FieldId> id = mapping->field_id(path);
  if (!id || !mapping->field(*id).field_type.is(mapping::FieldKind::Nested)) {
    return KestError::invalid_query(std::string(label) + ": \"" + std::string(path) +
                                    "\" is not a nested field");
  }
  if (const std::optional<FieldId> enclosing = nested_scope()) {
    const std::string& outer = mapping->field(*enclosing).name;
    const bool under = path.size() > outer.size() && path.starts_with(outer) &&
                       path[outer.size()] == '.';
    if (!under) {
      return KestError::invalid_query(std::string(label) + ": \"" + std::string(path) +
                                      "\" is not under the enclosing nested path \"" + outer +
                                      "\"");
    }
  }
  return *id;
}

std::optional<FieldId> Searcher::nested_scope() const {
  std::lock_guard<std::mutex> lock(nested_scope_lock_);
  if (nested_scopes_.empty()) return std::nullopt;
  return nested_scopes_.back();
}

NestedScopeGuard Searcher::enter_nested(std::optional<FieldId> field) {
  {
    std::lock_guard<std::mutex> lock(nested_scope_lock_);
    nested_scopes_.push_back(field);
  }
  return NestedScopeGuard(*this);
}

void Searcher::exit_nested() {
  std::lock_guard<std::mutex> lock(nested_scope_lock_);
  if (!nested_scopes_.empty()) nested_scopes_.pop_back();
}

}  // namespace kest::search
