#pragma once

// A readable text form of walk results, so that test tables can state the
// expected tokens (text, position, offsets), column values, vectors and
// presence of a document in a few lines.

#include <string>
#include <vector>

#include "field_value/document_fields.h"
#include "mapping/mapping.h"

namespace kest::field_value::testing {

// One line per entry, in list order:
//   "T name: text@position[start,end] ..."   tokens ("text@position" packed)
//   "C name: k'text' | i5 | f2.5 | btrue"    one line per column value
//   "V name: [1,2,3]"                        vectors
//   "P name"                                  presence ids
std::string render(const mapping::Mapping& mapping, const DocumentFields& fields);

// Each child as "child <nested field>" followed by its indented lines.
std::string render(const mapping::Mapping& mapping, const std::vector<NestedChild>& children);

}  // namespace kest::field_value::testing
