#pragma once

// What the index benchmarks share: generated documents and error reporting.

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace kest::bench {

inline int fail(const char* what, const KestError& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.display().c_str());
  return 1;
}

// Documents with two text fields, a keyword and two numbers; words drawn
// with a skewed distribution so that postings lists have realistic shapes.
class DocumentMaker {
 public:
  static constexpr size_t kVocabulary = 5000;
  static constexpr const char* kMapping =
      R"({"mappings":{"properties":{"title":{"type":"text"},"body":{"type":"text"},)"
      R"("tag":{"type":"keyword"},"n":{"type":"long"},"price":{"type":"double"}}}})";

  explicit DocumentMaker(uint64_t seed) : rng_(seed) {
    for (size_t i = 0; i < kVocabulary; ++i) {
      words_.push_back("w" + std::to_string(i * 7919 % 100003));
    }
  }
  json::Value make(size_t i) {
    json::Object d;
    d.emplace("_id", "doc-" + std::to_string(i));
    d.emplace("title", text(8));
    d.emplace("body", text(60));
    d.emplace("tag", "tag" + std::to_string(rng_() % 50));
    d.emplace("n", static_cast<int64_t>(i));
    d.emplace("price", static_cast<double>(rng_() % 100000) / 100.0);
    return json::Value(std::move(d));
  }
  // The word of vocabulary rank r (0 the most frequent).
  const std::string& word(size_t r) const { return words_[r % kVocabulary]; }

 private:
  std::string text(size_t words) {
    std::string out;
    for (size_t w = 0; w < words; ++w) {
      // Squaring a uniform draw favours small ranks.
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      if (w > 0) out += ' ';
      out += words_[static_cast<size_t>(u * u * kVocabulary) % kVocabulary];
    }
    return out;
  }

  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

}  // namespace kest::bench
