#include "analysis/stemmer.h"

#include <array>
#include <climits>

#include <libstemmer.h>

#include "core/check.h"
#include "core/per_thread.h"

namespace kest::analysis {

namespace {

constexpr std::array<std::string_view, kStemmerLanguageCount> kLanguageNames = {
    "arabic",  "danish",    "dutch",     "english",    "finnish",  "french",
    "german",  "greek",     "hungarian", "italian",    "norwegian", "portuguese",
    "romanian", "russian",  "spanish",   "swedish",    "turkish"};

// One libstemmer object per language for the calling thread. A stemmer keeps
// its working buffer inside the object, so sharing one across threads would
// need a lock around every token; per-thread objects need none.
class ThreadStemmers {
 public:
  ThreadStemmers() = default;
  ThreadStemmers(const ThreadStemmers&) = delete;
  ThreadStemmers& operator=(const ThreadStemmers&) = delete;
  ~ThreadStemmers() {
    for (sb_stemmer* s : stemmers_) {
      if (s != nullptr) sb_stemmer_delete(s);
    }
  }

  // The calling thread's stemmer, or nullptr when libstemmer could not make
  // one (out of memory).
  sb_stemmer* get(StemmerLanguage language) {
    sb_stemmer*& s = stemmers_[static_cast<size_t>(language)];
    if (s == nullptr) {
      const std::string name(kLanguageNames[static_cast<size_t>(language)]);
      s = sb_stemmer_new(name.c_str(), "UTF_8");
    }
    return s;
  }

 private:
  std::array<sb_stemmer*, kStemmerLanguageCount> stemmers_{};
};

PerThread<ThreadStemmers> g_stemmers;

ThreadStemmers& thread_stemmers() { return g_stemmers.get(); }

}  // namespace

std::optional<StemmerLanguage> stemmer_language_from_name(std::string_view name) {
  for (size_t i = 0; i < kLanguageNames.size(); ++i) {
    if (kLanguageNames[i] == name) return static_cast<StemmerLanguage>(i);
  }
  return std::nullopt;
}

std::string_view stemmer_language_name(StemmerLanguage language) {
  return kLanguageNames[static_cast<size_t>(language)];
}

std::string stem(StemmerLanguage language, std::string_view word) {
  sb_stemmer* stemmer = thread_stemmers().get(language);
  // libstemmer takes int lengths; a word past that is kept as it is.
  if (stemmer == nullptr || word.size() > static_cast<size_t>(INT_MAX)) return std::string(word);
  const sb_symbol* out = sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()),
                                         static_cast<int>(word.size()));
  if (out == nullptr) return std::string(word);  // libstemmer's out-of-memory answer
  return std::string(reinterpret_cast<const char*>(out),
                     static_cast<size_t>(sb_stemmer_length(stemmer)));
}

void StemmerFilter::apply(std::vector<Token>& tokens) const {
  for (Token& token : tokens) token.text = stem(language_, token.text);
}

}  // namespace kest::analysis
