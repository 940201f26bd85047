// Top-10 search latency over a multi-segment synthetic index: one term, an
// AND of two terms, an OR of three and the score wrappers over terms, each
// searched with the segments forced onto the calling thread, forced onto the
// worker pool, and as the scheduling rule chooses. Prints p50 and p90 in
// microseconds per query (binding, per-segment search, merge and paging
// included) and the pool size. Then the throughput of term searches run from
// 1, 2, 4 and 8 threads at once, on the same documents in one segment and in
// eight (queries per second over all threads, and the speed-up over one
// thread), and the cost of reading a hit's id from fresh results. Plain
// timing; meaningful in a Release build.
//
// Usage: search_bench [total documents, default 400000]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analyzer.h"
#include "core/json.h"
#include "core/worker_pool.h"
#include "exec/search_results.h"
#include "mapping/mapping.h"
#include "exec/execute.h"
#include "exec/scheduler.h"
#include "exec/search_expression.h"
#include "search/segment_store.h"
#include "segment/segment_builder.h"
#include "segment/segment_reader.h"

namespace {

using kest::FieldId;
using kest::SegmentId;
using kest::analysis::Token;
using kest::field_value::DocumentFields;
using kest::field_value::FieldTokens;
using kest::mapping::FieldKind;
using kest::mapping::FieldMapping;
using kest::exec::ForcedSchedule;
using kest::exec::ScheduleArm;
using Clock = std::chrono::steady_clock;

constexpr size_t kVocabulary = 20000;
constexpr int kRuns = 300;
constexpr int kWarmup = 20;

std::string word(size_t rank) { return "w" + std::to_string(rank); }

// Ranks drawn with a cubic skew: low ranks are frequent, as in prose.
size_t draw_rank(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  const double x = u(rng);
  return static_cast<size_t>(x * x * x * double(kVocabulary));
}

std::shared_ptr<const kest::segment::SegmentReader> build_segment(
    const kest::mapping::Mapping& mapping, uint64_t id, size_t docs, std::mt19937_64& rng) {
  kest::segment::SegmentBuilder b =
      kest::segment::SegmentBuilder::create(SegmentId(id), mapping).value();
  for (size_t d = 0; d < docs; ++d) {
    const std::string doc_id = std::to_string(id) + "-" + std::to_string(d);
    std::vector<Token> body;
    std::string text;
    const uint32_t length = 20 + static_cast<uint32_t>(rng() % 40);
    for (uint32_t p = 0; p < length; ++p) {
      std::string w = word(draw_rank(rng));
      text += w + " ";
      body.push_back(Token{std::move(w), 0, 0, p});
    }
    std::vector<FieldTokens> tokens = {{FieldId(0), {Token{doc_id, 0, 0, 0}}},
                                       {FieldId(1), std::move(body)}};
    DocumentFields stores;
    stores.columns.push_back(
        {FieldId(0), kest::columnar::ColumnValue::keyword(doc_id).value()});
    b.add_document(tokens, R"({"body": ")" + text + R"("})");
    b.mark_root();
    b.add_stores(static_cast<kest::DocId>(d), std::move(stores));
  }
  const kest::segment::SegmentParts parts = std::move(b).into_parts().value();
  return std::make_shared<const kest::segment::SegmentReader>(
      kest::segment::SegmentReader::open(kest::segment::builder::assemble_segment(parts).value())
          .value());
}

struct Percentiles {
  double p50 = 0;
  double p90 = 0;
};

Percentiles time_query(const std::shared_ptr<const kest::search::SegmentStore>& store,
                       const std::string& request, std::optional<ForcedSchedule> forced) {
  kest::exec::test_force_schedule(forced);
  std::vector<double> micros;
  for (int i = 0; i < kWarmup + kRuns; ++i) {
    kest::exec::SearchExpression e =
        kest::exec::expression::parse_search(kest::json::parse(request).value(), 10).value();
    const auto start = Clock::now();
    const auto r = kest::exec::run_search(store, e);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!r) {
      std::fprintf(stderr, "search failed: %s\n", r.error().display().c_str());
      std::exit(1);
    }
    if (i >= kWarmup) micros.push_back(us);
  }
  kest::exec::test_force_schedule(std::nullopt);
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 9 / 10]};
}

std::shared_ptr<const kest::search::SegmentStore> make_store(
    std::vector<std::shared_ptr<const kest::segment::SegmentReader>> readers,
    const std::shared_ptr<const kest::mapping::Mapping>& mapping) {
  return std::make_shared<const kest::search::SegmentStore>(
      kest::search::SegmentStore::create(std::move(readers), mapping,
                                         std::make_shared<const kest::analysis::AnalyzerRegistry>())
          .value());
}

// Top-10 term searches of middling frequency, parsed once.
std::vector<kest::exec::SearchExpression> term_requests() {
  std::vector<kest::exec::SearchExpression> out;
  for (size_t rank = 50; rank < 2050; rank += 20) {
    const std::string body = R"({"query": {"term": {"body": ")" + word(rank) + R"("}}})";
    out.push_back(
        kest::exec::expression::parse_search(kest::json::parse(body).value(), 10).value());
  }
  return out;
}

// Searches per second over all threads, each cycling through the requests
// for about a second.
double throughput(const std::shared_ptr<const kest::search::SegmentStore>& store,
                  const std::vector<kest::exec::SearchExpression>& requests, size_t threads) {
  constexpr auto kDuration = std::chrono::milliseconds(1000);
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<uint64_t> counts(threads, 0);
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      uint64_t n = 0;
      for (size_t i = t * 7; !stop.load(std::memory_order_relaxed); ++i, ++n) {
        if (!kest::exec::run_search(store, requests[i % requests.size()])) std::abort();
      }
      counts[t] = n;
    });
  }
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(kDuration);
  stop.store(true);
  for (std::thread& th : pool) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  return double(total) / seconds;
}

// Nanoseconds per hit of reading every hit's id from fresh results (each
// result opens its own columns, as a Python SearchResults does).
double id_nanos(const std::shared_ptr<const kest::search::SegmentStore>& store,
                const std::vector<kest::exec::SearchExpression>& requests) {
  std::vector<kest::exec::results::SearchResults> results;
  for (const auto& r : requests) results.push_back(kest::exec::run_search(store, r).value());
  size_t hits = 0;
  size_t bytes = 0;
  const auto start = Clock::now();
  for (auto& r : results) {
    for (size_t i = 0; i < r.hits().size(); ++i, ++hits) {
      bytes += r.hit(i).id().value().value_or("").size();
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (bytes == 0) std::abort();
  return ns / double(std::max<size_t>(hits, 1));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400000;
  kest::mapping::MappingBuilder mb;
  mb.fields = {FieldMapping::with_defaults("_id", FieldKind::Keyword),
               FieldMapping::with_defaults("body", FieldKind::Text)};
  const auto mapping = std::make_shared<const kest::mapping::Mapping>(std::move(mb).build());

  // Eight segments of uneven sizes, as tiered merging leaves them.
  const double shares[] = {0.30, 0.20, 0.15, 0.10, 0.10, 0.06, 0.05, 0.04};
  std::mt19937_64 rng(42);
  std::vector<std::shared_ptr<const kest::segment::SegmentReader>> readers;
  const auto build_start = Clock::now();
  for (size_t s = 0; s < std::size(shares); ++s) {
    readers.push_back(build_segment(*mapping, s + 1, static_cast<size_t>(shares[s] * double(total)),
                                    rng));
  }
  const double build_s = std::chrono::duration<double>(Clock::now() - build_start).count();
  const auto store = make_store(readers, mapping);

  std::printf("search_bench: %zu documents in %zu segments (built in %.1f s), pool size %zu\n",
              total, readers.size(), build_s, kest::pool::num_threads());
  struct Query {
    const char* name;
    std::string request;
  };
  const Query queries[] = {
      {"term (frequent)", R"({"query": {"term": {"body": ")" + word(3) + R"("}}})"},
      {"term (rare)", R"({"query": {"term": {"body": ")" + word(2000) + R"("}}})"},
      {"AND of 2", R"({"query": {"bool": {"must": [{"term": {"body": ")" + word(5) +
                       R"("}}, {"term": {"body": ")" + word(40) + R"("}}]}}})"},
      {"OR of 3", R"({"query": {"bool": {"should": [{"term": {"body": ")" + word(20) +
                      R"("}}, {"term": {"body": ")" + word(60) + R"("}}, {"term": {"body": ")" +
                      word(300) + R"("}}]}}})"},
      // The score wrappers: a boost over a term, boosts under WAND (which
      // prunes on the boosted bounds), constant_score and boosting.
      {"boost term", R"({"query": {"term": {"body": {"value": ")" + word(3) +
                         R"(", "boost": 2}}}})"},
      {"OR of 3 boosted", R"({"query": {"bool": {"should": [{"term": {"body": {"value": ")" +
                              word(20) + R"(", "boost": 3}}}, {"term": {"body": {"value": ")" +
                              word(60) + R"(", "boost": 2}}}, {"term": {"body": ")" + word(300) +
                              R"("}}]}}})"},
      {"constant_score", R"({"query": {"constant_score": {"filter": {"term": {"body": ")" +
                             word(3) + R"("}}, "boost": 2}}})"},
      {"boosting", R"({"query": {"boosting": {"positive": {"term": {"body": ")" + word(3) +
                       R"("}}, "negative": {"term": {"body": ")" + word(5) + R"("}}}}})"},
  };
  const std::pair<const char*, std::optional<ForcedSchedule>> arms[] = {
      {"sequential", ForcedSchedule{ScheduleArm::Sequential, std::nullopt}},
      {"parallel", ForcedSchedule{ScheduleArm::AllParallel, std::nullopt}},
      {"rule", std::nullopt},
  };
  std::printf("%-16s %-11s %10s %10s\n", "query", "arm", "p50 us", "p90 us");
  for (const Query& q : queries) {
    for (const auto& [arm, forced] : arms) {
      const Percentiles p = time_query(store, q.request, forced);
      std::printf("%-16s %-11s %10.1f %10.1f\n", q.name, arm, p.p50, p.p90);
    }
  }

  std::mt19937_64 one_rng(42);
  const auto one_segment = make_store({build_segment(*mapping, 100, total, one_rng)}, mapping);
  const std::vector<kest::exec::SearchExpression> requests = term_requests();
  const std::pair<const char*, std::shared_ptr<const kest::search::SegmentStore>> stores[] = {
      {"one segment", one_segment}, {"eight segments", store}};
  std::printf("\nthroughput of top-10 term searches (%zu CPUs)\n",
              size_t{std::thread::hardware_concurrency()});
  std::printf("%-16s %8s %12s %9s\n", "index", "threads", "searches/s", "speed-up");
  for (const auto& [name, s] : stores) {
    double base = 0;
    for (size_t threads : {1u, 2u, 4u, 8u}) {
      const double qps = throughput(s, requests, threads);
      if (base == 0) base = qps;
      std::printf("%-16s %8zu %12.0f %8.2fx\n", name, threads, qps, qps / base);
    }
  }
  for (const auto& [name, s] : stores) {
    std::printf("hit id, %s: %.0f ns per hit\n", name, id_nanos(s, requests));
  }
  return 0;
}
