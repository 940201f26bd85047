// HNSW graph build and search timed in the engine alone, without the Python
// API or the index around the graph, on the vectors bench/suite_vector.py
// caches (LSA embeddings of the benchmark corpus and their exact neighbours).
//
//   1. Build: every vector stored, then linked in one batch on the worker
//      pool (as a commit does) and, with --sequential, one by one.
//   2. For each ef: recall@k against the exact neighbours and queries per
//      second of one thread, float vectors and int8 codes.
//
// The searches are of the paged form (what knn queries of a committed state
// read) of the graph built, and of the same graph with int8 codes.
//
// Run a Release build:
//   build/release/engine/bench/vector_bench build/bench-vector/lsa-200000-1000.raw
//     [--threads N] [--sequential] [--no-int8] [--repeats N] [--graph FILE]
// --graph keeps the float graph in FILE (written when missing, read when
// present), so that the search can be timed again without building.
// The raw file holds four little-endian u32 (base count, query count, dims,
// k), the base and query vectors as f32 rows, and the exact neighbours as u32
// rows.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include <sys/resource.h>

#include "core/bytes.h"
#include "core/worker_pool.h"
#include "vector/writer_graph/hnsw_builder.h"
#include "vector/format/hnsw_index.h"
#include "vector/read/paged_graph.h"

namespace {

using namespace kest;
using namespace kest::vector;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kEfs[] = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256};

struct Data {
  uint32_t count = 0, queries = 0, dims = 0, k = 0;
  std::vector<float> base, query;
  std::vector<uint32_t> truth;
};

bool read_data(const char* path, Data& d) {
  std::ifstream in(path, std::ios::binary);
  uint32_t head[4];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
  d.count = head[0];
  d.queries = head[1];
  d.dims = head[2];
  d.k = head[3];
  d.base.resize(uint64_t{d.count} * d.dims);
  d.query.resize(uint64_t{d.queries} * d.dims);
  d.truth.resize(uint64_t{d.queries} * d.k);
  return in.read(reinterpret_cast<char*>(d.base.data()), static_cast<std::streamsize>(d.base.size() * 4)) &&
         in.read(reinterpret_cast<char*>(d.query.data()), static_cast<std::streamsize>(d.query.size() * 4)) &&
         in.read(reinterpret_cast<char*>(d.truth.data()), static_cast<std::streamsize>(d.truth.size() * 4));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds of the whole process (every thread), and of the calling
// thread: on a loaded machine they show the work apart from the waiting.
double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}
double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

HnswBuilder build(const Data& d, Quantization quantization, size_t threads, double& secs,
                  double& cpu) {
  HnswBuilder b(d.dims, quantization, kMetricCosine);
  const auto start = Clock::now();
  const double cpu_start = process_cpu();
  for (uint32_t i = 0; i < d.count; ++i) {
    const float* row = d.base.data() + uint64_t{i} * d.dims;
    if (!b.store_vector(std::vector<float>(row, row + d.dims)).has_value()) std::abort();
  }
  b.connect_pending(threads);
  secs = seconds_since(start);
  cpu = process_cpu() - cpu_start;
  return b;
}

// Searches of the paged form each commit's state takes.
struct PagedSearch {
  const PagedGraph& graph;
  Result<std::vector<Hit>> operator()(std::span<const float> q, uint64_t k, uint64_t ef) const {
    return graph.search(q, k, ef, nullptr, graph.count());
  }
};

template <typename Search>
void sweep(const Data& d, const Search& search, const char* label, int repeats) {
  std::printf("%-6s %5s %8s %10s %9s %10s %9s\n", label, "ef", "recall", "qps", "us/query",
              "cpu qps", "cpu us");
  for (uint64_t ef : kEfs) {
    uint64_t found = 0;
    for (uint32_t q = 0; q < d.queries; ++q) {
      const std::span<const float> query(d.query.data() + uint64_t{q} * d.dims, d.dims);
      auto hits = search(query, d.k, ef);
      if (!hits.has_value()) std::abort();
      std::unordered_set<uint32_t> want(d.truth.begin() + uint64_t{q} * d.k,
                                        d.truth.begin() + uint64_t{q + 1} * d.k);
      for (const Hit& h : *hits) found += want.count(h.ordinal);
    }
    double best = 1e30, best_cpu = 1e30;
    for (int r = 0; r < repeats; ++r) {
      const auto start = Clock::now();
      const double cpu_start = thread_cpu();
      for (uint32_t q = 0; q < d.queries; ++q) {
        const std::span<const float> query(d.query.data() + uint64_t{q} * d.dims, d.dims);
        auto hits = search(query, d.k, ef);
        if (!hits.has_value()) std::abort();
      }
      best = std::min(best, seconds_since(start));
      best_cpu = std::min(best_cpu, thread_cpu() - cpu_start);
    }
    const double recall = static_cast<double>(found) / (double{1} * d.queries * d.k);
    std::printf("%-6s %5llu %8.4f %10.0f %9.2f %10.0f %9.2f\n", label,
                static_cast<unsigned long long>(ef), recall, d.queries / best,
                best * 1e6 / d.queries, d.queries / best_cpu, best_cpu * 1e6 / d.queries);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s file.raw [--threads N] [--sequential] [--no-int8] [--repeats N]\n",
                 argv[0]);
    return 2;
  }
  size_t threads = 8;
  bool sequential = false, int8 = true;
  int repeats = 3;
  std::string graph_file;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      threads = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--sequential") {
      sequential = true;
    } else if (a == "--no-int8") {
      int8 = false;
    } else if (a == "--graph" && i + 1 < argc) {
      graph_file = argv[++i];
    } else if (a == "--repeats" && i + 1 < argc) {
      repeats = std::atoi(argv[++i]);
    }
  }
  Data d;
  if (!read_data(argv[1], d)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  if (!pool::set_num_threads(threads).has_value()) return 1;
  std::printf("%u vectors, %u queries, %u dims, k %u, %zu build threads\n", d.count, d.queries,
              d.dims, d.k, threads);

  double secs = 0, cpu = 0;
  std::ifstream cached(graph_file, std::ios::binary);
  // The graph as its blob decodes, which the paged forms are laid out from.
  std::vector<uint8_t> bytes;
  if (!graph_file.empty() && cached) {
    bytes.assign(std::istreambuf_iterator<char>(cached), std::istreambuf_iterator<char>());
    std::printf("graph read from %s\n", graph_file.c_str());
  } else {
    HnswBuilder float_graph = build(d, Quantization::None, 0, secs, cpu);
    std::printf("build parallel: %.2f s, %.2f cpu s\n", secs, cpu);
    if (sequential) {
      build(d, Quantization::None, 1, secs, cpu);
      std::printf("build sequential: %.2f s, %.2f cpu s\n", secs, cpu);
    }
    ByteWriter out(float_graph.linked_graph_bytes());
    float_graph.write_linked_graph(out);
    bytes = out.take();
    if (!graph_file.empty()) {
      std::ofstream file(graph_file, std::ios::binary);
      file.write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
    }
  }
  auto decoded = HnswIndex::from_bytes(bytes);
  if (!decoded.has_value()) return 1;
  HnswIndex index = std::move(decoded).value();
  uint64_t links = 0;
  for (uint64_t i = 0; i < index.count(); ++i) links += index.nodes[i].layers[0].size();
  std::printf("layer-0 links per vector: %.2f\n", double(links) / double(index.count()));
  sweep(d, PagedSearch{PagedGraph::from_index(index)}, "float", repeats);
  if (int8) {
    // The same graph with int8 codes, as a field that asks for them holds it.
    index.quantization = Quantization::Int8;
    sweep(d, PagedSearch{PagedGraph::from_index(index)}, "int8", repeats);
  }
  return 0;
}
