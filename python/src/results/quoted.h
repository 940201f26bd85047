#pragma once

// Texts as the result classes' reprs show them.

#include <string>
#include <string_view>

namespace kest::python {

// The text as a double-quoted literal with quotes, backslashes and control
// characters escaped (\n, \r, \t, \0, others as \u{hex}); other bytes as
// they are.
std::string quoted(std::string_view text);

}  // namespace kest::python
