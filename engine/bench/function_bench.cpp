// The nested join and the score-function wrappers, per document:
//  - the join of a nested clause whose inner query matches every child
//    (match_all in the nested scope), as children joined per second, through
//    the scorer the searcher loops over and through the top-level bulk path;
//  - the cost per scored document of function_score (field_value_factor from
//    the decoded column and read per document, random_score) and of script_score (a three-operator script and one with
//    a function call) over the plain match they wrap, in nanoseconds, and the
//    once-per-segment column decode of field_value_factor.
// The target: under 10 ns per document for field_value_factor and for a
// three-operator script. Plain timing; meaningful in a Release build.
//
// Usage: function_bench [root documents, default 400000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "columnar/column_value.h"
#include "mapping/mapping.h"
#include "query/bind/match_all_query.h"
#include "query/function_score/column_values.h"
#include "query/function_score/function_score_query.h"
#include "query/nested/nested_query.h"
#include "query/script_score/script_score_query.h"
#include "scoring/top_docs_collector.h"
#include "segment/segment_builder.h"
#include "segment/segment_reader.h"

namespace {

using kest::DocId;
using kest::FieldId;
using kest::kNoMoreDocs;
using kest::SegmentId;
using Clock = std::chrono::steady_clock;

constexpr FieldId kLikes{0};
constexpr FieldId kComments{1};
constexpr int kRepeats = 7;

volatile double g_sink = 0;

// Roots with a long "likes" and 0 to 8 nested "comments" children each.
std::shared_ptr<const kest::segment::SegmentReader> build_segment(size_t roots,
                                                                  uint64_t& children) {
  kest::mapping::MappingBuilder mb;
  mb.fields.push_back(
      kest::mapping::FieldMapping::with_defaults("likes", kest::mapping::FieldKind::Long));
  mb.fields.push_back(
      kest::mapping::FieldMapping::with_defaults("comments", kest::mapping::FieldKind::Nested));
  const kest::mapping::Mapping mapping = std::move(mb).build();
  kest::segment::SegmentBuilder b =
      kest::segment::SegmentBuilder::create(SegmentId(1), mapping).value();
  std::mt19937_64 rng(3);
  children = 0;
  for (size_t r = 0; r < roots; ++r) {
    const DocId root = b.doc_count();
    b.add_document({}, std::string_view("{}"));
    b.mark_root();
    kest::field_value::DocumentFields stores;
    stores.columns.push_back(
        {kLikes, kest::columnar::ColumnValue::i64(static_cast<int64_t>(rng() % 1000))});
    b.add_stores(root, std::move(stores));
    for (uint64_t c = rng() % 9; c > 0; --c) {
      const DocId child = b.doc_count();
      b.add_document({}, std::string_view("{}"));
      b.mark_child(kComments);
      b.add_stores(child, {});
      ++children;
    }
  }
  const kest::segment::SegmentParts parts = std::move(b).into_parts().value();
  return std::make_shared<const kest::segment::SegmentReader>(
      kest::segment::SegmentReader::open(kest::segment::builder::assemble_segment(parts).value())
          .value());
}

// The best of kRepeats runs, in seconds.
template <typename F>
double best_seconds(F&& run) {
  double best = 1e30;
  for (int i = 0; i < kRepeats; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

double drain(kest::scoring::Scorer& s);

// The best of kRepeats drains of a scorer made afresh, untimed, each time.
template <typename Make>
double best_drain_seconds(Make&& make) {
  double best = 1e30;
  for (int i = 0; i < kRepeats; ++i) {
    std::unique_ptr<kest::scoring::Scorer> scorer = make();
    const auto start = Clock::now();
    g_sink = g_sink + drain(*scorer);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// The searcher's loop over a scorer, without the collector (the scorers are
// reached through the interface, as the searcher reaches them).
double drain(kest::scoring::Scorer& s) {
  double sum = 0;
  for (DocId d = s.doc_id(); d != kNoMoreDocs; d = s.next()) sum += s.score();
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t roots = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400000;
  uint64_t children = 0;
  const auto reader = build_segment(roots, children);
  std::printf("%zu roots, %llu children, %u documents\n", roots,
              static_cast<unsigned long long>(children), reader->doc_count());

  // ---- Nested join.
  const kest::query::BoundNestedQuery nested(
      std::make_unique<kest::query::BoundMatchAllQuery>(kComments, reader->doc_count()),
      kComments, std::nullopt);
  const double supplier_s = best_seconds([&] {
    auto supplier = nested.scorer_supplier(*reader).value();
    auto scorer = std::move(*supplier).scorer().value();
    g_sink = g_sink + drain(*scorer);
  });
  const double bulk_s = best_seconds([&] {
    kest::scoring::TopDocsCollector collector(10, reader->doc_count());
    g_sink = g_sink + static_cast<double>(nested.bulk_score(*reader, collector, SegmentId(1))
                                              .value()
                                              .value());
  });
  std::printf("nested join, scorer path:  %.1f M children/s (%.2f ns per child)\n",
              double(children) / supplier_s / 1e6, supplier_s * 1e9 / double(children));
  std::printf("nested join, bulk path:    %.1f M children/s (%.2f ns per child)\n",
              double(children) / bulk_s / 1e6, bulk_s * 1e9 / double(children));

  // ---- Score wrappers over a plain match of every document.
  const uint32_t n = reader->doc_count();
  const double plain_s = best_drain_seconds([&] {
    return std::unique_ptr<kest::scoring::Scorer>(std::make_unique<kest::query::MatchAllScorer>(n));
  });
  std::printf("plain match_all:           %.2f ns per document\n", plain_s * 1e9 / n);

  const auto likes_column = reader->column(kLikes).value().value();
  const double decode_s = best_seconds([&] {
    const std::vector<double> v = kest::query::function_score::column_values(likes_column, 1.0, n);
    g_sink = g_sink + v[n / 2];
  });
  std::printf("field_value_factor decode: %.2f ns per document, once per segment\n",
              decode_s * 1e9 / n);

  const auto function_case = [&](const char* label, kest::query::ScoreFunction function) {
    const double s = best_drain_seconds([&] {
      kest::query::SegmentFunctions f;
      std::span<const double> values;
      if (const auto* fvf =
              std::get_if<kest::query::ScoreFunction::FieldValueFactor>(&function.function)) {
        f.columns.push_back(
            kest::query::function_score::column_values(likes_column, fvf->missing, n));
        values = f.columns.back();
      }
      f.functions.push_back(kest::query::function_score::segment_function(function, values));
      return std::unique_ptr<kest::scoring::Scorer>(
          std::make_unique<kest::query::FunctionScoreScorer>(
              std::make_unique<kest::query::MatchAllScorer>(n), std::move(f),
              std::make_shared<kest::query::ScoreFaults>()));
    });
    std::printf("%-26s %.2f ns per document (+%.2f over the plain match)\n", label, s * 1e9 / n,
                (s - plain_s) * 1e9 / n);
  };
  function_case("field_value_factor:",
                {kest::query::ScoreFunction::FieldValueFactor{"likes", 1.0, 1.2f,
                                                               kest::query::FactorModifier::None}});
  function_case("field_value_factor log1p:",
                {kest::query::ScoreFunction::FieldValueFactor{"likes", 1.0, 1.2f,
                                                               kest::query::FactorModifier::Log1p}});
  function_case("random_score:", {kest::query::ScoreFunction::RandomScore{42}});
  // Selective queries read their documents from the column instead.
  const double lazy_s = best_drain_seconds([&] {
    kest::query::SegmentFunctions f;
    f.readers.push_back(likes_column);
    f.functions.push_back(kest::query::function_score::segment_function(
        {kest::query::ScoreFunction::FieldValueFactor{"likes", 1.0, 1.2f,
                                                      kest::query::FactorModifier::None}},
        {}, &f.readers.back()));
    return std::unique_ptr<kest::scoring::Scorer>(
        std::make_unique<kest::query::FunctionScoreScorer>(
            std::make_unique<kest::query::MatchAllScorer>(n), std::move(f),
            std::make_shared<kest::query::ScoreFaults>()));
  });
  std::printf("%-26s %.2f ns per document (+%.2f over the plain match)\n",
              "field_value_factor, read:", lazy_s * 1e9 / n, (lazy_s - plain_s) * 1e9 / n);

  const auto script_case = [&](const char* label, const char* source) {
    auto expression = std::make_shared<const kest::query::script_score::Expression>(
        kest::query::script_score::Expression::compile(source, {}).value());
    auto faults = std::make_shared<kest::query::ScoreFaults>();
    const double s = best_drain_seconds([&] {
      return std::unique_ptr<kest::scoring::Scorer>(
          std::make_unique<kest::query::ScriptScoreScorer>(
              std::make_unique<kest::query::MatchAllScorer>(n), expression, faults));
    });
    std::printf("%-26s %.2f ns per document (+%.2f over the plain match)\n", label, s * 1e9 / n,
                (s - plain_s) * 1e9 / n);
  };
  script_case("script _score*2+1-0.5:", "_score * 2 + 1 - 0.5");
  script_case("script Math.log(_score)*2:", "Math.log(_score) * 2");
  return g_sink == 12345.0 ? 1 : 0;
}
