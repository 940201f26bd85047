/*
 * Builds the repr form of a text for the result classes in a single pass over its bytes. Quotes,
 * backslashes and control bytes are escaped; every other byte, including each byte of a multibyte
 * UTF-8 sequence, is copied unchanged.
 */
#include "results/quoted.h"

#include <cstdio>

namespace kest::python {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kest::python
