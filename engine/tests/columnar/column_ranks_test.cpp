// Run summaries against a brute-force model: for every encoding a sorted
// search reads, each run of 64 documents is regular exactly when all its
// documents hold a rankable value, and its bounds are the quantized smallest
// and largest rank of those values.

#include "columnar/column_ranks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "column_test_util.h"

namespace kest::columnar {
namespace {

using testing::DocValues;

// Ranks must keep numeric order: each neighbouring pair in the ascending lists must get a strictly
// higher rank, from negative infinity through values near zero to positive infinity for doubles,
// and from the smallest to the largest int64. The two zeros must share one rank, so a search over
// ranks treats -0.0 and 0.0 as equal.
TEST(ColumnRanks, RanksKeepNumericOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double ordered[] = {-inf, -1e300, -2.5, -1e-300, 0.0, 1e-300, 3.0, 1e300, inf};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(rank_of_f64(ordered[i]), rank_of_f64(ordered[i + 1])) << ordered[i];
  }
  EXPECT_EQ(rank_of_f64(-0.0), rank_of_f64(0.0));
  const int64_t ints[] = {std::numeric_limits<int64_t>::min(), -1, 0, 1,
                          std::numeric_limits<int64_t>::max()};
  for (size_t i = 0; i + 1 < std::size(ints); ++i) {
    EXPECT_LT(rank_of_i64(ints[i]), rank_of_i64(ints[i + 1]));
  }
}

// One encoding under test: a name for the trace, the encoding the writer must pick at the largest
// document count, and a generator called once per document in ascending order, so the shared
// random stream makes each column reproducible from its seed.
struct Case {
  const char* name;
  ColumnType expected;
  // The value of document d, none for no value.
  std::optional<ColumnValue> (*value)(DocId d, std::mt19937_64& rng);
};

// The model's rank of one value; none for NaN and values a summary skips.
std::optional<uint64_t> model_rank(const ColumnValue& v, const ColumnReader& r) {
  // Numbers rank through the same rank functions that summaries use. A keyword's rank is its
  // ordinal, found by scanning the reader's dictionary term by term, so a keyword missing from it
  // has none. Booleans never rank, so a run that holds one is never regular.
  switch (v.kind()) {
    case ValueKind::I64: return rank_of_i64(v.i64_value());
    case ValueKind::F64:
      if (std::isnan(v.f64_value())) return std::nullopt;
      return rank_of_f64(v.f64_value());
    case ValueKind::Keyword:
      for (uint32_t o = 0; o < r.dict().term_count(); ++o) {
        if (r.ordinal_to_string(o) == v.keyword_text()) return o;
      }
      return std::nullopt;
    case ValueKind::Bool: return std::nullopt;
  }
  return std::nullopt;
}

TEST(ColumnRanks, SummariesEqualTheModelForEveryEncoding) {
  using testing::f64;
  using testing::i64;
  using testing::kw;
  using V = std::optional<ColumnValue>;
  const Case cases[] = {
      // Values that grow with the document, so runs differ.
      {"bitpacked", ColumnType::BitpackedI64,
       [](DocId d, std::mt19937_64& rng) -> V {
         // Each run of 64 starts 100 higher while its noise spans 150, so neighbouring runs
         // overlap yet differ: run 0 holds 0 to 149 and run 1 holds 100 to 249. This gives the
         // by_lo and by_hi orders real reordering to do.
         return i64(static_cast<int64_t>(d / 64 * 100 + rng() % 150));
       }},
      {"plain_wide", ColumnType::I64,
       [](DocId d, std::mt19937_64& rng) -> V {
         // Spans more than 32 bits of rank: the bounds are shifted.
         return i64(static_cast<int64_t>(rng()) / (d % 200 == 0 ? 1 : 1024));
       }},
      {"gap", ColumnType::SparseBitpackedI64,
       [](DocId d, std::mt19937_64& rng) -> V {
         // Documents 300 to 339 hold nothing. They fall in run 4 (256 to 319) and run 5 (320 to
         // 383), so both of those runs must be irregular while the other runs stay regular.
         if (d >= 300 && d < 340) return std::nullopt;
         return i64(-50 + static_cast<int64_t>(rng() % 100));
       }},
      {"sparse", ColumnType::SparseBitpackedI64,
       [](DocId d, std::mt19937_64& rng) -> V {
         // The first 128 documents are empty, which makes runs 0 and 1 irregular. Past document
         // 700 about a third are empty, so most later runs break too.
         if (d < 128 || (d >= 700 && rng() % 3 == 0)) return V();
         return i64(static_cast<int64_t>(rng() % 1000));
       }},
      {"constant", ColumnType::ConstantI64, [](DocId, std::mt19937_64&) -> V { return i64(4); }},
      {"floats", ColumnType::F64,
       [](DocId d, std::mt19937_64& rng) -> V {
         // The NaN at document 77 has no rank, so run 1 (64 to 127) must be irregular although the
         // document holds a value. Every fifth document alternates -0.0 and 0.0 to check that both
         // zeros land on one rank.
         if (d == 77) return f64(std::nan(""));
         if (d % 5 == 0) return f64(d % 2 == 0 ? -0.0 : 0.0);
         return f64((static_cast<double>(rng() % 20000) - 10000.0) / 7.0);
       }},
      {"keywords", ColumnType::KeywordBlocked,
       [](DocId d, std::mt19937_64& rng) -> V {
         // The suffix is 100 plus 3 per run plus 0 to 4. It stays three digits for up to 2113
         // documents (at most 100 + 33*3 + 4 = 203), so text order matches numeric order and the
         // runs rise as in the integer case.
         return kw("k" + std::to_string(100 + d / 64 * 3 + rng() % 5));
       }},
      {"sparse_keywords", ColumnType::SparseKeywordBlocked,
       [](DocId d, std::mt19937_64& rng) -> V {
         if (d % 97 == 3) return V();
         return kw("t" + std::to_string(rng() % 40));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts are one document, exactly one full run, a partial last run, and 2113 = 33*64 + 1,
    // whose 34th run holds a single document.
    for (const uint32_t docs : {1u, 64u, 1000u, 2113u}) {
      std::mt19937_64 rng(docs);
      DocValues values;
      std::vector<std::optional<ColumnValue>> model(docs);
      for (DocId d = 0; d < docs; ++d) {
        model[d] = c.value(d, rng);
        if (model[d]) values.emplace_back(d, *model[d]);
      }
      const std::vector<uint8_t> bytes = testing::write_column(FieldId(2), docs, values);
      const ColumnReader r = ColumnReader::open(bytes).value();
      // Only the largest count is held to the expected encoding; the smaller counts are checked
      // against the model whatever encoding the writer picked.
      if (docs == 2113) {
        ASSERT_EQ(r.kind(), c.expected);
      }
      const std::optional<ColumnRanks> ranks = summarize_ranks(r);
      if (r.kind() == ColumnType::Empty) {
        EXPECT_FALSE(ranks.has_value());
        continue;
      }
      ASSERT_TRUE(ranks.has_value());
      // Ceiling division: 1000 documents make 16 runs, the last one holding 40 documents.
      const size_t runs = (docs + kRankRun - 1) / kRankRun;
      ASSERT_EQ(ranks->runs(), runs);
      for (size_t run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        uint64_t lo = UINT64_MAX;
        uint64_t hi = 0;
        bool regular = true;
        // The loop always covers all 64 slots of a run. Slots past the last document count as
        // missing, so a partial last run is never regular.
        for (DocId d = static_cast<DocId>(run * kRankRun); d < (run + 1) * kRankRun; ++d) {
          const std::optional<uint64_t> rank =
              d < docs && model[d] ? model_rank(*model[d], r) : std::nullopt;
          if (!rank) {
            regular = false;
            continue;
          }
          lo = std::min(lo, *rank);
          hi = std::max(hi, *rank);
        }
        ASSERT_EQ(ranks->regular(run), regular);
        if (!regular) continue;
        // Bounds are defined only for regular runs. Both sides go through the summary's own
        // quantize, so this checks which ranks were chosen, not the quantizing.
        EXPECT_EQ(ranks->lo[run], ranks->quantize(lo));
        EXPECT_EQ(ranks->hi[run], ranks->quantize(hi));
      }
      // The regular runs by ascending smallest, and by descending largest
      // bound, ties by run.
      std::vector<uint32_t> by_lo;
      for (uint32_t run = 0; run < runs; ++run) {
        if (ranks->regular(run)) by_lo.push_back(run);
      }
      std::vector<uint32_t> by_hi = by_lo;
      // stable_sort keeps ascending run order among equal bounds, which is the tie rule the
      // summary's lists must follow.
      std::stable_sort(by_lo.begin(), by_lo.end(),
                       [&](uint32_t a, uint32_t b) { return ranks->lo[a] < ranks->lo[b]; });
      std::stable_sort(by_hi.begin(), by_hi.end(),
                       [&](uint32_t a, uint32_t b) { return ranks->hi[a] > ranks->hi[b]; });
      EXPECT_EQ(ranks->by_lo, by_lo);
      EXPECT_EQ(ranks->by_hi, by_hi);
      // Every ranked document by rank, ties by document, and the others;
      // neither when too many documents hold no rank.
      std::vector<std::pair<uint64_t, uint32_t>> ranked;
      std::vector<uint32_t> unranked;
      for (DocId d = 0; d < docs; ++d) {
        const std::optional<uint64_t> rank = model[d] ? model_rank(*model[d], r) : std::nullopt;
        if (rank) {
          ranked.emplace_back(*rank, d);
        } else {
          unranked.push_back(d);
        }
      }
      // Pairs sort by rank first and document second, which gives the ties-by-document order
      // expected of by_value.
      std::sort(ranked.begin(), ranked.end());
      std::vector<uint32_t> by_value;
      for (const auto& [rank, d] : ranked) by_value.push_back(d);
      // No order is kept when nothing ranks, or when the unranked documents exceed the document
      // count divided by kOrderedUnrankedShare using integer division. In that case unranked must
      // stay empty too.
      if (ranked.empty() || unranked.size() > docs / kOrderedUnrankedShare) {
        EXPECT_FALSE(ranks->ordered());
        EXPECT_TRUE(ranks->unranked.empty());
      } else {
        EXPECT_TRUE(ranks->ordered());
        EXPECT_EQ(ranks->by_value, by_value);
        EXPECT_EQ(ranks->unranked, unranked);
        // The ranks beside the order, when their spread fits in 32 bits.
        if (ranked.back().first - ranked.front().first <= UINT32_MAX) {
          ASSERT_EQ(ranks->by_value_offsets.size(), ranked.size());
          for (size_t i = 0; i < ranked.size(); ++i) {
            ASSERT_EQ(ranks->rank_at(i), ranked[i].first) << i;
          }
        } else {
          EXPECT_TRUE(ranks->by_value_offsets.empty());
        }
      }
      EXPECT_EQ(ranks->column_type, r.kind());
    }
  }
}

// With base 1000 and shift 7, the pinned points match subtracting the base, shifting right by 7
// and saturating. Zero lies below the base and gives 0, 1127 gives 127 >> 7 = 0, 1128 gives 1, and
// UINT64_MAX clamps to UINT32_MAX. The random pairs must never come out inverted.
TEST(ColumnRanks, QuantizingKeepsOrder) {
  ColumnRanks ranks;
  ranks.base = 1000;
  ranks.shift = 7;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; ++i) {
    // Shifting a random word right by a random amount spreads the pairs over every bit length,
    // instead of crowding them near 2^63.
    uint64_t a = rng() >> (rng() % 64);
    uint64_t b = rng() >> (rng() % 64);
    if (a > b) std::swap(a, b);
    EXPECT_LE(ranks.quantize(a), ranks.quantize(b)) << a << " " << b;
  }
  EXPECT_EQ(ranks.quantize(0), 0u);
  EXPECT_EQ(ranks.quantize(1000 + 127), 0u);
  EXPECT_EQ(ranks.quantize(1000 + 128), 1u);
  EXPECT_EQ(ranks.quantize(UINT64_MAX), UINT32_MAX);
}

// A multi-valued column, a boolean column and a five-document column with no values must each
// yield no summary.
TEST(ColumnRanks, NoSummaryForMultiValuedBooleanOrEmptyColumns) {
  using testing::boolean;
  using testing::i64;
  const DocValues multi = {{0, i64(1)}, {0, i64(2)}, {1, i64(3)}};
  const DocValues bools = {{0, boolean(true)}, {1, boolean(false)}};
  for (const auto& [values, docs] :
       {std::pair{multi, 2u}, std::pair{bools, 2u}, std::pair{DocValues{}, 5u}}) {
    const std::vector<uint8_t> bytes = testing::write_column(FieldId(1), docs, values);
    const ColumnReader r = ColumnReader::open(bytes).value();
    EXPECT_FALSE(summarize_ranks(r).has_value()) << static_cast<int>(r.kind());
  }
}

}  // namespace
}  // namespace kest::columnar
