/*
 * Builds the debug text of segment and field ids: the type name around the value, printed in
 * decimal or as a 0x-prefixed lowercase hex number.
 */
#include "core/ids.h"

#include <cstdio>

namespace kest {

namespace {
std::string number(uint64_t v, bool hex) {
  if (!hex) return std::to_string(v);
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}
}  // namespace

std::string SegmentId::debug(bool hex) const { return "SegmentId(" + number(value, hex) + ")"; }
std::string FieldId::debug(bool hex) const { return "FieldId(" + number(value, hex) + ")"; }

}  // namespace kest
