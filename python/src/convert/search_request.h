#pragma once

// A search request read straight from its Python form into the parsed
// request, for the simple requests a caller repeats: a request that only
// pages through every document in field order, or a plain full-text search,
// touches a few dicts, and building and parsing its JSON tree would be most
// of the search's work with cold caches, or a tenth of it.

#include <cstdint>
#include <optional>

#include "binding/python.h"
#include "exec/search_expression.h"

namespace kest::python {

// The request parsed, when it is a dict (exactly) holding only these
// members, each of exactly these built-in types:
//   query         {"match_all": {}}, {"match": {str: str}} or
//                 {"match_phrase": {str: str}}
//   sort          a str, or a list of str and one-member {str: "asc"|"desc"}
//   size, from    int, 0 to 2^63 - 1
//   search_after  a list of None, bool, int (64-bit), finite float and str
// with every text at most 64 KiB and every list at most 64 items. None for
// any other request, which the JSON parser reads (and refuses with
// its own messages when it must): the result equals the JSON parser's for
// every request read here. Runs no Python code and leaves no exception set.
std::optional<exec::SearchExpression> read_simple_search(PyObject* request,
                                                           uint64_t default_size);

}  // namespace kest::python
