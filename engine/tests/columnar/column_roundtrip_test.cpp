// Differential tests: seeded random columns of every encoding the writer can
// choose, read back through every accessor and compared with a plain
// per-document model.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "column_test_util.h"
#include "columnar/column_reader.h"
#include "columnar/columnar_reader.h"
#include "columnar/columnar_writer.h"
#include "support/test_support.h"

namespace kest::columnar {
namespace {

using testing::boolean;
using testing::f64;
using testing::i64;
using testing::kw;
using testing::value_less;

// Density chooses one value per document, some documents empty, or several per document. Spread
// chooses one repeated value, values within a small bit width, or values across the whole type.
enum class Density { Dense, Sparse, Multi };
enum class Spread { Constant, Narrow, Wide };

// One parameter of ColumnRoundTrip: the kind, shape and spread to generate, and the encoding the
// writer must pick for them.
struct Scenario {
  const char* name;
  ValueKind kind;
  Density density;
  Spread spread;
  ColumnType expected;
};

// The writer must pick each listed encoding from the values alone. A keyword column with a single
// term still comes out as KeywordBlocked.
const Scenario kScenarios[] = {
    {"i64_constant", ValueKind::I64, Density::Dense, Spread::Constant, ColumnType::ConstantI64},
    {"i64_narrow", ValueKind::I64, Density::Dense, Spread::Narrow, ColumnType::BitpackedI64},
    {"i64_wide", ValueKind::I64, Density::Dense, Spread::Wide, ColumnType::I64},
    {"sparse_i64_constant", ValueKind::I64, Density::Sparse, Spread::Constant,
     ColumnType::SparseConstantI64},
    {"sparse_i64_narrow", ValueKind::I64, Density::Sparse, Spread::Narrow,
     ColumnType::SparseBitpackedI64},
    {"sparse_i64_wide", ValueKind::I64, Density::Sparse, Spread::Wide, ColumnType::SparseI64},
    {"multi_i64", ValueKind::I64, Density::Multi, Spread::Narrow, ColumnType::MultiI64},
    {"f64_constant", ValueKind::F64, Density::Dense, Spread::Constant, ColumnType::ConstantF64},
    {"f64", ValueKind::F64, Density::Dense, Spread::Wide, ColumnType::F64},
    {"sparse_f64_constant", ValueKind::F64, Density::Sparse, Spread::Constant,
     ColumnType::SparseConstantF64},
    {"sparse_f64", ValueKind::F64, Density::Sparse, Spread::Wide, ColumnType::SparseF64},
    {"multi_f64", ValueKind::F64, Density::Multi, Spread::Wide, ColumnType::MultiF64},
    {"bool", ValueKind::Bool, Density::Dense, Spread::Wide, ColumnType::Bool},
    {"sparse_bool", ValueKind::Bool, Density::Sparse, Spread::Wide, ColumnType::SparseBool},
    {"multi_bool", ValueKind::Bool, Density::Multi, Spread::Wide, ColumnType::MultiBool},
    {"keyword", ValueKind::Keyword, Density::Dense, Spread::Wide, ColumnType::KeywordBlocked},
    {"keyword_one_term", ValueKind::Keyword, Density::Dense, Spread::Constant,
     ColumnType::KeywordBlocked},
    {"sparse_keyword", ValueKind::Keyword, Density::Sparse, Spread::Wide,
     ColumnType::SparseKeywordBlocked},
    {"multi_keyword", ValueKind::Keyword, Density::Multi, Spread::Wide, ColumnType::MultiKeyword},
};

// gtest calls PrintTo to show a parameter, so failures name the scenario.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// What the writer received, per document, and what a reader must give back.
struct Model {
  uint32_t doc_count = 0;
  testing::DocValues added;                      // in add order
  std::vector<std::vector<ColumnValue>> stored;  // per document, as read back
};

// All randomness comes from rng_, so a given seed and scenario always give the same model. The
// constructor draws the base, width, term pool and constant before make() draws the documents.
class Generator {
 public:
  Generator(uint64_t seed, const Scenario& s) : rng_(seed), s_(s) {
    // Dividing a random int64 by 4 keeps the base within plus or minus 2^61, so adding a field
    // below 2^20 never leaves int64.
    base_ = static_cast<int64_t>(rng_()) / 4;
    width_ = 1 + rng_() % 20;
    static const char* kStems[] = {"", "a", "B", "é", "日本", "zz", "a\x01", "kest"};
    // A constant spread gets a one-term pool; the others get 1 to 300 terms, which can repeat.
    const size_t pool = s.spread == Spread::Constant ? 1 : 1 + rng_() % 300;
    for (size_t i = 0; i < pool; ++i) {
      // Stems mix empty, ASCII, non-ASCII and control-byte text, and two terms in three get a
      // numeric suffix.
      pool_.push_back(std::string(kStems[rng_() % 8]) + (i % 3 ? std::to_string(rng_() % 1000) : ""));
    }
    // Drawn once, so constant scenarios repeat this one value everywhere.
    constant_ = next_varied();
  }

  Model make() {
    // Tiny sizes and sizes just around 256, 512 and 2048 documents.
    static const uint32_t kSizes[] = {1, 2, 255, 256, 257, 511, 512, 1000, 2049};
    Model m;
    m.doc_count = kSizes[rng_() % std::size(kSizes)];
    // Sparse columns need an absent document, varied ones two values.
    if ((s_.density != Density::Dense || s_.spread != Spread::Constant) && m.doc_count < 3) {
      m.doc_count = 3;
    }
    m.stored.resize(m.doc_count);
    // The presence probability for sparse documents lies between 0.05 and 0.94, so some columns
    // are nearly empty and others nearly full.
    const double p = 0.05 + static_cast<double>(rng_() % 90) / 100.0;
    bool forced_multi = false;
    for (DocId d = 0; d < m.doc_count; ++d) {
      size_t count = 1;
      if (s_.density == Density::Sparse) {
        // Documents 0 and 1 present and the last absent, so the column is
        // sparse and holds two values.
        count = d < 2 ? 1 : d + 1 == m.doc_count ? 0 : uniform() < p ? 1 : 0;
      } else if (s_.density == Density::Multi) {
        // The first document always gets three values, so the column is multi-valued. Later
        // documents get none one time in five and otherwise 0 to 3.
        count = !forced_multi ? 3 : rng_() % 5 == 0 ? 0 : rng_() % 4;
        forced_multi = true;
      }
      for (size_t k = 0; k < count; ++k) {
        // value() receives the running count of values added, so the forced distinct values are
        // the first two of the whole column, not of each document.
        ColumnValue v = value(m.added.size());
        m.added.push_back({d, v});
        m.stored[d].push_back(v);
      }
    }
    // Only multi-valued models are rewritten (the loop breaks at once otherwise). Each document's
    // values are sorted with value_less, and keyword lists also lose duplicates, which is what
    // read_doc must give back.
    for (std::vector<ColumnValue>& vs : m.stored) {
      if (s_.density != Density::Multi) break;
      std::stable_sort(vs.begin(), vs.end(), value_less);
      if (s_.kind == ValueKind::Keyword) {
        vs.erase(std::unique(vs.begin(), vs.end()), vs.end());
      }
    }
    return m;
  }

 private:
  // Steps of 1e-6 in the range from 0 up to but not including 1.
  double uniform() { return static_cast<double>(rng_() % 1000000) / 1000000.0; }
  ColumnValue next_varied() {
    switch (s_.kind) {
      // The base plus 0 to 2^width - 1.
      case ValueKind::I64: return i64(base_ + static_cast<int64_t>(rng_() % (uint64_t{1} << width_)));
      // A random int64 scaled by 1e-6, positive or negative.
      case ValueKind::F64: return f64(static_cast<double>(static_cast<int64_t>(rng_())) / 1e6);
      case ValueKind::Bool: return boolean(rng_() % 2 == 0);
      case ValueKind::Keyword: return kw(pool_[rng_() % pool_.size()]);
    }
    return i64(0);
  }
  // The i-th value added. The first two differ whenever the spread allows.
  ColumnValue value(size_t i) {
    if (s_.spread == Spread::Constant) return constant_;
    // The first two values differ: wide integers open with the int64 extremes, which need all 64
    // bits; narrow ones open with base and base + 1; doubles open with -0.5 and 1e300. This keeps
    // varied scenarios from collapsing into a constant encoding.
    if (s_.kind == ValueKind::I64 && i < 2) {
      if (s_.spread == Spread::Wide) {
        return i64(i == 0 ? std::numeric_limits<int64_t>::min()
                          : std::numeric_limits<int64_t>::max());
      }
      return i64(base_ + static_cast<int64_t>(i));
    }
    if (s_.kind == ValueKind::F64 && i < 2) return f64(i == 0 ? -0.5 : 1e300);
    // Later wide integers span the whole int64 range.
    if (s_.kind == ValueKind::I64 && s_.spread == Spread::Wide) return i64(static_cast<int64_t>(rng_()));
    return next_varied();
  }

  std::mt19937_64 rng_;
  Scenario s_;
  int64_t base_ = 0;
  uint64_t width_ = 1;
  std::vector<std::string> pool_;
  ColumnValue constant_ = i64(0);
};

// The numeric view that accessors return: booleans as 1 and 0, keywords as none.
std::optional<double> as_number(const ColumnValue& v) {
  switch (v.kind()) {
    case ValueKind::I64: return static_cast<double>(v.i64_value());
    case ValueKind::F64: return v.f64_value();
    case ValueKind::Bool: return v.bool_value() ? 1.0 : 0.0;
    case ValueKind::Keyword: return std::nullopt;
  }
  return std::nullopt;
}

// Numeric columns must carry stats. missing counts documents with no value, and min and max cover
// every stored value, including each value of a multi-valued document. Other columns carry none.
void expect_stats(const ColumnReader& r, const Model& m) {
  if (!is_numeric(r.kind())) {
    EXPECT_FALSE(r.stats().has_value());
    return;
  }
  uint32_t present = 0;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (const auto& vs : m.stored) {
    present += vs.empty() ? 0u : 1u;
    for (const ColumnValue& v : vs) {
      lo = std::min(lo, *as_number(v));
      hi = std::max(hi, *as_number(v));
    }
  }
  ASSERT_TRUE(r.stats().has_value());
  EXPECT_EQ(r.stats()->missing, m.doc_count - present);
  EXPECT_EQ(r.stats()->min, lo);
  EXPECT_EQ(r.stats()->max, hi);
}

void expect_keywords(ColumnReader& r, const Model& m, std::span<const uint8_t> bytes) {
  // std::set sorts terms bytewise and drops repeats, so a term's position in the set is its
  // expected ordinal.
  std::set<std::string> distinct;
  for (const auto& vs : m.stored) {
    for (const ColumnValue& v : vs) distinct.insert(v.keyword_text());
  }
  const std::vector<std::string> terms(distinct.begin(), distinct.end());
  ASSERT_EQ(r.dict().term_count(), terms.size());
  EXPECT_TRUE(r.check_ordinals().has_value());
  // Seeks before the list is decoded, then the decoded list, agree.
  for (uint32_t o = 0; o < terms.size(); ++o) EXPECT_EQ(r.ordinal_to_string(o), terms[o]) << o;
  // One past the last ordinal must read as none.
  EXPECT_EQ(r.ordinal_to_string(static_cast<uint32_t>(terms.size())), std::nullopt);
  const std::span<const std::string_view> decoded = r.dict().terms().value();
  EXPECT_EQ(std::vector<std::string>(decoded.begin(), decoded.end()), terms);
  for (uint32_t o = 0; o < terms.size(); ++o) EXPECT_EQ(r.ordinal_to_string(o), terms[o]);

  if (is_multi_valued(r.kind())) return;
  // A second reader, on which terms() was never called, answers the per-document lookups.
  ColumnReader fresh = ColumnReader::open(bytes).value();
  // Two documents past the end are read as well and must answer none.
  for (DocId d = 0; d < m.doc_count + 2; ++d) {
    const std::optional<uint32_t> o = fresh.keyword_ordinal(d);
    // Dense columns hold a value for every document: the ordinal read
    // without the absent bits is the same.
    EXPECT_EQ(fresh.dense_ordinal(d), r.kind() == ColumnType::KeywordBlocked ? o : std::nullopt);
    if (d >= m.doc_count || m.stored[d].empty()) {
      EXPECT_EQ(o, std::nullopt) << d;
      continue;
    }
    ASSERT_TRUE(o.has_value()) << d;
    EXPECT_EQ(terms[*o], m.stored[d][0].keyword_text());
    // Sparse keyword columns must also return the text itself.
    if (r.kind() == ColumnType::SparseKeywordBlocked) {
      EXPECT_EQ(fresh.keyword_value_sparse(d), m.stored[d][0].keyword_text());
    }
  }
}

void expect_single_valued_accessors(const ColumnReader& r, const Model& m) {
  const ColumnType t = r.kind();
  for (DocId d = 0; d < m.doc_count + 3; ++d) {
    SCOPED_TRACE(d);
    // Columns here are single-valued, so the first stored value is the document's only one. Past
    // the end or on an empty document, nothing is expected.
    const ColumnValue* v = d < m.doc_count && !m.stored[d].empty() ? &m.stored[d][0] : nullptr;
    const std::optional<double> want = v ? as_number(*v) : std::nullopt;
    EXPECT_EQ(r.numeric_value_encoded(d), want);
    if (value_kind_of(t) == ValueKind::Bool) {
      // bool_value returns 1 for true, 0 for false and 2 for no value.
      EXPECT_EQ(r.bool_value(d), v ? (v->bool_value() ? 1 : 0) : 2);
    }
    // Plain I64 and plain F64 columns are left out of the non_plain checks.
    if (value_kind_of(t) == ValueKind::I64 && t != ColumnType::I64) {
      EXPECT_EQ(r.i64_value_non_plain(d),
                v ? std::optional<int64_t>(v->i64_value()) : std::nullopt);
    }
    if (value_kind_of(t) == ValueKind::F64 && t != ColumnType::F64) {
      EXPECT_EQ(r.f64_value_non_plain(d), want);
    }
  }
  // Walks, with a predicate that skips every third document.
  const auto pred = [](DocId d) { return d % 3 != 1; };
  std::vector<std::pair<DocId, double>> want_numeric;
  std::vector<std::pair<DocId, int64_t>> want_i64;
  // Keyword columns expect both walks to produce nothing, so both want lists stay empty.
  if (value_kind_of(t) != ValueKind::Keyword) {
    for (DocId d = 0; d < m.doc_count; ++d) {
      if (m.stored[d].empty() || !pred(d)) continue;
      const ColumnValue& v = m.stored[d][0];
      want_numeric.push_back({d, *as_number(v)});
      // The int64 walk gives booleans as 0 or 1, and doubles truncated toward zero by the cast.
      want_i64.push_back({d, v.kind() == ValueKind::I64   ? v.i64_value()
                             : v.kind() == ValueKind::Bool ? int64_t{v.bool_value()}
                                                           : static_cast<int64_t>(v.f64_value())});
    }
  }
  std::vector<std::pair<DocId, double>> got_numeric;
  std::vector<std::pair<DocId, int64_t>> got_i64;
  r.for_each_present_numeric_where(pred, [&](DocId d, double v) { got_numeric.push_back({d, v}); });
  r.for_each_present_i64_where(pred, [&](DocId d, int64_t v) { got_i64.push_back({d, v}); });
  EXPECT_EQ(got_numeric, want_numeric);
  EXPECT_EQ(got_i64, want_i64);
}

class ColumnRoundTrip : public ::testing::TestWithParam<Scenario> {};

TEST_P(ColumnRoundTrip, EveryAccessorMatchesTheModel) {
  const Scenario& s = GetParam();
  for (const uint64_t seed : kest::testing::test_seeds(8)) {
    SCOPED_TRACE(seed);
    const Model m = Generator(seed, s).make();
    SCOPED_TRACE(m.doc_count);
    const std::vector<uint8_t> bytes = testing::write_column(FieldId(11), m.doc_count, m.added);
    Result<ColumnReader> opened = ColumnReader::open(bytes);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    ColumnReader& r = *opened;
    ASSERT_EQ(r.kind(), s.expected) << column_type_name(r.kind());
    EXPECT_EQ(r.num_docs(), m.doc_count);
    EXPECT_EQ(r.field(), FieldId(11));

    // Three documents past the end must read as empty.
    for (DocId d = 0; d < m.doc_count + 3; ++d) {
      const std::vector<ColumnValue> want =
          d < m.doc_count ? m.stored[d] : std::vector<ColumnValue>();
      ASSERT_EQ(testing::read_doc(r, d), want) << "doc " << d;
    }
    expect_stats(r, m);
    if (s.kind == ValueKind::Keyword) expect_keywords(r, m, bytes);
    // For multi-valued columns, num_present counts documents holding any value, and single-valued
    // accessors raise InternalError.
    if (is_multi_valued(r.kind())) {
      uint32_t present = 0;
      for (const auto& vs : m.stored) present += vs.empty() ? 0u : 1u;
      EXPECT_EQ(r.num_present(), present);
      EXPECT_THROW(r.numeric_value_encoded(0), InternalError);
      EXPECT_THROW(r.for_each_present_i64_where([](DocId) { return true; }, [](DocId, int64_t) {}),
                   InternalError);
    } else {
      expect_single_valued_accessors(r, m);
    }
  }
}

// A model's column written out, and a copy of it that holds poison until a
// range check copies the real bytes in, noting which bytes were asked for.
struct LazyColumn {
  // bytes is the real column; lazy has the same size but starts as 0xA5 poison; asked marks each
  // byte a check has covered. The lambda from check() captures this, so the LazyColumn must
  // outlive every reader that uses it and must stay where it is.
  explicit LazyColumn(const Model& m)
      : bytes(testing::write_column(FieldId(11), m.doc_count, m.added)),
        lazy(bytes.size(), 0xA5),
        asked(bytes.size(), false) {}

  RangeCheck check() {
    return [this](uint64_t offset, uint64_t length) -> Result<void> {
      // A request past the end fails the expectation before the copy.
      EXPECT_LE(offset + length, bytes.size());
      std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(offset), length,
                  lazy.begin() + static_cast<ptrdiff_t>(offset));
      std::fill_n(asked.begin() + static_cast<ptrdiff_t>(offset), length, true);
      return ok();
    };
  }

  std::vector<uint8_t> bytes;
  std::vector<uint8_t> lazy;
  std::vector<bool> asked;
};

// A column opened over bytes that are not readable yet (poison until the
// check copies the real bytes in) reads every document as the model says
// once check_doc answered for it, in a shuffled order: every byte opening
// and the accessors read was asked for, and asking covers far less than the
// column when few documents are read.
TEST_P(ColumnRoundTrip, LookupReaderReadsOnlyCheckedBytes) {
  const Scenario& s = GetParam();
  for (const uint64_t seed : kest::testing::test_seeds(4)) {
    SCOPED_TRACE(seed);
    const Model m = Generator(seed, s).make();
    LazyColumn column(m);
    const std::vector<uint8_t>& bytes = column.bytes;
    const std::vector<uint8_t>& lazy = column.lazy;
    std::vector<bool>& asked = column.asked;
    const RangeCheck check = column.check();
    // The reader sees only lazy, so any byte it reads without asking first is poison, and the
    // comparison with the model fails.
    Result<ColumnReader> opened = ColumnReader::open_checked(lazy, check);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    const ColumnReader& r = *opened;
    ASSERT_EQ(r.kind(), s.expected);
    std::vector<DocId> docs(m.doc_count + 2);
    std::iota(docs.begin(), docs.end(), DocId{0});
    // Shuffled with the seed, so the lookups do not rely on ascending order.
    std::shuffle(docs.begin(), docs.end(), std::mt19937_64(seed));
    for (size_t i = 0; i < docs.size(); ++i) {
      const DocId d = docs[i];
      ASSERT_TRUE(r.check_doc(d, check).has_value());
      const std::vector<ColumnValue> want =
          d < m.doc_count ? m.stored[d] : std::vector<ColumnValue>();
      ASSERT_EQ(testing::read_doc(r, d), want) << "doc " << d;
      // After three documents of a dense single-valued column with over 2000 documents, fewer than
      // a quarter of its bytes may have been asked for.
      if (i == 2 && m.doc_count > 2000 && !is_multi_valued(r.kind()) && !is_sparse(r.kind())) {
        // Three documents of a large dense column: a small part of it.
        EXPECT_LT(std::count(asked.begin(), asked.end(), true), bytes.size() / 4);
      }
    }
    // A failing check is the error of the read that asks.
    const RangeCheck broken = [](uint64_t, uint64_t) -> Result<void> {
      return KestError::corrupted("test: unreadable");
    };
    // The whole open over the real bytes must still fail when the check fails.
    EXPECT_FALSE(ColumnReader::open_checked(bytes, broken).has_value());
    // The first document holding a value must pass the check's message through unchanged; one is
    // enough, so the loop breaks.
    for (DocId d = 0; d < m.doc_count; ++d) {
      if (m.stored[d].empty()) continue;
      const Result<void> failed = r.check_doc(d, broken);
      ASSERT_FALSE(failed.has_value()) << d;
      EXPECT_EQ(failed.error().message(), "test: unreadable");
      break;
    }
  }
}

// Dense keyword ordinals (the hit id read) through a lookup reader: each
// document's keyword as the model says once check_dense_ordinal answered
// for it, and no byte of the absent bitmap asked for. Other encodings ask
// nothing and read none.
TEST_P(ColumnRoundTrip, DenseOrdinalReadsSkipTheAbsentBitmap) {
  const Scenario& s = GetParam();
  for (const uint64_t seed : kest::testing::test_seeds(4)) {
    SCOPED_TRACE(seed);
    const Model m = Generator(seed, s).make();
    LazyColumn column(m);
    const std::vector<uint8_t>& lazy = column.lazy;
    std::vector<bool>& asked = column.asked;
    const RangeCheck check = column.check();
    // asked is cleared after opening, so only reads made for ordinals are counted.
    const ColumnReader r = ColumnReader::open_checked(lazy, check).value();
    std::fill(asked.begin(), asked.end(), false);
    // Only dense keyword columns give ordinals here; every other encoding must answer none and ask
    // for nothing.
    const bool dense = r.kind() == ColumnType::KeywordBlocked;
    std::vector<DocId> docs(m.doc_count + 2);
    std::iota(docs.begin(), docs.end(), DocId{0});
    std::shuffle(docs.begin(), docs.end(), std::mt19937_64(seed));
    for (const DocId d : docs) {
      // check_dense_ordinal must succeed for every document, including those past the end and
      // those of other encodings.
      ASSERT_TRUE(r.check_dense_ordinal(d, check).has_value());
      const std::optional<uint32_t> o = r.dense_ordinal(d);
      if (!dense || d >= m.doc_count) {
        EXPECT_EQ(o, std::nullopt) << d;
        continue;
      }
      ASSERT_TRUE(o.has_value()) << d;
      EXPECT_EQ(r.ordinal_to_string(*o), m.stored[d][0].keyword_text()) << d;
    }
    if (!dense) {
      EXPECT_EQ(std::count(asked.begin(), asked.end(), true), 0);
      continue;
    }
    // The absent bitmap takes one bit per document, rounded up to whole bytes: 1000 documents take
    // 125 bytes from absent_offset().
    const size_t absent_end = r.absent_offset() + (size_t{m.doc_count} + 7) / 8;
    EXPECT_EQ(std::count(asked.begin() + static_cast<ptrdiff_t>(r.absent_offset()),
                         asked.begin() + static_cast<ptrdiff_t>(absent_end), true),
              0);
  }
}

// Each instance is named after its scenario.
INSTANTIATE_TEST_SUITE_P(Encodings, ColumnRoundTrip, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ColumnarRoundTrip, ComponentListsEveryColumnAtItsExactEnd) {
  for (const uint64_t seed : kest::testing::test_seeds(3)) {
    SCOPED_TRACE(seed);
    // Every scenario's column in one component, all for one document count.
    ColumnarWriter w;
    std::map<uint16_t, Model> models;
    uint32_t doc_count = 0;
    // Fields go 0, 3, 6 and so on, one per scenario, so field 1 is never written and must read as
    // no column.
    uint16_t field = 0;
    for (const Scenario& s : kScenarios) {
      // seed + field gives each scenario its own random stream.
      Model m = Generator(seed + field, s).make();
      // The first model's count, raised to at least 3, is shared by every column.
      if (field == 0) doc_count = std::max<uint32_t>(m.doc_count, 3);
      // Re-fit the model to the shared document count.
      testing::DocValues kept;
      // Values for documents past the shared count are dropped; a model generated with fewer
      // documents leaves the rest empty. Only values are compared below, never encodings.
      for (auto& [d, v] : m.added) {
        if (d < doc_count) kept.push_back({d, v});
      }
      m.added = std::move(kept);
      m.stored.resize(doc_count);
      m.doc_count = doc_count;
      for (const auto& [d, v] : m.added) w.add_for_doc(FieldId(field * 3), d, v);
      models[static_cast<uint16_t>(field * 3)] = std::move(m);
      ++field;
    }
    // finish consumes the writer and returns the whole component.
    const std::vector<uint8_t> component = std::move(w).finish(doc_count);
    ColumnarReader reader = ColumnarReader::open(component).value();
    ASSERT_EQ(reader.entries().size(), models.size());
    // The first column starts at byte 2, the last ends at the component's end, and each starts
    // where the previous one ends, so entries leave no gap and do not overlap.
    EXPECT_EQ(reader.entries().front().start, 2u);
    EXPECT_EQ(reader.entries().back().end, component.size());
    for (size_t i = 1; i < reader.entries().size(); ++i) {
      EXPECT_EQ(reader.entries()[i].start, reader.entries()[i - 1].end);
    }
    for (const auto& [f, m] : models) {
      SCOPED_TRACE(f);
      std::optional<ColumnReader> col = reader.column(FieldId(f)).value();
      ASSERT_TRUE(col.has_value());
      // A column's bytes must span exactly its entry's extent.
      EXPECT_EQ(col->bytes().size(), [&] {
        for (const ColumnEntry& e : reader.entries()) {
          if (e.field == FieldId(f)) return e.end - e.start;
        }
        return uint64_t{0};
      }());
      std::vector<std::vector<ColumnValue>> per_doc(doc_count);
      // Expected values are rebuilt from add order: sorted for multi-valued columns and
      // deduplicated for MultiKeyword, as the model does.
      for (const auto& [doc, v] : m.added) per_doc[doc].push_back(v);
      for (DocId d = 0; d < doc_count; ++d) {
        std::vector<ColumnValue>& want = per_doc[d];
        if (is_multi_valued(col->kind())) std::stable_sort(want.begin(), want.end(), value_less);
        if (col->kind() == ColumnType::MultiKeyword) {
          want.erase(std::unique(want.begin(), want.end()), want.end());
        }
        ASSERT_EQ(testing::read_doc(*col, d), want) << d;
      }
    }
    EXPECT_FALSE(reader.column(FieldId(1)).value().has_value());
  }
}

}  // namespace
}  // namespace kest::columnar
