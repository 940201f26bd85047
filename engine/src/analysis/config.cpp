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
#include "core/json_reader.h"
#include "core/result.h"

namespace kest::analysis {

namespace {

// A name or value as messages show it: cut as every caller's text is.
std::string quoted(std::string_view name) { return "'" + json::quoted_text(name) + "'"; }

SettingsError fail(std::string message) { return SettingsError{std::move(message)}; }

// The options of one definition, read by type through one ObjectReader, so
// that done() can name the options the component did not read. Settings
// stored by earlier versions were read leniently: an option of the wrong
// kind, a negative or fractional integer, or a non-string entry of a list
// gave the default or was skipped, and an unknown option was dropped. Stored
// settings are still read so, or an index that opened before would no
// longer open; new settings are refused instead, naming the component and
// the option, since the option would otherwise do nothing (a misspelt
// "langauge" would stem English). A JSON null is an absent option in both
// readings.
//
// A value of the wrong kind in new settings is kept back until done(),
// which names an unknown option first: a misspelt option beside a bad value
// is what the caller fixes first, and a builder reads its options one by
// one before it knows them all.
class Options {
 public:
  Options(std::string who, const json::Object& def, SettingsSource source)
      : who_(std::move(who)), reader_(def, who_), source_(source) {}
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  SettingsResult<uint64_t> u64(std::string_view key, uint64_t fallback) const {
    const json::Value* v = present(key);
    if (v == nullptr) return fallback;
    if (std::optional<uint64_t> n = json::non_negative_integer(*v)) return *n;
    if (auto refused = wrong(key, "a non-negative integer", *v)) return *refused;
    return fallback;
  }

  SettingsResult<bool> boolean(std::string_view key, bool fallback) const {
    const json::Value* v = present(key);
    if (v == nullptr) return fallback;
    if (v->is_bool()) return v->get_bool();
    if (auto refused = wrong(key, "true or false", *v)) return *refused;
    return fallback;
  }

  SettingsResult<std::optional<std::string_view>> string(std::string_view key) const {
    const json::Value* v = present(key);
    if (v == nullptr) return std::optional<std::string_view>();
    if (v->is_string()) return std::optional<std::string_view>(v->get_string());
    if (auto refused = wrong(key, "a string", *v)) return *refused;
    return std::optional<std::string_view>();
  }

  // Whether the option is the string `text`.
  bool is_text(std::string_view key, std::string_view text) const {
    const json::Value* v = present(key);
    return v != nullptr && v->is_string() && std::string_view(v->get_string()) == text;
  }

  // The strings of a list option; nothing when it is absent.
  SettingsResult<std::optional<std::vector<std::string>>> strings(std::string_view key) const {
    using Strings = std::optional<std::vector<std::string>>;
    const json::Value* v = present(key);
    if (v == nullptr) return Strings();
    if (!v->is_array()) {
      if (auto refused = wrong(key, "a list of strings", *v)) return *refused;
      return Strings();
    }
    const json::Array& items = v->get_array();
    if (source_ == SettingsSource::New) {
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_string()) continue;
        keep_back(fail(who_ + ": " + std::string(key) + "[" + std::to_string(i) +
                       "] must be a string, got " + json::quoted(items[i])));
        break;
      }
    }
    return Strings(string_items(items));
  }

  SettingsSource source() const { return source_; }

  // The refusal kept back so far, now.
  SettingsResult<bool> refuse_kept_back() const {
    if (wrong_) return *wrong_;
    return true;
  }

  // Every option the component takes has been read: new settings refuse
  // the first one it did not read ("{who}: unknown field `{key}`, expected
  // one of `type`, ..."); stored settings drop it, as they always did.
  SettingsResult<bool> done() const {
    if (source_ == SettingsSource::Stored) return true;
    Result<void> finished = reader_.finish();
    if (!finished) return fail(finished.error().message());
    if (wrong_) return *wrong_;
    return true;
  }

 private:
  const json::Value* present(std::string_view key) const { return reader_.get_present(key); }

  // A value of the wrong kind: stored settings read it as the option's
  // default; new settings keep the refusal back for done(), and the read
  // gives the default meanwhile. Never a refusal now (none is returned).
  std::optional<SettingsError> wrong(std::string_view key, std::string_view expected,
                                     const json::Value& v) const {
    if (source_ == SettingsSource::New) {
      keep_back(fail(who_ + ": \"" + std::string(key) + "\" must be " + std::string(expected) +
                     ", got " + json::quoted(v)));
    }
    return std::nullopt;
  }

  void keep_back(SettingsError error) const {
    if (!wrong_) wrong_ = std::move(error);
  }

  const std::string who_;
  // Reading marks what was read: bookkeeping, not a change of the options.
  mutable json::ObjectReader reader_;
  SettingsSource source_;
  // The first value of the wrong kind, refused by done().
  mutable std::optional<SettingsError> wrong_;
};

// The character of a one-character option, or nothing when it is absent.
// New settings refuse any other length: the component splits on one
// character, and would otherwise keep the first and drop the rest without a
// word. Stored settings, which earlier versions took unchecked, keep reading
// the first character, or nothing when the string is empty.
SettingsResult<std::optional<char32_t>> one_char(std::string_view who, std::string_view key,
                                                 std::optional<std::string_view> text,
                                                 SettingsSource source) {
  if (!text) return std::optional<char32_t>();
  const DecodedChar first = text->empty() ? DecodedChar{0, 0} : decode_utf8(*text, 0);
  if (source == SettingsSource::New && (text->empty() || first.length != text->size())) {
    return fail(std::string(who) + ": \"" + std::string(key) + "\" must be one character, got " +
                json::quoted(json::Value(json::String(*text))));
  }
  if (text->empty()) return std::optional<char32_t>();
  return std::optional<char32_t>(first.code_point);
}

// A component's type: its "type" string, or its own name. The type chooses
// the options the component takes, so a type of the wrong kind is refused
// at once: the other options cannot be judged without it.
SettingsResult<std::string_view> component_type(std::string_view name, const Options& options) {
  KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> type, options.string("type"));
  KEST_TRY(options.refuse_kept_back());
  return type.value_or(name);
}

SettingsResult<std::vector<TokenChar>> token_chars_of(const std::vector<std::string>& names) {
  std::vector<TokenChar> out;
  for (std::string_view item : names) {
    std::optional<TokenChar> token_char = token_char_from_str(item);
    if (!token_char) return fail("unknown token_chars value: " + quoted(item));
    out.push_back(*token_char);
  }
  return out;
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
                                                           const Options& options) {
  KEST_ASSIGN_OR_RETURN(const std::string_view type, component_type(name, options));
  if (std::unique_ptr<Tokenizer> plain = plain_tokenizer(type)) {
    KEST_TRY(options.done());
    return plain;
  }
  if (type == "pattern") {
    KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> pattern, options.string("pattern"));
    KEST_TRY(options.done());
    SettingsResult<Regex> regex = Regex::compile(pattern.value_or("\\W+"));
    if (!regex) return fail("tokenizer " + quoted(name) + ": invalid pattern: " + regex.message());
    return std::unique_ptr<Tokenizer>(std::make_unique<PatternTokenizer>(std::move(regex).value()));
  }
  if (type == "ngram" || type == "edge_ngram") {
    KEST_ASSIGN_OR_RETURN(const uint64_t min_gram, options.u64("min_gram", 1));
    KEST_ASSIGN_OR_RETURN(const uint64_t max_gram, options.u64("max_gram", 2));
    KEST_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> names,
                          options.strings("token_chars"));
    KEST_TRY(options.done());
    if (max_gram < min_gram) {
      return fail("tokenizer " + quoted(name) + ": min_gram (" + std::to_string(min_gram) +
                  ") > max_gram (" + std::to_string(max_gram) + ")");
    }
    KEST_ASSIGN_OR_RETURN(std::vector<TokenChar> token_chars,
                          token_chars_of(names.value_or(std::vector<std::string>{})));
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
    KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> separator_text,
                          options.string("separator"));
    KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> replacement_text,
                          options.string("replacement"));
    KEST_TRY(options.done());
    const std::string who = "tokenizer " + quoted(name);
    KEST_ASSIGN_OR_RETURN(std::optional<char32_t> separator,
                          one_char(who, "separator", separator_text, options.source()));
    KEST_ASSIGN_OR_RETURN(std::optional<char32_t> replacement,
                          one_char(who, "replacement", replacement_text, options.source()));
    return std::unique_ptr<Tokenizer>(
        std::make_unique<PathHierarchyTokenizer>(separator.value_or(U'/'), replacement));
  }
  return fail("unknown tokenizer type: " + quoted(type));
}

SettingsResult<std::unique_ptr<CharFilter>> build_char_filter(std::string_view name,
                                                              const Options& options) {
  KEST_ASSIGN_OR_RETURN(const std::string_view type, component_type(name, options));
  if (type == "html_strip") {
    KEST_TRY(options.done());
    return std::unique_ptr<CharFilter>(std::make_unique<HtmlStripCharFilter>());
  }
  if (type == "mapping") {
    KEST_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> rules,
                          options.strings("mappings"));
    KEST_TRY(options.done());
    return std::unique_ptr<CharFilter>(std::make_unique<MappingCharFilter>(
        parse_mapping_rules(rules.value_or(std::vector<std::string>{}))));
  }
  if (type == "pattern_replace") {
    KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> pattern, options.string("pattern"));
    KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> replacement,
                          options.string("replacement"));
    KEST_TRY(options.done());
    if (!pattern) return fail("char_filter " + quoted(name) + ": 'pattern' is required");
    SettingsResult<Regex> regex = Regex::compile(*pattern);
    if (!regex) {
      return fail("char_filter " + quoted(name) + ": invalid pattern: " + regex.message());
    }
    return std::unique_ptr<CharFilter>(std::make_unique<PatternReplaceCharFilter>(
        std::move(regex).value(), std::string(replacement.value_or(""))));
  }
  return fail("unknown char_filter type: " + quoted(type));
}

SettingsResult<std::unique_ptr<TokenFilter>> build_shingle(std::string_view name,
                                                           const Options& options) {
  KEST_ASSIGN_OR_RETURN(const uint64_t min_size, options.u64("min_shingle_size", 2));
  KEST_ASSIGN_OR_RETURN(const uint64_t max_size, options.u64("max_shingle_size", 2));
  KEST_ASSIGN_OR_RETURN(const bool unigrams, options.boolean("output_unigrams", true));
  KEST_TRY(options.done());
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
  return std::unique_ptr<TokenFilter>(std::make_unique<ShingleFilter>(min_size, max_size, unigrams));
}

SettingsResult<std::unique_ptr<TokenFilter>> build_filter(std::string_view name,
                                                          const Options& options) {
  KEST_ASSIGN_OR_RETURN(const std::string_view type, component_type(name, options));
  if (type == "lowercase") {
    KEST_TRY(options.done());
    return std::unique_ptr<TokenFilter>(std::make_unique<LowercaseFilter>());
  }
  if (type == "stop") {
    // "_english_" names the list a stop filter takes by default; it is the
    // one list name a stop filter knows, so it is read, not refused.
    std::optional<std::vector<std::string>> words;
    if (!options.is_text("stopwords", "_english_")) {
      KEST_ASSIGN_OR_RETURN(words, options.strings("stopwords"));
    }
    KEST_TRY(options.done());
    return std::unique_ptr<TokenFilter>(
        std::make_unique<StopFilter>(words ? std::move(*words) : english_stop_words()));
  }
  if (type == "stemmer") {
    KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> language, options.string("language"));
    KEST_TRY(options.done());
    const std::string_view written = language.value_or("english");
    std::optional<StemmerLanguage> known = stemmer_language_from_name(to_lower(written));
    if (!known) return fail("unsupported stemmer language: " + quoted(written));
    return std::unique_ptr<TokenFilter>(std::make_unique<StemmerFilter>(*known));
  }
  if (type == "synonym") {
    KEST_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> rules,
                          options.strings("synonyms"));
    KEST_ASSIGN_OR_RETURN(const bool expand, options.boolean("expand", true));
    KEST_TRY(options.done());
    auto filter = std::make_unique<SynonymFilter>(
        rules ? std::move(*rules) : std::vector<std::string>{}, expand);
    if (!filter->over_limit().empty()) {
      return fail("filter " + quoted(name) + ": " + filter->over_limit());
    }
    return std::unique_ptr<TokenFilter>(std::move(filter));
  }
  if (type == "shingle") return build_shingle(name, options);
  if (type == "ngram") {
    KEST_ASSIGN_OR_RETURN(const uint64_t min_gram, options.u64("min_gram", 1));
    KEST_ASSIGN_OR_RETURN(const uint64_t max_gram, options.u64("max_gram", 2));
    KEST_TRY(options.done());
    if (auto error = check_ngram_sizes("filter", name, min_gram, max_gram)) return *error;
    return std::unique_ptr<TokenFilter>(std::make_unique<NGramTokenFilter>(min_gram, max_gram));
  }
  if (type == "edge_ngram") {
    KEST_ASSIGN_OR_RETURN(const uint64_t min_gram, options.u64("min_gram", 1));
    KEST_ASSIGN_OR_RETURN(const uint64_t max_gram, options.u64("max_gram", 2));
    KEST_ASSIGN_OR_RETURN(const bool preserve, options.boolean("preserve_original", false));
    KEST_TRY(options.done());
    if (auto error = check_edge_ngram_sizes("filter", name, min_gram, max_gram)) return *error;
    return std::unique_ptr<TokenFilter>(
        std::make_unique<EdgeNGramTokenFilter>(min_gram, max_gram, preserve));
  }
  if (type == "asciifolding") {
    KEST_ASSIGN_OR_RETURN(const bool preserve, options.boolean("preserve_original", false));
    KEST_TRY(options.done());
    return std::unique_ptr<TokenFilter>(std::make_unique<AsciiFoldingFilter>(preserve));
  }
  return fail("unknown filter type: " + quoted(type));
}

// Builds the named components of one analyzer from the config's sections.
class AnalyzerBuilder {
 public:
  AnalyzerBuilder(const AnalysisConfig& config, SettingsSource source)
      : config_(config), source_(source) {}

  SettingsResult<Analyzer> build(std::string_view name, const json::Value& value) const {
    if (!value.is_object()) return fail("analyzer " + quoted(name) + " must be an object");
    const std::string who = "analyzer " + quoted(name);
    json::ObjectReader r(value.get_object(), who);
    const json::Value* tokenizer_name = r.get("tokenizer");
    const json::Value* char_filter_list = r.get("char_filter");
    const json::Value* filter_list = r.get("filter");
    const json::Value* type = r.get_present("type");
    if (source_ == SettingsSource::New) KEST_TRY(check_new(who, r, type));
    if (tokenizer_name == nullptr || !tokenizer_name->is_string()) {
      if (source_ == SettingsSource::New && tokenizer_name != nullptr &&
          !tokenizer_name->is_null()) {
        return fail("analyzer " + quoted(name) + ": \"tokenizer\" must be a name, got " +
                    json::quoted(*tokenizer_name));
      }
      return fail("analyzer " + quoted(name) + " requires a 'tokenizer' field");
    }
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<Tokenizer> tokenizer,
                          tokenizer_named(std::string_view(tokenizer_name->get_string())));

    std::vector<std::unique_ptr<CharFilter>> char_filters;
    KEST_ASSIGN_OR_RETURN(std::vector<std::string_view> char_filter_names,
                          names(name, char_filter_list, "char_filter"));
    for (std::string_view cf : char_filter_names) {
      KEST_ASSIGN_OR_RETURN(std::unique_ptr<CharFilter> built, char_filter_named(cf));
      char_filters.push_back(std::move(built));
    }
    std::vector<std::unique_ptr<TokenFilter>> filters;
    KEST_ASSIGN_OR_RETURN(std::vector<std::string_view> filter_names,
                          names(name, filter_list, "filter"));
    for (std::string_view f : filter_names) {
      KEST_ASSIGN_OR_RETURN(std::unique_ptr<TokenFilter> built, filter_named(f));
      filters.push_back(std::move(built));
    }
    return Analyzer(std::string(name), std::move(char_filters), std::move(tokenizer),
                    std::move(filters));
  }

  // New settings build every component they define, used or not: a
  // definition of an unknown type or with a bad option would otherwise wait
  // silently until an analyzer names it.
  SettingsResult<bool> check_definitions() const {
    for (const auto& member : config_.char_filters()) {
      KEST_TRY(char_filter_named(member.key()));
    }
    for (const auto& member : config_.tokenizers()) KEST_TRY(tokenizer_named(member.key()));
    for (const auto& member : config_.filters()) KEST_TRY(filter_named(member.key()));
    return true;
  }

 private:
  // What new settings refuse in an analyzer definition: an option it does
  // not read, and a "type" other than "custom" (the only kind of analyzer a
  // definition builds; a built-in analyzer is named in the mapping instead).
  static SettingsResult<bool> check_new(const std::string& who, const json::ObjectReader& r,
                                        const json::Value* type) {
    if (Result<void> finished = r.finish(); !finished) return fail(finished.error().message());
    if (type == nullptr) return true;
    if (!type->is_string()) {
      return fail(who + ": \"type\" must be a string, got " + json::quoted(*type));
    }
    if (type->get_string() != "custom") {
      return fail(who + ": \"type\" must be \"custom\" (a defined analyzer is built from its "
                        "tokenizer and filters), got " + json::quoted(*type));
    }
    return true;
  }

  // The "char_filter" or "filter" list of an analyzer. Stored settings read
  // a value that is not a list as no list and skip entries that are not
  // names; new settings refuse both, as the components they meant would be
  // left out without a word ("filter": "lowercase" would not lower-case).
  SettingsResult<std::vector<std::string_view>> names(std::string_view analyzer,
                                                      const json::Value* v,
                                                      std::string_view list) const {
    if (v == nullptr || v->is_null()) return std::vector<std::string_view>{};
    const std::string who = "analyzer " + quoted(analyzer) + ": ";
    if (!v->is_array()) {
      if (source_ == SettingsSource::Stored) return std::vector<std::string_view>{};
      std::string message =
          who + std::string(list) + " must be a list of names, got " + json::quoted(*v);
      if (v->is_string()) message += "; write [" + json::quoted(*v) + "]";
      return fail(std::move(message));
    }
    const json::Array& items = v->get_array();
    if (source_ == SettingsSource::New) {
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_string()) continue;
        return fail(who + std::string(list) + "[" + std::to_string(i) +
                    "] must be a name, got " + json::quoted(items[i]) +
                    "; define it under the \"" + std::string(list) +
                    "\" section and name it here");
      }
    }
    return string_item_views(items);
  }

  SettingsResult<std::unique_ptr<Tokenizer>> tokenizer_named(std::string_view name) const {
    if (const json::Value* def = config_.tokenizers().if_contains(name)) {
      if (!def->is_object()) return fail("tokenizer " + quoted(name) + " must be an object");
      return build_tokenizer(name, Options("tokenizer " + quoted(name), def->get_object(), source_));
    }
    if (std::unique_ptr<Tokenizer> plain = plain_tokenizer(name)) return plain;
    return fail("unknown tokenizer: " + quoted(name));
  }

  SettingsResult<std::unique_ptr<CharFilter>> char_filter_named(std::string_view name) const {
    if (const json::Value* def = config_.char_filters().if_contains(name)) {
      if (!def->is_object()) return fail("char_filter " + quoted(name) + " must be an object");
      return build_char_filter(
          name, Options("char_filter " + quoted(name), def->get_object(), source_));
    }
    if (name == "html_strip") {
      return std::unique_ptr<CharFilter>(std::make_unique<HtmlStripCharFilter>());
    }
    return fail("unknown char_filter: " + quoted(name));
  }

  SettingsResult<std::unique_ptr<TokenFilter>> filter_named(std::string_view name) const {
    if (const json::Value* def = config_.filters().if_contains(name)) {
      if (!def->is_object()) return fail("filter " + quoted(name) + " must be an object");
      return build_filter(name, Options("filter " + quoted(name), def->get_object(), source_));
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
  SettingsSource source_;
};

}  // namespace

SettingsResult<AnalysisConfig> AnalysisConfig::from_json(const json::Value& value) {
  if (!value.is_object()) return fail("analysis must be an object");
  AnalysisConfig config;
  const auto section_of = [&config](std::string_view key) -> json::Object* {
    if (key == "char_filter") return &config.char_filters_;
    if (key == "tokenizer") return &config.tokenizers_;
    if (key == "filter") return &config.filters_;
    if (key == "analyzer") return &config.analyzers_;
    return nullptr;
  };
  // Every key first: an unknown section is named before a bad one.
  for (const auto& member : value.get_object()) {
    const std::string_view key = member.key();
    if (section_of(key) != nullptr) continue;
    if (key == "normalizer") {
      return fail("analysis section \"normalizer\" is recognized but not yet supported");
    }
    return fail("unknown analysis section \"" + json::quoted_text(key) + "\"");
  }
  for (const auto& member : value.get_object()) {
    const std::string_view key = member.key();
    json::Object* section = section_of(key);
    if (!member.value().is_object()) {
      return fail("analysis section \"" + json::quoted_text(key) + "\" must be an object, got " +
                  json::quoted(member.value()));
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

SettingsResult<AnalyzerRegistry> AnalysisConfig::build_registry(SettingsSource source) const {
  AnalyzerRegistry registry;
  const AnalyzerBuilder builder(*this, source);
  for (const auto& member : analyzers_) {
    KEST_ASSIGN_OR_RETURN(Analyzer analyzer, builder.build(member.key(), member.value()));
    registry.insert(std::move(analyzer));
  }
  if (source == SettingsSource::New) KEST_TRY(builder.check_definitions());
  return registry;
}

bool AnalysisConfig::operator==(const AnalysisConfig& other) const {
  return char_filters_ == other.char_filters_ && tokenizers_ == other.tokenizers_ &&
         filters_ == other.filters_ && analyzers_ == other.analyzers_;
}

SettingsResult<std::vector<TokenChar>> parse_token_chars(const json::Object& definition) {
  const json::Value* v = definition.if_contains("token_chars");
  if (v == nullptr || !v->is_array()) return std::vector<TokenChar>{};
  return token_chars_of(string_items(v->get_array()));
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
