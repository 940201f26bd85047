#include "analysis/config.h"

#include <memory>
#include <optional>

#include "analysis/ascii_folding.h"
#include "analysis/char_filter.h"
#include "analysis/filter.h"
#include "analysis/regex.h"
#include "analysis/stemmer.h"
#include "analysis/tokenizer.h"
#include "analysis/unicode.h"
#include "core/result.h"

namespace kest::analysis {

namespace {

std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '\'';
  out += name;
  out += '\'';
  return out;
}

SettingsError fail(std::string message) { return SettingsError{std::move(message)}; }

// Option readers: a value of the wrong kind (or a negative or fractional
// number for an integer) gives the default without error.
uint64_t opt_u64(const json::Object& def, std::string_view key, uint64_t fallback) {
  const json::Value* v = def.if_contains(key);
  if (v == nullptr) return fallback;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return fallback;
}

bool opt_bool(const json::Object& def, std::string_view key, bool fallback) {
  const json::Value* v = def.if_contains(key);
  return v != nullptr && v->is_bool() ? v->get_bool() : fallback;
}

std::optional<std::string_view> opt_string(const json::Object& def, std::string_view key) {
  const json::Value* v = def.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// The first character of a string option, or nothing when the option is
// absent, not a string or empty.
std::optional<char32_t> opt_first_char(const json::Object& def, std::string_view key) {
  std::optional<std::string_view> s = opt_string(def, key);
  if (!s || s->empty()) return std::nullopt;
  return decode_utf8(*s, 0).code_point;
}

std::vector<std::string_view> name_list(const json::Object& def, std::string_view key) {
  const json::Value* v = def.if_contains(key);
  if (v == nullptr || !v->is_array()) return {};
  return string_item_views(v->get_array());
}

// A component's type: its "type" string, or its own name.
std::string_view component_type(std::string_view name, const json::Object& def) {
  return opt_string(def, "type").value_or(name);
}

// Checks shared by the gram-making components. `kind` is "tokenizer" or
// "filter" for the message.
std::optional<SettingsError> check_ngram_sizes(std::string_view kind, std::string_view name,
                                               uint64_t min_gram, uint64_t max_gram) {
  const std::string who = std::string(kind) + " " + quoted(name);
  if (min_gram == 0) return fail(who + ": min_gram must be at least 1");
  if (max_gram < min_gram) return std::nullopt;
  if (max_gram - min_gram > kMaxNGramSpan) {
    return fail(who + ": max_gram - min_gram is " + std::to_string(max_gram - min_gram) +
                ", above the limit of " + std::to_string(kMaxNGramSpan));
  }
  if (max_gram > kMaxNGramLength) {
    return fail(who + ": max_gram (" + std::to_string(max_gram) + ") is above the limit of " +
                std::to_string(kMaxNGramLength));
  }
  return std::nullopt;
}

std::optional<SettingsError> check_edge_ngram_sizes(std::string_view kind, std::string_view name,
                                                    uint64_t min_gram, uint64_t max_gram) {
  if (max_gram >= min_gram && max_gram - min_gram > kMaxEdgeNGramSpan) {
    return fail(std::string(kind) + " " + quoted(name) + ": max_gram - min_gram is " +
                std::to_string(max_gram - min_gram) + ", above the limit of " +
                std::to_string(kMaxEdgeNGramSpan));
  }
  return std::nullopt;
}

std::unique_ptr<Tokenizer> plain_tokenizer(std::string_view type) {
  if (type == "standard") return std::make_unique<StandardTokenizer>();
  if (type == "letter") return std::make_unique<LetterTokenizer>();
  if (type == "whitespace") return std::make_unique<WhitespaceTokenizer>();
  if (type == "keyword") return std::make_unique<KeywordTokenizer>();
  return nullptr;
}

SettingsResult<std::unique_ptr<Tokenizer>> build_tokenizer(std::string_view name,
                                                           const json::Object& def) {
  const std::string_view type = component_type(name, def);
  if (std::unique_ptr<Tokenizer> plain = plain_tokenizer(type)) return plain;
  if (type == "pattern") {
    SettingsResult<Regex> regex = Regex::compile(opt_string(def, "pattern").value_or("\\W+"));
    if (!regex) return fail("tokenizer " + quoted(name) + ": invalid pattern: " + regex.message());
    return std::unique_ptr<Tokenizer>(std::make_unique<PatternTokenizer>(std::move(regex).value()));
  }
  if (type == "ngram" || type == "edge_ngram") {
    const uint64_t min_gram = opt_u64(def, "min_gram", 1);
    const uint64_t max_gram = opt_u64(def, "max_gram", 2);
    if (max_gram < min_gram) {
      return fail("tokenizer " + quoted(name) + ": min_gram (" + std::to_string(min_gram) +
                  ") > max_gram (" + std::to_string(max_gram) + ")");
    }
    KEST_ASSIGN_OR_RETURN(std::vector<TokenChar> token_chars, parse_token_chars(def));
    if (type == "ngram") {
      if (auto error = check_ngram_sizes("tokenizer", name, min_gram, max_gram)) return *error;
      return std::unique_ptr<Tokenizer>(
          std::make_unique<NGramTokenizer>(std::move(token_chars), min_gram, max_gram));
    }
    if (auto error = check_edge_ngram_sizes("tokenizer", name, min_gram, max_gram)) return *error;
    return std::unique_ptr<Tokenizer>(
        std::make_unique<EdgeNGramTokenizer>(std::move(token_chars), min_gram, max_gram));
  }
  if (type == "path_hierarchy") {
    return std::unique_ptr<Tokenizer>(std::make_unique<PathHierarchyTokenizer>(
        opt_first_char(def, "separator").value_or(U'/'), opt_first_char(def, "replacement")));
  }
  return fail("unknown tokenizer type: " + quoted(type));
}

SettingsResult<std::unique_ptr<CharFilter>> build_char_filter(std::string_view name,
                                                              const json::Object& def) {
  const std::string_view type = component_type(name, def);
  if (type == "html_strip") {
    return std::unique_ptr<CharFilter>(std::make_unique<HtmlStripCharFilter>());
  }
  if (type == "mapping") {
    const json::Value* mappings = def.if_contains("mappings");
    std::vector<std::string> rules;
    if (mappings != nullptr && mappings->is_array()) rules = string_items(mappings->get_array());
    return std::unique_ptr<CharFilter>(
        std::make_unique<MappingCharFilter>(parse_mapping_rules(rules)));
  }
  if (type == "pattern_replace") {
    std::optional<std::string_view> pattern = opt_string(def, "pattern");
    if (!pattern) return fail("char_filter " + quoted(name) + ": 'pattern' is required");
    SettingsResult<Regex> regex = Regex::compile(*pattern);
    if (!regex) {
      return fail("char_filter " + quoted(name) + ": invalid pattern: " + regex.message());
    }
    return std::unique_ptr<CharFilter>(std::make_unique<PatternReplaceCharFilter>(
        std::move(regex).value(), std::string(opt_string(def, "replacement").value_or(""))));
  }
  return fail("unknown char_filter type: " + quoted(type));
}

SettingsResult<std::unique_ptr<TokenFilter>> build_shingle(std::string_view name,
                                                           const json::Object& def) {
  const uint64_t min_size = opt_u64(def, "min_shingle_size", 2);
  const uint64_t max_size = opt_u64(def, "max_shingle_size", 2);
  const std::string who = "filter " + quoted(name);
  if (min_size == 0) return fail(who + ": min_shingle_size must be at least 1");
  if (min_size > kMaxShingleSize) {
    return fail(who + ": min_shingle_size (" + std::to_string(min_size) +
                ") is above the limit of " + std::to_string(kMaxShingleSize));
  }
  if (max_size > kMaxShingleSize) {
    return fail(who + ": max_shingle_size (" + std::to_string(max_size) +
                ") is above the limit of " + std::to_string(kMaxShingleSize));
  }
  return std::unique_ptr<TokenFilter>(std::make_unique<ShingleFilter>(
      min_size, max_size, opt_bool(def, "output_unigrams", true)));
}

SettingsResult<std::unique_ptr<TokenFilter>> build_filter(std::string_view name,
                                                          const json::Object& def) {
  const std::string_view type = component_type(name, def);
  if (type == "lowercase") return std::unique_ptr<TokenFilter>(std::make_unique<LowercaseFilter>());
  if (type == "stop") {
    const json::Value* words = def.if_contains("stopwords");
    return std::unique_ptr<TokenFilter>(std::make_unique<StopFilter>(
        words != nullptr && words->is_array() ? string_items(words->get_array())
                                              : english_stop_words()));
  }
  if (type == "stemmer") {
    const std::string_view language = opt_string(def, "language").value_or("english");
    std::optional<StemmerLanguage> known = stemmer_language_from_name(to_lower(language));
    if (!known) return fail("unsupported stemmer language: " + quoted(language));
    return std::unique_ptr<TokenFilter>(std::make_unique<StemmerFilter>(*known));
  }
  if (type == "synonym") {
    const json::Value* rules = def.if_contains("synonyms");
    auto filter = std::make_unique<SynonymFilter>(
        rules != nullptr && rules->is_array() ? string_items(rules->get_array())
                                              : std::vector<std::string>{},
        opt_bool(def, "expand", true));
    if (!filter->over_limit().empty()) {
      return fail("filter " + quoted(name) + ": " + filter->over_limit());
    }
    return std::unique_ptr<TokenFilter>(std::move(filter));
  }
  if (type == "shingle") return build_shingle(name, def);
  if (type == "ngram") {
    const uint64_t min_gram = opt_u64(def, "min_gram", 1);
    const uint64_t max_gram = opt_u64(def, "max_gram", 2);
    if (auto error = check_ngram_sizes("filter", name, min_gram, max_gram)) return *error;
    return std::unique_ptr<TokenFilter>(std::make_unique<NGramTokenFilter>(min_gram, max_gram));
  }
  if (type == "edge_ngram") {
    const uint64_t min_gram = opt_u64(def, "min_gram", 1);
    const uint64_t max_gram = opt_u64(def, "max_gram", 2);
    if (auto error = check_edge_ngram_sizes("filter", name, min_gram, max_gram)) return *error;
    return std::unique_ptr<TokenFilter>(std::make_unique<EdgeNGramTokenFilter>(
        min_gram, max_gram, opt_bool(def, "preserve_original", false)));
  }
  if (type == "asciifolding") {
    return std::unique_ptr<TokenFilter>(
        std::make_unique<AsciiFoldingFilter>(opt_bool(def, "preserve_original", false)));
  }
  return fail("unknown filter type: " + quoted(type));
}

// Builds the named components of one analyzer from the config's sections.
class AnalyzerBuilder {
 public:
  explicit AnalyzerBuilder(const AnalysisConfig& config) : config_(config) {}

  SettingsResult<Analyzer> build(std::string_view name, const json::Value& value) const {
    if (!value.is_object()) return fail("analyzer " + quoted(name) + " must be an object");
    const json::Object& def = value.get_object();
    std::optional<std::string_view> tokenizer_name = opt_string(def, "tokenizer");
    if (!tokenizer_name) return fail("analyzer " + quoted(name) + " requires a 'tokenizer' field");
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<Tokenizer> tokenizer, tokenizer_named(*tokenizer_name));

    std::vector<std::unique_ptr<CharFilter>> char_filters;
    for (std::string_view cf : name_list(def, "char_filter")) {
      KEST_ASSIGN_OR_RETURN(std::unique_ptr<CharFilter> built, char_filter_named(cf));
      char_filters.push_back(std::move(built));
    }
    std::vector<std::unique_ptr<TokenFilter>> filters;
    for (std::string_view f : name_list(def, "filter")) {
      KEST_ASSIGN_OR_RETURN(std::unique_ptr<TokenFilter> built, filter_named(f));
      filters.push_back(std::move(built));
    }
    return Analyzer(std::string(name), std::move(char_filters), std::move(tokenizer),
                    std::move(filters));
  }

 private:
  SettingsResult<std::unique_ptr<Tokenizer>> tokenizer_named(std::string_view name) const {
    if (const json::Value* def = config_.tokenizers().if_contains(name)) {
      if (!def->is_object()) return fail("tokenizer " + quoted(name) + " must be an object");
      return build_tokenizer(name, def->get_object());
    }
    if (std::unique_ptr<Tokenizer> plain = plain_tokenizer(name)) return plain;
    return fail("unknown tokenizer: " + quoted(name));
  }

  SettingsResult<std::unique_ptr<CharFilter>> char_filter_named(std::string_view name) const {
    if (const json::Value* def = config_.char_filters().if_contains(name)) {
      if (!def->is_object()) return fail("char_filter " + quoted(name) + " must be an object");
      return build_char_filter(name, def->get_object());
    }
    if (name == "html_strip") {
      return std::unique_ptr<CharFilter>(std::make_unique<HtmlStripCharFilter>());
    }
    return fail("unknown char_filter: " + quoted(name));
  }

  SettingsResult<std::unique_ptr<TokenFilter>> filter_named(std::string_view name) const {
    if (const json::Value* def = config_.filters().if_contains(name)) {
      if (!def->is_object()) return fail("filter " + quoted(name) + " must be an object");
      return build_filter(name, def->get_object());
    }
    if (name == "lowercase") {
      return std::unique_ptr<TokenFilter>(std::make_unique<LowercaseFilter>());
    }
    if (name == "stop") {
      return std::unique_ptr<TokenFilter>(std::make_unique<StopFilter>(english_stop_words()));
    }
    if (name == "asciifolding") {
      return std::unique_ptr<TokenFilter>(std::make_unique<AsciiFoldingFilter>(false));
    }
    return fail("unknown filter: " + quoted(name));
  }

  const AnalysisConfig& config_;
};

}  // namespace

SettingsResult<AnalysisConfig> AnalysisConfig::from_json(const json::Value& value) {
  if (!value.is_object()) return fail("analysis must be an object");
  AnalysisConfig config;
  for (const auto& member : value.get_object()) {
    const std::string_view key = member.key();
    json::Object* section = nullptr;
    if (key == "char_filter") {
      section = &config.char_filters_;
    } else if (key == "tokenizer") {
      section = &config.tokenizers_;
    } else if (key == "filter") {
      section = &config.filters_;
    } else if (key == "analyzer") {
      section = &config.analyzers_;
    } else if (key == "normalizer") {
      return fail("analysis section \"normalizer\" is recognized but not yet supported");
    } else {
      return fail("unknown analysis section \"" + std::string(key) + "\"");
    }
    if (!member.value().is_object()) {
      return fail("analysis section \"" + std::string(key) + "\" must be an object, got " +
                  json::to_string(member.value()));
    }
    *section = member.value().get_object();
  }
  return config;
}

json::Value AnalysisConfig::to_json() const {
  json::Object out;
  if (!char_filters_.empty()) out["char_filter"] = char_filters_;
  if (!tokenizers_.empty()) out["tokenizer"] = tokenizers_;
  if (!filters_.empty()) out["filter"] = filters_;
  if (!analyzers_.empty()) out["analyzer"] = analyzers_;
  return out;
}

SettingsResult<AnalyzerRegistry> AnalysisConfig::build_registry() const {
  AnalyzerRegistry registry;
  const AnalyzerBuilder builder(*this);
  for (const auto& member : analyzers_) {
    KEST_ASSIGN_OR_RETURN(Analyzer analyzer, builder.build(member.key(), member.value()));
    registry.insert(std::move(analyzer));
  }
  return registry;
}

std::optional<SettingsError> AnalysisConfig::unnamed_component() const {
  for (const auto& analyzer : analyzers_) {
    const json::Object* def = analyzer.value().if_object();
    if (def == nullptr) continue;  // build_registry refuses it
    for (std::string_view list : {"char_filter", "filter"}) {
      const json::Value* entries = def->if_contains(list);
      if (entries == nullptr || !entries->is_array()) continue;
      const json::Array& items = entries->get_array();
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_string()) continue;
        return fail("analyzer " + quoted(analyzer.key()) + ": " + std::string(list) + "[" +
                    std::to_string(i) + "] must be a name, got " + json::to_string(items[i]) +
                    "; define it under the \"" + std::string(list) +
                    "\" section and name it here");
      }
    }
  }
  return std::nullopt;
}

bool AnalysisConfig::operator==(const AnalysisConfig& other) const {
  return char_filters_ == other.char_filters_ && tokenizers_ == other.tokenizers_ &&
         filters_ == other.filters_ && analyzers_ == other.analyzers_;
}

SettingsResult<std::vector<TokenChar>> parse_token_chars(const json::Object& definition) {
  std::vector<TokenChar> out;
  const json::Value* v = definition.if_contains("token_chars");
  if (v == nullptr || !v->is_array()) return out;
  for (std::string_view item : string_item_views(v->get_array())) {
    std::optional<TokenChar> token_char = token_char_from_str(item);
    if (!token_char) return fail("unknown token_chars value: " + quoted(item));
    out.push_back(*token_char);
  }
  return out;
}

std::vector<std::string> string_items(const json::Array& items) {
  std::vector<std::string> out;
  for (const json::Value& v : items) {
    if (v.is_string()) out.emplace_back(v.get_string());
  }
  return out;
}

std::vector<std::string_view> string_item_views(const json::Array& items) {
  std::vector<std::string_view> out;
  for (const json::Value& v : items) {
    if (v.is_string()) out.emplace_back(v.get_string());
  }
  return out;
}

}  // namespace kest::analysis
