#pragma once

// Dynamic mapping over one document: the keys the mapping does not know, at
// the top level and inside the objects of nested fields, get fields (under
// dynamic true), are skipped (false) or fail the document (strict).

#include <optional>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/json.h"
#include "core/result.h"
#include "mapping/mapping.h"

namespace kest::field_value {

// Adds fields for the unmapped keys of `document` and returns their ids in
// the order added: first the top-level keys of the flattened document (a
// text field directly followed by its ".keyword" sub-field), then, nested
// field by nested field in id order, the keys of each child object, each
// child's own nested children right after it. Every failure is InvalidValue;
// the fields added before it stay in the mapping and the caller cuts the
// mapping back to its count before the document.
Result<std::vector<FieldId>> infer_document_fields(const json::Object& document,
                                                   mapping::Mapping& mapping);

// The unmapped keys of one flattened object under `prefix` (empty at the
// top level, where "_id" is skipped; the nested field's name plus "."
// inside a nested object).
Result<std::vector<FieldId>> infer_unmapped_fields(const json::Object& object,
                                                   std::string_view prefix,
                                                   mapping::Mapping& mapping);

// The unmapped keys inside the child objects of the nested fields that
// `enclosing` encloses directly (the roots when none; nothing when it is not
// a nested field), appended to `added`. Non-object elements of a nested
// field's array are skipped here; the document walk refuses them.
Result<void> infer_nested_fields_under(const json::Object& object, size_t prefix_length,
                                       std::optional<FieldId> enclosing,
                                       mapping::Mapping& mapping, std::vector<FieldId>& added);

}  // namespace kest::field_value
