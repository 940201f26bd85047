// The terms aggregation end to end over small stores: a random store with
// three segments and deletions against a brute-force model (every key kind,
// single and multi-valued, top level and under terms buckets, every way
// collectors are fed), then the cases a random store does not reach.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agg/bucket/bucket_order.h"
#include "agg/bucket/budget.h"
#include "agg/result.h"
#include "exec/execute.h"
#include "exec/search_expression.h"
#include "exec/store_fixture.h"

namespace kest::exec {
namespace {

using agg::AggregationResult;
using agg::Bucket;
using agg::BucketKey;
using agg::BucketResult;

// Keyword fields k and m, integers n and w, float x, boolean b, and a text title used by the
// red-or-blue query and the refusal cases.
constexpr const char* kMapping = R"({"properties": {
    "k": {"type": "keyword"}, "m": {"type": "keyword"}, "n": {"type": "long"},
    "w": {"type": "long"}, "x": {"type": "double"}, "b": {"type": "boolean"},
    "title": {"type": "text"}}})";

// One generated document: its JSON, whether its title says red, whether it is deleted, and the
// values the model buckets it under.
struct Doc {
  std::string json;
  bool red = false;
  bool deleted = false;
  std::map<std::string, std::vector<BucketKey>> values;  // distinct, per field
};

// Identity of a key for maps: a type letter plus the value, doubles by bit pattern, so -0.0 and
// 0.0 stay apart and a string never collides with a number of the same digits.
std::string key_text(const BucketKey& k) {
  if (const auto* s = std::get_if<std::string>(&k)) return "s" + *s;
  if (const auto* d = std::get_if<double>(&k)) return "d" + std::to_string(std::bit_cast<int64_t>(*d));
  if (const auto* i = std::get_if<int64_t>(&k)) return "i" + std::to_string(*i);
  return std::get<bool>(k) ? "btrue" : "bfalse";
}

std::string json_of(const BucketKey& k) {
  if (const auto* s = std::get_if<std::string>(&k)) return "\"" + *s + "\"";
  if (const auto* d = std::get_if<double>(&k)) {
    // %.17g prints enough digits to round-trip any double but prints negative zero as -0, so that
    // case is spelled out as -0.0.
    if (*d == 0 && std::signbit(*d)) return "-0.0";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return buf;
  }
  if (const auto* i = std::get_if<int64_t>(&k)) return std::to_string(*i);
  return std::get<bool>(k) ? "true" : "false";
}

// Three segments of about 3000 documents (so sub-aggregation batches flush
// several times), a fifth of them deleted.
std::vector<Doc> random_docs(uint64_t seed, size_t count) {
  std::mt19937_64 rng(seed);
  std::vector<int64_t> wide;
  // Sixty signed values shifted right by 0 to 39 bits, so magnitudes spread from near 2^63 down to
  // about 2^24; drawing w from this short list makes documents share values.
  for (int i = 0; i < 60; ++i) wide.push_back(static_cast<int64_t>(rng()) >> (rng() % 40));
  const double floats[] = {-0.0, 1.5, -2.25, 1e300, 3.0, 7.125, -1e-300};
  std::vector<Doc> docs;
  for (size_t i = 0; i < count; ++i) {
    Doc d;
    d.red = rng() % 3 == 0;
    // A third are red and a fifth deleted, drawn independently.
    d.deleted = rng() % 5 == 0;
    std::string body = "{\"title\": \"" + std::string(d.red ? "red" : "blue") + "\"";
    // Appends a field in scalar or list form, skipping an empty value list so the field stays
    // absent, and records the values deduplicated by key_text, since a document counts once per
    // distinct key.
    const auto put = [&](const std::string& field, std::vector<BucketKey> vals, bool as_list) {
      if (vals.empty()) return;
      body += ", \"" + field + "\": ";
      if (as_list) body += "[";
      for (size_t j = 0; j < vals.size(); ++j) body += (j ? ", " : "") + json_of(vals[j]);
      if (as_list) body += "]";
      std::map<std::string, BucketKey> distinct;
      for (const BucketKey& v : vals) distinct.emplace(key_text(v), v);
      for (auto& [_, v] : distinct) d.values[field].push_back(v);
    };
    // A skewed keyword with many ties, and absent in some documents.
    if (rng() % 10 != 0) put("k", {std::string("k") + std::to_string(rng() % 7 * (rng() % 6))}, false);
    std::vector<BucketKey> m;
    for (uint64_t j = rng() % 4; j > 0; --j) m.push_back(std::string("m") + std::to_string(rng() % 25));
    put("m", m, true);
    // The first segment holds the multi-valued forms of n and b (with
    // repeats inside a document), the others single values.
    const bool first = i < count / 3;
    if (first && rng() % 5 == 0) {
      const int64_t v = static_cast<int64_t>(rng() % 80) - 20;
      put("n", {v, v, static_cast<int64_t>(rng() % 80) - 20}, true);
    } else if (rng() % 4 != 0) {
      put("n", {static_cast<int64_t>(rng() % 80) - 20}, false);
    }
    std::vector<BucketKey> w;
    for (uint64_t j = rng() % 3; j > 0; --j) w.push_back(wide[rng() % wide.size()]);
    // w has zero to two values from wide; a third of the pairs are made a repeat, and two values
    // are written as a list.
    if (w.size() == 2 && rng() % 3 == 0) w[1] = w[0];
    put("w", w, w.size() != 1);
    if (rng() % 3 != 0) put("x", {floats[rng() % 7]}, false);
    if (first && rng() % 6 == 0) {
      put("b", {false, true}, true);
    } else if (rng() % 5 != 0) {
      put("b", {rng() % 3 == 0}, false);
    }
    d.json = body + "}";
    docs.push_back(std::move(d));
  }
  return docs;
}

struct Level {
  std::string field;
  uint64_t size;
};

// The brute-force terms tree over docs: levels of terms, then max of a
// field (when given) in the innermost buckets.
AggregationResult model(const std::vector<const Doc*>& docs, const std::vector<Level>& levels,
                        size_t depth, const std::string& max_field) {
  // Innermost level: the max over max_field's values of this bucket's documents, read as int64, so
  // max_field must name an integer field; if no document has one the value stays empty.
  if (depth == levels.size()) {
    agg::MetricResult m;
    for (const Doc* d : docs) {
      const auto it = d->values.find(max_field);
      if (it == d->values.end()) continue;
      for (const BucketKey& v : it->second) {
        const double x = static_cast<double>(std::get<int64_t>(v));
        m.value = m.value ? std::max(*m.value, x) : x;
      }
    }
    return AggregationResult::metric(std::move(m));
  }
  const Level& level = levels[depth];
  // Groups by key_text; a document with several distinct values joins each of their groups.
  std::map<std::string, std::pair<BucketKey, std::vector<const Doc*>>> groups;
  for (const Doc* d : docs) {
    const auto it = d->values.find(level.field);
    if (it == d->values.end()) continue;
    for (const BucketKey& v : it->second) {
      auto& g = groups.try_emplace(key_text(v), v, std::vector<const Doc*>()).first->second;
      g.second.push_back(d);
    }
  }
  BucketResult out;
  std::vector<std::vector<const Doc*>> members;
  // Buckets start in key_text order and are then ordered by the library's sort_buckets_by_count,
  // so ties follow its rule; the list is then cut to the level's size, which for size 0 leaves
  // none.
  for (auto& [_, g] : groups) out.buckets.push_back(Bucket{g.first, g.second.size(), {}});
  agg::bucket::sort_buckets_by_count(out.buckets);
  if (out.buckets.size() > level.size) out.buckets.resize(level.size);
  // Only buckets that survived the cut get a sub-result, named s, and only when another level or a
  // max follows.
  const bool inner = depth + 1 < levels.size() || !max_field.empty();
  for (Bucket& b : out.buckets) {
    if (!inner) continue;
    const std::vector<const Doc*>& in = groups.at(key_text(b.key)).second;
    b.subs.emplace_back("s", model(in, levels, depth + 1, max_field));
  }
  return AggregationResult{std::move(out)};
}

// Builds the request matching model: each level a terms with its size, nested under aggs s, ending
// in max when max_field is set; e.g. {{k, 4}} with w gives {"terms": {"field": "k", "size": 4},
// "aggs": {"s": {"max": {"field": "w"}}}}.
std::string request_aggs(const std::vector<Level>& levels, size_t depth,
                         const std::string& max_field) {
  if (depth == levels.size()) return R"({"max": {"field": ")" + max_field + "\"}}";
  std::string body = R"({"terms": {"field": ")" + levels[depth].field +
                     "\", \"size\": " + std::to_string(levels[depth].size) + "}";
  if (depth + 1 < levels.size() || !max_field.empty()) {
    body += R"(, "aggs": {"s": )" + request_aggs(levels, depth + 1, max_field) + "}";
  }
  return body + "}";
}

Result<results::SearchResults> search(const std::shared_ptr<const search::SegmentStore>& s,
                                      std::string_view body) {
  KEST_ASSIGN_OR_RETURN(json::Value v, json::parse(body));
  KEST_ASSIGN_OR_RETURN(SearchExpression request, expression::parse_search(v, 10));
  return run_search(s, request);
}

std::string aggs_of(const std::shared_ptr<const search::SegmentStore>& s, std::string_view body) {
  // Errors come back as text starting with error:, so a refusal is compared with the same
  // EXPECT_EQ as a result.
  Result<results::SearchResults> r = search(s, body);
  if (!r) return "error: " + r.error().message();
  return json::to_string(json::Value(r->aggregations()));
}

TEST(TermsAggregation, MatchesABruteForceModel) {
  const std::vector<Doc> docs = random_docs(11, 9000);
  testing::StoreBuilder builder(kMapping);
  // Three segments of 3000 documents each, numbered 1 to 3; deletions are given as positions
  // within the segment.
  for (size_t s = 0; s < 3; ++s) {
    std::vector<std::string> bodies;
    std::vector<size_t> deleted;
    for (size_t i = s * 3000; i < (s + 1) * 3000; ++i) {
      if (docs[i].deleted) deleted.push_back(bodies.size());
      bodies.push_back(docs[i].json);
    }
    builder.segment(s + 1, bodies, deleted);
  }
  const std::shared_ptr<const search::SegmentStore> store = builder.build();

  struct Case {
    std::vector<Level> levels;
    std::string max_field;
  };
  // Every key kind at top level, a field no document has, size 0, small sizes that cut through
  // ties, and two- and three-level trees, some ending in a max.
  const Case cases[] = {
      {{{"k", 10}}, ""},
      {{{"k", 3}}, ""},
      {{{"m", 1000000}}, ""},
      {{{"n", 5}}, ""},
      {{{"w", 1000000}}, ""},
      {{{"x", 10}}, ""},
      {{{"b", 10}}, ""},
      {{{"missing", 10}}, ""},
      {{{"k", 0}}, ""},
      {{{"k", 4}}, "w"},
      {{{"k", 100}, {"n", 5}}, ""},
      {{{"m", 6}, {"x", 10}}, ""},
      {{{"b", 2}, {"m", 4}}, ""},
      {{{"n", 1000}, {"b", 10}}, ""},
      {{{"w", 8}, {"k", 3}}, ""},
      {{{"x", 10}, {"w", 3}}, ""},
      {{{"n", 6}, {"k", 3}}, "w"},
      {{{"k", 5}, {"m", 3}, {"b", 2}}, "n"},
      {{{"b", 2}, {"w", 100}, {"n", 3}}, ""},
  };
  for (const Case& c : cases) {
    const std::string aggs = R"("aggs": {"t": )" + request_aggs(c.levels, 0, c.max_field) + "}";
    SCOPED_TRACE(aggs);
    // The model sees the same documents the search does: live ones, and with red_only only those
    // whose title is red.
    for (const bool red_only : {false, true}) {
      std::vector<const Doc*> live;
      for (const Doc& d : docs) {
        if (!d.deleted && (!red_only || d.red)) live.push_back(&d);
      }
      agg::AggregationResult want = model(live, c.levels, 0, c.max_field);
      json::Object rendered;
      rendered["t"] = want.to_json();
      const std::string expected = json::to_string(json::Value(rendered));
      const std::string query = red_only ? R"("query": {"match": {"title": "red"}}, )" : "";
      // Whole segments and live sets (size 0), and per match (hits wanted).
      for (const char* size : {"0", "3"}) {
        EXPECT_EQ(aggs_of(store, "{" + query + "\"size\": " + size + ", " + aggs + "}"), expected)
            << "size " << size << (red_only ? " red" : "");
      }
    }
  }
}

// Columns with many distinct values: an integer span no wider than the
// segment's documents is counted in an array, a wider one in a hash map
// whose keys sort by radix, floats by bit pattern, keywords by ordinal; with
// one segment only the first `size` are chosen, while counting. Against a
// counted model, with deletions, a query, and a second segment to merge with.
TEST(TermsAggregation, ManyDistinctIntegersMatchACountedModel) {
  constexpr size_t kHalf = 20000;  // past kMaxDenseCounts
  struct Row {
    bool red;
    bool dead;
    std::optional<int64_t> n;
    int64_t w;
  };
  std::mt19937_64 rng(5);
  std::vector<Row> rows;
  std::vector<std::string> bodies[2];
  std::vector<size_t> deleted;
  for (size_t i = 0; i < 2 * kHalf; ++i) {
    // Red one in three; deleted one in seven, only in the first half, which becomes segment 1; w
    // below 200000 in magnitude, negative on even rows.
    Row r{rng() % 3 == 0, i < kHalf && rng() % 7 == 0, std::nullopt,
          static_cast<int64_t>(rng() % 200000) * (i % 2 ? 1 : -1)};
    // n is present in eight of nine rows and spans 19000 values, fewer than a segment's 20000
    // documents, while w spans about 400000.
    if (rng() % 9 != 0) r.n = static_cast<int64_t>(rng() % 19000) - 3000;
    // x is written as w's text plus .5 and k as k plus w % 4000, which keeps w's sign, e.g. w =
    // -4123 gives x -4123.5 and key k-123.
    std::string body = R"({"title": ")" + std::string(r.red ? "red" : "blue") +
                       R"(", "w": )" + std::to_string(r.w) + R"(, "x": )" +
                       std::to_string(r.w) + R"(.5, "k": "k)" + std::to_string(r.w % 4000) + "\"";
    if (r.n) body += R"(, "n": )" + std::to_string(*r.n);
    if (r.dead) deleted.push_back(i);
    bodies[i / kHalf].push_back(body + "}");
    rows.push_back(r);
  }
  // The same first segment alone, and followed by a second segment without deletions to merge
  // with.
  const std::shared_ptr<const search::SegmentStore> stores[] = {
      testing::StoreBuilder(kMapping).segment(1, bodies[0], deleted).build(),
      testing::StoreBuilder(kMapping).segment(1, bodies[0], deleted).segment(2, bodies[1]).build()};
  for (size_t segments = 1; segments <= 2; ++segments) {
    for (const char* field : {"n", "w", "x", "k"}) {
      for (const bool red_only : {false, true}) {
        std::map<int64_t, uint64_t> counts;
        // Counts over the rows the store holds: the first segment only, or both.
        for (size_t i = 0; i < segments * kHalf; ++i) {
          const Row& r = rows[i];
          if (r.dead || (red_only && !r.red)) continue;
          if (field[0] == 'n' && r.n) ++counts[*r.n];
          if (field[0] == 'w' || field[0] == 'x') ++counts[r.w];
          if (field[0] == 'k') ++counts[r.w % 4000];
        }
        // x is w with ".5" appended: w's order, exact as a double.
        BucketResult model;
        for (const auto& [key, count] : counts) {
          BucketKey k = key;
          // A negative w was written as -w.5, which parses to w - 0.5: w = -3 gives -3.5.
          if (field[0] == 'x') k = static_cast<double>(key) + (key < 0 ? -0.5 : 0.5);
          if (field[0] == 'k') k = "k" + std::to_string(key);
          model.buckets.push_back(Bucket{std::move(k), count, {}});
        }
        agg::bucket::sort_buckets_by_count(model.buckets);
        // Top 50, matching the size in the request.
        model.buckets.resize(std::min<size_t>(model.buckets.size(), 50));
        json::Object rendered;
        rendered["t"] = AggregationResult{std::move(model)}.to_json();
        const std::string query = red_only ? R"("query": {"match": {"title": "red"}}, )" : "";
        EXPECT_EQ(aggs_of(stores[segments - 1],
                          "{" + query + R"("size": 0, "aggs": {"t": {"terms": {"field": ")" +
                              field + R"(", "size": 50}}}})"),
                  json::to_string(json::Value(rendered)))
            << field << " segments " << segments << (red_only ? " red" : "");
      }
    }
  }
}

TEST(TermsAggregation, KeysOrderAndRendering) {
  // Small store whose counts tie: k a and b twice each, A and ab once; x 0.0 three times against
  // -0.0 twice; b true and false twice each; n 7 twice.
  const std::shared_ptr<const search::SegmentStore> store =
      testing::StoreBuilder(kMapping)
          .segment(1, {R"({"k": "b", "x": -0.0, "b": true, "n": 7})",
                       R"({"k": "a", "x": 0.0, "b": false, "n": -2})",
                       R"({"k": "b", "x": -0.0, "n": 7})", R"({"k": "ab", "x": 2.0})"})
          .segment(2, {R"({"k": "A", "x": 0.0, "b": [true, false, true]})",
                       R"({"k": "a", "x": 0.0, "m": ["z", "y", "z"]})"})
          .build();
  struct Case {
    const char* aggs;
    const char* expected;
  };
  const Case cases[] = {
      // Equal counts by text bytewise: upper case first, a prefix first.
      {R"({"terms": {"field": "k"}})",
       R"({"buckets":[{"key":"a","doc_count":2},{"key":"b","doc_count":2},)"
       R"({"key":"A","doc_count":1},{"key":"ab","doc_count":1}]})"},
      // -0.0 and 0.0 stay two buckets; an integral float stays a float.
      {R"({"terms": {"field": "x"}})",
       R"({"buckets":[{"key":0.0,"doc_count":3},{"key":-0.0,"doc_count":2},{"key":2.0,"doc_count":1}]})"},
      {R"({"terms": {"field": "b"}})",
       R"({"buckets":[{"key":0,"key_as_string":"false","doc_count":2},)"
       R"({"key":1,"key_as_string":"true","doc_count":2}]})"},
      {R"({"terms": {"field": "n", "size": 1}})", R"({"buckets":[{"key":7,"doc_count":2}]})"},
      // A keyword stored once per document however often it was given.
      {R"({"terms": {"field": "m"}})",
       R"({"buckets":[{"key":"y","doc_count":1},{"key":"z","doc_count":1}]})"},
      {R"({"terms": {"field": "k", "size": 0}})", R"({"buckets":[]})"},
      {R"({"terms": {"field": "nope"}, "aggs": {"s": {"terms": {"field": "k"}}}})",
       R"({"buckets":[]})"},
      // A bucket whose sub-terms found nothing renders an empty list.
      {R"({"terms": {"field": "m"}, "aggs": {"s": {"terms": {"field": "n"}}}})",
       R"({"buckets":[{"key":"y","doc_count":1,"s":{"buckets":[]}},)"
       R"({"key":"z","doc_count":1,"s":{"buckets":[]}}]})"},
  };
  // Each case is the t aggregation of a size 0 search; the answer is the rendered t alone.
  for (const Case& c : cases) {
    EXPECT_EQ(aggs_of(store, std::string(R"({"size": 0, "aggs": {"t": )") + c.aggs + "}}"),
              std::string(R"({"t":)") + c.expected + "}")
        << c.aggs;
  }
}

TEST(TermsAggregation, Refusals) {
  const std::shared_ptr<const search::SegmentStore> store =
      testing::StoreBuilder(kMapping)
          .segment(1, {R"({"k": "a", "n": 1, "title": "red"})", R"({"k": "b", "n": 2})"})
          .build();
  EXPECT_EQ(aggs_of(store, R"({"aggs": {"t": {"terms": {"field": "title"}}}})"),
            "error: aggregation 'terms' does not support field 'title' of type text; it needs a "
            "keyword field, such as a keyword sub-field of 'title' declared under \"fields\" in "
            "the mapping");
  EXPECT_EQ(aggs_of(store, R"({"aggs": {"t": {"terms": {"field": "k"},
                               "aggs": {"s": {"avg": {"field": "title"}}}}}})"),
            "error: aggregation 'avg' does not support field 'title' of type text");
  // The request's buckets are budgeted: 2 at the top plus 2 below pass a
  // limit of 4; with one more level the second parent's sub-terms pass it
  // (2 + 1 + 1 before them).
  agg::bucket::set_request_bucket_limit(4);
  EXPECT_EQ(aggs_of(store, R"({"aggs": {"t": {"terms": {"field": "k"},
                               "aggs": {"s": {"terms": {"field": "n"}}}}}})"),
            R"({"t":{"buckets":[{"key":"a","doc_count":1,"s":{"buckets":[{"key":1,"doc_count":1}]}},)"
            R"({"key":"b","doc_count":1,"s":{"buckets":[{"key":2,"doc_count":1}]}}]}})");
  EXPECT_EQ(aggs_of(store, R"({"aggs": {"t": {"terms": {"field": "k"},
                               "aggs": {"s": {"terms": {"field": "n"},
                                 "aggs": {"u": {"terms": {"field": "k", "size": 1000000000}}}}}}}})"),
            "error: terms on 'n' would bring the request to 5 buckets, more than the limit of 4; "
            "lower size or narrow the aggregation");
  // The limit is set through a free function rather than the request, so it is put back to 0
  // before later tests run.
  agg::bucket::set_request_bucket_limit(0);
}

}  // namespace
}  // namespace kest::exec
