// What one-document commits cost a vector field in memory as it grows: the
// writer's linking and delta, the state of the commit made from the one
// before (what the next snapshot's knn searches), and that first knn, at
// field sizes up to millions of vectors, without the file or Python (the
// Python suite bench/suite_vector_cost.py measures those at the sizes a
// shared disk holds).
//
//   build/release/engine/bench/vector_state_bench [--sizes 10000,100000,1000000]
//     [--dims 32] [--commits 200] [--threads 4]
//
// Per size: the field is built in one batch, its whole state made once (as
// a first knn does), then each commit stores one vector, links it, writes
// its delta (chain bookkeeping as the storage keeps it) and makes the next
// state; a knn (k 10, ef 100) then runs on that state. Medians and p90 in
// microseconds, and the process's resident memory after the commits.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/worker_pool.h"
#include "vector/writer_graph/global_hnsw.h"
#include "vector/read/vector_views.h"

namespace {

using namespace kest;
using namespace kest::vector;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

double pct(std::vector<double> xs, double p) {
  std::sort(xs.begin(), xs.end());
  return xs[std::min(xs.size() - 1, static_cast<size_t>(p * static_cast<double>(xs.size())))];
}

double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

std::vector<float> random_vector(std::mt19937& rng, uint64_t dims) {
  std::normal_distribution<float> g;
  std::vector<float> v(dims);
  for (float& x : v) x = g(rng);
  return v;
}

void run(uint64_t size, uint64_t dims, int commits) {
  const FieldId field(1);
  const VectorFieldSpec spec{field, dims, Quantization::None, "v"};
  GlobalHnsw hnsw(std::span(&spec, 1));
  std::mt19937 rng(static_cast<uint32_t>(size + dims));
  constexpr uint32_t kPerSegment = 10000;
  for (uint64_t i = 0; i < size; ++i) {
    const auto segment = SegmentId(1 + i / kPerSegment);
    if (!hnsw.store_vector(field, segment, static_cast<uint32_t>(i % kPerSegment),
                           random_vector(rng, dims))) {
      std::abort();
    }
  }
  const auto built = Clock::now();
  hnsw.connect_pending(field);
  const double build_s = micros_since(built) / 1e6;
  // The chain as the storage would list it after each write.
  CommittedChain chain;
  const auto note = [&](const ChainWrite& w) {
    if (w.keep == 0) {
      chain.base_bytes = w.bytes.size();
      chain.delta_bytes = 0;
    } else {
      chain.delta_bytes += w.bytes.size();
    }
    chain.length = w.keep + 1;
    chain.last_checksum = trailing_checksum(w.bytes);
  };
  VectorCache cache;
  hnsw.clear_staged();
  note(*hnsw.field_write(field, chain));
  const auto first = Clock::now();
  hnsw.publish(cache, 1);
  const double whole_ms = micros_since(first) / 1e3;
  hnsw.mark_clean();
  std::vector<double> link, write, state, knn, total;
  const std::vector<float> query = random_vector(rng, dims);
  uint64_t bases = 0;
  for (int c = 0; c < commits; ++c) {
    const auto segment = SegmentId(1'000'000 + static_cast<uint64_t>(c));
    if (!hnsw.store_vector(field, segment, 0, random_vector(rng, dims))) std::abort();
    const auto t0 = Clock::now();
    hnsw.connect_pending(field);
    const auto t1 = Clock::now();
    hnsw.clear_staged();
    const std::optional<ChainWrite> w = hnsw.field_write(field, chain);
    note(*w);
    bases += w->keep == 0;
    const auto t2 = Clock::now();
    hnsw.publish(cache, static_cast<uint64_t>(c) + 2);
    hnsw.mark_clean();
    const auto t3 = Clock::now();
    const std::shared_ptr<const LoadedField> now = cache.latest(field);
    const auto hits = now->graph.search(query, 10, 100, nullptr, now->count());
    if (!hits || hits->size() != 10 || now->count() != size + static_cast<uint64_t>(c) + 1) {
      std::abort();
    }
    const auto t4 = Clock::now();
    const auto us = [](auto a, auto b) { return std::chrono::duration<double, std::micro>(b - a).count(); };
    link.push_back(us(t0, t1));
    write.push_back(us(t1, t2));
    state.push_back(us(t2, t3));
    knn.push_back(us(t3, t4));
    total.push_back(us(t0, t4));
  }
  std::printf("%9llu %5llu %8.1f %9.1f | %8.0f %8.0f | %8.0f %8.0f | %8.0f %8.0f | %8.0f %8.0f | "
              "%8.0f %8.0f | %3llu %8.0f\n",
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(dims), build_s,
              whole_ms, pct(link, 0.5), pct(link, 0.9), pct(write, 0.5), pct(write, 0.9),
              pct(state, 0.5), pct(state, 0.9), pct(knn, 0.5), pct(knn, 0.9), pct(total, 0.5),
              pct(total, 0.9), static_cast<unsigned long long>(bases), rss_mib());
  std::fflush(stdout);
}

std::vector<uint64_t> list_of(const std::string& text) {
  std::vector<uint64_t> out;
  size_t at = 0;
  while (at < text.size()) {
    out.push_back(std::strtoull(text.c_str() + at, nullptr, 10));
    const size_t comma = text.find(',', at);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> sizes = {10000, 100000, 1000000};
  std::vector<uint64_t> dims = {32};
  int commits = 200;
  size_t threads = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--sizes") sizes = list_of(argv[i + 1]);
    if (a == "--dims") dims = list_of(argv[i + 1]);
    if (a == "--commits") commits = std::atoi(argv[i + 1]);
    if (a == "--threads") threads = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (!pool::set_num_threads(threads).has_value()) return 1;
  std::printf("one-document commits, %d per size; microseconds (median, p90)\n", commits);
  std::printf("%9s %5s %8s %9s | %17s | %17s | %17s | %17s | %17s | %3s %8s\n", "vectors", "dims",
              "build s", "whole ms", "link", "delta", "state", "first knn", "total", "bases",
              "RSS MiB");
  for (uint64_t d : dims) {
    for (uint64_t n : sizes) run(n, d, commits);
  }
  return 0;
}
