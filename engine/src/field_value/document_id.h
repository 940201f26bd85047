#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace kest::field_value {

// The document's top-level "_id": none when absent or null; a string as it
// is; a number as its compact JSON text. Anything else fails with
// InvalidValue "field '_id': {} is not a string".
Result<std::optional<std::string>> document_id(const json::Object& document);

}  // namespace kest::field_value
