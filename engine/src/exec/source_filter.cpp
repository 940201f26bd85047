#include "exec/source_filter.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace kest::exec {

namespace {

std::vector<std::string> string_elements(const json::Value* value) {
  std::vector<std::string> out;
  const json::Array* array = value == nullptr ? nullptr : value->if_array();
  if (array == nullptr) return out;
  for (const json::Value& e : *array) {
    if (const json::String* s = e.if_string()) out.emplace_back(s->data(), s->size());
  }
  return out;
}

bool holds(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

template <typename Keep>
std::optional<json::Value> select(const json::Value& source, Keep keep) {
  const json::Object* object = source.if_object();
  if (object == nullptr) return std::nullopt;
  json::Object out;
  for (const auto& member : *object) {
    const std::string_view key(member.key().data(), member.key().size());
    if (keep(key)) out.emplace(member.key(), member.value());
  }
  return json::Value(std::move(out));
}

}  // namespace

SourceFilter parse_source_filter(const json::Value* value) {
  if (value == nullptr) return {SourceFilter::Whole{}};
  if (value->is_bool()) {
    return value->get_bool() ? SourceFilter{SourceFilter::Whole{}}
                             : SourceFilter{SourceFilter::None{}};
  }
  if (const json::String* s = value->if_string()) {
    return {SourceFilter::Include{{std::string(s->data(), s->size())}}};
  }
  if (value->is_array()) return {SourceFilter::Include{string_elements(value)}};
  if (const json::Object* o = value->if_object()) {
    return {SourceFilter::IncludeExclude{string_elements(o->if_contains("includes")),
                                         string_elements(o->if_contains("excludes"))}};
  }
  return {SourceFilter::Whole{}};
}

std::optional<json::Value> filter_source(const json::Value& source, const SourceFilter& filter) {
  if (std::holds_alternative<SourceFilter::Whole>(filter.filter)) return source;
  if (std::holds_alternative<SourceFilter::None>(filter.filter)) return std::nullopt;
  if (const auto* include = std::get_if<SourceFilter::Include>(&filter.filter)) {
    return select(source, [&](std::string_view key) { return holds(include->keys, key); });
  }
  const auto& both = std::get<SourceFilter::IncludeExclude>(filter.filter);
  return select(source, [&](std::string_view key) {
    return (both.includes.empty() || holds(both.includes, key)) && !holds(both.excludes, key);
  });
}

}  // namespace kest::exec
