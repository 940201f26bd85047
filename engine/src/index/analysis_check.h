#pragma once

// The analysis settings of an index as the facade checks them: analyzer
// names the mapping refers to, and settings read back from a commit.

#include <optional>
#include <string>

#include "analysis/analyzer.h"
#include "analysis/config.h"
#include "core/json.h"
#include "core/result.h"
#include "mapping/mapping.h"

namespace kest::index {

// The first analyzer reference the registry cannot resolve, walking the
// fields in id order and each field's "analyzer" before its
// "search_analyzer": "field "{name}": "{option}": {lookup message}". None
// when every reference resolves.
std::optional<std::string> unknown_analyzer(const mapping::Mapping& mapping,
                                            const analysis::AnalyzerRegistry& registry);

struct PersistedAnalysis {
  analysis::AnalysisConfig config;
  analysis::AnalyzerRegistry registry;
};

// Settings read from a commit, parsed and built: none without settings;
// IndexCorrupted "invalid analysis settings: {}" when they do not parse and
// "analysis settings cannot be rebuilt: {}" when no registry can be built.
Result<std::optional<PersistedAnalysis>> persisted_analysis(
    const std::optional<json::Value>& settings);

}  // namespace kest::index
