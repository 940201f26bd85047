/*
 * Tests for highlighting: parsing the highlight settings, with defaults and worded refusals;
 * gathering the terms each query kind contributes; finding match spans per field of a stored
 * source; choosing windows around matches; and highlighting a hit through search results. Each
 * stage is checked by rendering its output with the `show` helpers into one line of text, so every
 * expectation is a short string such as `title{fox@12-15/0}`. Window selection is also checked
 * against a plain quadratic model over random texts. The hit-level fixture ties these together:
 * terms come from the query the results keep, and the text comes from the store's source.
 */
#include "exec/highlight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "analysis/analyzer.h"
#include "core/json.h"
#include "exec/highlight_terms.h"
#include "exec/search_results.h"
#include "query/parser/parser.h"
#include "search/searcher.h"
#include "store_fixture.h"

namespace kest::exec::highlight {
namespace {

// The largest size, used to check that a parsed 18446744073709551615 arrives unchanged and that
// window arithmetic saturates instead of wrapping.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// `title` and `body` use the default analyzer and `plain` the whitespace one, which keeps case, so
// "Big Dog" gives Big and Dog. `tag` is a keyword and keeps its value whole, and `n` is numeric.
// `items` is nested, so its text field is reached as `items.said`.
constexpr const char* kMapping = R"({"properties": {
    "title": {"type": "text"},
    "body": {"type": "text"},
    "plain": {"type": "text", "analyzer": "whitespace"},
    "tag": {"type": "keyword"},
    "n": {"type": "long"},
    "items": {"type": "nested", "properties": {"said": {"type": "text"}}}}})";

// Both results are unwrapped, so each query body in these tests has to be valid JSON and a valid
// query.
query::QueryExpression parse_query(std::string_view body) {
  return query::parser::parse_query_expression_node(json::parse(body).value()).value();
}

// "field:[a,b] field2:[c]", fields and terms sorted.
std::string show(const TermMap& terms) {
  // Only the terms inside a field are sorted here. Fields come out in the map's own order, which
  // the expected strings take to be alphabetical.
  std::string out;
  for (const auto& [field, set] : terms) {
    std::vector<std::string> sorted(set.begin(), set.end());
    std::sort(sorted.begin(), sorted.end());
    if (!out.empty()) out += ' ';
    out += field + ":[";
    // A comma goes before every term but the first, so an empty set prints as `tag:[]`.
    for (size_t i = 0; i < sorted.size(); ++i) out += (i ? "," : "") + sorted[i];
    out += ']';
  }
  return out;
}

// "text@start-end/element ..."
std::string show(const std::vector<Highlight>& spans) {
  std::string out;
  for (const Highlight& h : spans) {
    if (!out.empty()) out += ' ';
    // Each span prints as text, byte start, byte end and array element. For example, `café@7-12/0`
    // is the bytes 7 up to 12 of element 0.
    out += h.text + '@' + std::to_string(h.start) + '-' + std::to_string(h.end) + '/' +
           std::to_string(h.element);
  }
  return out;
}

// "field{spans} field2{spans}", or "none".
std::string show(const std::optional<Highlights>& found) {
  // An absent result prints as "none", kept apart from an empty list, which would print as
  // nothing.
  if (!found) return "none";
  std::string out;
  for (const FieldHighlights& f : *found) {
    if (!out.empty()) out += ' ';
    out += f.field + '{' + show(f.spans) + '}';
  }
  return out;
}

TEST(HighlightConfig, ParsesWithDefaults) {
  struct Case {
    const char* json;
    HighlightConfig want;
  };
  // Unset or null sizes take 100 bytes and 5 fragments, `require_field_match` defaults to true,
  // and order "score" sets the last flag. Fields keep the order the request names them in (z
  // before a), and zero sizes are kept as zero rather than replaced by defaults.
  const Case cases[] = {
      {"{}", {}},
      {R"({"fields": null})", {}},
      {R"({"fields": {"title": {}}})", {{{"title", 100, 5}}, true, false}},
      {R"({"fields": {"a": {"fragment_size": 0, "number_of_fragments": 0}, "b": {}}})",
       {{{"a", 0, 0}, {"b", 100, 5}}, true, false}},
      {R"({"fields": {"a": {"fragment_size": null, "number_of_fragments": 7}}})",
       {{{"a", 100, 7}}, true, false}},
      {R"({"fields": {"a": {"fragment_size": 18446744073709551615, "number_of_fragments": 7}}})",
       {{{"a", kMax, 7}}, true, false}},
      {R"({"require_field_match": false, "order": "score", "fields": {"z": {}, "a": {}}})",
       {{{"z", 100, 5}, {"a", 100, 5}}, false, true}},
      {R"({"order": "none", "require_field_match": null})", {{}, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Result<HighlightConfig> parsed = parse_highlight_config(json::parse(c.json).value());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, c.want);
  }
}

// Whatever would otherwise be read as a default or dropped is refused,
// naming its place.
TEST(HighlightConfig, RefusesWhatItWouldMisread) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Each refusal is an InvalidQuery whose message names its place (`highlight` or
  // `highlight.fields[name]`) and quotes the value it got. Options that are known but not
  // supported are refused instead of ignored.
  const Case cases[] = {
      {"null", "highlight: must be an object"},
      {"[]", "highlight: must be an object"},
      {R"({"fields": []})", R"(highlight: "fields" must be an object of field names, got [])"},
      {R"({"fields": {"a": 3}})", "highlight.fields[a]: must be an object"},
      {R"({"fields": {"a": {"fragment_size": -1}}})",
       R"(highlight.fields[a]: "fragment_size" must be a non-negative integer, got -1)"},
      {R"({"fields": {"a": {"number_of_fragments": 2.5}}})",
       R"(highlight.fields[a]: "number_of_fragments" must be a non-negative integer, got 2.5)"},
      {R"({"fields": {"a": {"fragment_size": true}}})",
       R"(highlight.fields[a]: "fragment_size" must be a non-negative integer, got true)"},
      {R"({"fields": {"a": {"number_of_fragments": "3"}}})",
       R"(highlight.fields[a]: "number_of_fragments" must be a non-negative integer, got "3")"},
      {R"({"fields": {"a": {}, "b": {"fragment": 3}}})",
       "highlight.fields[b]: unknown field `fragment`, expected one of `fragment_size`, "
       "`number_of_fragments`"},
      {R"({"fields": {"a": {"post_tags": ["</b>"]}}})",
       R"(highlight.fields[a]: option "post_tags" is recognized but not yet supported)"},
      {R"({"fields": {"a": {"order": "score"}}})",
       R"(highlight.fields[a]: option "order" is recognized but not yet supported)"},
      {R"({"require_field_match": "no"})",
       R"(highlight: "require_field_match" must be a boolean, got "no")"},
      {R"({"order": "position"})",
       R"(highlight: "order" must be "score" or "none", got "position")"},
      {R"({"other": 1})",
       "highlight: unknown field `other`, expected one of `fields`, `require_field_match`, "
       "`order`"},
      {R"({"number_of_fragments": 1})",
       R"(highlight: option "number_of_fragments" is recognized but not yet supported)"},
      {R"({"encoder": "html"})",
       R"(highlight: option "encoder" is recognized but not yet supported)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Result<HighlightConfig> parsed = parse_highlight_config(json::parse(c.json).value());
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(HighlightTerms, EveryQueryKind) {
  // One document is enough: the searcher is needed only for the mapping and analyzers used when
  // gathering terms, not for matching.
  const std::shared_ptr<const search::SegmentStore> store =
      testing::StoreBuilder(kMapping).segment(1, {R"({"_id": "a"})"}).build();
  const search::Searcher searcher(*store);
  struct Case {
    const char* query;
    const char* terms;
  };
  // Terms are gathered from must, should and filter clauses but not from must_not or a boosting
  // query's negative side. Regexp, range, exists and match_all contribute nothing. Analyzed
  // queries give analyzed tokens, while prefix, wildcard and fuzzy give their literal text.
  const Case cases[] = {
      {R"({"term": {"title": "Fox"}})", "title:[Fox]"},
      {R"({"terms": {"tag": ["b", "a"]}})", "tag:[a,b]"},
      {R"({"terms": {"tag": []}})", "tag:[]"},
      {R"({"match": {"title": "The quick FOX"}})", "title:[fox,quick,the]"},
      // As the match query binds: keyword fields whole, other kinds unanalysed.
      {R"({"match": {"tag": "New York"}})", "tag:[New York]"},
      {R"({"match": {"n": "42"}})", "n:[42]"},
      {R"({"match": {"title": {"query": "Big Dog", "analyzer": "keyword"}}})", "title:[Big Dog]"},
      {R"({"match": {"plain": "Big Dog"}})", "plain:[Big,Dog]"},
      {R"({"match_phrase": {"title": "Lazy dog"}})", "title:[dog,lazy]"},
      {R"({"match_bool_prefix": {"title": "quick br"}})", "title:[br,quick]"},
      {R"({"multi_match": {"query": "Big Dog", "fields": ["title", "tag"]}})",
       "tag:[Big Dog] title:[big,dog]"},
      {R"({"prefix": {"title": "qui"}})", "title:[qui]"},
      {R"({"wildcard": {"title": "f*x"}})", "title:[f*x]"},
      {R"({"fuzzy": {"title": "fxo"}})", "title:[fxo]"},
      {R"({"regexp": {"title": "f.x"}})", ""},
      {R"({"bool": {"must": [{"term": {"title": "a"}}], "should": [{"term": {"title": "b"}}],
                    "filter": [{"term": {"tag": "c"}}], "must_not": [{"term": {"title": "d"}}]}})",
       "tag:[c] title:[a,b]"},
      {R"({"dis_max": {"queries": [{"term": {"title": "a"}}, {"term": {"body": "b"}}]}})",
       "body:[b] title:[a]"},
      {R"({"constant_score": {"filter": {"term": {"title": "a"}}}})", "title:[a]"},
      {R"({"term": {"title": {"value": "a", "boost": 2}}})", "title:[a]"},
      {R"({"nested": {"path": "items", "query": {"match": {"items.said": "Hi"}}}})",
       "items.said:[hi]"},
      {R"({"function_score": {"query": {"term": {"title": "a"}}}})", "title:[a]"},
      {R"({"script_score": {"query": {"term": {"title": "a"}}, "script": {"source": "1"}}})",
       "title:[a]"},
      {R"({"boosting": {"positive": {"term": {"title": "a"}},
                        "negative": {"term": {"title": "b"}}, "negative_boost": 0.5}})",
       "title:[a]"},
      {R"({"span_term": {"title": "fox"}})", "title:[fox]"},
      {R"({"span_near": {"clauses": [{"span_term": {"title": "a"}},
                                     {"span_term": {"title": "b"}}], "slop": 1}})",
       "title:[a,b]"},
      {R"({"span_not": {"include": {"span_term": {"title": "a"}},
                        "exclude": {"span_term": {"title": "b"}}}})",
       "title:[a]"},
      {R"({"span_first": {"match": {"span_term": {"title": "a"}}, "end": 3}})", "title:[a]"},
      {R"({"range": {"n": {"gte": 1}}})", ""},
      {R"({"exists": {"field": "title"}})", ""},
      {R"({"match_all": {}})", ""},
      {R"({"fusion": {"sources": [{"term": {"title": "a"}},
                                  {"fusion": {"sources": [{"term": {"title": "b"}},
                                                          {"term": {"body": "c"}}]}}]}})",
       "body:[c] title:[a,b]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    TermMap terms;
    ASSERT_TRUE(collect_terms(parse_query(c.query), searcher, terms).has_value());
    EXPECT_EQ(show(terms), c.terms);
  }
  // An analyzer name that does not exist makes term gathering fail as an invalid query, rather
  // than quietly yielding no terms.
  TermMap terms;
  const auto unknown =
      collect_terms(parse_query(R"({"match": {"title": {"query": "a", "analyzer": "nope"}}})"),
                    searcher, terms);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::InvalidQuery);
}

// Zero fragment size and zero fragments: as the cases below show, every match in the field is then
// shown, without windows.
FieldConfig every_match(std::string field) { return {std::move(field), 0, 0}; }

std::optional<Highlights> run(const char* source, const HighlightConfig& config,
                              const TermMap& terms, const mapping::Mapping* mapping = nullptr) {
  // A single analyzer registry is shared by every call. With no mapping, each field is read with
  // the standard analyzer, as the end of SpansPerField shows.
  static const analysis::AnalyzerRegistry analyzers;
  return highlight_hit(json::parse(source).value(), config, terms, analyzers, mapping).value();
}

TEST(HighlightHit, SpansPerField) {
  const testing::StoreBuilder builder(kMapping);
  // Terms are keyed by field. `a.b` and `list` are not in the mapping, so they check how dotted
  // keys and arrays are read from the source.
  const TermMap terms = {{"title", {"café", "fox"}}, {"body", {"dog"}},
                         {"tag", {"New York"}},      {"plain", {"Fox"}},
                         {"a.b", {"fox"}},           {"list", {"fox"}}};
  struct Case {
    const char* name;
    const char* source;
    std::vector<FieldConfig> fields;
    bool require_field_match;
    const char* want;
  };
  // In the multi-byte case, "naïve " takes 7 bytes because ï is two bytes, so café starts at byte
  // 7 and ends at 12 (é is also two bytes). After ☕'s three bytes, CAFÉ runs from 21 to 26.
  const Case cases[] = {
      // Byte offsets, multi-byte characters counted in bytes; matches found
      // after lower-casing keep the stored spelling.
      {"multi-byte", R"({"title": "naïve café fox ☕ CAFÉ"})", {every_match("title")}, true,
       "title{café@7-12/0 fox@13-16/0 CAFÉ@21-26/0}"},
      {"body terms stay in body", R"({"title": "a dog and a fox", "body": "fox dog"})",
       {every_match("title"), every_match("body")}, true, "title{fox@12-15/0} body{dog@4-7/0}"},
      {"without field match", R"({"title": "a dog and a fox", "body": "fox dog"})",
       {every_match("title"), every_match("body")}, false,
       "title{dog@2-5/0 fox@12-15/0} body{fox@0-3/0 dog@4-7/0}"},
      // Every array position counts, non-strings included.
      {"array elements", R"({"list": ["fox", null, 3, "", "the Fox"]})", {every_match("list")},
       true, "list{fox@0-3/0 Fox@4-7/4}"},
      {"keyword whole", R"({"tag": ["New York", "new york"]})", {every_match("tag")}, true,
       "tag{New York@0-8/0}"},
      {"field analyzer", R"({"plain": "fox Fox"})", {every_match("plain")}, true,
       "plain{Fox@4-7/0}"},
      {"dotted key only at the top level", R"({"a": {"b": "fox"}, "a.b": "fox"})",
       {every_match("a.b")}, true, "a.b{fox@0-3/0}"},
      {"dotted key not resolved", R"({"a": {"b": "fox"}})", {every_match("a.b")}, true, "none"},
      {"no match", R"({"title": "nothing here", "body": 3})",
       {every_match("title"), every_match("body"), every_match("missing")}, true, "none"},
      {"no terms for the field", R"({"other": "fox"})", {every_match("other")}, true, "none"},
      // A field named twice keeps its later list.
      {"field twice", R"({"title": "fox xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx fox"})",
       {every_match("title"), {"title", 10, 1}}, true, "title{fox@0-3/0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Order is off in every case, so spans come in text order.
    const HighlightConfig config{c.fields, c.require_field_match, false};
    EXPECT_EQ(show(run(c.source, config, terms, &builder.mapping())), c.want);
  }
  // A source that is not an object has no fields to read, so the answer is none.
  EXPECT_EQ(show(run(R"(["fox"])", {{every_match("title")}}, terms)), "none");
  // Without a mapping every field is read with the standard analyzer, which
  // splits and lower-cases the keyword's value.
  EXPECT_EQ(show(run(R"({"tag": "New York", "list": "Fox"})",
                     {{every_match("tag"), every_match("list")}}, terms)),
            "list{Fox@0-3/0}");
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(HighlightWindows, BestWindowAndItsBoundaries) {
  // A lone fox, then two foxes close together 350 bytes on: the pair's
  // window wins. Its computed start (308) falls inside a long word that
  // follows a full stop and a space, so the window begins just after that
  // space and takes in the match inside the word (298-301) as well.
  const std::string text = "fox " + repeat("x", 290) + ". aafoxaaaaaaaaaaaaaaa" +
                           repeat("y", 40) + " fox fox " + repeat("z", 200);
  // This check pins the offsets that the hand-written match list below depends on.
  ASSERT_EQ(text.find(" fox fox"), 356u);
  // The match at 298-301 sits inside the long word "aafox...", so it is a match that only the
  // boundary shift brings into a window.
  const std::vector<Match> matches = {{0, 3}, {298, 301}, {357, 360}, {361, 364}};
  EXPECT_EQ(show(select_windows(text, 0, matches, 100, 1)),
            "fox@298-301/0 fox@357-360/0 fox@361-364/0");
  // Two windows: the lone fox's too; spans in start order.
  EXPECT_EQ(show(select_windows(text, 2, matches, 100, 2)),
            "fox@0-3/2 fox@298-301/2 fox@357-360/2 fox@361-364/2");
  // The largest sizes saturate rather than wrap: one window holds the text.
  EXPECT_EQ(select_windows(text, 0, matches, kMax, kMax).size(), 4u);
  // A window one byte short of the maximum still covers all four matches.
  EXPECT_EQ(select_windows(text, 0, matches, kMax - 1, 1).size(), 4u);
}

// A window is grown to hold the whole of a match longer than itself, at
// the start, middle or end of the text; the window is still moved to the
// boundaries around it, and other matches inside it are shown with it.
TEST(HighlightWindows, AMatchLongerThanTheWindowIsShownWhole) {
  const std::string digest = repeat("0123456789abcdef", 4);
  const std::string words = "some words, then more of them";
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : {Case{"alone", digest}, Case{"start", digest + " " + words},
                        Case{"middle", words + " " + digest + " " + words},
                        Case{"end", words + " " + digest}, Case{"bracketed", "(" + digest + ")"}}) {
    // The digest is 64 bytes and each tried size is smaller, so every window must grow to hold it.
    // The span must report the digest's own offsets in each layout.
    const uint64_t at = c.text.find(digest);
    const std::vector<Match> matches = {{at, at + digest.size()}};
    for (const uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{20}, uint64_t{63}}) {
      SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(size));
      EXPECT_EQ(show(select_windows(c.text, 0, matches, size, 1)),
                digest + "@" + std::to_string(at) + "-" + std::to_string(at + digest.size()) +
                    "/0");
    }
  }
  // Beside short matches the long one's window, grown to the spaces around
  // it (4 to 68), competes as any other: with windows of 2 bytes the foxes'
  // windows stop at those spaces and all three are shown; with 20 bytes the
  // foxes' windows reach into the digest and, earlier, win.
  const std::string text = "fox " + digest + " fox";
  const std::vector<Match> matches = {{0, 3}, {4, 68}, {69, 72}};
  EXPECT_EQ(show(select_windows(text, 0, matches, 2, 3)),
            "fox@0-3/0 " + digest + "@4-68/0 fox@69-72/0");
  EXPECT_EQ(show(select_windows(text, 0, matches, 20, 3)), "fox@0-3/0 fox@69-72/0");
}

// The window selection exactly as described, quadratic: every match counted
// against every window, every candidate against every kept window.
std::vector<Highlight> model_windows(std::string_view text, std::span<const Match> matches,
                                     uint64_t s, uint64_t k) {
  // `model_windows` builds one window per match, scores it by the matches it wholly contains, and
  // keeps the best windows that do not overlap.
  const uint64_t n = text.size();
  struct W {
    uint64_t start, end;
    float score;
  };
  auto boundary = [](char c) {
    return std::string_view("\t\n !,.?").find(c) != std::string_view::npos;
  };
  std::vector<W> windows;
  for (const Match& m : matches) {
    // The window is centred on the match: `c` is the match's midpoint and `h` is half the size.
    const uint64_t c = (m.start + m.end) / 2, h = s / 2;
    // The start never passes the match's start, so a match longer than the window still begins
    // inside it.
    const uint64_t f = std::min(c < h ? 0 : c - h, m.start);
    // The end saturates at kMax instead of wrapping and always reaches the match's end. For a zero
    // size, the window is exactly the match.
    const uint64_t raw_end = std::max(f > kMax - s ? kMax : f + s, m.end);
    W w{f, std::min(n, raw_end), 0};
    // A start inside the text moves back to just after the nearest boundary character found within
    // the 20 bytes before it. If no boundary is found there, the start stays where it is.
    if (f > 0 && f < n) {
      for (int64_t p = static_cast<int64_t>(f) - 1;
           p >= std::max<int64_t>(static_cast<int64_t>(f) - 20, 0); --p) {
        if (boundary(text[static_cast<size_t>(p)])) {
          w.start = static_cast<uint64_t>(p) + 1;
          break;
        }
      }
    }
    // An end that fell short of the text moves forward to the first boundary within the next 20
    // bytes. An end clipped by the text length stays put.
    if (raw_end < n && w.end > 0) {
      for (uint64_t q = w.end; q < std::min(n, w.end + 20); ++q) {
        if (boundary(text[q])) {
          w.end = q;
          break;
        }
      }
    }
    uint64_t count = 0;
    // A match counts toward a window only if it lies wholly inside. Matches that only partly
    // overlap add nothing.
    for (const Match& o : matches) count += o.start >= w.start && o.end <= w.end;
    w.score = static_cast<float>(count);
    windows.push_back(w);
  }
  // Windows with more matches come first, and ties go to the earlier start. The sort is stable, so
  // equal windows keep match order.
  std::stable_sort(windows.begin(), windows.end(), [](const W& a, const W& b) {
    return a.score != b.score ? a.score > b.score : a.start < b.start;
  });
  std::vector<W> kept;
  for (const W& w : windows) {
    // Windows are kept greedily, up to `k` of them, skipping any that overlaps one already kept.
    if (kept.size() >= k) break;
    bool overlaps = false;
    for (const W& o : kept) overlaps |= w.start < o.end && o.start < w.end;
    if (!overlaps) kept.push_back(w);
  }
  std::vector<Highlight> spans;
  for (const W& w : kept) {
    // Each kept window contributes every match inside it, including matches other than the one it
    // was built for.
    for (const Match& m : matches) {
      if (m.start >= w.start && m.end <= w.end) spans.push_back(span_from_match(text, 0, m));
    }
  }
  // Spans are put in start order across windows.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Highlight& a, const Highlight& b) { return a.start < b.start; });
  std::vector<Highlight> merged;
  for (Highlight& h : spans) {
    // Exact duplicates are dropped, such as a repeated match or an empty match lying on the edge
    // shared by two windows.
    if (merged.empty() || merged.back().start != h.start || merged.back().end != h.end) {
      merged.push_back(std::move(h));
    }
  }
  return merged;
}

TEST(HighlightWindows, MatchesTheQuadraticModel) {
  std::mt19937_64 rng(7);
  // The alphabet mixes boundary characters, including a newline, with two- and three-byte
  // characters, so the window edges land on every kind of byte.
  const std::string_view alphabet[] = {"a", "b", " ", ".", ",", "\n", "é", "☕"};
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::string text;
    const size_t pieces = 1 + rng() % 120;
    for (size_t i = 0; i < pieces; ++i) text += alphabet[rng() % std::size(alphabet)];
    // Token-like matches in start order, some overlapping, some repeated.
    std::vector<Match> matches;
    const size_t count = 1 + rng() % 12;
    for (size_t i = 0; i < count; ++i) {
      // The start can equal the text length, which gives an empty match at the very end.
      const uint64_t a = rng() % (text.size() + 1);
      // Now and then a match longer than most windows.
      const uint64_t length = rng() % 5 == 0 ? rng() % 60 : rng() % 6;
      // Ends are clipped to the text, so a long match near the end becomes shorter.
      const uint64_t b = std::min<uint64_t>(text.size(), a + length);
      matches.push_back({a, b});
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& x, const Match& y) { return x.start < y.start; });
    // Now and then the first match is appended again, which puts one duplicate out of start order
    // at the end of the list.
    if (rng() % 4 == 0) matches.push_back(matches.front());
    // The size list includes 0, where the window is the match itself, and kMax, where one window
    // covers the whole text.
    const uint64_t sizes[] = {0, 1, 7, 30, 100, kMax};
    const uint64_t s = sizes[rng() % std::size(sizes)];
    const uint64_t k = 1 + rng() % 4;
    const std::vector<Highlight> spans = select_windows(text, 0, matches, s, k);
    EXPECT_EQ(show(spans), show(model_windows(text, matches, s, k)))
        << "size " << s << " windows " << k;
    // Every window holds its own match, so some match is always shown.
    EXPECT_FALSE(spans.empty()) << "size " << s << " windows " << k;
  }
}

// Hit-level: terms from the kept query, the stored source, the mapping.
class HitHighlight : public ::testing::Test {
 protected:
  void SetUp() override {
    // Segment 3 holds two documents. The second entry of the last list gives document 1 a stored
    // source that does not parse, which the damaged-source test relies on.
    store_ = testing::StoreBuilder(kMapping)
                 .segment(3,
                          {R"({"_id": "a", "title": "The quick brown fox",
                               "body": "a lazy dog and a fox", "tag": "fox"})",
                           R"({"_id": "b", "title": "fox"})"},
                          {}, {"", "{damaged"})
                 .build();
  }
  results::SearchResults results(std::optional<std::string_view> query, uint32_t doc = 0) const {
    std::optional<query::QueryExpression> q;
    if (query) q = parse_query(*query);
    // The results hold one hit, at the given document in segment 3 with score 1. They keep the
    // parsed query, if any, as the source of highlight terms.
    return results::SearchResults({HitRef{SegmentId(3), doc, 1.0f, {}, {}}}, {}, store_,
                                  std::move(q));
  }
  std::string highlight(std::string_view query, std::string_view field) const {
    auto r = results(query);
    // The field is highlighted with a single field setting. The outcome is unwrapped, so these
    // cases must not fail.
    auto spans = r.hit(0).highlight(field).value();
    return spans ? show(*spans) : "none";
  }
  std::shared_ptr<const search::SegmentStore> store_;
};

TEST_F(HitHighlight, TermsOfTheQueryInTheSource) {
  struct Case {
    const char* query;
    const char* field;
    const char* want;
  };
  // Spans follow the text's order, not the query's: "FOX quick" marks quick before fox, both
  // lower-cased by analysis. Terms from must_not are left out, so in the body only dog is marked.
  const Case cases[] = {
      {R"({"match": {"title": "FOX quick"}})", "title", "quick@4-9/0 fox@16-19/0"},
      {R"({"match": {"title": "fox"}})", "body", "none"},
      {R"({"bool": {"must": [{"match": {"body": "dog"}}],
                    "must_not": [{"match": {"body": "fox"}}]}})",
       "body", "dog@7-10/0"},
      // Patterns mark only tokens equal to their literal text.
      {R"({"prefix": {"title": "qui"}})", "title", "none"},
      {R"({"prefix": {"title": "quick"}})", "title", "quick@4-9/0"},
      {R"({"wildcard": {"title": "f*"}})", "title", "none"},
      {R"({"regexp": {"title": "fox"}})", "title", "none"},
      {R"({"term": {"tag": "fox"}})", "tag", "fox@0-3/0"},
      {R"({"fusion": {"sources": [{"match": {"title": "brown"}}, {"match": {"body": "lazy"}}]}})",
       "body", "lazy@2-6/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(highlight(c.query, c.field), c.want);
  }
  // A fusion's sources all count, and the config decides the rest.
  auto fused = results(R"({"fusion": {"sources": [{"match": {"title": "brown"}},
                                                  {"match": {"body": "lazy"}}]}})");
  // Both fields are listed and field match is off, so the terms from the fusion's two sources can
  // mark either field. Each term, though, appears only in its own field here.
  const HighlightConfig both{{every_match("title"), every_match("body")}, false, false};
  EXPECT_EQ(show(fused.hit(0).highlight_with_config(both).value()),
            "title{brown@10-15/0} body{lazy@2-6/0}");
}

TEST_F(HitHighlight, NoQueryNothingDamagedSourceAnError) {
  // Without a query there are no terms, and the answer is none.
  auto none = results(std::nullopt);
  EXPECT_FALSE(none.hit(0).highlight("title").value().has_value());
  // The source is read only for a query; without terms for it the answer
  // is none, but a source that is gone is damage, not an empty answer.
  auto damaged = results(R"({"match": {"title": "fox"}})", 1);
  const auto error = damaged.hit(0).highlight("title");
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().kind(), ErrorKind::IndexCorrupted);
  EXPECT_NE(error.error().display().find("doc 1 does not parse"), std::string::npos)
      << error.error().display();
  // A hit whose segment (99) is not in the store yields none, not an error.
  auto stray = results::SearchResults({HitRef{SegmentId(99), 0, 1.0f, {}, {}}}, {}, store_,
                                      parse_query(R"({"match": {"title": "fox"}})"));
  EXPECT_FALSE(stray.hit(0).highlight("title").value().has_value());
}

}  // namespace
}  // namespace kest::exec::highlight
