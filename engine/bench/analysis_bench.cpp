// Throughput of the analyzers on English prose, in MB of input per second on
// one core. Run from a Release build: build/release/engine/bench/analysis_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "analysis/analyzer.h"
#include "analysis/config.h"
#include "core/json.h"

namespace {

using kest::analysis::Analyzer;
using kest::analysis::AnalyzerRegistry;
using kest::analysis::Token;

// Common English words, most frequent first; drawn with a Zipf-like weight so
// that word lengths and repetition resemble prose.
const char* const kWords[] = {
    "the", "of", "and", "to", "a", "in", "is", "it", "you", "that", "he", "was", "for", "on",
    "are", "with", "as", "I", "his", "they", "be", "at", "one", "have", "this", "from", "or",
    "had", "by", "not", "word", "but", "what", "some", "we", "can", "out", "other", "were",
    "all", "there", "when", "up", "use", "your", "how", "said", "an", "each", "she", "which",
    "do", "their", "time", "if", "will", "way", "about", "many", "then", "them", "write",
    "would", "like", "so", "these", "her", "long", "make", "thing", "see", "him", "two", "has",
    "look", "more", "day", "could", "go", "come", "did", "number", "sound", "no", "most",
    "people", "my", "over", "know", "water", "than", "call", "first", "who", "may", "down",
    "side", "been", "now", "find", "government", "information", "development", "particular",
    "understanding", "relationship", "considerable", "environmental", "nevertheless",
    "don't", "it's", "well-known", "e-mail", "U.S.", "Mr.", "1999", "3.14", "50%", "O'Neil"};

// Appends words until the text holds at least `bytes` characters, so it can run past `bytes` by
// one word and its separator; the extra 64 reserved bytes cover that overshoot. The fixed seed
// makes every run time the same text.
std::string english_text(size_t bytes) {
  std::mt19937_64 rng(20240601);
  std::vector<double> weights;
  for (size_t i = 0; i < std::size(kWords); ++i) {
    // The weight falls as 1/(1 + 0.35·i): the first word has weight 1, the twenty-first 1/8, the
    // last of the list about 1/41, so short common words dominate as in prose.
    weights.push_back(1.0 / (1.0 + static_cast<double>(i) * 0.35));
  }
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  std::string text;
  text.reserve(bytes + 64);
  bool sentence_start = true;
  while (text.size() < bytes) {
    std::string word = kWords[pick(rng)];
    // Only words that begin with a lowercase ASCII letter are capitalised after a sentence end;
    // entries such as "I", "U.S.", "1999" or "O'Neil" are left as they are.
    if (sentence_start && word[0] >= 'a' && word[0] <= 'z') {
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
    }
    text += word;
    sentence_start = false;
    // With r uniform over 0–99, 6% of words end a sentence with ". ", 6% take ", ", 1% take "; "
    // and the remaining 87% are followed by a single space.
    const uint64_t r = rng() % 100;
    if (r < 6) {
      text += ". ";
      sentence_start = true;
    } else if (r < 12) {
      text += ", ";
    } else if (r < 13) {
      text += "; ";
    } else {
      text += ' ';
    }
  }
  return text;
}

// One untimed pass first warms caches and allocations, then five timed passes follow and the
// fastest is kept. The token count is reset before each timed pass, so it reports the tokens of
// one pass. MB/s is total_bytes divided by the best time.
void run(const char* label, const Analyzer& analyzer, const std::vector<std::string>& docs,
         size_t total_bytes) {
  size_t tokens = 0;
  for (const auto& d : docs) tokens += analyzer.analyze(d).size();  // warm-up
  double best = 1e30;
  for (int rep = 0; rep < 5; ++rep) {
    const auto start = std::chrono::steady_clock::now();
    tokens = 0;
    for (const auto& d : docs) tokens += analyzer.analyze(d).size();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  std::printf("%-28s %8.1f MB/s  %6.1f Mtokens/s  (%zu tokens)\n", label,
              static_cast<double>(total_bytes) / best / 1e6,
              static_cast<double>(tokens) / best / 1e6, tokens);
}

}  // namespace

int main() {
  // Field values of a few kilobytes each, as documents would hand them over.
  constexpr size_t kDocBytes = 4096;
  constexpr size_t kDocs = 4096;
  const std::string corpus = english_text(kDocBytes * kDocs);
  std::vector<std::string> docs;
  // Only whole 4096-byte slices are kept and any tail is dropped; because english_text returns at
  // least kDocBytes·kDocs bytes, this yields exactly 4096 documents. A slice can cut a word in two
  // at either end.
  for (size_t i = 0; i + kDocBytes <= corpus.size(); i += kDocBytes) {
    docs.push_back(corpus.substr(i, kDocBytes));
  }
  // Counts only the bytes handed to the analyzers, so the MB/s figure excludes the dropped tail.
  const size_t total = docs.size() * kDocBytes;

  auto config = kest::analysis::AnalysisConfig::from_json(
      kest::json::parse(R"({
        "filter": {"en": {"type": "stemmer", "language": "english"},
                   "tri": {"type": "ngram", "min_gram": 3, "max_gram": 3}},
        "analyzer": {
          "english": {"tokenizer": "standard", "filter": ["lowercase", "stop", "en"]},
          "html": {"tokenizer": "standard", "char_filter": ["html_strip"], "filter": ["lowercase"]},
          "folded": {"tokenizer": "standard", "filter": ["lowercase", "asciifolding"]},
          "trigrams": {"tokenizer": "whitespace", "filter": ["tri"]},
          "pattern": {"tokenizer": "words", "filter": ["lowercase"]}},
        "tokenizer": {"words": {"type": "pattern"}}})")
          .value());
  const AnalyzerRegistry registry = std::move(config.value().build_registry()).value();

  std::printf("%zu documents of %zu bytes of English-like prose\n", docs.size(), kDocBytes);
  // "standard", "simple", "whitespace" and "stop" are not defined in the JSON above, so they are
  // looked up by name in the built registry alongside the five configured analyzers.
  for (const char* name : {"standard", "simple", "whitespace", "stop", "english", "html",
                           "folded", "trigrams", "pattern"}) {
    run(name, *registry.get(name).value(), docs, total);
  }
  return 0;
}
