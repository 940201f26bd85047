// The column walkers against a brute-force model: random columns of every
// encoding, walked over random document ranges, must give exactly the
// documents and values the writer was handed.

#include "columnar/column_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "column_test_util.h"

namespace kest::columnar {
namespace {

using testing::boolean;
using testing::DocValues;
using testing::f64;
using testing::i64;
using testing::kw;

// A doc value as the walkers see it: integers and booleans as int64_t,
// numbers as double, keywords as their text.
struct Model {
  // Expected values per document, sorted with value_less, with keywords kept once each; documents
  // without values are not in the map.
  std::map<DocId, std::vector<ColumnValue>> docs;
};

// How values are drawn, which in turn decides the encoding the writer picks.
enum class Spread { Constant, Narrow, Wide };

struct Case {
  const char* name;
  ValueKind kind;
  uint32_t doc_count;
  double density;     // share of documents with a value
  uint32_t max_values;  // above 1: multi-valued
  Spread spread;
  ColumnType expected;
};

ColumnValue random_value(ValueKind kind, Spread spread, std::mt19937_64& rng) {
  switch (kind) {
    case ValueKind::I64:
      if (spread == Spread::Constant) return i64(-7);
      // Narrow integers fall in 1000 to 5999; wide ones cover the whole 64-bit range.
      if (spread == Spread::Narrow) return i64(1000 + static_cast<int64_t>(rng() % 5000));
      return i64(static_cast<int64_t>(rng()));
    case ValueKind::F64:
      if (spread == Spread::Constant) return f64(2.5);
      // Non-constant floats are multiples of 1/8 from -5000 to 7499.875.
      return f64(static_cast<double>(rng() % 100000) / 8.0 - 5000.0);
    case ValueKind::Bool:
      return boolean(spread == Spread::Constant ? true : (rng() & 1) != 0);
    case ValueKind::Keyword:
      // A constant spread gives only "k0"; otherwise there are up to 300 distinct terms.
      return kw("k" + std::to_string(rng() % (spread == Spread::Constant ? 1 : 300)));
  }
  return i64(0);
}

// The pairs returned keep each document's values in draw order, unsorted and with duplicates,
// while the model stores the sorted, deduplicated form the walkers should report.
DocValues generate(const Case& c, uint64_t seed, Model& model) {
  std::mt19937_64 rng(seed);
  std::bernoulli_distribution present(c.density);
  DocValues values;
  for (DocId d = 0; d < c.doc_count; ++d) {
    if (c.density < 1.0 && !present(rng)) continue;
    const uint32_t n = c.max_values > 1 ? 1 + static_cast<uint32_t>(rng() % c.max_values) : 1;
    std::vector<ColumnValue> doc;
    for (uint32_t i = 0; i < n; ++i) doc.push_back(random_value(c.kind, c.spread, rng));
    // One multi-valued document makes the column multi-valued.
    if (c.max_values > 1 && d == 0 && doc.size() < 2) doc.push_back(doc.front());
    // The writer gets the values before sorting, so it must do its own ordering.
    for (const ColumnValue& v : doc) values.emplace_back(d, v);
    std::stable_sort(doc.begin(), doc.end(), testing::value_less);
    // A keyword column keeps each distinct term of a document once.
    if (c.kind == ValueKind::Keyword) doc.erase(std::unique(doc.begin(), doc.end()), doc.end());
    model.docs[d] = std::move(doc);
  }
  return values;
}

// The model's values of d as the walker of T reports them.
template <typename T>
std::vector<T> expected_values(const std::vector<ColumnValue>& doc, const ColumnReader& r) {
  std::vector<T> out;
  for (const ColumnValue& v : doc) {
    // The ordinal is found by a linear search comparing each term's text.
    if constexpr (std::is_same_v<T, uint32_t>) {
      if (v.kind() != ValueKind::Keyword) continue;
      // The ordinal is the term's position in the sorted dictionary.
      for (uint32_t o = 0; o < r.dict().term_count(); ++o) {
        if (r.ordinal_to_string(o) == v.keyword_text()) out.push_back(o);
      }
    } else if constexpr (std::is_same_v<T, int64_t>) {
      // The integer walker reads booleans as 0 or 1 and does not read floats.
      if (v.kind() == ValueKind::I64) out.push_back(v.i64_value());
      if (v.kind() == ValueKind::Bool) out.push_back(v.bool_value() ? 1 : 0);
    } else {
      if (v.kind() == ValueKind::I64) out.push_back(static_cast<double>(v.i64_value()));
      if (v.kind() == ValueKind::Bool) out.push_back(v.bool_value() ? 1.0 : 0.0);
      if (v.kind() == ValueKind::F64) out.push_back(v.f64_value());
    }
  }
  return out;
}

template <typename T>
void check_walks(const Model& model, const ColumnReader& r, std::mt19937_64& rng) {
  using Walked = std::vector<std::pair<DocId, std::vector<T>>>;
  ColumnWalker<T> walker(r);
  // Walks can run up to 300 documents past the column, so ends beyond it must stop cleanly.
  const uint32_t limit = r.num_docs() + 300;
  // The ranges always include the full span and two empty ranges, at 0 and at 5.
  std::vector<std::pair<DocId, DocId>> ranges = {{0, limit}, {0, 0}, {5, 5}};
  for (int i = 0; i < 12; ++i) {
    const DocId a = static_cast<DocId>(rng() % limit);
    const DocId b = static_cast<DocId>(rng() % limit);
    // Taking the min and max guarantees begin ≤ end; equal draws give an empty range.
    ranges.emplace_back(std::min(a, b), std::max(a, b));
  }
  for (const auto& [begin, end] : ranges) {
    Walked got;
    walker.walk(begin, end, [&](const ValueBatch<T>& batch) {
      ASSERT_GT(batch.size, 0u);
      ASSERT_LE(batch.size, kMaxWalkBatch);
      for (uint32_t i = 0; i < batch.size; ++i) {
        const std::span<const T> v = batch.values_of(i);
        got.emplace_back(batch.doc(i), std::vector<T>(v.begin(), v.end()));
      }
    });
    Walked want;
    for (const auto& [d, doc] : model.docs) {
      if (d < begin || d >= end) continue;
      std::vector<T> v = expected_values<T>(doc, r);
      // Documents whose values the walker type does not read are left out, just as the walk leaves
      // them out.
      if (!v.empty()) want.emplace_back(d, std::move(v));
    }
    ASSERT_EQ(got, want) << "range [" << begin << ", " << end << ")";
  }
  // Random access agrees with the walk.
  for (DocId d = 0; d < limit; d += 1 + static_cast<DocId>(rng() % 7)) {
    const auto it = model.docs.find(d);
    const std::vector<T> want =
        it == model.docs.end() ? std::vector<T>() : expected_values<T>(it->second, r);
    // got starts with one placeholder, so the check expects doc_values to append after existing
    // contents and return only the count it added; the placeholder is removed before comparing.
    std::vector<T> got{T{}};
    EXPECT_EQ(doc_values(r, d, got), want.size());
    got.erase(got.begin());
    EXPECT_EQ(got, want) << "doc " << d;
    // doc_value must give the first of the document's values in model order, or nothing when the
    // document has none.
    const std::optional<T> first = doc_value<T>(r, d);
    EXPECT_EQ(first.has_value(), !want.empty()) << "doc " << d;
    if (first && !want.empty()) {
      EXPECT_EQ(*first, want.front()) << "doc " << d;
    }
  }
}

TEST(ColumnWalk, MatchesTheModelForEveryEncoding) {
  using enum ValueKind;
  const Case cases[] = {
      {"empty", I64, 600, 0.0, 1, Spread::Narrow, ColumnType::Empty},
      {"i64", I64, 1300, 1.0, 1, Spread::Wide, ColumnType::I64},
      {"constant_i64", I64, 700, 1.0, 1, Spread::Constant, ColumnType::ConstantI64},
      {"bitpacked_i64", I64, 2100, 1.0, 1, Spread::Narrow, ColumnType::BitpackedI64},
      {"sparse_i64", I64, 3000, 0.3, 1, Spread::Wide, ColumnType::SparseI64},
      {"sparse_constant_i64", I64, 1500, 0.05, 1, Spread::Constant,
       ColumnType::SparseConstantI64},
      {"sparse_bitpacked_i64", I64, 2600, 0.7, 1, Spread::Narrow, ColumnType::SparseBitpackedI64},
      {"multi_i64", I64, 1800, 0.6, 4, Spread::Wide, ColumnType::MultiI64},
      {"f64", F64, 900, 1.0, 1, Spread::Narrow, ColumnType::F64},
      {"constant_f64", F64, 513, 1.0, 1, Spread::Constant, ColumnType::ConstantF64},
      {"sparse_f64", F64, 1100, 0.5, 1, Spread::Narrow, ColumnType::SparseF64},
      {"sparse_constant_f64", F64, 800, 0.2, 1, Spread::Constant, ColumnType::SparseConstantF64},
      {"multi_f64", F64, 1000, 0.4, 3, Spread::Narrow, ColumnType::MultiF64},
      {"bool", Bool, 777, 1.0, 1, Spread::Narrow, ColumnType::Bool},
      {"sparse_bool", Bool, 1200, 0.5, 1, Spread::Narrow, ColumnType::SparseBool},
      {"multi_bool", Bool, 900, 0.5, 3, Spread::Narrow, ColumnType::MultiBool},
      {"keyword_blocked", Keyword, 1000, 1.0, 1, Spread::Narrow, ColumnType::KeywordBlocked},
      {"sparse_keyword", Keyword, 1400, 0.4, 1, Spread::Narrow, ColumnType::SparseKeywordBlocked},
      {"multi_keyword", Keyword, 1200, 0.5, 4, Spread::Narrow, ColumnType::MultiKeyword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three seeds per case; generation seeds from seed * 7919 plus the document count, while the
    // walk checks use their own generator seeded with `seed`.
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      Model model;
      const DocValues values = generate(c, seed * 7919 + c.doc_count, model);
      const std::vector<uint8_t> bytes = testing::write_column(FieldId(3), c.doc_count, values);
      ColumnReader r = ColumnReader::open(bytes).value();
      ASSERT_EQ(r.kind(), c.expected);
      // A blocked dictionary must expose its terms.
      if (r.dict().form() == KeywordDict::Form::Blocked) {
        ASSERT_TRUE(r.dict().terms().has_value());
      }
      std::mt19937_64 rng(seed);
      // All three walker types run on every column, in this order, drawing from one generator.
      check_walks<int64_t>(model, r, rng);
      check_walks<double>(model, r, rng);
      check_walks<uint32_t>(model, r, rng);
    }
  }
}

// The plain keyword list (type 1) is only ever read: absent bits, the "none"
// ordinal and ordinals beyond the dictionary are all no value.
TEST(ColumnWalk, PlainKeywordListSkipsDocumentsWithoutATerm) {
  // A plain list of five documents with the two-term dictionary "x" and "yz", written by hand
  // because the writer does not produce this type.
  ByteWriter plain;
  plain.u16_le(2);
  plain.u8(1);
  plain.u32_le(5);
  plain.u8(0b00010);  // document 1 absent
  plain.u32_le(2);
  plain.u16_le(1);
  plain.bytes(std::string_view("x"));
  plain.u16_le(2);
  plain.bytes(std::string_view("yz"));
  // The ordinals per document are 1, 0, none, none, 0; with document 1 marked absent, only
  // documents 0 and 4 carry values.
  for (uint32_t o : {1u, 0u, kNoOrdinal, kNoOrdinal, 0u}) plain.u32_le(o);
  const std::vector<uint8_t> bytes = plain.take();
  const ColumnReader r = ColumnReader::open(bytes).value();
  ASSERT_EQ(r.kind(), ColumnType::Keyword);
  std::vector<std::pair<DocId, uint32_t>> got;
  // The walk asks for documents up to 10, past the five stored, and must stop at the column's end.
  ColumnWalker<uint32_t>(r).walk(0, 10, [&](const ValueBatch<uint32_t>& b) {
    for (uint32_t i = 0; i < b.size; ++i) got.emplace_back(b.doc(i), b.values[i]);
  });
  EXPECT_EQ(got, (std::vector<std::pair<DocId, uint32_t>>{{0, 1}, {4, 0}}));
  // Document 1 has an ordinal stored but is absent, so it yields nothing; document 3 holds none.
  EXPECT_EQ(doc_value<uint32_t>(r, 1), std::nullopt);
  EXPECT_EQ(doc_value<uint32_t>(r, 3), std::nullopt);
  EXPECT_EQ(doc_value<uint32_t>(r, 4), 0u);
}

TEST(ColumnWalk, ConstantValueOnlyForConstantEncodings) {
  const auto open = [](const DocValues& v, uint32_t docs) {
    return testing::write_column(FieldId(1), docs, v);
  };
  // Two equal integers make a column whose constant reads as 4, or as 4.0 through the double type.
  const std::vector<uint8_t> constant = open({{0, i64(4)}, {1, i64(4)}}, 2);
  const std::vector<uint8_t> sparse = open({{3, f64(1.5)}}, 9);
  // A value of -2^62 next to 4 makes the values differ, so no constant is reported.
  const std::vector<uint8_t> plain = open({{0, i64(4)}, {1, i64(-1ll << 62)}}, 2);
  EXPECT_EQ(constant_value<int64_t>(ColumnReader::open(constant).value()), 4);
  EXPECT_EQ(constant_value<double>(ColumnReader::open(constant).value()), 4.0);
  EXPECT_EQ(constant_value<double>(ColumnReader::open(sparse).value()), 1.5);
  // The sparse float column gives its single value 1.5 as a double but nothing when asked for an
  // integer.
  EXPECT_EQ(constant_value<int64_t>(ColumnReader::open(sparse).value()), std::nullopt);
  EXPECT_EQ(constant_value<int64_t>(ColumnReader::open(plain).value()), std::nullopt);
}

}  // namespace
}  // namespace kest::columnar
