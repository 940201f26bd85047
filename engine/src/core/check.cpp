#include "core/check.h"

namespace kest {

void check_failed(const char* condition, const char* file, int line, const std::string& detail) {
  std::string msg = std::string("internal error: check failed: ") + condition + " at " + file +
                    ":" + std::to_string(line);
  if (!detail.empty()) msg += ": " + detail;
  throw InternalError(msg);
}

}  // namespace kest
