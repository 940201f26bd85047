// Column scans, the range scan of the column-answered queries, keyword
// ordinal reads and document-store gets, against a plain array sum as the
// ceiling. Run a Release build; figures are per core.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "columnar/column_reader.h"
#include "columnar/column_walk.h"
#include "columnar/column_writer.h"
#include "query/column_scan.h"
#include "store/doc_store.h"

namespace {

using kest::DocId;
using kest::FieldId;
using kest::columnar::ColumnReader;
using kest::columnar::ColumnType;
using kest::columnar::ColumnValue;
using kest::columnar::ColumnWriter;

constexpr uint32_t kDocs = 1 << 20;

std::vector<uint8_t> write(const std::vector<ColumnValue>& values) {
  ColumnWriter w(FieldId(0));
  for (DocId d = 0; d < values.size(); ++d) w.add_at(d, values[d]);
  kest::ByteWriter out;
  std::move(w).finish(static_cast<uint32_t>(values.size()), out);
  return out.take();
}

// Values spanning `bits` bits: below 64 a bit-packed column, 64 a plain one.
const std::vector<uint8_t>& numeric_column(int bits) {
  static std::map<int, std::vector<uint8_t>> columns;
  std::vector<uint8_t>& bytes = columns[bits];
  if (bytes.empty()) {
    std::mt19937_64 rng(1);
    std::vector<ColumnValue> values;
    for (uint32_t d = 0; d < kDocs; ++d) {
      const uint64_t r = rng();
      values.push_back(ColumnValue::i64(static_cast<int64_t>(bits == 64 ? r : r % (uint64_t{1} << bits))));
    }
    bytes = write(values);
  }
  return bytes;
}

void BM_ArraySum(benchmark::State& state) {
  std::mt19937_64 rng(1);
  std::vector<int64_t> values(kDocs);
  for (int64_t& v : values) v = static_cast<int64_t>(rng() % 4096);
  for (auto _ : state) {
    int64_t sum = 0;
    for (const int64_t v : values) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDocs);
}
BENCHMARK(BM_ArraySum);

// The whole-column walk aggregations use.
void BM_ColumnWalkSum(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = numeric_column(static_cast<int>(state.range(0)));
  const ColumnReader r = ColumnReader::open(bytes).value();
  state.SetLabel(std::string(kest::columnar::column_type_name(r.kind())));
  for (auto _ : state) {
    int64_t sum = 0;
    r.for_each_present_i64_where([](DocId) { return true; },
                                 [&sum](DocId, int64_t v) { sum += v; });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDocs);
}
BENCHMARK(BM_ColumnWalkSum)->Arg(12)->Arg(64);

// The column walkers' batches, summed: the decode every column reader of
// queries, sorting and aggregations goes through.
void BM_ColumnWalkerSum(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = numeric_column(static_cast<int>(state.range(0)));
  const ColumnReader r = ColumnReader::open(bytes).value();
  state.SetLabel(std::string(kest::columnar::column_type_name(r.kind())));
  kest::columnar::ColumnWalker<int64_t> walker(r);
  for (auto _ : state) {
    int64_t sum = 0;
    walker.walk(0, kDocs, [&sum](const kest::columnar::ValueBatch<int64_t>& b) {
      for (uint32_t i = 0; i < b.size; ++i) sum += b.values[i];
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDocs);
}
BENCHMARK(BM_ColumnWalkerSum)->Arg(12)->Arg(20)->Arg(64);

// The integer range scan of the range and column term queries over a dense
// single-valued column: values tested per second per core, with a fifth of
// the documents matching (the list of matches is built as in a search).
void BM_RangeScan(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const std::vector<uint8_t>& bytes = numeric_column(bits);
  const ColumnReader r = ColumnReader::open(bytes).value();
  state.SetLabel(std::string(kest::columnar::column_type_name(r.kind())));
  const int64_t lo = bits == 64 ? 0 : int64_t{1} << (bits - 2);
  const int64_t hi = bits == 64 ? std::numeric_limits<int64_t>::max() / 5 * 2
                                : lo + (int64_t{1} << bits) / 5;
  size_t matched = 0;
  for (auto _ : state) {
    const std::vector<DocId> docs = kest::query::column_scan::i64_interval_docs(r, lo, hi);
    matched = docs.size();
    benchmark::DoNotOptimize(docs.data());
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDocs);
}
BENCHMARK(BM_RangeScan)->Arg(12)->Arg(20)->Arg(64);

// One accessor call per document, as a per-hit sort or query reads.
void BM_ColumnPerDocumentSum(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = numeric_column(static_cast<int>(state.range(0)));
  const ColumnReader r = ColumnReader::open(bytes).value();
  state.SetLabel(std::string(kest::columnar::column_type_name(r.kind())));
  for (auto _ : state) {
    double sum = 0;
    for (DocId d = 0; d < kDocs; ++d) sum += *r.numeric_value_encoded(d);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDocs);
}
BENCHMARK(BM_ColumnPerDocumentSum)->Arg(12)->Arg(64);

// Opening checks a sparse column's presence set (ranks and prefix counts of
// every 256-document block) and a multi-valued column's offsets.
void BM_OpenColumn(benchmark::State& state) {
  static std::vector<uint8_t> sparse, multi;
  if (sparse.empty()) {
    std::mt19937_64 rng(6);
    ColumnWriter s(FieldId(0));
    ColumnWriter m(FieldId(0));
    for (DocId d = 0; d < kDocs; ++d) {
      if (d % 2 == 0) s.add_at(d, ColumnValue::i64(static_cast<int64_t>(rng())));
      m.add_at(d, ColumnValue::i64(1));
      if (d % 3 == 0) m.add_at(d, ColumnValue::i64(2));
    }
    kest::ByteWriter out;
    std::move(s).finish(kDocs, out);
    sparse = out.take();
    std::move(m).finish(kDocs, out);
    multi = out.take();
  }
  const std::vector<uint8_t>& bytes = state.range(0) == 0 ? sparse : multi;
  for (auto _ : state) benchmark::DoNotOptimize(ColumnReader::open(bytes).value());
  state.SetLabel(state.range(0) == 0 ? "SparseI64, 1M docs" : "MultiI64, 1M docs");
}
BENCHMARK(BM_OpenColumn)->Arg(0)->Arg(1);

const std::vector<uint8_t>& keyword_column() {
  static std::vector<uint8_t> bytes;
  if (bytes.empty()) {
    std::mt19937_64 rng(2);
    std::vector<ColumnValue> values;
    for (uint32_t d = 0; d < kDocs; ++d) {
      values.push_back(ColumnValue::keyword("term-" + std::to_string(rng() % 5000)).value());
    }
    bytes = write(values);
  }
  return bytes;
}

void BM_KeywordOrdinalReads(benchmark::State& state) {
  const ColumnReader r = ColumnReader::open(keyword_column()).value();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (DocId d = 0; d < kDocs; ++d) sum += *r.keyword_ordinal(d);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDocs);
}
BENCHMARK(BM_KeywordOrdinalReads);

// Ordinal to text without the decoded list: one block offset, up to 63 skips.
void BM_KeywordSeek(benchmark::State& state) {
  const ColumnReader r = ColumnReader::open(keyword_column()).value();
  std::mt19937_64 rng(3);
  const uint32_t terms = r.dict().term_count();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.ordinal_to_string_seek(static_cast<uint32_t>(rng() % terms)));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_KeywordSeek);

const std::vector<uint8_t>& doc_store() {
  static std::vector<uint8_t> bytes;
  if (bytes.empty()) {
    std::mt19937_64 rng(4);
    kest::store::DocStoreWriter w;
    for (uint32_t d = 0; d < 100000; ++d) {
      std::string doc = "{\"_id\":\"" + std::to_string(d) + "\",\"title\":\"";
      for (uint64_t k = 0; k < 10 + rng() % 40; ++k) {
        doc += "word" + std::to_string(rng() % 500) + " ";
      }
      doc += "\",\"price\":" + std::to_string(rng() % 10000) + "}";
      w.add(doc);
    }
    bytes = std::move(w).finish();
  }
  return bytes;
}

// Arg 0: documents in order (one decompression per block); 1: random order.
void BM_DocStoreGet(benchmark::State& state) {
  const kest::store::DocStoreReader r = kest::store::DocStoreReader::open(doc_store()).value();
  std::mt19937_64 rng(5);
  DocId next = 0;
  for (auto _ : state) {
    const DocId d = state.range(0) == 0 ? next++ % r.doc_count()
                                        : static_cast<DocId>(rng() % r.doc_count());
    benchmark::DoNotOptimize(r.get(d).value());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(state.range(0) == 0 ? "sequential" : "random");
}
BENCHMARK(BM_DocStoreGet)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
