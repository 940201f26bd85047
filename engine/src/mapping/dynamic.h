#pragma once

// Types and field records for document keys that the mapping does not know,
// when the mapping's dynamic mode is true. The walk that finds such keys in a
// document lives with the document walk (field_value), which owns flattening.

#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "mapping/field_mapping.h"

namespace kest::mapping {

// The type a new field gets from its first value: boolean, long (any JSON
// integer), double (any other number), or for a string long or double (with
// numeric detection, on the trimmed text), date (with date detection: a
// dashed year-month-day prefix that the date parser accepts) or else text.
// Null, objects, empty arrays and arrays of nulls give none; an array gives
// the type of its first non-null element. An array whose first non-null
// element is an array fails with InvalidValue. `name` is used in messages
// only.
Result<std::optional<FieldType>> infer_field_type(std::string_view name, const json::Value& value,
                                                  bool date_detection, bool numeric_detection);

// The records of a new dynamic field: the field with its type's defaults and,
// for text, its sub-field "<name>.keyword" (keyword, store off), in that
// order so that the sub-field directly follows its parent.
std::vector<FieldMapping> dynamic_field_mappings(std::string_view name, FieldType field_type);

}  // namespace kest::mapping
