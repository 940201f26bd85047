#include "exec/source_filter.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "core/json_reader.h"

namespace kest::exec {

namespace {

using json::ObjectReader;
using json::view;

// A name holding "*" reads as a wildcard, which this engine lacks: it would
// match no key and answer {} for every hit, so it is refused, naming it and
// the member ("_source", "_source.includes", "fields") that holds it.
Result<std::string> field_name(const json::String& s, std::string_view member) {
  const std::string_view name = view(s);
  if (name.find('*') == std::string_view::npos) return std::string(name);
  std::string message(member);
  message += ": \"";
  json::write_quoted_text(name, message);
  message += "\" holds a wildcard; name each top-level key exactly (there are no wildcards)";
  return KestError::invalid_query(std::move(message));
}

// Each element must be a field name: a number among them would otherwise be
// dropped, and the filter would return another part of the source than the
// one asked for. label and entries word the refusal ("{label}: {entries}[]
// entries must be field names, got {value}").
Result<std::vector<std::string>> field_names(const json::Array& array, std::string_view label,
                                             std::string_view entries,
                                             std::string_view member) {
  std::vector<std::string> out;
  out.reserve(array.size());
  for (const json::Value& e : array) {
    const json::String* s = e.if_string();
    if (s == nullptr) {
      std::string message = std::string(label) + ": " + std::string(entries) +
                            "[] entries must be field names, got ";
      json::write_quoted(e, message);
      return KestError::invalid_query(std::move(message));
    }
    KEST_ASSIGN_OR_RETURN(std::string name, field_name(*s, member));
    out.push_back(std::move(name));
  }
  return out;
}

// "includes" or "excludes" of the object form: a name or a list of names;
// absent or null, none.
Result<std::vector<std::string>> pattern_member(ObjectReader& r, std::string_view key) {
  const json::Value* v = r.get_present(key);
  if (v == nullptr) return std::vector<std::string>();
  const std::string member = "_source." + std::string(key);
  if (const json::String* s = v->if_string()) {
    KEST_ASSIGN_OR_RETURN(std::string name, field_name(*s, member));
    return std::vector<std::string>{std::move(name)};
  }
  if (const json::Array* array = v->if_array()) return field_names(*array, "_source", key, member);
  return json::type_error("_source", key, "a field name or a list of field names", *v);
}

// A member's path is the keys from the top joined by dots, arrays passed
// through: {"user": {"profile.secret": 1}} and {"user.profile": {"secret":
// 1}} both hold user.profile.secret. A name selects every member whose path
// is the name or lies under it, however the path is split into keys, so a
// dotted exclude hides the member whatever mix of nested objects and dotted
// keys leads to it; a member whose path lies above a name is walked into.
enum class Reach : uint8_t { None, Selected, Above };

Reach reach(const std::vector<std::string>& names, std::string_view path) {
  Reach out = Reach::None;
  for (const std::string& name : names) {
    const std::string_view n = name;
    if (path.starts_with(n) && (path.size() == n.size() || path[n.size()] == '.')) {
      return Reach::Selected;
    }
    if (n.size() > path.size() && n.starts_with(path) && n[path.size()] == '.') {
      out = Reach::Above;
    }
  }
  return out;
}

std::string member_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string path;
  path.reserve(parent.size() + 1 + key.size());
  path.append(parent);
  path += '.';
  path.append(key);
  return path;
}

std::optional<json::Value> kept(const json::Value& value, const std::vector<std::string>& names,
                                std::string_view path);

// The members the names reach, in the object's order; a member walked into
// keeps only what lies under it, and is left out when that is nothing.
// parent is the object's own path (empty at the top, where every key
// starts a path).
json::Object kept_members(const json::Object& object, const std::vector<std::string>& names,
                          std::string_view parent) {
  json::Object out;
  for (const auto& member : object) {
    const std::string path =
        member_path(parent, std::string_view(member.key().data(), member.key().size()));
    switch (reach(names, path)) {
      case Reach::Selected: out.emplace(member.key(), member.value()); break;
      case Reach::Above:
        if (std::optional<json::Value> inner = kept(member.value(), names, path)) {
          out.emplace(member.key(), std::move(*inner));
        }
        break;
      case Reach::None: break;
    }
  }
  return out;
}

// An array's objects are each followed along the path, as the object form
// of the same member would be.
std::optional<json::Value> kept(const json::Value& value, const std::vector<std::string>& names,
                                std::string_view path) {
  if (const json::Object* object = value.if_object()) {
    json::Object out = kept_members(*object, names, path);
    if (out.empty()) return std::nullopt;
    return json::Value(std::move(out));
  }
  if (const json::Array* array = value.if_array()) {
    json::Array out;
    for (const json::Value& e : *array) {
      if (std::optional<json::Value> inner = kept(e, names, path)) out.push_back(std::move(*inner));
    }
    if (out.empty()) return std::nullopt;
    return json::Value(std::move(out));
  }
  return std::nullopt;
}

json::Value dropped(const json::Value& value, const std::vector<std::string>& names,
                    std::string_view path);

json::Object dropped_members(const json::Object& object, const std::vector<std::string>& names,
                             std::string_view parent) {
  json::Object out;
  for (const auto& member : object) {
    const std::string path =
        member_path(parent, std::string_view(member.key().data(), member.key().size()));
    switch (reach(names, path)) {
      case Reach::Selected: break;
      case Reach::Above: out.emplace(member.key(), dropped(member.value(), names, path)); break;
      case Reach::None: out.emplace(member.key(), member.value()); break;
    }
  }
  return out;
}

json::Value dropped(const json::Value& value, const std::vector<std::string>& names,
                    std::string_view path) {
  if (const json::Object* object = value.if_object()) return dropped_members(*object, names, path);
  if (const json::Array* array = value.if_array()) {
    json::Array out;
    out.reserve(array->size());
    for (const json::Value& e : *array) out.push_back(dropped(e, names, path));
    return out;
  }
  return value;
}

}  // namespace

Result<SourceFilter> parse_source_filter(const json::Value* value) {
  if (value == nullptr || value->is_null()) return SourceFilter{SourceFilter::Whole{}};
  if (value->is_bool()) {
    return value->get_bool() ? SourceFilter{SourceFilter::Whole{}}
                             : SourceFilter{SourceFilter::None{}};
  }
  if (const json::String* s = value->if_string()) {
    KEST_ASSIGN_OR_RETURN(std::string name, field_name(*s, "_source"));
    return SourceFilter{SourceFilter::Include{{std::move(name)}}};
  }
  if (const json::Array* array = value->if_array()) {
    KEST_ASSIGN_OR_RETURN(std::vector<std::string> keys, field_names(*array, "search", "_source", "_source"));
    return SourceFilter{SourceFilter::Include{std::move(keys)}};
  }
  if (value->is_object()) {
    ObjectReader r(value->get_object(), "_source");
    r.get("includes");
    r.get("excludes");
    KEST_TRY(r.finish());
    KEST_ASSIGN_OR_RETURN(std::vector<std::string> includes, pattern_member(r, "includes"));
    KEST_ASSIGN_OR_RETURN(std::vector<std::string> excludes, pattern_member(r, "excludes"));
    return SourceFilter{SourceFilter::IncludeExclude{std::move(includes), std::move(excludes)}};
  }
  return json::type_error("search", "_source",
                                   "a boolean, a field name, a list of field names or an object "
                                   "of \"includes\" and \"excludes\"",
                                   *value);
}

Result<HitOutput> parse_hit_output(const json::Value* source, const json::Value* fields) {
  HitOutput output;
  KEST_ASSIGN_OR_RETURN(output.source, parse_source_filter(source));
  if (fields == nullptr || fields->is_null()) return output;
  const json::Array* names = fields->if_array();
  if (names == nullptr) {
    return json::type_error("search", "fields", "a list of field names", *fields);
  }
  KEST_ASSIGN_OR_RETURN(output.fields, field_names(*names, "search", "fields", "fields"));
  return output;
}

std::optional<json::Value> filter_source(const json::Value& source, const SourceFilter& filter) {
  if (std::holds_alternative<SourceFilter::Whole>(filter.filter)) return source;
  if (std::holds_alternative<SourceFilter::None>(filter.filter)) return std::nullopt;
  const json::Object* object = source.if_object();
  if (object == nullptr) return std::nullopt;
  if (const auto* include = std::get_if<SourceFilter::Include>(&filter.filter)) {
    return json::Value(kept_members(*object, include->keys, ""));
  }
  const auto& both = std::get<SourceFilter::IncludeExclude>(filter.filter);
  if (both.includes.empty()) return json::Value(dropped_members(*object, both.excludes, ""));
  return json::Value(
      dropped_members(kept_members(*object, both.includes, ""), both.excludes, ""));
}

}  // namespace kest::exec
