/*
 * Checks the stemmer against Snowball reference data, the round trip of language names, stemming
 * without case folding, and stemming from several threads. LineReader streams voc.txt and
 * output.txt in step, opening the plain file or piping its gzip copy. count_lines sizes a sampling
 * step so that only about kSampleTarget words per language are stemmed. The data test runs once
 * per listed language and is skipped when the data directory is absent.
 */
#include "analysis/stemmer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kest::analysis {
namespace {

// Each language has a subdirectory here, named by stemmer_language_name, holding voc.txt and
// output.txt with one word or stem per line.
constexpr const char* kSnowballData = "/usr/share/snowball/data";
// Every n-th word of each vocabulary keeps the test quick under sanitizers
// while still touching every suffix class of the large word lists.
constexpr size_t kSampleTarget = 3000;

// Reads a data file line by line, through gzip for the vocabularies that
// ship compressed; streaming keeps the nine-million-line Arabic list cheap.
class LineReader {
 public:
  // The plain file wins over a ".gz" copy. If neither exists, file_ stays null and ok() is false.
  explicit LineReader(const std::filesystem::path& plain) {
    if (std::filesystem::exists(plain)) {
      file_ = std::fopen(plain.c_str(), "r");
    } else if (std::filesystem::exists(plain.string() + ".gz")) {
      file_ = popen(("gzip -dc '" + plain.string() + ".gz'").c_str(), "r");
      piped_ = true;
    }
  }
  // A piped stream must be closed with pclose. The buffer that getline grows is released with
  // free.
  ~LineReader() {
    if (file_ == nullptr) return;
    if (piped_) {
      pclose(file_);
    } else {
      std::fclose(file_);
    }
    std::free(buf_);
  }
  // Copies are deleted because each copy would close the same stream and free the same buffer.
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool ok() const { return file_ != nullptr; }
  bool next(std::string& line) {
    ssize_t n = getline(&buf_, &cap_, file_);
    if (n < 0) return false;
    // Only a trailing newline is dropped, so a last line without one is kept whole.
    if (n > 0 && buf_[n - 1] == '\n') --n;
    line.assign(buf_, static_cast<size_t>(n));
    return true;
  }

 private:
  FILE* file_ = nullptr;
  bool piped_ = false;
  char* buf_ = nullptr;
  size_t cap_ = 0;
};

// Gives 0 when neither file can be opened.
size_t count_lines(const std::filesystem::path& plain) {
  LineReader reader(plain);
  size_t count = 0;
  std::string line;
  while (reader.ok() && reader.next(line)) ++count;
  return count;
}

class StemmerDataTest : public testing::TestWithParam<StemmerLanguage> {};

TEST_P(StemmerDataTest, MatchesSnowballReferenceStems) {
  const std::string_view name = stemmer_language_name(GetParam());
  const std::filesystem::path dir = std::filesystem::path(kSnowballData) / std::string(name);
  if (!std::filesystem::exists(dir)) {
    GTEST_SKIP() << dir << " is absent (Debian package snowball-data)";
  }
  // The vocabulary is read once just to count its lines, then read again in step with the stems.
  const size_t total = count_lines(dir / "voc.txt");
  LineReader words(dir / "voc.txt");
  LineReader stems(dir / "output.txt");
  if (total == 0 || !stems.ok()) GTEST_SKIP() << "cannot read the data in " << dir;
  const size_t step = std::max<size_t>(1, total / kSampleTarget);
  size_t mismatches = 0;
  size_t checked = 0;
  std::string word;
  std::string expected;
  for (size_t i = 0; words.next(word); ++i) {
    // The stems reader advances on every line, including skipped ones, so line i of output.txt
    // always pairs with line i of voc.txt.
    ASSERT_TRUE(stems.next(expected)) << "output.txt is shorter than voc.txt";
    if (i % step != 0) continue;
    ++checked;
    const std::string got = stem(GetParam(), word);
    if (got != expected) {
      ++mismatches;
      ADD_FAILURE() << name << ": " << word << " -> " << got << ", expected " << expected;
      // Stopping after the eleventh mismatch keeps a broken language from flooding the log.
      if (mismatches > 10) break;
    }
  }
  EXPECT_GT(checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, StemmerDataTest,
    testing::Values(StemmerLanguage::Arabic, StemmerLanguage::Danish, StemmerLanguage::Dutch,
                    StemmerLanguage::English, StemmerLanguage::Finnish, StemmerLanguage::French,
                    StemmerLanguage::German, StemmerLanguage::Greek, StemmerLanguage::Hungarian,
                    StemmerLanguage::Italian, StemmerLanguage::Norwegian,
                    StemmerLanguage::Portuguese, StemmerLanguage::Romanian,
                    StemmerLanguage::Russian, StemmerLanguage::Spanish, StemmerLanguage::Swedish,
                    StemmerLanguage::Turkish),
    [](const auto& info) { return std::string(stemmer_language_name(info.param)); });

TEST(Stemmer, NamesRoundTrip) {
  // The cast assumes the enum values run from 0 to kStemmerLanguageCount - 1. The lookup accepts
  // only the exact names, so "English" fails.
  for (size_t i = 0; i < kStemmerLanguageCount; ++i) {
    const auto language = static_cast<StemmerLanguage>(i);
    EXPECT_EQ(stemmer_language_from_name(stemmer_language_name(language)), language);
  }
  EXPECT_EQ(stemmer_language_from_name("English"), std::nullopt);  // callers lower-case first
  EXPECT_EQ(stemmer_language_from_name("porter"), std::nullopt);
}

TEST(Stemmer, StemsTextAsGiven) {
  EXPECT_EQ(stem(StemmerLanguage::English, "running"), "run");
  EXPECT_EQ(stem(StemmerLanguage::English, ""), "");
  // No lower-casing: the capital stays and changes what the rules see.
  EXPECT_EQ(stem(StemmerLanguage::English, "Running"), "Run");
}

// Each thread stems with its own libstemmer objects; sharing one would mix
// the words of concurrent calls.
TEST(Stemmer, ConcurrentThreadsGetTheirOwnStems) {
  const std::vector<std::pair<StemmerLanguage, std::string>> words = {
      {StemmerLanguage::English, "generously"}, {StemmerLanguage::French, "continuellement"},
      {StemmerLanguage::German, "aufeinanderfolgenden"}, {StemmerLanguage::Russian, "вечерами"}};
  std::vector<std::string> expected;
  // The expected stems are computed on one thread before any worker starts.
  for (const auto& [language, word] : words) expected.push_back(stem(language, word));
  // Each thread writes only its own counter, and join comes before the counters are read, so no
  // locking is needed.
  std::vector<size_t> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Offsetting by t makes threads stem different languages at the same moment; for example,
        // thread 3 starts with k = 3, the Russian word.
        const size_t k = (t + static_cast<size_t>(i)) % words.size();
        mismatches[t] += stem(words[k].first, words[k].second) != expected[k];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<size_t>(mismatches.size(), 0));
}

}  // namespace
}  // namespace kest::analysis
