#include "query/multi_term/wildcard.h"

namespace kest::query::wildcard {

std::string wildcard_to_regex_unanchored(std::string_view pattern) {
  constexpr std::string_view kMeta = "$()+.[\\]^{|}";
  std::string out;
  out.reserve(pattern.size() * 2);
  // Byte by byte is character by character here: every byte of a multi-byte
  // UTF-8 character is above 0x7F, so none is taken for an ASCII wildcard.
  for (const char c : pattern) {
    if (c == '*') {
      out += ".*";
    } else if (c == '?') {
      out += '.';
    } else {
      if (kMeta.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

}  // namespace kest::query::wildcard
