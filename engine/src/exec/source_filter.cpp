#include "exec/source_filter.h"

#include <span>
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
  message += name;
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

// One name's selections: the top-level key it spells and, when it holds a
// dot, the member at the object path its dots separate ("user.name" is both
// the key "user.name" and "name" inside "user"). A dotted exclude is how a
// caller hides a nested member, so reading it only as a key would leave the
// member shown.
using Path = std::vector<std::string_view>;
using Paths = std::vector<std::span<const std::string_view>>;

std::vector<Path> selections(const std::vector<std::string>& names) {
  std::vector<Path> out;
  out.reserve(names.size() * 2);
  for (const std::string& name : names) {
    out.push_back(Path{name});
    if (name.find('.') == std::string::npos) continue;
    Path path;
    size_t begin = 0;
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', begin)) {
      path.emplace_back(name.data() + begin, dot - begin);
      begin = dot + 1;
    }
    path.emplace_back(name.data() + begin, name.size() - begin);
    out.push_back(std::move(path));
  }
  return out;
}

Paths spans(const std::vector<Path>& paths) {
  return Paths(paths.begin(), paths.end());
}

// Whether a path ends at key, and the rest of the paths that pass through it.
bool ends_at(const Paths& paths, std::string_view key, Paths& through) {
  through.clear();
  for (const auto& path : paths) {
    if (path.front() != key) continue;
    if (path.size() == 1) return true;
    through.push_back(path.subspan(1));
  }
  return false;
}

std::optional<json::Value> kept(const json::Value& value, const Paths& paths);

// The members the paths reach, in the object's order; a member passed
// through keeps only what lies under it, and is left out when that is
// nothing.
json::Object kept_members(const json::Object& object, const Paths& paths) {
  json::Object out;
  Paths through;
  for (const auto& member : object) {
    const std::string_view key(member.key().data(), member.key().size());
    if (ends_at(paths, key, through)) {
      out.emplace(member.key(), member.value());
    } else if (!through.empty()) {
      if (std::optional<json::Value> inner = kept(member.value(), through)) {
        out.emplace(member.key(), std::move(*inner));
      }
    }
  }
  return out;
}

// An array's objects are each followed along the path, as the object form
// of the same member would be.
std::optional<json::Value> kept(const json::Value& value, const Paths& paths) {
  if (const json::Object* object = value.if_object()) {
    json::Object out = kept_members(*object, paths);
    if (out.empty()) return std::nullopt;
    return json::Value(std::move(out));
  }
  if (const json::Array* array = value.if_array()) {
    json::Array out;
    for (const json::Value& e : *array) {
      if (std::optional<json::Value> inner = kept(e, paths)) out.push_back(std::move(*inner));
    }
    if (out.empty()) return std::nullopt;
    return json::Value(std::move(out));
  }
  return std::nullopt;
}

json::Value dropped(const json::Value& value, const Paths& paths);

json::Object dropped_members(const json::Object& object, const Paths& paths) {
  json::Object out;
  Paths through;
  for (const auto& member : object) {
    const std::string_view key(member.key().data(), member.key().size());
    if (ends_at(paths, key, through)) continue;
    out.emplace(member.key(), through.empty() ? member.value() : dropped(member.value(), through));
  }
  return out;
}

json::Value dropped(const json::Value& value, const Paths& paths) {
  if (const json::Object* object = value.if_object()) return dropped_members(*object, paths);
  if (const json::Array* array = value.if_array()) {
    json::Array out;
    out.reserve(array->size());
    for (const json::Value& e : *array) out.push_back(dropped(e, paths));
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
    const std::vector<Path> keys = selections(include->keys);
    return json::Value(kept_members(*object, spans(keys)));
  }
  const auto& both = std::get<SourceFilter::IncludeExclude>(filter.filter);
  const std::vector<Path> includes = selections(both.includes);
  const std::vector<Path> excludes = selections(both.excludes);
  if (both.includes.empty()) return json::Value(dropped_members(*object, spans(excludes)));
  return json::Value(dropped_members(kept_members(*object, spans(includes)), spans(excludes)));
}

}  // namespace kest::exec
