#pragma once

// The analysis settings of an index ("settings" -> "analysis"): parsed from
// and written back to JSON as the user wrote them, and built into the
// index's AnalyzerRegistry. Definitions are only examined by the build, which
// runs at index creation, open and every reader refresh. New settings build
// every definition, so a bad one is reported even when no analyzer names it;
// stored settings build only the components their analyzers name.
//
// Failures are plain message texts (SettingsResult): the facade reports them
// as InvalidQuery at creation and IndexCorrupted when stored settings fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analyzer.h"
#include "analysis/ngram_tokenizer.h"
#include "analysis/settings_result.h"
#include "core/json.h"

namespace kest::analysis {

// Limits on settings whose output grows with the setting, checked when the
// registry is built. An n-gram tokenizer or filter makes (max - min + 1)
// grams of up to max_gram characters per character of input, so both the
// span and the gram length are bounded; an edge n-gram makes at most
// (max - min + 1) prefixes per word, so only its span is. Shingle sizes are
// bounded by kMaxShingleSize (filter.h), path depth by
// kMaxPathHierarchyDepth (tokenizer.h).
inline constexpr uint64_t kMaxNGramSpan = 8;
inline constexpr uint64_t kMaxNGramLength = 64;
inline constexpr uint64_t kMaxEdgeNGramSpan = 32;

// Where settings being built come from. Stored settings (read back from a
// commit) are read as earlier versions wrote and read them: an option of the
// wrong JSON type gives its default and a list entry that is not a string is
// skipped, and an option the component does not take is dropped, so that
// every index that opened before still opens. New settings (index creation)
// refuse all three: the option or component would otherwise do nothing
// without a word.
enum class SettingsSource : uint8_t { Stored, New };

class AnalysisConfig {
 public:
  AnalysisConfig() = default;

  // Reads the "analysis" object: its keys must be "char_filter", "tokenizer",
  // "filter" and "analyzer", each holding an object of name -> definition
  // (kept unchanged, not examined). Fails on the first bad member in order.
  static SettingsResult<AnalysisConfig> from_json(const json::Value& value);

  // The stored form: the non-empty sections in the order char_filter,
  // tokenizer, filter, analyzer; {} when all are empty. from_json of it gives
  // an equal config.
  json::Value to_json() const;

  // The built-in analyzers plus one analyzer per "analyzer" definition
  // (replacing a built-in of the same name). The first failing definition
  // ends the build with its message. New settings are read strictly (see
  // SettingsSource): an option of the wrong kind fails with
  // "{component} '{name}': \"{option}\" must be {kind}, got {value}", a list
  // entry that is not a string with "{component} '{name}': {option}[{i}]
  // must be a string, got {value}", an analyzer's "char_filter" or "filter"
  // that is not a list with "analyzer '{name}': filter must be a list of
  // names, got {value}" and an entry of it that is not a name with
  // "analyzer '{name}': filter[{i}] must be a name, got {value}; ...", an
  // option a definition does not take with "{component} '{name}': unknown
  // field `{option}`, expected one of `type`, ..." and an analyzer "type"
  // other than "custom" with "analyzer '{name}': \"type\" must be
  // \"custom\" ...", and a path_hierarchy separator or replacement of other
  // than one character with "tokenizer '{name}': \"separator\" must be one
  // character, got {value}" (stored settings read its first character, and
  // an empty one as absent). Every defined char filter, tokenizer and filter
  // is then built too, whether an analyzer names it or not.
  SettingsResult<AnalyzerRegistry> build_registry(
      SettingsSource source = SettingsSource::Stored) const;

  const json::Object& char_filters() const { return char_filters_; }
  const json::Object& tokenizers() const { return tokenizers_; }
  const json::Object& filters() const { return filters_; }
  const json::Object& analyzers() const { return analyzers_; }

  bool operator==(const AnalysisConfig& other) const;

 private:
  json::Object char_filters_;
  json::Object tokenizers_;
  json::Object filters_;
  json::Object analyzers_;
};

// The "token_chars" list of an n-gram tokenizer definition: empty when the
// member is absent or not an array; non-string elements are skipped; an
// unknown string fails with "unknown token_chars value: '<value>'".
SettingsResult<std::vector<TokenChar>> parse_token_chars(const json::Object& definition);

// The string elements of a JSON array in order, non-strings skipped.
std::vector<std::string> string_items(const json::Array& items);
// The same, borrowing from the array.
std::vector<std::string_view> string_item_views(const json::Array& items);

}  // namespace kest::analysis
