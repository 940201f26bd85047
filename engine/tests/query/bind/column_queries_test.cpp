// The column-answered queries (range, term on doc values, exists) against a
// brute-force model: random segments whose columns come out dense, sparse,
// multi-valued and constant, random clauses parsed and bound like a search's,
// and per segment exactly the documents whose values the model finds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "analysis/analyzer.h"
#include "columnar/column_reader.h"
#include "core/json.h"
#include "date/date.h"
#include "field_value/document_fields.h"
#include "mapping/mapping.h"
#include "query/bind/bind.h"
#include "query/bind/exists_query.h"
#include "query/parser/parser.h"
#include "search/searcher.h"
#include "search/segment_store.h"
#include "segment/segment_builder.h"
#include "segment/segment_reader.h"

namespace kest::query {
namespace {

using columnar::ColumnValue;
using mapping::FieldKind;

// Field ids follow this list.
struct FieldDef {
  const char* name;
  FieldKind kind;
  // These three flags are copied onto each FieldMapping in make_mapping; norms is applied only to
  // text fields.
  bool index;
  bool doc_values;
  bool norms;
};
// A field's id is its index here: add_doc builds FieldId(f) for the first seven fields and names
// FieldId 7 to 11 for t, tn, p, obj.a and obj.b.
const FieldDef kFields[] = {
    {"i", FieldKind::Long, true, true, false},
    {"n", FieldKind::Integer, true, true, false},
    {"f", FieldKind::Double, true, true, false},
    {"b", FieldKind::Boolean, true, true, false},
    {"k", FieldKind::Keyword, false, true, false},
    {"d", FieldKind::Date, true, true, false},
    {"ip", FieldKind::Ip, false, true, false},
    {"t", FieldKind::Text, true, false, true},
    {"tn", FieldKind::Text, true, false, false},
    {"p", FieldKind::Integer, true, false, false},
    {"obj.a", FieldKind::Integer, true, true, false},
    {"obj.b", FieldKind::Keyword, true, true, false},
};
// Only the first seven entries get random column values; k and ip are not indexed, so their
// clauses are answered from the column alone.
constexpr size_t kColumnFields = 7;  // i .. ip: values in a column
// Keyword values; a terms clause pairs one of these with "zzz", which no document holds.
const char* const kWords[] = {"ant", "bee", "cat", "dog", "elk", "fox"};
constexpr int64_t kDay = 86400000;
// Dates fall in the four days starting here, so a clause naming the fifth day finds no stored
// value.
const int64_t kMarch1 = date::days_from_civil(2024, 3) * kDay;  // 2024-03-01

// Per field name, the document's values: integers (booleans 0/1, dates in
// milliseconds, ip addresses as numbers), reals, or keywords.
struct ModelDoc {
  // A field counts as present in a document exactly when its name is a key in one of these maps;
  // the exists model relies on that.
  std::map<std::string, std::vector<int64_t>> ints;
  std::map<std::string, std::vector<double>> reals;
  std::map<std::string, std::vector<std::string>> words;
  std::set<std::string> present;  // fields without a column: t, tn, p
};

// One segment per shape, built in this order with segment ids 1 to 4.
enum class Shape { Dense, Sparse, Multi, Constant };

mapping::Mapping make_mapping() {
  mapping::MappingBuilder b;
  for (const FieldDef& f : kFields) {
    mapping::FieldMapping m = mapping::FieldMapping::with_defaults(f.name, f.kind);
    m.index = f.index;
    m.doc_values = f.doc_values;
    if (f.kind == FieldKind::Text) m.norms = f.norms;
    b.fields.push_back(std::move(m));
  }
  return std::move(b).build();
}

// Builds four segments over one mapping and keeps each segment's model documents beside its
// reader, both indexed by segment position s.
class ColumnIndex {
 public:
  explicit ColumnIndex(uint64_t seed) {
    const mapping::Mapping mapping = make_mapping();
    std::mt19937_64 rng(seed);
    std::vector<search::StoreSegment> segments;
    const Shape shapes[] = {Shape::Dense, Shape::Sparse, Shape::Multi, Shape::Constant};
    for (size_t s = 0; s < std::size(shapes); ++s) {
      const SegmentId id(s + 1);
      segment::SegmentBuilder b = segment::SegmentBuilder::create(id, mapping).value();
      std::vector<ModelDoc> docs;
      // 300 to 999 documents per segment; model doc d is segment document d, since documents are
      // added in order.
      const uint32_t n = 300 + static_cast<uint32_t>(rng() % 700);
      for (uint32_t d = 0; d < n; ++d) docs.push_back(add_doc(b, shapes[s], rng));
      // The builder's parts are assembled into a segment and opened as a reader that the store and
      // the test share.
      auto reader = std::make_shared<const segment::SegmentReader>(
          segment::SegmentReader::open(
              segment::builder::assemble_segment(std::move(b).into_parts().value()).value())
              .value());
      segments.push_back({id, n, reader});
      readers_.push_back(std::move(reader));
      docs_.push_back(std::move(docs));
    }
    // The store gets an empty analyzer registry and no field statistics; the searcher built on it
    // is what bind_query needs.
    store_ = std::make_unique<search::SegmentStore>(
        std::move(segments), std::make_shared<const mapping::Mapping>(mapping),
        std::make_shared<const analysis::AnalyzerRegistry>(),
        std::map<std::string, scoring::FieldStats, std::less<>>{});
    searcher_ = std::make_unique<search::Searcher>(*store_);
  }

  search::Searcher& searcher() { return *searcher_; }
  size_t segment_count() const { return readers_.size(); }
  const segment::SegmentReader& reader(size_t s) const { return *readers_[s]; }
  const std::vector<ModelDoc>& docs(size_t s) const { return docs_[s]; }

  // The column types the segments ended up with, to show the walk covers them.
  std::set<columnar::ColumnType> column_types() const {
    std::set<columnar::ColumnType> out;
    for (const auto& r : readers_) {
      for (size_t f = 0; f < kColumnFields; ++f) {
        // A null column means the segment stored no value for that field.
        const auto c = r->column(FieldId(static_cast<uint16_t>(f))).value();
        if (c) out.insert(c->kind());
      }
    }
    return out;
  }

 private:
  static ModelDoc add_doc(segment::SegmentBuilder& b, Shape shape, std::mt19937_64& rng) {
    ModelDoc m;
    field_value::DocumentFields fields;
    std::vector<field_value::FieldTokens> tokens;
    const auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
    for (size_t f = 0; f < kColumnFields; ++f) {
      // Constant segments: every other field in every document (the dense
      // constant encodings), the rest in about half (the sparse ones).
      const double density = shape == Shape::Dense      ? 1.0
                             : shape == Shape::Constant ? (f % 2 == 0 ? 1.0 : 0.5)
                                                        : 0.45;
      if (!chance(density)) continue;
      const std::string name = kFields[f].name;
      // Multi gives 1 to 3 values per field, so a clause matches a document when any of its values
      // qualifies.
      const size_t count = shape == Shape::Multi ? 1 + rng() % 3 : 1;
      for (size_t v = 0; v < count; ++v) {
        const bool fixed = shape == Shape::Constant;
        const FieldId id(static_cast<uint16_t>(f));
        switch (kFields[f].kind) {
          case FieldKind::Long: {
            // rng() % 2001 - 1000 gives -1000..1000; the constant shape stores 42 everywhere.
            const int64_t x = fixed ? 42 : static_cast<int64_t>(rng() % 2001) - 1000;
            m.ints[name].push_back(x);
            fields.columns.push_back({id, ColumnValue::i64(x)});
            break;
          }
          case FieldKind::Integer: {
            const int64_t x = fixed ? -3 : static_cast<int64_t>(rng() % 101) - 50;
            m.ints[name].push_back(x);
            fields.columns.push_back({id, ColumnValue::i64(x)});
            break;
          }
          case FieldKind::Double: {
            // Multiples of 0.25 from -20 to 20, which doubles hold exactly, so the term clause's
            // equality test is exact.
            const double x = fixed ? 2.5 : static_cast<double>(rng() % 161) / 4.0 - 20.0;
            m.reals[name].push_back(x);
            fields.columns.push_back({id, ColumnValue::f64(x)});
            break;
          }
          case FieldKind::Boolean: {
            // The constant shape always stores true.
            const bool x = fixed || (rng() & 1) != 0;
            m.ints[name].push_back(x ? 1 : 0);
            fields.columns.push_back({id, ColumnValue::boolean(x)});
            break;
          }
          case FieldKind::Keyword: {
            const std::string x = kWords[fixed ? 0 : rng() % std::size(kWords)];
            m.words[name].push_back(x);
            fields.columns.push_back({id, ColumnValue::keyword(x).value()});
            break;
          }
          case FieldKind::Date: {
            // Milliseconds from kMarch1 up to, but not including, four days later.
            const int64_t x = kMarch1 + (fixed ? 0 : static_cast<int64_t>(rng() % (4 * kDay)));
            m.ints[name].push_back(x);
            fields.columns.push_back({id, ColumnValue::i64(x)});
            break;
          }
          case FieldKind::Ip: {
            const int64_t x = (int64_t{10} << 24) + (fixed ? 5 : static_cast<int64_t>(rng() % 1024));
            m.ints[name].push_back(x);
            fields.columns.push_back({id, ColumnValue::i64(x)});
            break;
          }
          default:
            break;
        }
      }
    }
    // Text with norms (a document without tokens keeps norm 0), text without
    // norms and an integer without doc values (presence recorded explicitly).
    if (chance(0.5)) {
      // Field 7 is t, which has norms; a document without the token keeps norm 0 and so does not
      // exist for that field.
      tokens.push_back({FieldId(7), {analysis::Token{"w", 0, 1, 0}}});
      m.present.insert("t");
    }
    if (chance(0.3)) {
      // tn has no norms and no doc values, so its presence must be listed explicitly.
      tokens.push_back({FieldId(8), {analysis::Token{"w", 0, 1, 0}}});
      fields.present.push_back(FieldId(8));
      m.present.insert("tn");
    }
    if (chance(0.3)) {
      // p gets no tokens and no values, only an explicit presence entry.
      fields.present.push_back(FieldId(9));
      m.present.insert("p");
    }
    // The obj children are drawn independently of the shape, each in about a fifth of the
    // documents.
    if (chance(0.2)) {
      m.ints["obj.a"].push_back(1);
      fields.columns.push_back({FieldId(10), ColumnValue::i64(1)});
    }
    if (chance(0.2)) {
      m.words["obj.b"].push_back("x");
      tokens.push_back({FieldId(11), {analysis::Token{"x", 0, 1, 0}}});
      fields.columns.push_back({FieldId(11), ColumnValue::keyword("x").value()});
    }
    // The document is added first so that doc_count() - 1 is its id when its columns and presence
    // are stored.
    b.add_document(tokens, "{}");
    b.mark_root();
    b.add_stores(b.doc_count() - 1, std::move(fields));
    return m;
  }

  std::vector<std::shared_ptr<const segment::SegmentReader>> readers_;
  std::vector<std::vector<ModelDoc>> docs_;
  std::unique_ptr<search::SegmentStore> store_;
  std::unique_ptr<search::Searcher> searcher_;
};

// A generated clause: its JSON and the model's test of one document.
struct Clause {
  std::string json;
  std::function<bool(const ModelDoc&)> matches;
};

// Any value of the field satisfying `test`.
template <typename T, typename Test>
bool any_of(const std::map<std::string, std::vector<T>>& values, const std::string& field,
            Test test) {
  // An absent field matches nothing; with several values, one passing value is enough.
  const auto it = values.find(field);
  if (it == values.end()) return false;
  for (const T& v : it->second) {
    if (test(v)) return true;
  }
  return false;
}

// Real bounds as the model reads them: a value v satisfies each written bound
// as a real number (the engine rounds integer bounds inwards to get there).
struct Bounds {
  std::optional<double> gte, gt, lte, lt;
  // Each bound that is set must hold; a value above gte but not below lt fails, and conflicting
  // bounds simply admit nothing.
  bool admits(long double v) const {
    return (!gte || v >= *gte) && (!gt || v > *gt) && (!lte || v <= *lte) && (!lt || v < *lt);
  }
  std::string json(bool as_text) const {
    std::string out;
    const auto add = [&](const char* key, const std::optional<double>& x) {
      if (!x) return;
      if (!out.empty()) out += ", ";
      char buf[64];
      // %.17g prints enough digits to read back the same double.
      std::snprintf(buf, sizeof buf, "%.17g", *x);
      // As text, the number is quoted with a space on each side, so the engine must parse padded
      // string bounds too.
      out += std::string("\"") + key + "\": " + (as_text ? "\" " + std::string(buf) + " \"" : buf);
    };
    add("gte", gte);
    add("gt", gt);
    add("lte", lte);
    add("lt", lt);
    return "{" + out + "}";
  }
};

Bounds random_bounds(std::mt19937_64& rng, double lo, double hi, double step) {
  const auto pick = [&]() {
    // A grid value lo + step * k, e.g. for n: lo -52, step 3, (104 / 3 + 1) truncates to 35, so k
    // is 0..34 and x runs -52..50.
    const double x = lo + step * static_cast<double>(rng() % static_cast<uint64_t>((hi - lo) / step + 1));
    // A quarter of the picks move half a step, e.g. -52 becomes -50.5, which lands between integer
    // values.
    return (rng() % 4 == 0) ? x + step / 2 : x;  // sometimes between two values
  };
  Bounds b;
  // The low four bits choose which bounds are set: none gives an empty range object, and both gte
  // and gt can be set at once.
  const uint64_t which = rng();
  if (which & 1) b.gte = pick();
  if (which & 2) b.gt = pick();
  if (which & 4) b.lte = pick();
  if (which & 8) b.lt = pick();
  return b;
}

std::string ip_text(int64_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

Clause random_clause(std::mt19937_64& rng) {
  // 14 branches: integer ranges take two, exists takes the last two through the default, and each
  // other branch takes one.
  switch (rng() % 14) {
    case 0:
    case 1: {
      const std::string field = rng() % 2 == 0 ? "i" : "n";
      const double span = field == "i" ? 1000 : 50;
      // Bounds reach 2 past each end of the value range; i uses step 37 and n step 3.
      const Bounds b = random_bounds(rng, -span - 2, span + 2, field == "i" ? 37 : 3);
      // One range clause in three sends its bounds as strings.
      return {R"({"range": {")" + field + R"(": )" + b.json(rng() % 3 == 0) + "}}",
              [=](const ModelDoc& d) {
                return any_of(d.ints, field, [&](int64_t v) { return b.admits(v); });
              }};
    }
    case 2: {
      // Steps of 0.75 with half steps of 0.375 against values in multiples of 0.25.
      const Bounds b = random_bounds(rng, -21, 21, 0.75);
      return {R"({"range": {"f": )" + b.json(false) + "}}", [=](const ModelDoc& d) {
                return any_of(d.reals, "f", [&](double v) { return b.admits(v); });
              }};
    }
    case 3: {
      // Whole days: gte and lt cut at the day's first millisecond, gt and lte
      // at its last.
      const int64_t day = static_cast<int64_t>(rng() % 5);
      const int64_t first = kMarch1 + day * kDay;
      const std::string text = "2024-03-0" + std::to_string(1 + day);
      const uint64_t which = rng() % 4;
      const char* keys[] = {"gte", "gt", "lte", "lt"};
      return {R"({"range": {"d": {")" + std::string(keys[which]) + R"(": ")" + text + R"("}}})",
              [=](const ModelDoc& d) {
                return any_of(d.ints, "d", [&](int64_t v) {
                  switch (which) {
                    case 0: return v >= first;
                    // gt a day means after its last millisecond, e.g. gt March 2 matches from
                    // March 3 on; lte includes that last millisecond.
                    case 1: return v > first + kDay - 1;
                    case 2: return v <= first + kDay - 1;
                    default: return v < first;
                  }
                });
              }};
    }
    case 4: {
      const int64_t lo = (int64_t{10} << 24) + static_cast<int64_t>(rng() % 1100);
      const int64_t hi = lo + static_cast<int64_t>(rng() % 300);
      return {R"({"range": {"ip": {"gte": ")" + ip_text(lo) + R"(", "lt": ")" + ip_text(hi) +
                  R"("}}})",
              [=](const ModelDoc& d) {
                return any_of(d.ints, "ip", [&](int64_t v) { return v >= lo && v < hi; });
              }};
    }
    case 5: {
      const bool gt = rng() % 2 == 0;
      const bool value = rng() % 2 == 0;
      const std::string key = gt ? "gt" : "lte";
      // gt true matches nothing, gt false matches true, lte true matches both, lte false matches
      // false.
      return {R"({"range": {"b": {")" + key + R"(": )" + (value ? "true" : "false") + "}}}",
              [=](const ModelDoc& d) {
                return any_of(d.ints, "b", [&](int64_t v) { return gt ? v > value : v <= value; });
              }};
    }
    case 6: {
      const std::string field = rng() % 2 == 0 ? "i" : "n";
      const int64_t x = static_cast<int64_t>(rng() % 101) - 50;
      // Written as "x" or "x.0"; both must match the integer x.
      const std::string text = rng() % 2 == 0 ? std::to_string(x) : std::to_string(x) + ".0";
      return {R"({"term": {")" + field + R"(": ")" + text + R"("}})",
              [=](const ModelDoc& d) {
                return any_of(d.ints, field, [&](int64_t v) { return v == x; });
              }};
    }
    case 7: {
      const double x = static_cast<double>(rng() % 161) / 4.0 - 20.0;
      char buf[32];
      // x is a multiple of 0.25, so two decimals print it exactly.
      std::snprintf(buf, sizeof buf, "%.2f", x);
      return {R"({"term": {"f": ")" + std::string(buf) + R"("}})", [=](const ModelDoc& d) {
                return any_of(d.reals, "f", [&](double v) { return v == x; });
              }};
    }
    case 8: {
      const std::string w = kWords[rng() % std::size(kWords)];
      return {R"({"terms": {"k": [")" + w + R"(", "zzz"]}})", [=](const ModelDoc& d) {
                return any_of(d.words, "k", [&](const std::string& v) { return v == w; });
              }};
    }
    case 9: {
      const int64_t day = static_cast<int64_t>(rng() % 5);
      const int64_t first = kMarch1 + day * kDay;
      // A term on a date matches the whole day, from its first millisecond up to the next day's.
      return {R"({"term": {"d": "2024-03-0)" + std::to_string(1 + day) + R"("}})",
              [=](const ModelDoc& d) {
                return any_of(d.ints, "d",
                              [&](int64_t v) { return v >= first && v < first + kDay; });
              }};
    }
    case 10: {
      const int64_t block = (int64_t{10} << 24) + 256 * static_cast<int64_t>(rng() % 5);
      const bool cidr = rng() % 2 == 0;
      // With /24 the term matches the whole block; without it, only the address block + 9.
      const std::string text = cidr ? ip_text(block + 9) + "/24" : ip_text(block + 9);
      return {R"({"term": {"ip": ")" + text + R"("}})", [=](const ModelDoc& d) {
                return any_of(d.ints, "ip", [&](int64_t v) {
                  return cidr ? v >= block && v < block + 256 : v == block + 9;
                });
              }};
    }
    case 11: {
      const bool value = rng() % 2 == 0;
      return {R"({"term": {"b": ")" + std::string(value ? "true" : "false") + R"("}})",
              [=](const ModelDoc& d) {
                return any_of(d.ints, "b", [&](int64_t v) { return v == (value ? 1 : 0); });
              }};
    }
    default: {
      // Not "ip": exists on an ip field answered by its doc values alone is
      // refused (they cannot tell an IPv6 value from no value).
      const char* const paths[] = {"i", "n", "f", "b", "k", "d", "t", "tn", "p", "obj",
                                   "obj.b", "nope"};
      const std::string field = paths[rng() % std::size(paths)];
      return {R"({"exists": {"field": ")" + field + R"("}})", [=](const ModelDoc& d) {
                const auto has = [&](const std::string& f) {
                  return d.ints.count(f) > 0 || d.reals.count(f) > 0 || d.words.count(f) > 0 ||
                         d.present.count(f) > 0;
                };
                if (field == "obj") return has("obj.a") || has("obj.b");
                return has(field);
              }};
    }
  }
}

// The documents the bound query's scorer walks in segment s, checking that
// every match scores 1.0; and the same through fill_window.
std::vector<DocId> run(const BoundQuery& q, const segment::SegmentReader& r, bool windows) {
  std::vector<DocId> out;
  auto supplier = q.scorer_supplier(r).value();
  // A null supplier means the segment can match nothing, so the walk yields no documents.
  if (supplier == nullptr) return out;
  auto scorer = std::move(*supplier).scorer().value();
  if (!windows) {
    for (DocId d = scorer->doc_id(); d != kNoMoreDocs; d = scorer->next()) {
      EXPECT_EQ(scorer->score(), 1.0f);
      out.push_back(d);
    }
    return out;
  }
  // Windows are filled in ascending order from 0 without positioning the scorer first; bit i of
  // word i / 64 marks document base + i.
  for (DocId base = 0; base < r.doc_count(); base += scoring::kWindowSize) {
    scoring::WindowWords words{};
    scorer->fill_window(base, words);
    for (uint32_t i = 0; i < scoring::kWindowSize; ++i) {
      if ((words[i / 64] >> (i % 64)) & 1) out.push_back(base + i);
    }
  }
  return out;
}

// The clause as a conjunction's per-document check (when it offers one):
// every document of the segment tested in turn. Documents beyond the
// segment hold nothing.
std::vector<DocId> run_check(const BoundQuery& q, const segment::SegmentReader& r) {
  std::vector<DocId> out;
  auto supplier = q.scorer_supplier(r).value();
  // An empty result here means the check path does not apply; the caller asks checks_docs before
  // comparing.
  if (supplier == nullptr || !supplier->checks_docs()) return out;
  std::unique_ptr<scoring::DocCheck> check = supplier->doc_check(0);
  EXPECT_NE(check, nullptr) << "a check of no candidates always pays";
  if (check == nullptr) return out;
  // Tests 70 ids past the segment's end, which must never match.
  for (DocId d = 0; d < r.doc_count() + 70; ++d) {
    if (check->matches(d)) out.push_back(d);
  }
  return out;
}

// The check asked a batch at a time, as a conjunction asks it about a lone
// leader's coming documents: a random ascending share of the documents (and
// some beyond the segment), in batches of random sizes. Answers the
// candidates and those the check kept.
std::pair<std::vector<DocId>, std::vector<DocId>> run_batched_check(
    const BoundQuery& q, const segment::SegmentReader& r, std::mt19937_64& rng) {
  std::vector<DocId> candidates;
  std::vector<DocId> kept;
  auto supplier = q.scorer_supplier(r).value();
  if (supplier == nullptr || !supplier->checks_docs()) return {candidates, kept};
  std::unique_ptr<scoring::DocCheck> check = supplier->doc_check(0);
  if (check == nullptr) return {candidates, kept};
  // Each document becomes a candidate with probability keep / 10, so keep 10 takes every one.
  const uint64_t keep = 1 + rng() % 10;  // in tenths
  for (DocId d = 0; d < r.doc_count() + 70; ++d) {
    if (rng() % 10 < keep) candidates.push_back(d);
  }
  for (size_t at = 0; at < candidates.size();) {
    // Batches of 1 to 100, capped at what remains.
    const size_t n = std::min<size_t>(1 + rng() % 100, candidates.size() - at);
    std::vector<DocId> batch(candidates.begin() + static_cast<ptrdiff_t>(at),
                             candidates.begin() + static_cast<ptrdiff_t>(at + n));
    // keep_matching returns how many matches it kept at the batch's front, so resizing to that
    // count leaves just those.
    batch.resize(check->keep_matching(batch));
    kept.insert(kept.end(), batch.begin(), batch.end());
    at += n;
  }
  return {candidates, kept};
}

// Jumps as a conjunction's leader makes them: each advance lands on the first
// listed document at or after its target.
void check_advances(const BoundQuery& q, const segment::SegmentReader& r,
                    const std::vector<DocId>& want, std::mt19937_64& rng) {
  auto supplier = q.scorer_supplier(r).value();
  if (supplier == nullptr) {
    EXPECT_TRUE(want.empty());
    return;
  }
  auto scorer = std::move(*supplier).scorer().value();
  DocId target = 0;
  for (;;) {
    // Steps of 0 to 39, or a quarter of the time 0 to 2999; a step of 0 re-targets the current
    // document, which must then stay put.
    target += static_cast<DocId>(rng() % (rng() % 4 == 0 ? 3000 : 40));
    const auto it = std::lower_bound(want.begin(), want.end(), target);
    const DocId expect = it == want.end() ? kNoMoreDocs : *it;
    ASSERT_EQ(scorer->advance(target), expect) << "target " << target;
    if (expect == kNoMoreDocs) break;
    // One time in three the walk moves on with next instead, then continues advancing from the
    // document next landed on.
    if (rng() % 3 == 0) {
      const auto after = std::upper_bound(want.begin(), want.end(), expect);
      ASSERT_EQ(scorer->next(), after == want.end() ? kNoMoreDocs : *after);
      if (after == want.end()) break;
      target = *after;
    }
  }
  // Once exhausted, even advance(0) stays at kNoMoreDocs.
  EXPECT_EQ(scorer->advance(0), kNoMoreDocs);
}

TEST(ColumnQueries, MatchTheBruteForceModel) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    ColumnIndex index(seed);
    const std::set<columnar::ColumnType> types = index.column_types();
    // The four shapes must produce at least 12 distinct column types in total.
    EXPECT_GE(types.size(), 12u);
    // A clause stream seeded apart from the index's own seed.
    std::mt19937_64 rng(seed * 101);
    // Guards the model itself: the clauses must match something.
    size_t matched = 0;
    size_t checked = 0;
    for (int q = 0; q < 150; ++q) {
      const Clause clause = random_clause(rng);
      SCOPED_TRACE(clause.json);
      const auto tree = parser::parse_query(json::parse(clause.json).value());
      ASSERT_TRUE(tree.has_value()) << tree.error().display();
      // Alternating scoring modes; run expects a score of 1.0 in both.
      const Scoring scoring = q % 2 == 0 ? Scoring::Scores : Scoring::Filter;
      const auto bound = bind_query(*tree, index.searcher(), scoring);
      ASSERT_TRUE(bound.has_value()) << bound.error().display();
      for (size_t s = 0; s < index.segment_count(); ++s) {
        std::vector<DocId> want;
        // The model's matches in document order, so want is ascending as lower_bound and
        // set_intersection need.
        for (DocId d = 0; d < index.docs(s).size(); ++d) {
          if (clause.matches(index.docs(s)[d])) want.push_back(d);
        }
        matched += want.size();
        EXPECT_EQ(run(**bound, index.reader(s), false), want) << "segment " << s;
        check_advances(**bound, index.reader(s), want, rng);
        const auto supplier = (*bound)->scorer_supplier(index.reader(s)).value();
        if (supplier != nullptr && supplier->checks_docs()) {
          EXPECT_EQ(run_check(**bound, index.reader(s)), want) << "checks, segment " << s;
          const auto [candidates, kept] = run_batched_check(**bound, index.reader(s), rng);
          std::vector<DocId> want_kept;
          // The batched check must keep exactly the candidates the model matches.
          std::set_intersection(candidates.begin(), candidates.end(), want.begin(), want.end(),
                                std::back_inserter(want_kept));
          EXPECT_EQ(kept, want_kept) << "batched checks, segment " << s;
          ++checked;
        }
        // Window fills are compared only for exists clauses.
        if (clause.json.starts_with(R"({"exists")")) {
          EXPECT_EQ(run(**bound, index.reader(s), true), want) << "windows, segment " << s;
        }
      }
    }
    // Guards the model as well: the drawn clauses must match many documents and often take the
    // check path.
    EXPECT_GT(matched, 20000u);
    EXPECT_GT(checked, 100u);
  }
}

}  // namespace
}  // namespace kest::query

namespace kest::query {
namespace {

// Parses and binds in scoring mode, taking each step's value directly.
std::unique_ptr<BoundQuery> bind_json(ColumnIndex& index, const std::string& text) {
  return bind_query(parser::parse_query(json::parse(text).value()).value(), index.searcher(),
                    Scoring::Scores)
      .value();
}

TEST(ColumnQueries, ExistsCostHintsCountWhatSegmentsStore) {
  ColumnIndex index(9);
  uint64_t with_column = 0;
  for (size_t s = 0; s < index.segment_count(); ++s) {
    // count counts the key once, so a document adds 1 however many n values it holds.
    for (const ModelDoc& d : index.docs(s)) with_column += d.ints.count("n");
  }
  EXPECT_EQ(bind_json(index, R"({"exists": {"field": "n"}})")->shape().cost, with_column);
  EXPECT_EQ(bind_json(index, R"({"exists": {"field": "nope"}})")->shape().cost, 0u);
  // Norms count every document of a segment with the field's norms.
  uint64_t all = 0;
  for (size_t s = 0; s < index.segment_count(); ++s) all += index.docs(s).size();
  // The norms-based cost counts every document of each segment holding t norms, including those
  // with norm 0.
  EXPECT_EQ(bind_json(index, R"({"exists": {"field": "t"}})")->shape().cost, all);
}

TEST(ColumnQueries, ColumnTermsExplainFromTheColumn) {
  ColumnIndex index(10);
  const auto q = bind_json(index, R"({"term": {"k": "bee"}})");
  const ModelDoc* doc = nullptr;
  DocId d = 0;
  // The first document of segment 0, the dense segment, whose first k value is bee.
  for (; d < index.docs(0).size(); ++d) {
    const auto it = index.docs(0)[d].words.find("k");
    if (it != index.docs(0)[d].words.end() && it->second.front() == "bee") {
      doc = &index.docs(0)[d];
      break;
    }
  }
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(q->explain(index.reader(0), d).value(),
            (Explanation{1.0f, "ConstantScore(term k:bee), matched from the column", {}}));
  // A document beyond the segment explains as not matching, with score 0.
  EXPECT_EQ(q->explain(index.reader(0), 100000).value(),
            (Explanation{0.0f, "doc 100000 does not hold bee in column k", {}}));
}

// The iterators on their own: window fills mark the whole window, also
// before the current document, and move past it.
TEST(ExistsScorers, FillWindowsAndAdvance) {
  const std::vector<uint8_t> norms = [] {
    std::vector<uint8_t> n(5000, 0);
    // Nonzero norms at docs 3, 70, 2047, 2048 and 4100; every other document is absent.
    for (size_t i : {3u, 70u, 2047u, 2048u, 4100u}) n[i] = 9;
    return n;
  }();
  ExistsScorer by_norms(norms, 4200);  // documents past 4200 are cut off
  EXPECT_EQ(by_norms.doc_id(), 3u);
  // Skips doc 70, which is below the target.
  EXPECT_EQ(by_norms.advance(71), 2047u);
  scoring::WindowWords w{};
  // The window from 0 spans 32 words of 64 bits, docs 0..2047: doc 70 is word 1 bit 6 and doc 2047
  // is word 31 bit 63, and the scorer then moves to 2048.
  by_norms.fill_window(0, w);
  EXPECT_EQ(w[0], uint64_t{1} << 3);  // before the current document
  EXPECT_EQ(w[1], uint64_t{1} << 6);
  EXPECT_EQ(w[31], uint64_t{1} << 63);
  EXPECT_EQ(by_norms.doc_id(), 2048u);
  EXPECT_EQ(by_norms.next(), 4100u);
  EXPECT_EQ(by_norms.next(), kNoMoreDocs);

  // Every document below 2100 matches.
  DenseExistsScorer dense(2100);
  EXPECT_EQ(dense.advance(2000), 2000u);
  scoring::WindowWords a{};
  dense.fill_window(0, a);
  EXPECT_EQ(a[0], ~uint64_t{0});
  EXPECT_EQ(dense.doc_id(), 2048u);
  scoring::WindowWords b{};
  dense.fill_window(2048, b);
  // The window from 2048 holds docs 2048..2099, which are 52 bits, and then the scorer is
  // exhausted.
  EXPECT_EQ(b[0], (uint64_t{1} << 52) - 1);
  EXPECT_EQ(b[1], 0u);
  EXPECT_EQ(dense.doc_id(), kNoMoreDocs);
  EXPECT_EQ(DenseExistsScorer(0).doc_id(), kNoMoreDocs);

  const std::vector<DocId> present = {1, 64, 300, 2047, 2050, 9000};
  // Presence over 9001 documents, round-tripped through its serialized form.
  const std::vector<uint8_t> bytes = columnar::presence::serialize_presence(9001, present);
  const columnar::PresenceSet set =
      columnar::presence::deserialize_presence(bytes, 9001, "test").value();
  PresenceScorer p(set);
  EXPECT_EQ(p.advance(300), 300u);
  // A target behind the current document leaves the scorer on 300.
  EXPECT_EQ(p.advance(2), 300u);
  scoring::WindowWords c{};
  p.fill_window(0, c);
  // Doc 1 is word 0 bit 1; doc 64 is word 1 bit 0; doc 300 is word 4 bit 44, since 4 * 64 + 44 =
  // 300.
  EXPECT_EQ(c[0], uint64_t{2});
  EXPECT_EQ(c[1], uint64_t{1});
  EXPECT_EQ(c[4], uint64_t{1} << 44);
  EXPECT_EQ(c[31], uint64_t{1} << 63);
  EXPECT_EQ(p.doc_id(), 2050u);
  EXPECT_EQ(p.next(), 9000u);
  EXPECT_EQ(p.next(), kNoMoreDocs);
  // After exhaustion an advance to an earlier target stays at kNoMoreDocs.
  EXPECT_EQ(p.advance(5), kNoMoreDocs);
}

}  // namespace
}  // namespace kest::query
