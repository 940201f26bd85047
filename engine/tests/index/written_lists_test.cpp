// Every list the writers leave passes the checks reads and merges hold lists
// to: random documents through every kind of analyzer, written in segments
// of various sizes, some documents deleted, then merged into one. Each
// text list is checked as a reader of its positions checks it (its
// documents, frequencies, positions and its segment's form), before the
// merge and after; the merge itself runs the same checks over every list.
//
// The writers also leave, as these analyzers make them, documents whose
// positions repeat one position (a gram twice in a token, a synonym of a
// word that is already there): a check must never take those for damage.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "index/index.h"
#include "index/index_test_util.h"
#include "inverted/position_postings.h"
#include "inverted/postings_format.h"
#include "inverted/term_dict.h"
#include "mapping/field_kind_traits.h"
#include "segment/segment_reader.h"
#include "storage/single_file_directory.h"
#include "support/test_support.h"

namespace kest::index {
namespace {

using testing::doc;

// One text field per kind of analyzer: the built-in ones, and custom ones
// with each tokenizer, each token filter (those that add tokens at a
// token's own position above all) and each char filter; fields without
// norms and with no gap between values too.
constexpr std::string_view kBody =
    R"({"settings":{"analysis":{)"
    R"("char_filter":{"map":{"type":"mapping","mappings":["ph => f","x => ks"]},)"
    R"("digits":{"type":"pattern_replace","pattern":"[0-9]+","replacement":"N"}},)"
    R"("tokenizer":{"grams":{"type":"ngram","min_gram":1,"max_gram":3},)"
    R"("edges":{"type":"edge_ngram","min_gram":1,"max_gram":4},)"
    R"("paths":{"type":"path_hierarchy"},"commas":{"type":"pattern","pattern":","}},)"
    R"("filter":{"grams_f":{"type":"ngram","min_gram":1,"max_gram":2},)"
    R"("edges_f":{"type":"edge_ngram","min_gram":1,"max_gram":3,"preserve_original":true},)"
    R"("shingles":{"type":"shingle","min_shingle_size":2,"max_shingle_size":3,)"
    R"("output_unigrams":true},)"
    R"("syn":{"type":"synonym","synonyms":["alpha, beta","gamma => delta, delta",)"
    R"("echo => echo","Quick => quick"]},)"
    R"("syn_first":{"type":"synonym","synonyms":["alpha, beta, gamma"],"expand":false},)"
    R"("fold":{"type":"asciifolding","preserve_original":true},)"
    R"("stem":{"type":"stemmer","language":"english"},)"
    R"("stops":{"type":"stop","stopwords":["the","a"]}},)"
    R"("analyzer":{"a_grams":{"type":"custom","tokenizer":"grams"},)"
    R"("a_edges":{"type":"custom","tokenizer":"edges"},)"
    R"("a_paths":{"type":"custom","tokenizer":"paths"},)"
    R"("a_commas":{"type":"custom","tokenizer":"commas","filter":["lowercase"]},)"
    R"("a_gram_filter":{"type":"custom","tokenizer":"standard","filter":["lowercase","grams_f"]},)"
    R"("a_edge_filter":{"type":"custom","tokenizer":"whitespace","filter":["edges_f"]},)"
    R"("a_shingles":{"type":"custom","tokenizer":"standard","filter":["syn","shingles"]},)"
    R"("a_synonyms":{"type":"custom","tokenizer":"whitespace","filter":["syn","lowercase"]},)"
    R"("a_folded":{"type":"custom","tokenizer":"standard","char_filter":["html_strip","map",)"
    R"("digits"],"filter":["fold","lowercase","stem","stops"]},)"
    R"("a_letters":{"type":"custom","tokenizer":"letter","filter":["syn_first"]},)"
    R"("a_english":{"type":"custom","tokenizer":"standard","filter":["lowercase","stem"]},)"
    R"("a_whole":{"type":"custom","tokenizer":"keyword"}}}},)"
    R"("mappings":{"properties":{"standard":{"type":"text"},)"
    R"("simple":{"type":"text","analyzer":"simple"},)"
    R"("whitespace":{"type":"text","analyzer":"whitespace"},)"
    R"("stop":{"type":"text","analyzer":"stop"},)"
    R"("keyword":{"type":"text","analyzer":"keyword"},)"
    R"("english":{"type":"text","analyzer":"a_english"},)"
    R"("grams":{"type":"text","analyzer":"a_grams"},)"
    R"("edges":{"type":"text","analyzer":"a_edges"},)"
    R"("paths":{"type":"text","analyzer":"a_paths"},)"
    R"("commas":{"type":"text","analyzer":"a_commas"},)"
    R"("gram_filter":{"type":"text","analyzer":"a_gram_filter"},)"
    R"("edge_filter":{"type":"text","analyzer":"a_edge_filter"},)"
    R"("shingles":{"type":"text","analyzer":"a_shingles"},)"
    R"("synonyms":{"type":"text","analyzer":"a_synonyms","position_increment_gap":0},)"
    R"("folded":{"type":"text","analyzer":"a_folded","norms":false},)"
    R"("letters":{"type":"text","analyzer":"a_letters"},)"
    R"("whole":{"type":"text","analyzer":"a_whole"},)"
    R"("tag":{"type":"keyword"},"n":{"type":"long"}}}})";

const char* const kFields[] = {"standard", "simple",      "whitespace",  "stop",     "keyword",
                               "english",  "grams",       "edges",       "paths",    "commas",
                               "gram_filter", "edge_filter", "shingles", "synonyms", "folded",
                               "letters",  "whole"};

// Few words, so that terms repeat within documents and across them; some
// that the filters change, split or fold.
const char* const kWords[] = {"alpha", "beta",  "gamma", "delta",    "echo",  "Quick", "the",
                              "a",     "Café",  "naïve", "phone",    "x-ray", "aaa",   "abab",
                              "a/b/c", "/usr/lib", "x,y,z", "<b>bold</b>", "42", "año", "ÅÅ"};

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string random_value(std::mt19937_64& rng) {
  std::string text;
  const size_t words = rng() % 12;
  for (size_t i = 0; i < words; ++i) {
    if (i > 0) text += rng() % 5 == 0 ? ", " : " ";
    text += kWords[rng() % std::size(kWords)];
  }
  return json_string(text);
}

json::Value random_document(std::mt19937_64& rng, const std::string& id) {
  std::string body = R"({"_id":")" + id + R"(","tag":"t","n":)" + std::to_string(rng() % 100);
  for (const char* field : kFields) {
    if (rng() % 6 == 0) continue;
    body += std::string(",\"") + field + "\":";
    if (rng() % 3 == 0) {
      body += "[";
      for (size_t v = 0, n = 1 + rng() % 3; v < n; ++v) body += (v ? "," : "") + random_value(rng);
      body += "]";
    } else {
      body += random_value(rng);
    }
  }
  return doc(body + "}");
}

struct Checked {
  uint64_t lists = 0;
  // Entries whose positions hold one position twice or more.
  uint64_t repeats = 0;
};

// Every list of every text field of the segment handed out for its
// positions (the whole check, the segment's form included) and for its
// documents, then its positions read back.
Result<void> check_text_lists(const segment::SegmentReader& reader, Checked& checked) {
  std::vector<uint32_t> positions;
  for (const segment::FieldMeta& meta : reader.header().fields) {
    if (!mapping::field_kind_traits(meta.field_type.kind).positional) continue;
    KEST_ASSIGN_OR_RETURN(const std::optional<segment::FieldIndex> index,
                          reader.field_index(meta.id));
    if (!index) continue;
    inverted::term_dict::TermWalk walk = index->term_dict.walk();
    for (;;) {
      KEST_ASSIGN_OR_RETURN(const bool more, walk.next());
      if (!more) break;
      const std::vector<uint8_t> term(walk.term().begin(), walk.term().end());
      KEST_ASSIGN_OR_RETURN(const std::optional<segment::TermState> state,
                            reader.term_state(meta.id, term));
      if (!state) return KestError::corrupted("test: a walked term is not found");
      KEST_ASSIGN_OR_RETURN(const auto list, reader.positions_bytes(*state));
      KEST_TRY(reader.postings_bytes(*state));
      KEST_ASSIGN_OR_RETURN(inverted::postings::PositionPostingListReader entries,
                            inverted::postings::PositionPostingListReader::open(list.value()));
      ++checked.lists;
      for (;;) {
        KEST_ASSIGN_OR_RETURN(const std::optional<DocId> d, entries.next_into(positions));
        if (!d) break;
        for (size_t i = 1; i < positions.size(); ++i) {
          if (positions[i] == positions[i - 1]) {
            ++checked.repeats;
            break;
          }
        }
      }
    }
  }
  return ok();
}

// Every segment of the closed index file checked.
Checked check_file(const std::string& path, size_t expected_segments) {
  Checked checked;
  auto dir = storage::SingleFileDirectory::open(path).value();
  const std::vector<storage::SegmentEntry> segments = dir->segments();
  EXPECT_EQ(segments.size(), expected_segments);
  for (const storage::SegmentEntry& entry : segments) {
    const segment::SegmentReader reader =
        segment::SegmentReader::open(dir->read_segment(entry.id).value()).value();
    const Result<void> sound = check_text_lists(reader, checked);
    EXPECT_TRUE(sound.has_value()) << sound.error().display();
  }
  return checked;
}

TEST(WrittenLists, EveryAnalyzersListsPassTheChecksBeforeAndAfterAMerge) {
  for (const uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    kest::testing::TempDir tmp;
    const std::string path = tmp.file("index.kest");
    std::mt19937_64 rng(seed);
    // Segments above a block of documents (lists with a table) and below.
    const size_t sizes[] = {300, 40, 140, 3};
    {
      auto index = testing::create_index(path, kBody);
      ASSERT_NE(index, nullptr);
      size_t next = 0;
      for (const size_t size : sizes) {
        std::vector<json::Value> docs;
        for (size_t i = 0; i < size; ++i) docs.push_back(random_document(rng, std::to_string(next++)));
        const Result<json::Value> added = index->bulk(std::move(docs));
        ASSERT_TRUE(added.has_value()) << added.error().display();
      }
      for (size_t i = 0; i < next; i += 7) {
        ASSERT_TRUE(index->delete_by_id(std::to_string(i)).has_value());
      }
    }
    const Checked written = check_file(path, std::size(sizes));
    EXPECT_GT(written.lists, 1000u);
    EXPECT_GT(written.repeats, 0u) << "the analyzers repeat positions";
    {
      auto index = Index::open(path).value();
      const Result<void> merged = index->force_merge(1);
      ASSERT_TRUE(merged.has_value()) << merged.error().display();
    }
    const Checked merged = check_file(path, 1);
    EXPECT_GT(merged.lists, 500u);
    EXPECT_GT(merged.repeats, 0u);
  }
}

}  // namespace
}  // namespace kest::index
