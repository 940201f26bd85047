/*
 * Builds a shared fixture for collector tests: three segments of random documents over integer,
 * float and boolean fields, each field shaped so the writer chooses a different column encoding,
 * with every document's values and deletions kept beside its JSON. SetUp writes the segments into
 * one store and fails if any of the eleven listed encodings is missing. docs and is_live let a
 * test rebuild per-document truth, and feeds gives the ways a test drives an Aggregator, each with
 * a predicate naming the documents it offers.
 */
#include "agg/bucket/value_store.h"

#include <random>
#include <set>

#include "agg/column_source.h"
#include "columnar/column_type.h"
#include "core/json.h"
#include "exec/store_fixture.h"

namespace kest::agg::bucket::testing {

namespace {

// Field roles: l small integers, w wide integers, s sparse, c constant, d floats, sd sparse
// floats, b and sb booleans, m, md and mb multi-valued, and t a keyword every document has.
constexpr const char* kMapping = R"({"properties": {
    "l": {"type": "long"}, "w": {"type": "long"}, "s": {"type": "long"},
    "c": {"type": "long"}, "d": {"type": "double"}, "sd": {"type": "double"},
    "b": {"type": "boolean"}, "sb": {"type": "boolean"}, "m": {"type": "long"},
    "md": {"type": "double"}, "mb": {"type": "boolean"}, "t": {"type": "keyword"}}})";

std::string number(double v) {
  json::Value j(v);
  return json::to_string(j);
}

// Random documents; each field's presence and shape drawn so the writer
// picks dense, sparse, constant, bit-packed, float, boolean and
// multi-valued encodings.
ValueSegment make_segment(std::mt19937_64& rng, size_t n, bool with_multi) {
  ValueSegment out;
  auto pick = [&](uint64_t k) { return rng() % k; };
  for (size_t i = 0; i < n; ++i) {
    std::string doc = "{\"t\": \"x\"";
    // kind: 'i' integer, 'f' float, 'b' boolean.
    auto put = [&](const char* name, const std::vector<double>& vs, char kind, bool array) {
      // Values are recorded before the empty check, so each field's list has one entry per
      // document and an absent field is an empty entry at that document's position.
      out.values[name].push_back(vs);
      if (vs.empty()) return;
      doc += ", \"";
      doc += name;
      doc += "\": ";
      if (array) doc += "[";
      for (size_t k = 0; k < vs.size(); ++k) {
        if (k > 0) doc += ", ";
        if (kind == 'b') {
          doc += vs[k] != 0 ? "true" : "false";
        } else if (kind == 'i') {
          doc += std::to_string(static_cast<int64_t>(vs[k]));
        } else {
          doc += number(vs[k]);
        }
      }
      if (array) doc += "]";
    };
    // Integers from -100 to 99.
    const auto small = [&] { return static_cast<double>(static_cast<int64_t>(pick(200)) - 100); };
    put("l", {small()}, 'i', false);
    // Now and then +-2^62, so the values span more than 2^63 and stay unpacked.
    const double wide = pick(50) == 0 ? (pick(2) == 0 ? -1.0 : 1.0) * 4611686018427387904.0
                                      : static_cast<double>(static_cast<int64_t>(pick(1u << 30)) -
                                                            (1 << 29)) * 997.0;
    put("w", {wide}, 'i', false);
    put("s", pick(3) == 0 ? std::vector<double>{small()} : std::vector<double>{}, 'i', false);
    // The same 42 in every document.
    put("c", {42}, 'i', false);
    // Floats from about -10.03 to 10.03, mostly not whole numbers.
    put("d", {static_cast<double>(static_cast<int64_t>(pick(20001)) - 10000) / 997.0}, 'f',
        false);
    put("sd", pick(4) == 0 ? std::vector<double>{small() / 8} : std::vector<double>{}, 'f',
        false);
    put("b", {static_cast<double>(pick(2))}, 'b', false);
    put("sb", pick(2) == 0 ? std::vector<double>{static_cast<double>(pick(2))}
                           : std::vector<double>{},
        'b', false);
    if (with_multi) {
      std::vector<double> m, md, mb;
      const uint64_t k = pick(4);
      for (uint64_t j = 0; j < k; ++j) {
        m.push_back(small());
        md.push_back(small() / 7);
        mb.push_back(static_cast<double>(pick(2)));
      }
      put("m", m, 'i', true);
      put("md", md, 'f', true);
      put("mb", mb, 'b', true);
    }
    doc += "}";
    out.json.push_back(doc);
    // About one document in seven is deleted, by position in the segment.
    if (pick(7) == 0) out.deleted.push_back(i);
  }
  return out;
}

}  // namespace

void ValueStoreTest::SetUp() {
  std::mt19937_64 rng(7);
  exec::testing::StoreBuilder builder(kMapping);
  for (size_t s = 0; s < 3; ++s) {
    // The last segment has no multi-valued fields at all.
    segments_.push_back(make_segment(rng, s == 0 ? 700 : 300, s < 2));
    builder.segment(s + 1, segments_.back().json, segments_.back().deleted);
  }
  store_ = builder.build();
  // The fixture must reach every numeric and boolean encoding.
  std::set<columnar::ColumnType> kinds;
  // Only fields that open to a column in a segment add their kind.
  for (size_t s = 0; s < segments_.size(); ++s) {
    for (const char* field : kValueFields) {
      auto column = open_field_column(reader(s), field);
      ASSERT_TRUE(column);
      if (*column) kinds.insert((*column)->kind());
    }
  }
  using columnar::ColumnType;
  for (ColumnType k : {ColumnType::I64, ColumnType::F64, ColumnType::Bool, ColumnType::ConstantI64,
                       ColumnType::BitpackedI64, ColumnType::SparseF64, ColumnType::SparseBool,
                       ColumnType::SparseBitpackedI64, ColumnType::MultiI64, ColumnType::MultiF64,
                       ColumnType::MultiBool}) {
    EXPECT_TRUE(kinds.count(k)) << columnar::column_type_name(k);
  }
}

// A segment without a live-doc set has no deletions, so every document counts as live.
bool ValueStoreTest::is_live(size_t s, DocId d) const {
  const deletion::LiveDocs* live = reader(s).live_docs();
  return live == nullptr || live->is_live(d);
}

// A field the segment never recorded gets a shared empty list, which gives a model no documents.
const std::vector<std::vector<double>>& ValueStoreTest::docs(size_t s, const char* field) const {
  static const std::vector<std::vector<double>> none;
  const auto it = segments_[s].values.find(field);
  return it == segments_[s].values.end() ? none : it->second;
}

std::vector<Feed> ValueStoreTest::feeds(size_t s, DocId n) const {
  // Each feed has a name, a way to drive an Aggregator and a want predicate; whole runs its range
  // five past the last document and wants every one.
  return {
      {"whole", [n](Aggregator& a) { a.collect_range(0, n + 5); }, [](DocId) { return true; }},
      {"live",
       [this, s](Aggregator& a) {
         const deletion::LiveDocs* live = reader(s).live_docs();
         // This feed requires the segment to have a live-doc set; its predicate is is_live.
         ASSERT_NE(live, nullptr);
         a.collect_live(live->words());
       },
       [this, s](DocId d) { return is_live(s, d); }},
      {"prefix", [n](Aggregator& a) { a.collect_range(0, n / 2); },
       [n](DocId d) { return d < n / 2; }},
      {"from 5", [n](Aggregator& a) { a.collect_range(5, n); }, [](DocId d) { return d >= 5; }},
      {"every third",
       [n](Aggregator& a) {
         std::vector<DocId> run;
         for (DocId d = 1; d < n; d += 3) run.push_back(d);
         a.collect_docs(run);
       },
       [](DocId d) { return d % 3 == 1; }},
      // Runs of matches as a search hands them over: sparse ones (read one
      // by one), a contiguous one, and dense ones with gaps (walked).
      {"runs",
       [n](Aggregator& a) {
         std::vector<DocId> run;
         for (DocId d = 0; d < n / 3; d += 11) run.push_back(d);
         a.collect_docs(run);
         run.clear();
         for (DocId d = n / 3; d < n / 2; ++d) run.push_back(d);
         a.collect_docs(run);
         // From n/2 on, blocks of 40 with every d % 5 == 2 left out; e.g. for n = 300: 0, 11, ...,
         // 99, then 100 to 149, then 150, 151, 153, and so on.
         for (DocId first = n / 2; first < n; first += 40) {
           run.clear();
           for (DocId d = first; d < first + 40 && d < n; ++d) {
             if (d % 5 != 2) run.push_back(d);
           }
           a.collect_docs(run);
         }
       },
       [n](DocId d) { return d < n / 3 ? d % 11 == 0 : d < n / 2 || d % 5 != 2; }},
      {"single then range",
       [n](Aggregator& a) {
         // The first ten one at a time, then the rest as a range, so every document is offered
         // once.
         for (DocId d = 0; d < 10 && d < n; ++d) a.collect(d);
         a.collect_range(10, n);
       },
       [](DocId) { return true; }},
  };
}

}  // namespace kest::agg::bucket::testing
