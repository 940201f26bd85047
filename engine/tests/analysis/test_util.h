#pragma once

// Helpers shared by the analysis tests.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "analysis/analyzer.h"
#include "analysis/config.h"
#include "analysis/token.h"
#include "core/json.h"

namespace kest::analysis {

inline void PrintTo(const Token& t, std::ostream* os) {
  *os << "{\"" << t.text << "\", " << t.start_offset << ", " << t.end_offset << ", "
      << t.position << "}";
}

inline void PrintTo(const OffsetCorrection& c, std::ostream* os) {
  *os << "(" << c.offset << ", " << c.delta << ", " << c.written << ")";
}

// The registry of an index whose analysis settings are `settings_json`.
inline AnalyzerRegistry registry_from(const std::string& settings_json) {
  auto value = json::parse(settings_json);
  EXPECT_TRUE(value.has_value()) << settings_json;
  auto config = AnalysisConfig::from_json(value.value());
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.message());
  auto registry = config.value().build_registry();
  EXPECT_TRUE(registry.has_value()) << (registry ? "" : registry.message());
  return std::move(registry).value();
}

// The message with which building `settings_json` fails, or "" when it
// builds.
inline std::string build_failure(const std::string& settings_json) {
  auto value = json::parse(settings_json);
  EXPECT_TRUE(value.has_value()) << settings_json;
  auto config = AnalysisConfig::from_json(value.value());
  if (!config) return "from_json: " + config.message();
  auto registry = config.value().build_registry();
  return registry ? "" : registry.message();
}

}  // namespace kest::analysis
