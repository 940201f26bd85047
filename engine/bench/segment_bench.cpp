// Segment build rate and open time.
//
// Build: prepared per-document fields (a text field of about 60 tokens, a
// short title, a keyword, three numeric columns) go through the builder and
// assembly; reported as documents and megabytes of stored source per second.
// Open: SegmentReader::open on segments of two sizes; it decodes the header
// and the component directories only, so its time should not grow with the
// payloads. Plain timing; meaningful in a Release build.

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "inverted/inverted_component.h"
#include "mapping/mapping.h"
#include "segment/segment_builder.h"
#include "segment/segment_reader.h"

namespace {

using kest::FieldId;
using kest::analysis::Token;
using kest::columnar::ColumnValue;
using kest::field_value::DocumentFields;
using kest::field_value::FieldTokens;
using kest::mapping::FieldKind;
using kest::mapping::FieldMapping;
using Clock = std::chrono::steady_clock;

struct PreparedDoc {
  std::vector<FieldTokens> tokens;
  DocumentFields stores;
  std::string source;
};

kest::mapping::Mapping bench_mapping() {
  kest::mapping::MappingBuilder b;
  b.fields = {FieldMapping::with_defaults("_id", FieldKind::Keyword),
              FieldMapping::with_defaults("title", FieldKind::Text),
              FieldMapping::with_defaults("body", FieldKind::Text),
              FieldMapping::with_defaults("category", FieldKind::Keyword),
              FieldMapping::with_defaults("price", FieldKind::Double),
              FieldMapping::with_defaults("stock", FieldKind::Long),
              FieldMapping::with_defaults("active", FieldKind::Boolean)};
  return std::move(b).build();
}

std::vector<Token> words(std::mt19937_64& rng, const std::vector<std::string>& vocabulary,
                         size_t count, std::string& text) {
  std::vector<Token> out;
  std::uniform_real_distribution<double> u(0, 1);
  for (uint32_t i = 0; i < count; ++i) {
    const double x = u(rng);
    const std::string& w = vocabulary[static_cast<size_t>(x * x * x * double(vocabulary.size()))];
    out.push_back(Token{w, 0, 0, i});
    text += w;
    text += ' ';
  }
  return out;
}

std::vector<PreparedDoc> prepare(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 20000; ++i) vocabulary.push_back("term" + std::to_string(i * 7919 % 100003));
  std::vector<PreparedDoc> docs(n);
  for (size_t d = 0; d < n; ++d) {
    PreparedDoc& doc = docs[d];
    const std::string id = "id-" + std::to_string(d);
    std::string title, body;
    doc.tokens.push_back({FieldId(0), {Token{id, 0, 0, 0}}});
    doc.tokens.push_back({FieldId(1), words(rng, vocabulary, 4 + rng() % 6, title)});
    doc.tokens.push_back({FieldId(2), words(rng, vocabulary, 30 + rng() % 60, body)});
    const std::string category = "cat" + std::to_string(rng() % 40);
    doc.tokens.push_back({FieldId(3), {Token{category, 0, 0, 0}}});
    doc.stores.columns.push_back({FieldId(0), ColumnValue::keyword(id).value()});
    doc.stores.columns.push_back({FieldId(3), ColumnValue::keyword(category).value()});
    doc.stores.columns.push_back({FieldId(4), ColumnValue::f64(double(rng() % 100000) / 100)});
    doc.stores.columns.push_back({FieldId(5), ColumnValue::i64(int64_t(rng() % 5000))});
    doc.stores.columns.push_back({FieldId(6), ColumnValue::boolean(rng() % 2 == 0)});
    doc.source = "{\"_id\":\"" + id + "\",\"title\":\"" + title + "\",\"body\":\"" + body +
                 "\",\"category\":\"" + category + "\"}";
  }
  return docs;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<uint8_t> build(const kest::mapping::Mapping& mapping,
                           std::vector<PreparedDoc> docs) {
  kest::segment::SegmentBuilder b =
      kest::segment::SegmentBuilder::create(kest::SegmentId(1), mapping).value();
  for (PreparedDoc& doc : docs) {
    b.add_document(doc.tokens, doc.source);
    b.mark_root();
    b.add_stores(b.doc_count() - 1, std::move(doc.stores));
  }
  return kest::segment::builder::assemble_segment(std::move(b).into_parts().value()).value();
}

void bench_open(const std::vector<uint8_t>& segment, size_t docs) {
  // Each open takes its own copy of the bytes; copying is not timed, but
  // the copy leaves the buffer out of the caches, as a freshly read segment
  // would be.
  constexpr int kColdRounds = 50;
  double cold = 0;
  for (int round = 0; round < kColdRounds; ++round) {
    std::vector<uint8_t> bytes = segment;
    const Clock::time_point start = Clock::now();
    kest::Result<kest::segment::SegmentReader> r =
        kest::segment::SegmentReader::open(std::move(bytes));
    cold += seconds_since(start);
    if (!r) {
      std::fprintf(stderr, "open failed: %s\n", r.error().display().c_str());
      return;
    }
  }
  // The decoding work alone, on bytes in cache: header and inverted
  // directory, the parts of an open that grow with the mapping.
  constexpr int kWarmRounds = 2000;
  const kest::segment::SegmentHeader header =
      kest::segment::SegmentHeader::from_bytes(segment).value();
  const kest::segment::ComponentEntry* inverted =
      header.find_component(kest::segment::ComponentKind::Inverted);
  const std::span<const uint8_t> directory(segment.data() + inverted->offset,
                                           static_cast<size_t>(inverted->length));
  const Clock::time_point start = Clock::now();
  for (int round = 0; round < kWarmRounds; ++round) {
    if (!kest::segment::SegmentHeader::from_bytes(segment) ||
        !kest::inverted::decode_inverted_component(directory)) {
      return;
    }
  }
  const double warm = seconds_since(start);
  std::printf("open   %7zu docs, %8.2f MB segment: %8.2f us per open (cold buffer), "
              "%6.2f us decoding header and directory\n",
              docs, double(segment.size()) / 1e6, cold / kColdRounds * 1e6,
              warm / kWarmRounds * 1e6);
}

}  // namespace

int main() {
  const kest::mapping::Mapping mapping = bench_mapping();
  for (size_t n : {20000u, 100000u}) {
    const std::vector<PreparedDoc> docs = prepare(n, 42);
    size_t source_bytes = 0;
    for (const PreparedDoc& d : docs) source_bytes += d.source.size();
    std::vector<PreparedDoc> input = docs;  // consumed by the build
    const Clock::time_point start = Clock::now();
    const std::vector<uint8_t> segment = build(mapping, std::move(input));
    const double s = seconds_since(start);
    std::printf("build  %7zu docs, %8.2f MB source: %9.0f docs/s, %7.2f MB/s of source\n", n,
                double(source_bytes) / 1e6, double(n) / s, double(source_bytes) / 1e6 / s);
    bench_open(segment, n);
  }
  return 0;
}
