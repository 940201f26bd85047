// Request parsing cost: nanoseconds to turn a JSON value into a parsed
// search request (query, sort, collapse, rescore) and its aggregations, for
// a few request shapes from a one-clause match to a bool of 200 clauses.
// The JSON text is parsed once beforehand; each round copies the value (the
// parser consumes it) and parses it. Run from a Release build:
// build/release/engine/bench/parse_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/json.h"
#include "exec/search_expression.h"

namespace {

struct Shape {
  const char* name;
  std::string text;
};

std::string wide_bool(int clauses) {
  std::string text = R"({"query": {"bool": {"should": [)";
  for (int i = 0; i < clauses; ++i) {
    if (i > 0) text += ',';
    text += R"({"term": {"tag": {"value": "v)" + std::to_string(i) + R"(", "boost": 1.5}}})";
  }
  return text + R"(], "minimum_should_match": 1}}, "size": 10})";
}

std::vector<Shape> shapes() {
  return {
      {"match", R"({"query": {"match": {"body": "red fox"}}})"},
      {"bool-4", R"({"query": {"bool": {"must": [{"match": {"body": {"query": "red fox",
         "boost": 2}}}], "filter": [{"range": {"n": {"gte": 2, "lt": 50}}},
         {"term": {"tag": "a"}}], "must_not": {"exists": {"field": "gone"}}}},
         "size": 20, "from": 10, "sort": [{"n": {"order": "desc", "missing": "_last"}}, "_doc"],
         "track_total_hits": 1000})"},
      {"aggs-6", R"({"size": 0, "query": {"term": {"tag": "a"}}, "aggs": {
         "t": {"terms": {"field": "tag", "size": 5}, "aggs": {"top": {"top_hits": {"size": 1}}}},
         "h": {"histogram": {"field": "x", "interval": 5, "min_doc_count": 1}},
         "d": {"date_histogram": {"field": "day", "calendar_interval": "month"}},
         "p": {"percentiles": {"field": "x", "percents": [50, 99]}},
         "r": {"range": {"field": "n", "ranges": [{"to": 5}, {"from": 5, "to": 9}]}}}})"},
      {"geo+rescore", R"({"query": {"bool": {"filter": [{"geo_distance": {"distance": "5km",
         "loc": {"lat": 44, "lon": 5}}}, {"geo_bounding_box": {"loc": {"top_left": {"lat": 46,
         "lon": 4}, "bottom_right": {"lat": 43, "lon": 6}}}}]}}, "rescore": {"window_size": 5,
         "query": {"rescore_query": {"match_phrase": {"body": "red fox"}}}}})"},
      {"bool-200", wide_bool(200)},
  };
}

}  // namespace

int main() {
  using Clock = std::chrono::steady_clock;
  std::printf("%-12s %12s\n", "request", "ns/parse");
  for (const Shape& shape : shapes()) {
    const kest::json::Value value = kest::json::parse(shape.text).value();
    // Enough rounds for about a second per shape, best of five passes.
    const size_t rounds = std::max<size_t>(2000, 2'000'000 / (shape.text.size() + 100));
    double best = 1e300;
    for (int pass = 0; pass < 5; ++pass) {
      const auto start = Clock::now();
      for (size_t i = 0; i < rounds; ++i) {
        auto parsed = kest::exec::SearchExpression::from_json(value, 10);
        if (!parsed) return 1;
      }
      const double ns =
          std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
          static_cast<double>(rounds);
      best = std::min(best, ns);
    }
    std::printf("%-12s %12.0f\n", shape.name, best);
  }
  return 0;
}
