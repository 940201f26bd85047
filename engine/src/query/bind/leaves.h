#pragma once

// The leaf queries that binding builds itself, for the term clause and for
// the rewrites of terms and match.

#include <memory>
#include <string>

#include "query/query.h"

namespace kest::query {

// A term query on the field for the exact value (never analysed).
std::unique_ptr<Query> make_term_query(std::string field, std::string value);

}  // namespace kest::query
