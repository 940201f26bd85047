#pragma once

// A document's nested child documents, each read like a document under its
// nested field's prefix.

#include <vector>

#include "analysis/analyzer.h"
#include "core/json.h"
#include "core/result.h"
#include "field_value/document_fields.h"
#include "field_value/field_reader.h"
#include "mapping/mapping.h"

namespace kest::field_value {

// The children of `document` in pre-order: each child, then all of its own
// nested descendants, then the next child; the document itself is not in
// the list. A nested field's value may be an object (one child) or an array
// of objects (null elements skipped); anything else fails with
// InvalidValue "field '{}': {} is not an array of objects (nested field)".
// Each child's tokens come in `form` (field_reader.h).
Result<std::vector<NestedChild>> nested_children(const json::Object& document,
                                                 const mapping::Mapping& mapping,
                                                 const analysis::AnalyzerRegistry& registry,
                                                 TokenForm form = TokenForm::Tokens);

}  // namespace kest::field_value
