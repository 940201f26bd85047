// match_phrase and span_near against a brute-force scan of the analysed
// tokens of random documents over a small vocabulary, with stop words (which
// leave gaps) and synonyms (stacked at one position) in the analyzer; over
// segments whose lists hold their positions apart, and over segments as
// older versions wrote them, with the positions inline. match_phrase under a
// top-k collector (which lets the scorer pass over documents that cannot
// compete) gives the best k of the scan.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "query/phrase/phrase_query.h"
#include "query/span/span_query.h"
#include "../bind/list_supplier.h"
#include "run_query.h"

namespace kest::query {
namespace {

using testing::bind_ok;
using testing::body_score;
using testing::hits;
using testing::PositionalDoc;
using testing::PositionalIndex;

const std::vector<std::string> kWords = {"a", "b", "c", "the", "of", "quick", "fast", "fox"};
// Skewed so that some phrases join words whose document counts lie far
// apart ("a" in most documents, "c" in few), which the phrase scorer screens
// with the rare words first.
const std::vector<double> kWeights = {40, 12, 1, 10, 5, 3, 3, 2};
const std::vector<std::string> kTerms = {"a", "b", "c", "quick", "fast", "fox"};

std::string random_text(std::mt19937& rng, size_t min_words, size_t max_words) {
  std::uniform_int_distribution<size_t> length(min_words, max_words);
  std::discrete_distribution<size_t> word(kWeights.begin(), kWeights.end());
  std::string out;
  for (size_t n = length(rng); n > 0; --n) {
    if (!out.empty()) out += ' ';
    out += kWords[word(rng)];
  }
  return out;
}

// Position -> the terms a document holds there.
std::map<uint32_t, std::set<std::string>> by_position(const std::vector<analysis::Token>& tokens) {
  std::map<uint32_t, std::set<std::string>> out;
  for (const analysis::Token& t : tokens) out[t.position].insert(t.text);
  return out;
}

// The starts where every place finds one of its terms at start + offset.
uint32_t phrase_frequency(const std::vector<PhrasePlace>& places,
                          const std::vector<analysis::Token>& tokens) {
  const auto at = by_position(tokens);
  uint32_t count = 0;
  for (uint32_t start = 0; start < 64; ++start) {
    bool all = true;
    for (const PhrasePlace& p : places) {
      auto it = at.find(start + p.offset);
      bool any = false;
      if (it != at.end()) {
        for (const std::string& t : p.terms) any = any || it->second.count(t) != 0;
      }
      all = all && any;
    }
    if (all) ++count;
  }
  return count;
}

std::vector<std::vector<uint32_t>> term_positions(const std::vector<std::string>& terms,
                                                  const std::vector<analysis::Token>& tokens) {
  std::vector<std::vector<uint32_t>> out(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    for (const analysis::Token& t : tokens) {
      if (t.text == terms[i]) out[i].push_back(t.position);
    }
    std::sort(out[i].begin(), out[i].end());
  }
  return out;
}

// Ordered: for each start of the first term, the tightest strictly rising
// choice of the others by full enumeration; it counts 1 / (width + 1) when
// within the slop and ending within the limit.
float ordered_model(const std::vector<std::vector<uint32_t>>& pos, uint32_t slop,
                    std::optional<uint32_t> limit) {
  float f = 0.0f;
  for (uint32_t start : pos[0]) {
    std::optional<uint64_t> best_end;
    // Depth-first over rising choices.
    std::vector<std::pair<size_t, uint64_t>> stack{{1, start}};
    while (!stack.empty()) {
      auto [term, previous] = stack.back();
      stack.pop_back();
      if (term == pos.size()) {
        if (!best_end || previous + 1 < *best_end) best_end = previous + 1;
        continue;
      }
      for (uint32_t p : pos[term]) {
        if (p > previous) stack.push_back({term + 1, p});
      }
    }
    if (!best_end) continue;
    const int64_t width = static_cast<int64_t>(*best_end - 1 - start) -
                          static_cast<int64_t>(pos.size() - 1);
    if (width <= int64_t{slop} && (!limit || *best_end <= *limit)) {
      f += 1.0f / (static_cast<float>(width) + 1.0f);
    }
  }
  return f;
}

// Unordered: some choice of one position per term spreads at most
// n + slop - 1 and ends within the limit.
bool unordered_model(const std::vector<std::vector<uint32_t>>& pos, uint32_t slop,
                     std::optional<uint32_t> limit) {
  std::vector<size_t> pick(pos.size(), 0);
  for (const auto& l : pos) {
    if (l.empty()) return false;
  }
  while (true) {
    uint32_t low = UINT32_MAX;
    uint32_t high = 0;
    for (size_t i = 0; i < pos.size(); ++i) {
      low = std::min(low, pos[i][pick[i]]);
      high = std::max(high, pos[i][pick[i]]);
    }
    if (int64_t{high} - low <= static_cast<int64_t>(pos.size()) + slop - 1 &&
        (!limit || uint64_t{high} + 1 <= *limit)) {
      return true;
    }
    size_t i = 0;
    while (i < pos.size() && ++pick[i] == pos[i].size()) pick[i++] = 0;
    if (i == pos.size()) return false;
  }
}

std::string json_terms(const std::vector<std::string>& terms) {
  std::string clauses;
  for (const std::string& t : terms) {
    if (!clauses.empty()) clauses += ", ";
    clauses += R"({"span_term": {"body": ")" + t + R"("}})";
  }
  return clauses;
}

using inverted::postings::PostingsFormat;

class PositionalDifferential : public ::testing::TestWithParam<PostingsFormat> {
 protected:
  PositionalDifferential() : index_(make(GetParam())) {}

  static PositionalIndex make(PostingsFormat format) {
    std::mt19937 rng(20261212);
    // The first segment holds enough documents for block skipping (128 per
    // block).
    const size_t sizes[] = {400, 90, 90};
    std::vector<std::vector<PositionalDoc>> segments;
    for (const size_t n : sizes) {
      segments.emplace_back();
      for (size_t i = 0; i < n; ++i) segments.back().push_back({random_text(rng, 0, 14), std::nullopt});
    }
    return PositionalIndex(segments, format);
  }

  PositionalIndex index_;
};

// Both layouts of the lists: positions apart, and inline as older versions
// wrote them.
std::string layout_name(const ::testing::TestParamInfo<PostingsFormat>& info) {
  return info.param == PostingsFormat::Positions ? "inline" : "apart";
}

INSTANTIATE_TEST_SUITE_P(Layouts, PositionalDifferential,
                         ::testing::Values(PostingsFormat::SplitPositions,
                                           PostingsFormat::Positions),
                         layout_name);

// Each way the phrase scorer finds the documents its two screened words
// share once a minimum applies, in SSE2 and in AVX-512 (the latter only on a
// CPU that has it); the scorer's own choice last, left in place.
struct ScorerForm {
  positional::SharedDocuments shared;
  bool avx512;
};
std::vector<ScorerForm> scorer_forms() {
  using positional::SharedDocuments;
  std::vector<ScorerForm> out;
  for (const bool avx512 : {false, true}) {
    for (const SharedDocuments shared : {SharedDocuments::Scout, SharedDocuments::Lists,
                                         SharedDocuments::HandOver, SharedDocuments::Adaptive}) {
      out.push_back({shared, avx512});
    }
  }
  return out;
}
bool use(const ScorerForm& form) {
  positional::test_shared_documents(form.shared);
  return positional::test_use_avx512(form.avx512);
}
std::string describe(const ScorerForm& form) {
  return "form " + std::to_string(static_cast<int>(form.shared)) +
         (form.avx512 ? " avx512" : " sse2");
}

// Each form with its minimum set at the start (0) and from late on.
std::vector<std::pair<ScorerForm, DocId>> with_late_minimum(const std::vector<ScorerForm>& forms,
                                                             DocId late) {
  std::vector<std::pair<ScorerForm, DocId>> out;
  for (const DocId from : {DocId{0}, late}) {
    for (const ScorerForm& form : forms) out.emplace_back(form, from);
  }
  return out;
}

// Random phrases over the index: every hit of each segment, and the top k
// under a collector that tells the scorer its minimum, equal the scan's.
void expect_phrases_equal_the_scan(PositionalIndex& index, uint32_t seed, int rounds) {
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    const std::string text = random_text(rng, 2, 4);
    SCOPED_TRACE(text);
    const auto places = phrase_places(index.analyzer().analyze(text));
    if (places.size() < 2) continue;  // bound as a term query or as nothing
    auto bound = bind_ok(index, R"({"match_phrase": {"body": ")" + text + R"("}})");
    const auto* phrase = dynamic_cast<const BoundPhraseQuery*>(bound.get());
    ASSERT_NE(phrase, nullptr);
    const auto got = hits(*bound, index);
    for (size_t s = 0; s < index.segment_count(); ++s) {
      std::vector<scoring::testing::Hit> want;
      for (DocId d = 0; d < index.doc_count(s); ++d) {
        const uint32_t f = phrase_frequency(places, index.tokens(s, d));
        if (f > 0) {
          want.push_back({d, body_score(index, s, d, phrase->weight(), static_cast<float>(f))});
        }
      }
      ASSERT_EQ(got[s], want) << "segment " << s;
      for (const ScorerForm& form : scorer_forms()) {
        if (!use(form)) continue;
        for (const uint64_t k : {uint64_t{1}, uint64_t{3}, uint64_t{10}, uint64_t{40}}) {
          auto supplier = phrase->scorer_supplier(index.reader(s)).value();
          if (supplier == nullptr) {
            EXPECT_TRUE(want.empty());
            continue;
          }
          auto scorer = std::move(*supplier).scorer().value();
          EXPECT_EQ(testing::collect_top_k(*scorer, k), testing::best_k(want, k))
              << "segment " << s << " k " << k << " " << describe(form);
        }
      }
    }
  }
}

TEST_P(PositionalDifferential, MatchPhraseEqualsThePositionScan) {
  expect_phrases_equal_the_scan(index_, 7, 300);
}

// Longer lists (the common words in dozens of blocks), where the phrase
// scorer merges blocks of similar lists, advances common words to rare ones'
// documents, and, under a top-k collector, passes over more documents whose
// term frequencies cannot reach its minimum.
class LongListsDifferential : public ::testing::TestWithParam<PostingsFormat> {
 protected:
  LongListsDifferential() : index_(make(GetParam())) {}

  static PositionalIndex make(PostingsFormat format) {
    std::mt19937 rng(20261213);
    std::vector<std::vector<PositionalDoc>> segments(2);
    for (int i = 0; i < 3000; ++i) segments[0].push_back({random_text(rng, 1, 9), std::nullopt});
    for (int i = 0; i < 200; ++i) segments[1].push_back({random_text(rng, 1, 30), std::nullopt});
    return PositionalIndex(segments, format);
  }

  PositionalIndex index_;
};

INSTANTIATE_TEST_SUITE_P(Layouts, LongListsDifferential,
                         ::testing::Values(PostingsFormat::SplitPositions,
                                           PostingsFormat::Positions),
                         layout_name);

TEST_P(LongListsDifferential, MatchPhraseEqualsThePositionScan) {
  expect_phrases_equal_the_scan(index_, 13, 80);
}

// Under a minimum, advancing to targets that jump ahead (as a conjunction
// does) lands on matches with the scan's scores, passing over only matches
// that score below the minimum; the scorer's look ahead past the walk must
// not lose a document the jump does not pass. The minimum comes at the
// start, or only halfway through: what the scorer made ready before it
// came was not screened by it.
TEST_P(LongListsDifferential, AdvanceUnderAMinimumPassesOnlyLowerScores) {
  std::mt19937 rng(17);
  const size_t s = 0;
  for (int round = 0; round < 60; ++round) {
    const std::string text = random_text(rng, 2, 3);
    SCOPED_TRACE(text);
    const auto places = phrase_places(index_.analyzer().analyze(text));
    if (places.size() < 2) continue;
    auto bound = bind_ok(index_, R"({"match_phrase": {"body": ")" + text + R"("}})");
    const auto* phrase = dynamic_cast<const BoundPhraseQuery*>(bound.get());
    ASSERT_NE(phrase, nullptr);
    std::map<DocId, float> want;
    for (DocId d = 0; d < index_.doc_count(s); ++d) {
      const uint32_t f = phrase_frequency(places, index_.tokens(s, d));
      if (f > 0) want[d] = body_score(index_, s, d, phrase->weight(), static_cast<float>(f));
    }
    if (want.size() < 4) continue;
    std::vector<float> scores;
    for (const auto& [d, score] : want) scores.push_back(score);
    std::sort(scores.begin(), scores.end(), std::greater<>());
    const float min = scores[scores.size() / 4];
    const uint32_t seed = static_cast<uint32_t>(rng());
    // Late enough that the scorer has given up making its lists by then on
    // some phrases (it stops when they hold many documents).
    const DocId late = static_cast<DocId>(index_.doc_count(s) * 5 / 6);
    for (const auto& [form, from] : with_late_minimum(scorer_forms(), late)) {
      if (!use(form)) continue;
      SCOPED_TRACE(describe(form) + " minimum from " + std::to_string(from));
      auto supplier = phrase->scorer_supplier(index_.reader(s)).value();
      ASSERT_NE(supplier, nullptr);
      auto scorer = std::move(*supplier).scorer().value();
      std::mt19937 jumps(seed);
      std::uniform_int_distribution<DocId> jump(1, 120);
      DocId target = 0;
      bool under_minimum = false;
      while (true) {
        if (!under_minimum && target >= from) {
          scorer->set_min_competitive_score(min);
          under_minimum = true;
        }
        const DocId got = scorer->advance(target);
        auto it = want.lower_bound(target);
        for (; it != want.end() && it->first < got; ++it) {
          EXPECT_TRUE(under_minimum && it->second < min) << "passed over " << it->first;
        }
        if (got == kNoMoreDocs) break;
        ASSERT_NE(it, want.end()) << "not a match: " << got;
        ASSERT_EQ(it->first, got);
        EXPECT_EQ(scorer->score(), it->second) << "doc " << got;
        target = got + jump(jumps);
      }
    }
  }
}

TEST_P(PositionalDifferential, SpanNearEqualsThePositionScan) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<size_t> term(0, kTerms.size() - 1);
  std::uniform_int_distribution<size_t> count(1, 3);
  std::uniform_int_distribution<uint32_t> slop(0, 3);
  std::uniform_int_distribution<uint32_t> end(0, 10);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> terms;
    for (size_t n = count(rng); n > 0; --n) terms.push_back(kTerms[term(rng)]);
    const uint32_t s_slop = slop(rng);
    const bool in_order = (round % 2) == 0;
    const std::optional<uint32_t> limit =
        (round % 3) == 0 ? std::optional<uint32_t>(end(rng)) : std::nullopt;
    std::string json = R"({"span_near": {"clauses": [)" + json_terms(terms) + R"(], "slop": )" +
                       std::to_string(s_slop) + R"(, "in_order": )" +
                       (in_order ? "true" : "false") + "}}";
    auto plain = bind_ok(index_, json);
    const float weight = dynamic_cast<const BoundSpanNearQuery&>(*plain).weight();
    if (limit) json = R"({"span_first": {"match": )" + json + R"(, "end": )" + std::to_string(*limit) + "}}";
    SCOPED_TRACE(json);
    const auto got = hits(*bind_ok(index_, json), index_);
    for (size_t s = 0; s < index_.segment_count(); ++s) {
      size_t next = 0;
      for (DocId d = 0; d < index_.doc_count(s); ++d) {
        const auto pos = term_positions(terms, index_.tokens(s, d));
        const bool present = std::all_of(pos.begin(), pos.end(), [](const auto& l) { return !l.empty(); });
        const bool matches = present && (in_order ? ordered_model(pos, s_slop, limit) > 0.0f
                                                  : unordered_model(pos, s_slop, limit));
        const bool found = next < got[s].size() && got[s][next].doc == d;
        ASSERT_EQ(found, matches) << "segment " << s << " doc " << d;
        if (!found) continue;
        if (in_order) {
          EXPECT_EQ(got[s][next].score,
                    body_score(index_, s, d, weight, ordered_model(pos, s_slop, limit)))
              << "segment " << s << " doc " << d;
        }
        ++next;
      }
      EXPECT_EQ(next, got[s].size());
    }
  }
}

}  // namespace
}  // namespace kest::query
