/*
 * Checks a mapping's analyzer names against a registry and rebuilds analysis settings read from a
 * commit. unknown_analyzer reports the first name that fails lookup; persisted_analysis parses the
 * stored JSON, then builds a registry from it, turning either failure into a corruption error.
 */
#include "index/analysis_check.h"

#include <string_view>

namespace kest::index {

std::optional<std::string> unknown_analyzer(const mapping::Mapping& mapping,
                                            const analysis::AnalyzerRegistry& registry) {
  for (const mapping::FieldMapping& field : mapping.fields()) {
    // Pairs each option's name with a pointer to the field's setting, so one loop checks
    // "analyzer" before "search_analyzer" without copying the strings.
    const std::pair<std::string_view, const std::optional<std::string>*> options[] = {
        {"analyzer", &field.analyzer}, {"search_analyzer", &field.search_analyzer}};
    for (const auto& [option, name] : options) {
      if (!name->has_value()) continue;
      Result<const analysis::Analyzer*> found = registry.get(**name);
      // Only a failed name lookup is a bad reference; the registry has no
      // other failure today, and one would not be the mapping's fault.
      if (found || found.error().kind() != ErrorKind::InvalidQuery) continue;
      return "field \"" + field.name + "\": \"" + std::string(option) + "\": " +
             found.error().message();
    }
  }
  return std::nullopt;
}

Result<std::optional<PersistedAnalysis>> persisted_analysis(
    const std::optional<json::Value>& settings) {
  // Absent settings are not an error: the empty optional leaves callers to use a default registry.
  if (!settings) return std::optional<PersistedAnalysis>{};
  auto config = analysis::AnalysisConfig::from_json(*settings);
  if (!config) return KestError::corrupted("invalid analysis settings: " + config.message());
  auto registry = config->build_registry(analysis::SettingsSource::Stored);
  if (!registry) {
    return KestError::corrupted("analysis settings cannot be rebuilt: " + registry.message());
  }
  return std::optional<PersistedAnalysis>(
      PersistedAnalysis{std::move(config).value(), std::move(registry).value()});
}

}  // namespace kest::index
