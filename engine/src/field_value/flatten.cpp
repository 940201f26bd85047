/*
 * Turns objects under unmapped keys into dotted leaf keys, and refuses documents nested too deep.
 * flatten_objects runs the depth check first, which lets expand_leaves recurse without a bound of
 * its own. It then scans once, so an object that needs no flattening is never copied. Entries that
 * need flattening go through expand_leaves, which hands each leaf to push_leaf. Every other entry
 * goes to push_leaf directly, so a dotted key and an object spelling the same name merge into one
 * array: {"a.b": 1, "a": {"b": 2}} gives {"a.b": [1, 2]}.
 */
#include "field_value/flatten.h"

#include <algorithm>
#include <string>
#include <utility>

namespace kest::field_value {

namespace {

bool exceeds_depth(const json::Value& value, size_t levels_left);

// An object's members, when the object itself is one of the `levels_left`
// levels still open. A key spells a level per dotted part, as {"a.b": v}
// stands for {"a": {"b": v}}, so that a dotted name is held to the depth of
// the document it stands for.
bool members_exceed_depth(const json::Object& object, size_t levels_left) {
  for (const auto& kv : object) {
    // Each dot is one more level the key itself spends. With levels_left 3, key "a.b" uses two
    // levels and leaves its value 3 - 1 - 1 = 1. A key whose dots already use up every open level
    // fails before its value is looked at.
    const auto dots = static_cast<size_t>(std::count(kv.key().begin(), kv.key().end(), '.'));
    if (dots >= levels_left) return true;
    if (exceeds_depth(kv.value(), levels_left - 1 - dots)) return true;
  }
  return false;
}

// Arrays spend a level just as objects do, so [[1]] under a key needs two levels below it; scalars
// never exceed.
bool exceeds_depth(const json::Value& value, size_t levels_left) {
  if (value.is_array()) {
    if (levels_left == 0) return true;
    for (const json::Value& e : value.get_array()) {
      if (exceeds_depth(e, levels_left - 1)) return true;
    }
  } else if (value.is_object()) {
    if (levels_left == 0) return true;
    return members_exceed_depth(value.get_object(), levels_left);
  }
  return false;
}

// Looks only one array deep: [[{...}]] does not count as holding an object, so such a value is
// pushed whole as a leaf.
bool holds_object(const json::Value& value) {
  if (value.is_object()) return true;
  if (!value.is_array()) return false;
  for (const json::Value& e : value.get_array()) {
    if (e.is_object()) return true;
  }
  return false;
}

bool is_mapped(const mapping::Mapping& mapping, std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return mapping.field_id(name).has_value();
  std::string full;
  full.reserve(prefix.size() + name.size());
  full.append(prefix).append(name);
  return mapping.field_id(full).has_value();
}

std::string_view key_of(const json::Object::value_type& kv) {
  return std::string_view(kv.key().data(), kv.key().size());
}

// Spreads an array one level into `into`, so merging [1, 2] and then 3 gives [1, 2, 3] rather than
// [[1, 2], 3].
void append_elements(json::Array& into, json::Value value) {
  if (value.is_array()) {
    for (json::Value& e : value.get_array()) into.push_back(std::move(e));
  } else {
    into.push_back(std::move(value));
  }
}

}  // namespace

Result<void> check_document_depth(const json::Object& object) {
  // The object itself is the first level.
  if (members_exceed_depth(object, kMaxDocumentDepth)) {
    return KestError::invalid_value("document nesting is deeper than " +
                                    std::to_string(kMaxDocumentDepth) + " levels");
  }
  return ok();
}

void push_leaf(json::Object& out, std::string_view key, json::Value value) {
  auto it = out.find(boost::json::string_view(key.data(), key.size()));
  if (it == out.end()) {
    out.emplace(boost::json::string_view(key.data(), key.size()), std::move(value));
    return;
  }
  // The merged array replaces the old value in place, which keeps the key where it was first seen.
  json::Array merged;
  append_elements(merged, std::move(it->value()));
  append_elements(merged, std::move(value));
  it->value() = std::move(merged);
}

void expand_leaves(json::Object& out, std::string_view name, const json::Value& value,
                   std::string_view prefix, const mapping::Mapping& mapping) {
  if (value.is_array()) {
    json::Array scalars;
    bool expanded = false;
    // Non-object elements stay under `name` as one array, each non-empty object spreads its
    // members under `name`, and empty objects add nothing. Object leaves are pushed before the
    // scalars: [1, {"b": 2}] under "a" gives "a.b": 2, then "a": [1].
    for (const json::Value& e : value.get_array()) {
      if (!e.is_object()) {
        scalars.push_back(e);
      } else if (!e.get_object().empty()) {
        expand_leaves(out, name, e, prefix, mapping);
        expanded = true;
      }
    }
    if (!scalars.empty()) {
      push_leaf(out, name, std::move(scalars));
    } else if (!expanded) {
      // Reached for an empty array, or one holding only empty objects, so the name still gets a
      // leaf.
      push_leaf(out, name, nullptr);
    }
    return;
  }
  const json::Object& object = value.get_object();
  // An empty object leaves a null leaf under its name instead of vanishing.
  if (object.empty()) {
    push_leaf(out, name, nullptr);
    return;
  }
  for (const auto& kv : object) {
    std::string child;
    child.reserve(name.size() + 1 + kv.key().size());
    child.append(name).append(".").append(key_of(kv));
    // A mapped child keeps its value whole even when it holds objects; the lookup uses prefix +
    // child, the full field name.
    if (holds_object(kv.value()) && !is_mapped(mapping, prefix, child)) {
      expand_leaves(out, child, kv.value(), prefix, mapping);
    } else {
      push_leaf(out, child, kv.value());
    }
  }
}

Result<std::optional<json::Object>> flatten_objects(const json::Object& object,
                                                    std::string_view prefix,
                                                    const mapping::Mapping& mapping) {
  KEST_TRY(check_document_depth(object));
  auto needs_flattening = [&](const json::Object::value_type& kv) {
    std::string_view key = key_of(kv);
    // The top-level _id is never flattened, whatever its value.
    if (prefix.empty() && key == mapping::kIdField) return false;
    return holds_object(kv.value()) && !is_mapped(mapping, prefix, key);
  };
  bool any = false;
  for (const auto& kv : object) {
    if (needs_flattening(kv)) {
      any = true;
      break;
    }
  }
  // The empty optional tells the caller to read the object as it is.
  if (!any) return std::optional<json::Object>();
  json::Object out;
  for (const auto& kv : object) {
    if (needs_flattening(kv)) {
      expand_leaves(out, key_of(kv), kv.value(), prefix, mapping);
    } else {
      push_leaf(out, key_of(kv), kv.value());
    }
  }
  return std::optional<json::Object>(std::move(out));
}

}  // namespace kest::field_value
