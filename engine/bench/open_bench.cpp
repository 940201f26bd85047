// Cost of opening an index and answering its first query: wall time and
// the resident memory the process gains, each measured in a fresh process
// (this program runs itself) so that nothing of the indexing stays cached in
// it. Then, in the indexing process, the first search after a one-document
// commit, which refreshes the reader: it keeps the readers of unchanged
// segments, and whatever the commit's merge produced is opened anew.
//
// Usage: open_bench [directory] [documents]   (defaults: temp dir, 300000)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_documents.h"
#include "index/index.h"
#include "exec/search_expression.h"

namespace {

using Clock = std::chrono::steady_clock;
using kest::index::Index;
namespace json = kest::json;
using kest::bench::DocumentMaker;
using kest::bench::fail;

constexpr size_t kBatch = 5000;
constexpr int kRepeats = 5;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Resident set size of this process in MB.
double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

kest::Result<kest::exec::SearchExpression> top10(const std::string& word) {
  return kest::exec::SearchExpression::from_json(
      json::parse(R"({"query":{"match":{"body":")" + word + R"("}},"size":10})").value(), 10);
}

// The first query of a fresh handle: a top-10 search, then the stored
// source of one document. Prints "open_ms first_search_ms get_ms rss_mb".
int measure_open(const std::string& path) {
  const double rss_before = rss_mb();
  const auto start = Clock::now();
  auto opened = Index::open(path);
  if (!opened) return fail("open", opened.error());
  const double open_ms = ms_since(start);
  auto request = top10("w7919");
  if (!request) return fail("parse", request.error());
  auto results = (*opened)->search(*request);
  if (!results) return fail("search", results.error());
  const double search_ms = ms_since(start) - open_ms;
  auto got = (*opened)->get("doc-12345");
  if (!got) return fail("get", got.error());
  const double get_ms = ms_since(start) - open_ms - search_ms;
  std::printf("%.3f %.3f %.3f %.1f\n", open_ms, search_ms, get_ms, rss_mb() - rss_before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--measure-open") == 0) return measure_open(argv[2]);
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  const size_t total = argc > 2 ? std::stoul(argv[2]) : 300000;
  const std::string path = (dir / ("kest-open-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(path);

  auto created = Index::create_from_json(path, json::parse(DocumentMaker::kMapping).value());
  if (!created) return fail("create", created.error());
  std::unique_ptr<Index> index = std::move(created).value();
  DocumentMaker maker(42);
  for (size_t added = 0; added < total;) {
    std::vector<json::Value> batch;
    for (size_t i = 0; i < kBatch && added + i < total; ++i) {
      batch.push_back(maker.make(added + i));
    }
    if (auto r = index->bulk(batch); !r) return fail("bulk", r.error());
    added += batch.size();
  }
  const size_t segments = index->reader_snapshot().value()->segments().size();
  std::printf("%zu documents in %zu segments, file %.1f MB\n", total, segments,
              static_cast<double>(std::filesystem::file_size(path)) / 1e6);

  // Fresh processes: open, first top-10 search, first get, RSS gained.
  std::vector<std::vector<double>> fresh(4);
  for (int r = 0; r < kRepeats; ++r) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::execl("/proc/self/exe", argv[0], "--measure-open", path.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    char buffer[256] = {};
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    double v[4] = {};
    if (n <= 0 || std::sscanf(buffer, "%lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3]) != 4) {
      std::fprintf(stderr, "measuring child failed\n");
      return 1;
    }
    for (int i = 0; i < 4; ++i) fresh[static_cast<size_t>(i)].push_back(v[i]);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("fresh process: open %.2f ms, first search %.2f ms, first get %.2f ms, "
              "open+search %.2f ms, RSS +%.1f MB (medians of %d)\n",
              median(fresh[0]), median(fresh[1]), median(fresh[2]),
              median(fresh[0]) + median(fresh[1]), median(fresh[3]), kRepeats);

  // First search after a one-document commit (refresh included).
  std::vector<double> after_commit;
  for (int r = 0; r < 15; ++r) {
    if (auto a = index->add(maker.make(total + static_cast<size_t>(r))); !a) {
      return fail("add", a.error());
    }
    auto request = top10(maker.word(static_cast<size_t>(r) * 13));
    const auto start = Clock::now();
    auto results = index->search(*request);
    if (!results) return fail("search", results.error());
    after_commit.push_back(ms_since(start));
  }
  std::printf("first search after a one-document commit: median %.2f ms, max %.2f ms\n",
              median(after_commit), *std::max_element(after_commit.begin(), after_commit.end()));
  index.reset();
  std::filesystem::remove(path);
  return 0;
}
