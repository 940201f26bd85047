// Range filters beside a match: a conjunction checks the column at the
// match's candidates when they are few (reading a narrow range's documents
// from the field's value order where the column keeps one), and walks it
// otherwise. All ways give the same hits, scores and totals as the range
// iterated on its own (a nested bool keeps it a scorer), and the model's
// documents: live, holding the word, and holding a value in range (any value
// of a multi-valued document; none for a document without one). Top-10
// searches that prune keep the first ten of the exact ranking.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "exec/execute.h"
#include "store_fixture.h"

namespace kest::exec {
namespace {

constexpr const char* kMapping = R"({"properties": {
    "body": {"type": "text"},
    "num": {"type": "long"},
    "price": {"type": "double"},
    "tag": {"type": "keyword"}}})";

struct Row {
  std::string id;
  std::set<std::string> words;
  std::vector<int64_t> nums;
  std::optional<double> price;
  bool live = true;
};

// Segment shapes: every document one num (a dense column), a few without
// (and nearly every document a price: both columns keep a value order, which
// the checks answer from), many without, some with several.
enum class Shape { Dense, FewMissing, Missing, Multi };

struct Result_ {
  std::vector<std::string> ids;
  std::vector<float> scores;
  uint64_t total = 0;
};

Result_ search(const std::shared_ptr<const search::SegmentStore>& store, const std::string& body) {
  auto r = run_search(store, expression::parse_search(json::parse(body).value(), 10).value());
  EXPECT_TRUE(r.has_value()) << body;
  Result_ out;
  if (!r) return out;
  out.total = r->total().value;
  for (size_t i = 0; i < r->hits().size(); ++i) {
    results::Hit hit = r->hit(i);
    out.ids.emplace_back(hit.id().value().value_or("?"));
    out.scores.push_back(hit.ref().score);
  }
  return out;
}

TEST(ColumnChecks, RangeFiltersMatchTheModelAndTheIteratedRange) {
  const char* const words[] = {"rare", "mid", "common"};
  const double shares[] = {0.02, 0.1, 0.6};
  std::mt19937_64 rng(7);
  std::vector<Row> rows;
  testing::StoreBuilder builder(kMapping);
  const Shape shapes[] = {Shape::Dense, Shape::FewMissing, Shape::Missing, Shape::Multi};
  for (size_t s = 0; s < std::size(shapes); ++s) {
    std::vector<std::string> docs;
    std::vector<size_t> deleted;
    for (size_t i = 0; i < 4000; ++i) {
      Row row;
      char id[48];
      std::snprintf(id, sizeof id, "s%zu-%05zu", s, i);
      row.id = id;
      std::string body;
      for (size_t w = 0; w < std::size(words); ++w) {
        if (std::bernoulli_distribution(shares[w])(rng)) {
          body += std::string(words[w]) + " ";
          row.words.insert(words[w]);
        }
      }
      size_t count = 1;
      if (shapes[s] == Shape::Missing && rng() % 4 == 0) count = 0;
      if (shapes[s] == Shape::FewMissing && rng() % 40 == 0) count = 0;
      if (shapes[s] == Shape::Multi) count = rng() % 4;
      std::string nums;
      for (size_t v = 0; v < count; ++v) {
        row.nums.push_back(static_cast<int64_t>(rng() % 100000));
        nums += (v > 0 ? ", " : "") + std::to_string(row.nums.back());
      }
      std::string doc = R"({"_id": ")" + row.id + R"(", "body": ")" + body + R"(")";
      if (count > 0) doc += R"(, "num": [)" + nums + "]";
      if (rng() % (shapes[s] == Shape::FewMissing ? 40 : 3) != 0) {
        row.price = static_cast<double>(rng() % 4000) / 8.0;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.3f", *row.price);
        doc += std::string(R"(, "price": )") + buf;
      }
      docs.push_back(doc + "}");
      if (i % 7 == 3) {
        deleted.push_back(i);
        row.live = false;
      }
      rows.push_back(std::move(row));
    }
    builder.segment(s + 1, docs, deleted);
  }
  const auto store = builder.build();

  size_t compared = 0;
  for (const char* word : words) {
    for (int q = 0; q < 12; ++q) {
      const int64_t lo = static_cast<int64_t>(rng() % 100000);
      const int64_t hi = lo + static_cast<int64_t>(rng() % (q % 3 == 0 ? 2000 : 60000));
      const double max_price = static_cast<double>(rng() % 600);
      const bool with_price = q % 2 == 1;
      const std::string range =
          R"({"range": {"num": {"gte": )" + std::to_string(lo) + R"(, "lt": )" + std::to_string(hi) + "}}}";
      const std::string price = R"({"range": {"price": {"lte": )" + std::to_string(max_price) + "}}}";
      std::string filters = range + (with_price ? ", " + price : "");
      std::string nested = R"({"bool": {"filter": [)" + filters + "]}}";
      const auto body = [&](const std::string& filter) {
        return R"({"size": 10000, "track_total_hits": true, "query": {"bool": {"must": {"match": {"body": ")" +
               std::string(word) + R"("}}, "filter": [)" + filter + "]}}}";
      };
      SCOPED_TRACE(body(filters));
      const Result_ checked = search(store, body(filters));
      const Result_ iterated = search(store, body(nested));
      EXPECT_EQ(checked.ids, iterated.ids);
      EXPECT_EQ(checked.scores, iterated.scores);
      EXPECT_EQ(checked.total, iterated.total);
      std::set<std::string> want;
      for (const Row& r : rows) {
        if (!r.live || !r.words.count(word)) continue;
        bool in = false;
        for (const int64_t v : r.nums) in = in || (v >= lo && v < hi);
        if (with_price) in = in && r.price && *r.price <= max_price;
        if (in) want.insert(r.id);
      }
      EXPECT_EQ(std::set<std::string>(checked.ids.begin(), checked.ids.end()), want);
      EXPECT_EQ(checked.total, want.size());
      // Top 10 without an exact count: the conjunction skips blocks whose
      // bound cannot reach the tenth score, and must keep the same ten.
      for (const std::string& filter : {filters, nested}) {
        const std::string top = R"({"size": 10, "query": {"bool": {"must": {"match": {"body": ")" +
                                std::string(word) + R"("}}, "filter": [)" + filter + "]}}}";
        const Result_ pruned = search(store, top);
        const size_t k = std::min<size_t>(10, checked.ids.size());
        EXPECT_EQ(pruned.ids, std::vector<std::string>(checked.ids.begin(), checked.ids.begin() + static_cast<std::ptrdiff_t>(k)));
        EXPECT_EQ(pruned.scores,
                  std::vector<float>(checked.scores.begin(), checked.scores.begin() + static_cast<std::ptrdiff_t>(k)));
      }
      compared += want.size();
    }
  }
  EXPECT_GT(compared, 1000u);
}

}  // namespace
}  // namespace kest::exec
