#pragma once

// The JSON form of a mapping, in both directions. The written form is what
// every commit stores and what open parses again, so parsing the written form
// of any mapping gives the same fields in the same order (the same ids), the
// same options and the same switches.

#include "core/json.h"
#include "core/result.h"
#include "mapping/mapping.h"

namespace kest::mapping {

// Parses a mapping body and validates it. Accepted shapes: the wrapper form
// {"mappings": {...}, "settings": {...}} and the bare form (the mappings
// object itself, which may also hold "settings"); "settings" may hold only
// "analysis", which is not examined here. Keys the mapping vocabulary knows
// but the engine does not implement are refused, never ignored.
//
// Beyond the per-key checks and Mapping::validate, a body is refused when a
// field name is empty, has an empty dotted segment or is longer than
// kMaxFieldNameBytes, when two fields get one full name, when it declares
// "_id" as anything but {"type": "keyword"} (or uses "_id" as an object or a
// copy_to target), and when its fields and "_id" together exceed kMaxFields.
// dense_vector, geo_point and geo_shape fields are refused as not yet
// supported. Every failure is InvalidQuery; nothing of a failing body is kept.
Result<Mapping> from_json(const json::Value& body);

// The written form: {"mappings": {["dynamic"], ["date_detection"],
// ["numeric_detection"], "properties"}}, each field keyed by its full name
// with only the options that differ from its type's defaults, sub-fields
// under their parent's "fields". Never fails.
json::Value to_json(const Mapping& mapping);

// The written form with the index's analysis settings beside it:
// {"mappings": {...}, "settings": {"analysis": <analysis>}}, the body that
// from_json reads back and analysis_settings takes apart.
json::Value to_json(const Mapping& mapping, const json::Value& analysis);

// The "analysis" member of the body's top-level "settings", or nullptr.
// REQUIRES: the body passed from_json.
const json::Value* analysis_settings(const json::Value& body);

// Test-only hooks.
// from_json without the refusal of field types whose values the engine
// cannot index yet, so that their parsing and written form can be tested.
Result<Mapping> test_from_json_all_types(const json::Value& body);

}  // namespace kest::mapping
