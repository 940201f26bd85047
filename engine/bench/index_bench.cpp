// Index facade throughput: bulk indexing (MB of JSON source and documents per
// second, one commit per batch; the median time of the last batches before a
// size shows what one commit costs at that size, merges included), and the cost of the reader refresh that
// follows a commit, on indexes of growing size. A refresh keeps the readers
// of unchanged segments, so its cost follows what the commit changed: after a
// commit that only rewrites the metadata it is the fixed overhead, after a
// one-document commit it adds the new segment and whatever segment the
// commit's merge step produced. A fresh snapshot (reopen and first read) is
// printed beside them.
//
// Usage: index_bench [directory] [documents]   (defaults: temp dir, 100000)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_documents.h"
#include "index/index.h"
#include "index/transaction.h"

namespace {

using Clock = std::chrono::steady_clock;
using kest::index::Index;
namespace json = kest::json;

constexpr size_t kBatch = 1000;
constexpr int kRefreshRepeats = 15;
constexpr size_t kCommitSample = 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using kest::bench::DocumentMaker;
using kest::bench::fail;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  const size_t total = argc > 2 ? std::stoul(argv[2]) : 100000;
  const std::string path = (dir / ("kest-index-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(path);

  auto created = Index::create_from_json(path, json::parse(DocumentMaker::kMapping).value());
  if (!created) return fail("create", created.error());
  std::unique_ptr<Index> index = std::move(created).value();

  DocumentMaker maker(42);
  std::vector<size_t> checkpoints;
  for (size_t n = total / 10; n < total; n *= 10) checkpoints.push_back(n);
  checkpoints.push_back(total);

  size_t added = 0;
  double index_secs = 0;
  uint64_t source_bytes = 0;
  std::printf("%10s %9s %10s %8s %10s %13s %13s %10s\n", "docs", "segments", "docs/s", "MB/s",
              "commit ms", "meta-only ms", "one-doc ms", "fresh ms");
  for (size_t checkpoint : checkpoints) {
    std::vector<double> commits;
    while (added < checkpoint) {
      std::vector<json::Value> batch;
      const size_t n = std::min(kBatch, checkpoint - added);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(maker.make(added + i));
        source_bytes += json::to_string(batch.back()).size();
      }
      const auto start = Clock::now();
      if (auto r = index->bulk(batch); !r) return fail("bulk", r.error());
      commits.push_back(seconds_since(start) * 1000);
      index_secs += commits.back() / 1000;
      added += n;
    }
    auto warm = index->reader_snapshot();
    if (!warm) return fail("snapshot", warm.error());

    std::vector<double> metadata_only;
    for (int r = 0; r < kRefreshRepeats; ++r) {
      // A commit of nothing moves the counter: the refresh reads the
      // metadata again and keeps every segment.
      auto txn = kest::index::Transaction::begin(*index);
      if (!txn) return fail("transaction", txn.error());
      if (auto c = (*txn)->commit(); !c) return fail("commit", c.error());
      const auto start = Clock::now();
      auto s = index->reader_snapshot();
      if (!s) return fail("refresh", s.error());
      metadata_only.push_back(seconds_since(start) * 1000);
    }
    std::vector<double> refresh;
    for (int r = 0; r < kRefreshRepeats; ++r) {
      if (auto a = index->add(maker.make(1'000'000 + added * 100 + static_cast<size_t>(r))); !a) {
        return fail("add", a.error());
      }
      const auto start = Clock::now();
      auto s = index->reader_snapshot();
      if (!s) return fail("refresh", s.error());
      refresh.push_back(seconds_since(start) * 1000);
    }
    std::vector<double> fresh;
    for (int r = 0; r < 3; ++r) {
      const auto start = Clock::now();
      auto reopened = Index::open(path);
      if (!reopened) return fail("open", reopened.error());
      auto s = (*reopened)->reader_snapshot();
      if (!s) return fail("fresh snapshot", s.error());
      fresh.push_back(seconds_since(start) * 1000);
    }
    const size_t segments = index->reader_snapshot().value()->segments().size();
    const size_t sample = std::min(commits.size(), kCommitSample);
    std::printf("%10zu %9zu %10.0f %8.1f %10.1f %13.3f %13.3f %10.3f\n", added, segments,
                static_cast<double>(added) / index_secs,
                static_cast<double>(source_bytes) / 1e6 / index_secs,
                median(std::vector<double>(commits.end() - static_cast<std::ptrdiff_t>(sample),
                                           commits.end())),
                median(metadata_only),
                median(refresh), median(fresh));
  }
  index.reset();
  std::filesystem::remove(path);
  return 0;
}
