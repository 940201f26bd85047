// The bucket collectors' value scan against a naive decode through the
// reader's own views: every encoding, every value policy, each of the ways
// in (one document through the running cursor, whole column, live walk).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "column_test_util.h"
#include "columnar/column_walk.h"

namespace kest::columnar {
namespace {

using testing::boolean;
using testing::DocValues;
using testing::f64;
using testing::i64;
using testing::kw;

// The (document, value) pairs a scan reports, in the order it reports them; the checks compare
// whole vectors, so order and duplicates both count.
template <typename Policy>
using Pairs = std::vector<std::pair<DocId, typename Policy::Value>>;

// What the policy makes of one stored value; nothing when it does not read
// the value's kind.
template <typename Policy>
std::optional<typename Policy::Value> as_policy(const ColumnValue& v, const ColumnReader& r) {
  // Ordinals are found by a linear search of the dictionary for the keyword's text; a keyword with
  // no matching term yields nothing.
  if constexpr (std::is_same_v<Policy, OrdinalValues>) {
    if (v.kind() != ValueKind::Keyword) return std::nullopt;
    for (uint32_t o = 0; o < r.dict().term_count(); ++o) {
      if (r.ordinal_to_string(o) == v.keyword_text()) return o;
    }
    return std::nullopt;
  } else if constexpr (std::is_same_v<Policy, FloatValues>) {
    // The float policy reads integers, booleans (as 1.0 or 0.0) and floats, so it takes every kind
    // except keywords.
    if (v.kind() == ValueKind::I64) return static_cast<double>(v.i64_value());
    if (v.kind() == ValueKind::Bool) return v.bool_value() ? 1.0 : 0.0;
    if (v.kind() == ValueKind::F64) return v.f64_value();
    return std::nullopt;
  } else {
    // This branch serves both IntegerValues and DateMsValues; only IntegerValues also reads
    // booleans, so a true value gives 1 under IntegerValues and nothing under DateMsValues.
    if (v.kind() == ValueKind::I64) return v.i64_value();
    if (std::is_same_v<Policy, IntegerValues> && v.kind() == ValueKind::Bool) {
      return v.bool_value() ? 1 : 0;
    }
    return std::nullopt;
  }
}

// The reference decode walks documents below `end` in order and keeps, for each, the values the
// policy reads in slot order, so its output order is the one every scan path must reproduce.
template <typename Policy>
Pairs<Policy> naive(const ColumnReader& r, DocId end, std::span<const uint64_t> live = {},
                    bool use_live = false) {
  Pairs<Policy> out;
  for (DocId d = 0; d < end; ++d) {
    // A document passes only when bit d%64 of word d/64 is set and that word exists; for example,
    // d = 130 needs at least three words and bit 2 of live[2].
    if (use_live && !(d / 64 < live.size() && ((live[d / 64] >> (d % 64)) & 1u))) continue;
    for (const ColumnValue& v : testing::read_doc(r, d)) {
      if (auto p = as_policy<Policy>(v, r)) out.emplace_back(d, *p);
    }
  }
  return out;
}

// Every entry point is checked against the reference for one policy; rng is shared, so the random
// skips and live words depend on which policies ran before.
template <typename Policy>
void check_policy(const ColumnReader& r, std::mt19937_64& rng) {
  const uint32_t n = r.num_docs();
  // The returned callback holds `into` by reference, so the vector must outlive the scan call that
  // uses it.
  const auto collect = [](Pairs<Policy>& into) {
    return [&into](DocId d, typename Policy::Value v) { into.emplace_back(d, v); };
  };
  const Pairs<Policy> want = naive<Policy>(r, n);
  {
    Pairs<Policy> got;
    ColumnScan<Policy>(r).walk_all(collect(got));
    EXPECT_EQ(got, want) << "walk_all";
  }
  {
    // Consecutive reads from 0 run on the cursor alone; past the end nothing.
    Pairs<Policy> got;
    ColumnScan<Policy> scan(r);
    // Each document is read exactly once, in order, so the output must equal the full reference
    // with nothing repeated.
    for (DocId d = 0; d < n + 70; ++d) scan.read_one(d, collect(got));
    EXPECT_EQ(got, want) << "read_one consecutive";
  }
  {
    // Skips leave the cursor behind; reads mix the cursor and the lookup.
    Pairs<Policy> got;
    Pairs<Policy> expect;
    ColumnScan<Policy> scan(r);
    for (DocId d = 0; d < n;) {
      scan.read_one(d, collect(got));
      // The expectation is rebuilt from the reference for only the documents actually visited,
      // keeping their order.
      for (const auto& p : want) {
        if (p.first == d) expect.push_back(p);
      }
      // One step in three adds up to 199 extra documents; for example, a zero remainder followed
      // by a draw giving 57 advances d by 58.
      d += 1 + static_cast<DocId>(rng() % 3 == 0 ? rng() % 200 : 0);
    }
    EXPECT_EQ(got, expect) << "read_one skipping";
  }
  {
    Pairs<Policy> got;
    ColumnScan<Policy> scan(r);
    // The two ranges are adjacent and half-open, so together they cover every document from 3 up,
    // and documents 0 to 2 drop out of the expectation.
    scan.read_range(3, n / 2, collect(got));
    scan.read_range(n / 2, n + 5, collect(got));  // continues where the cursor stands
    Pairs<Policy> expect;
    for (const auto& p : want) {
      if (p.first >= 3) expect.push_back(p);
    }
    EXPECT_EQ(got, expect) << "read_range";
  }
  {
    // Live words shorter than the column: documents past them are not live.
    std::vector<uint64_t> live((n + 63) / 64 * 3 / 4);
    for (uint64_t& w : live) w = rng();
    Pairs<Policy> got;
    ColumnScan<Policy>(r).walk_live(live, collect(got));
    EXPECT_EQ(got, naive<Policy>(r, n, live, true)) << "walk_live";
  }
}

// The seed fixes each column's draws, and the four policies always run in this order on one
// generator, so every run repeats exactly.
void check_all_policies(const ColumnReader& r, uint64_t seed) {
  std::mt19937_64 rng(seed);
  check_policy<IntegerValues>(r, rng);
  check_policy<FloatValues>(r, rng);
  check_policy<DateMsValues>(r, rng);
  check_policy<OrdinalValues>(r, rng);
}

// One column to build, with the encoding the writer is expected to choose for it.
struct Case {
  const char* name;
  ColumnType expected;
  uint32_t docs;
  double density;       // share of documents with a value
  uint32_t max_values;  // above 1: multi-valued
  std::function<ColumnValue(std::mt19937_64&)> value;
};

// The output is in document order, each document's values sorted, so it matches the order the
// column's slots hold them in.
DocValues generate(const Case& c, std::mt19937_64& rng) {
  std::bernoulli_distribution present(c.density);
  DocValues out;
  for (DocId d = 0; d < c.docs; ++d) {
    // At density 1.0 no presence draw is taken, so every document gets values and the rng stream
    // differs from that of a sparse case.
    if (c.density < 1.0 && !present(rng)) continue;
    uint32_t k = c.max_values > 1 ? 1 + static_cast<uint32_t>(rng() % c.max_values) : 1;
    // Document 0, when present, gets two values, so a multi-valued case has at least one document
    // holding more than one value.
    if (c.max_values > 1 && d == 0) k = 2;
    std::vector<ColumnValue> doc;
    for (uint32_t i = 0; i < k; ++i) doc.push_back(c.value(rng));
    std::stable_sort(doc.begin(), doc.end(), testing::value_less);
    for (ColumnValue& v : doc) out.emplace_back(d, std::move(v));
  }
  return out;
}

// Values spanning exactly `width` bits above a base, so the writer packs
// them at that width.
std::function<ColumnValue(std::mt19937_64&)> of_width(uint32_t width, int64_t base) {
  return [width, base](std::mt19937_64& rng) {
    // Width 64 is handled apart because shifting 1 left by 64 is undefined; width 3, for example,
    // gives a mask of 7.
    const uint64_t top = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    // One draw in four is the mask itself, so the largest offset, which sets all `width` bits,
    // shows up in the column.
    const uint64_t r = rng() % 4 == 0 ? top : (rng() & top);
    // The sum is done in unsigned arithmetic so a large offset over a negative base wraps instead
    // of overflowing a signed value.
    return i64(static_cast<int64_t>(static_cast<uint64_t>(base) + r));
  };
}

TEST(ColumnScan, EveryEncodingEqualsANaiveDecode) {
  using CT = ColumnType;
  // Values run from -40 to 49, ninety in all, small enough for the writer to pack.
  const auto narrow = [](std::mt19937_64& rng) { return i64(-40 + static_cast<int64_t>(rng() % 90)); };
  const auto wide = [](std::mt19937_64& rng) { return i64(static_cast<int64_t>(rng())); };
  const auto real = [](std::mt19937_64& rng) {
    // Negative and positive zero and infinity are among the picks, so float decoding is checked on
    // values that compare equal or overflow.
    const double pick[] = {-0.0, 0.0, 1.5, -2.25, 1e300, std::numeric_limits<double>::infinity()};
    return f64(rng() % 2 ? pick[rng() % 6] : static_cast<double>(rng() % 1000) / 16.0);
  };
  const auto bit = [](std::mt19937_64& rng) { return boolean((rng() & 1) != 0); };
  const auto word = [](std::mt19937_64& rng) { return kw("t" + std::to_string(rng() % 150)); };
  const auto same_i = [](std::mt19937_64&) { return i64(-9); };
  const auto same_f = [](std::mt19937_64&) { return f64(0.5); };
  const Case cases[] = {
      {"i64", CT::I64, 1100, 1.0, 1, wide},
      {"f64", CT::F64, 700, 1.0, 1, real},
      {"bool", CT::Bool, 900, 1.0, 1, bit},
      {"constant_i64", CT::ConstantI64, 600, 1.0, 1, same_i},
      {"constant_f64", CT::ConstantF64, 520, 1.0, 1, same_f},
      {"bitpacked_i64", CT::BitpackedI64, 1300, 1.0, 1, narrow},
      {"keyword_blocked", CT::KeywordBlocked, 1000, 1.0, 1, word},
      {"sparse_i64", CT::SparseI64, 2000, 0.3, 1, wide},
      {"sparse_f64", CT::SparseF64, 1500, 0.4, 1, real},
      {"sparse_keyword", CT::SparseKeywordBlocked, 1800, 0.5, 1, word},
      {"sparse_bool", CT::SparseBool, 1000, 0.6, 1, bit},
      {"sparse_constant_i64", CT::SparseConstantI64, 1200, 0.1, 1, same_i},
      {"sparse_constant_f64", CT::SparseConstantF64, 900, 0.2, 1, same_f},
      {"sparse_bitpacked_i64", CT::SparseBitpackedI64, 2500, 0.7, 1, narrow},
      {"multi_i64", CT::MultiI64, 1400, 0.6, 4, narrow},
      {"multi_f64", CT::MultiF64, 1000, 0.5, 3, real},
      {"multi_keyword", CT::MultiKeyword, 1300, 0.5, 4, word},
      {"multi_bool", CT::MultiBool, 800, 0.5, 3, bit},
      // Bit widths at the edges of the one-load window read.
      {"bitpacked_w1", CT::BitpackedI64, 700, 1.0, 1, of_width(1, -3)},
      {"bitpacked_w57", CT::BitpackedI64, 700, 1.0, 1, of_width(57, -5)},
      {"bitpacked_w58", CT::BitpackedI64, 700, 1.0, 1, of_width(58, 11)},
      {"bitpacked_w63", CT::BitpackedI64, 700, 1.0, 1, of_width(63, 0)},
      {"sparse_bitpacked_w58", CT::SparseBitpackedI64, 900, 0.6, 1, of_width(58, -1)},
      {"sparse_bitpacked_w63", CT::SparseBitpackedI64, 900, 0.6, 1, of_width(63, -1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case seeds from its document count, so its column is the same on every run.
    std::mt19937_64 rng(c.docs);
    const DocValues values = generate(c, rng);
    const std::vector<uint8_t> bytes = testing::write_column(FieldId(2), c.docs, values);
    const ColumnReader r = ColumnReader::open(bytes).value();
    ASSERT_EQ(r.kind(), c.expected);
    if (std::string_view(c.name).starts_with("bitpacked_w") ||
        std::string_view(c.name).starts_with("sparse_bitpacked_w")) {
      // The width is the number after the name's last 'w'; for example, "sparse_bitpacked_w58"
      // gives 58.
      const char* w = std::strrchr(c.name, 'w') + 1;
      ASSERT_EQ(r.bitpacked_header().width, std::stoi(w));
    }
    check_all_policies(r, c.docs);
  }
}

TEST(ColumnScan, EmptyAndPlainKeywordColumns) {
  {
    // Three hundred documents with no values must open as an Empty column, and every policy must
    // report nothing from it.
    const std::vector<uint8_t> bytes = testing::write_column(FieldId(1), 300, {});
    const ColumnReader r = ColumnReader::open(bytes).value();
    ASSERT_EQ(r.kind(), ColumnType::Empty);
    check_all_policies(r, 1);
  }
  // The plain keyword list: absent bits and the "none" ordinal are no value;
  // an ordinal past the dictionary is damage, refused at open.
  const auto plain_list = [](uint32_t third) {
    ByteWriter plain;
    plain.u16_le(2);
    plain.u8(1);
    plain.u32_le(70);
    // Nine bytes hold one bit per document for 70 documents (70 / 8 rounded up); only bit 1 of the
    // first byte is set.
    for (int i = 0; i < 9; ++i) plain.u8(i == 0 ? 0b00010 : 0);  // document 1 absent
    plain.u32_le(2);
    plain.u16_le(1);
    // The dictionary has two terms, "x" and "yz", each written after its length.
    plain.bytes(std::string_view("x"));
    plain.u16_le(2);
    plain.bytes(std::string_view("yz"));
    for (uint32_t d = 0; d < 70; ++d) {
      // One ordinal per document: d = 0 gives 0, d = 1 gives 1 but is absent, d = 2 gives none, d
      // = 3 gives `third`, d = 4 gives 0.
      plain.u32_le(d % 5 == 2 ? kNoOrdinal : d % 5 == 3 ? third : d % 2);
    }
    return plain.take();
  };
  // With `third` equal to 9, an ordinal beyond the two-term dictionary is stored, and open must
  // fail with IndexCorrupted.
  EXPECT_EQ(ColumnReader::open(plain_list(9)).error().kind(), ErrorKind::IndexCorrupted);
  // With `third` equal to kNoOrdinal, documents with d%5 == 3 have no value as well.
  const std::vector<uint8_t> bytes = plain_list(kNoOrdinal);
  const ColumnReader r = ColumnReader::open(bytes).value();
  ASSERT_EQ(r.kind(), ColumnType::Keyword);
  check_all_policies(r, 2);
  Pairs<OrdinalValues> got;
  ColumnScan<OrdinalValues> scan(r);
  for (DocId d = 0; d < 5; ++d) scan.read_one(d, [&](DocId x, uint32_t o) { got.emplace_back(x, o); });
  // Of the first five documents, 1 is absent and 2 and 3 hold none, leaving 0 and 4, both with
  // ordinal 0.
  EXPECT_EQ(got, (Pairs<OrdinalValues>{{0, 0}, {4, 0}}));
}

// The writer never packs at width 0 (equal values make a constant); a run
// claiming it is damage, refused when the column is opened.
TEST(ColumnScan, PackedWidthZeroIsRefusedAtOpen) {
  DocValues values;
  // Values 0, 1 and 2 repeat, so they differ and the writer must pack them at a width above zero.
  for (DocId d = 0; d < 64; ++d) values.emplace_back(d, i64(d % 3));
  std::vector<uint8_t> bytes = testing::write_column(FieldId(1), 64, values);
  const ColumnReader r = ColumnReader::open(bytes).value();
  ASSERT_EQ(r.kind(), ColumnType::BitpackedI64);
  // The test takes the byte just before the packed data to hold the width, and sets it to zero.
  bytes[r.bitpacked_header().packed_start - 1] = 0;
  EXPECT_FALSE(ColumnReader::open(bytes).has_value());
}

// Every third document is present, plus the run 256 to 319; the order of queries mixes consecutive
// reads, a jump forward, a step back, far reads, the last document and points past the end.
TEST(PresenceCursor, ConsecutiveReadsAndSkipsAgreeWithTheLookup) {
  std::vector<DocId> present;
  for (DocId d = 0; d < 1000; ++d) {
    if (d % 3 == 0 || (d >= 256 && d < 320)) present.push_back(d);
  }
  const std::vector<uint8_t> bytes = presence::serialize_presence(1000, present);
  const PresenceSet set = presence::deserialize_presence(bytes, 1000, "test").value();
  PresenceCursor cursor;
  for (DocId d : {0u, 1u, 2u, 3u, 7u, 4u, 5u, 6u, 300u, 999u, 1000u, 5000u}) {
    // Each answer from the cursor must equal the set's own lookup, whichever path the cursor took
    // to get it.
    EXPECT_EQ(cursor.rank(set, d), set.rank(d)) << d;
  }
  // 0..6 ran on the cursor; 7 was a lookup and left it expecting 4.
  EXPECT_EQ(cursor.expected(), 7u);
}

}  // namespace
}  // namespace kest::columnar
