/*
 * Implements the token filters, each of which rewrites a token list in place. Lowercase and stop
 * are marked per-token; the n-gram filters replace each token by its grams; shingle joins
 * neighbouring tokens; synonym appends new tokens after the list. Gram filters cut texts only at
 * UTF-8 character starts, found by char_boundaries, so no gram splits a multibyte character.
 * SynonymFilter's constructor parses its rules into a map that grows only through append, and
 * parsing stops at the first rule that would pass a limit.
 */
#include "analysis/filter.h"

#include <algorithm>

#include "analysis/unicode.h"
#include "core/check.h"

namespace kest::analysis {

namespace {

// Fills out with the byte offset of each character start, then the text's byte length, so m
// characters give m + 1 entries; "né" (n, then a two-byte é) gives 0, 1, 3. Clearing first lets
// one vector be reused across tokens.
void char_boundaries(std::string_view text, std::vector<size_t>& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); i += decode_utf8(text, i).length) out.push_back(i);
  out.push_back(text.size());
}

// Splits at every comma, trims and lower-cases each part, drops empty ones.
std::vector<std::string> term_list(std::string_view text) {
  std::vector<std::string> terms;
  size_t start = 0;
  while (true) {
    // With no comma left, npos takes the rest of the text; " A, ,b " gives "a" and "b", the empty
    // middle part dropped.
    const size_t comma = text.find(',', start);
    const std::string_view part =
        trim_white_space(text.substr(start, comma == std::string_view::npos ? text.npos
                                                                             : comma - start));
    if (!part.empty()) terms.push_back(to_lower(part));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return terms;
}

}  // namespace

void LowercaseFilter::apply(std::vector<Token>& tokens) const {
  // Offsets are left as they were, so a text whose byte length changes still spans its original
  // bytes.
  for (Token& token : tokens) lower_in_place(token.text);
}

const std::vector<std::string>& english_stop_words() {
  // Built once, on the first call, and shared by every caller afterwards.
  static const std::vector<std::string> words = {
      "a",    "an",   "and",  "are",   "as",   "at",   "be",    "but",  "by",
      "for",  "if",   "in",   "into",  "is",   "it",   "no",    "not",  "of",
      "on",   "or",   "such", "that",  "the",  "their", "then", "there", "these",
      "they", "this", "to",   "was",   "will", "with"};
  return words;
}

StopFilter::StopFilter(const std::vector<std::string>& words)
    : TokenFilter(true), words_(words.begin(), words.end()) {}

void StopFilter::apply(std::vector<Token>& tokens) const {
  // An empty set could remove nothing, so the pass is skipped.
  if (words_.empty()) return;
  // Survivors keep their positions, leaving a gap where each removed token was.
  std::erase_if(tokens, [&](const Token& t) { return words_.contains(std::string_view(t.text)); });
}

ShingleFilter::ShingleFilter(uint64_t min_size, uint64_t max_size, bool output_unigrams)
    : min_size_(min_size), max_size_(max_size), output_unigrams_(output_unigrams) {
  KEST_CHECK(min_size_ >= 1);
}

void ShingleFilter::apply(std::vector<Token>& tokens) const {
  // With max below min no shingle size exists: the list stays as it is only with output_unigrams,
  // otherwise it is emptied.
  if (max_size_ < min_size_) {
    if (!output_unigrams_) tokens.clear();
    return;
  }
  const size_t n = tokens.size();
  std::vector<Token> out;
  out.reserve(n * (output_unigrams_ ? 2 : 1));
  for (size_t k = 0; k < n; ++k) {
    if (output_unigrams_) out.push_back(tokens[k]);
    // k + s <= n stops sizes that would run past the list; tokens a b c with sizes 2 to 3 give "a
    // b" and "a b c" from a, "b c" from b and nothing from c.
    for (uint64_t s = min_size_; s <= max_size_ && k + s <= n; ++s) {
      Token shingle;
      shingle.text = tokens[k].text;
      shingle.start_offset = tokens[k].start_offset;
      shingle.end_offset = tokens[k].end_offset;
      for (size_t j = k + 1; j < k + s; ++j) {
        shingle.text += separator_;
        shingle.text += tokens[j].text;
        // In tokenizer order this is the first token's start and the last
        // one's end; filters such as synonym append tokens that point back
        // into the text, and a shingle over them must still span forwards.
        shingle.start_offset = std::min(shingle.start_offset, tokens[j].start_offset);
        shingle.end_offset = std::max(shingle.end_offset, tokens[j].end_offset);
      }
      // A shingle takes the position of its first token.
      shingle.position = tokens[k].position;
      out.push_back(std::move(shingle));
    }
  }
  tokens = std::move(out);
}

bool SynonymFilter::append(const std::string& term, const std::vector<std::string>& added) {
  const size_t count = added.size();
  // The total across all terms is checked before the per-term count; on refusal nothing is added
  // and over_limit_ holds the message.
  if (entries_ + count > kMaxSynonymEntries) {
    over_limit_ = "synonym rules give more than " + std::to_string(kMaxSynonymEntries) +
                  " synonym entries";
    return false;
  }
  // operator[] creates the term's list when it is absent.
  auto& list = synonyms_[term];
  if (list.size() + count > kMaxSynonymsPerTerm) {
    over_limit_ = "term \"" + term + "\" has more than " + std::to_string(kMaxSynonymsPerTerm) +
                  " synonyms";
    return false;
  }
  list.insert(list.end(), added.begin(), added.end());
  entries_ += count;
  return true;
}

SynonymFilter::SynonymFilter(const std::vector<std::string>& rules, bool expand) {
  for (const std::string& raw : rules) {
    const std::string_view rule = trim_white_space(raw);
    // Blank rules and rules starting with '#' add nothing.
    if (rule.empty() || rule.front() == '#') continue;
    const size_t arrow = rule.find("=>");
    // Explicit rule: each left term gets all the right terms; "a, b => c" gives a -> [c] and b ->
    // [c].
    if (arrow != std::string_view::npos) {
      const std::vector<std::string> left = term_list(rule.substr(0, arrow));
      const std::vector<std::string> right = term_list(rule.substr(arrow + 2));
      for (const std::string& term : left) {
        // Returning here ends parsing: earlier rules stay in the map and over_limit_ names the
        // limit.
        if (!append(term, right)) return;
      }
      continue;
    }
    const std::vector<std::string> terms = term_list(rule);
    // Expanded equivalence: "x, y, z" gives x -> [y, z], y -> [x, z] and z -> [x, y].
    if (expand) {
      for (size_t i = 0; i < terms.size(); ++i) {
        // Every term of the list except the occurrences of this term itself.
        std::vector<std::string> others;
        for (const std::string& other : terms) {
          if (other != terms[i]) others.push_back(other);
        }
        if (!append(terms[i], others)) return;
      }
    } else if (terms.size() >= 2) {
      const std::vector<std::string> first = {terms[0]};
      for (size_t i = 1; i < terms.size(); ++i) {
        if (!append(terms[i], first)) return;
      }
    }
  }
}

const std::vector<std::string>* SynonymFilter::synonyms_of(std::string_view term) const {
  auto it = synonyms_.find(term);
  return it == synonyms_.end() ? nullptr : &it->second;
}

void SynonymFilter::apply(std::vector<Token>& tokens) const {
  if (synonyms_.empty() || tokens.empty()) return;
  // n is fixed before appending, so synonym tokens added during the loop are never looked up
  // themselves.
  const size_t n = tokens.size();
  for (size_t i = 0; i < n; ++i) {
    auto it = synonyms_.find(std::string_view(tokens[i].text));
    if (it == synonyms_.end()) continue;
    for (const std::string& synonym : it->second) {
      // Appending may reallocate: read the source token by index each time.
      Token added{synonym, tokens[i].start_offset, tokens[i].end_offset, tokens[i].position};
      tokens.push_back(std::move(added));
    }
  }
}

NGramTokenFilter::NGramTokenFilter(uint64_t min_gram, uint64_t max_gram)
    : min_gram_(min_gram), max_gram_(max_gram) {
  KEST_CHECK(min_gram_ >= 1);
}

void NGramTokenFilter::apply(std::vector<Token>& tokens) const {
  // The input is moved out, and clear() is needed because a moved-from vector is valid but its
  // contents are unspecified.
  std::vector<Token> in = std::move(tokens);
  tokens.clear();
  std::vector<size_t> bounds;
  for (const Token& token : in) {
    char_boundaries(token.text, bounds);
    const uint64_t m = bounds.size() - 1;
    // Sizes longer than the token are skipped; "abc" with 1 to 2 gives a, b, c, then ab, bc, each
    // keeping the source token's offsets and position.
    for (uint64_t n = min_gram_; n <= max_gram_ && n <= m; ++n) {
      for (uint64_t i = 0; i + n <= m; ++i) {
        tokens.push_back(Token{token.text.substr(bounds[i], bounds[i + n] - bounds[i]),
                               token.start_offset, token.end_offset, token.position});
      }
    }
  }
}

void EdgeNGramTokenFilter::apply(std::vector<Token>& tokens) const {
  std::vector<Token> in = std::move(tokens);
  tokens.clear();
  std::vector<size_t> bounds;
  for (Token& token : in) {
    char_boundaries(token.text, bounds);
    const uint64_t m = bounds.size() - 1;
    // Prefixes stop at the token's length; a token shorter than min_gram gives none.
    const uint64_t longest = std::min(max_gram_, m);
    bool whole_emitted = false;
    for (uint64_t n = min_gram_; n <= longest; ++n) {
      tokens.push_back(Token{token.text.substr(0, bounds[n]), token.start_offset,
                             token.end_offset, token.position});
      // Set once a prefix covers the whole token; "abc" with 1 to 5 gives a, ab, abc and no extra
      // original, while with 1 to 2 it gives a, ab and then abc when preserve_original.
      whole_emitted |= n == m;
    }
    // The source token is no longer needed in `in`, so it is moved rather than copied; without
    // preserve_original a token too short for min_gram disappears.
    if (preserve_original_ && !whole_emitted) tokens.push_back(std::move(token));
  }
}

}  // namespace kest::analysis
