#pragma once

// Objects under unmapped keys become dotted leaves: {"a": {"b": 1}} is read
// as {"a.b": 1} unless "a" is a mapped field. Mapped fields (nested,
// geo_point and any other) keep their values whole.

#include <optional>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "mapping/mapping.h"

namespace kest::field_value {

// Containers (arrays and objects) nested deeper than the engine's JSON depth
// limit; the walk recurses once per level, so deeper values are refused
// before any walk starts. A dotted key counts a level per part, as the
// levels of a field name do.
inline constexpr size_t kMaxDocumentDepth = json::kMaxDepth;
static_assert(kMaxDocumentDepth == mapping::kMaxNameLevels);

// InvalidValue "document nesting is deeper than 512 levels" when the object
// (the first level) holds containers nested deeper than kMaxDocumentDepth,
// a key of n dotted parts counting as n levels of objects.
Result<void> check_document_depth(const json::Object& object);

// The flattened copy of `object`, or none when no entry needs flattening
// (the caller keeps the object). `prefix` is empty for a document and the
// nested field's name plus "." for a nested child. An entry needs flattening
// when its key is not the top-level "_id", its value is an object or an
// array holding an object, and prefix + key is not mapped. Fails only on
// the depth limit.
Result<std::optional<json::Object>> flatten_objects(const json::Object& object,
                                                    std::string_view prefix,
                                                    const mapping::Mapping& mapping);

// Adds the leaves of one value that needs flattening, named from `name`
// (relative to `prefix`). REQUIRES: the value passed check_document_depth.
void expand_leaves(json::Object& out, std::string_view name, const json::Value& value,
                   std::string_view prefix, const mapping::Mapping& mapping);

// Appends a leaf; a key already present gets an array of the old values
// followed by the new ones, at the key's first position.
void push_leaf(json::Object& out, std::string_view key, json::Value value);

}  // namespace kest::field_value
