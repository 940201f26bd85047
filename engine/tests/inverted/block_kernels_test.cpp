// Every block kernel this CPU runs gives, for the same bytes, exactly what a
// plain scalar model of it gives: the values, the documents, the skipped-to
// byte and the refusals. The inputs mix one-, two- and longer varints, zero
// and huge gaps, and frequencies on both sides of the sums' limit, so that
// each kernel's fallbacks are reached too. Then the block reader, under the
// portable and the AVX-512 forms, walks lists whose documents and positions
// the test wrote.

#include "inverted/block_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <vector>

#include "inverted/leb128.h"
#include "inverted/position_postings.h"
#include "inverted/split_block.h"
#include "inverted/varint_kernels.h"
#include "postings_model.h"
#include "support/test_support.h"

namespace kest::inverted::postings {
namespace {

// The forms this CPU offers, found through the dispatch's own hook.
BlockSimd offered_forms() {
  const bool avx512 = test_use_avx512_block_kernels(true);
  const BlockSimd forms = block_simd();
  if (!avx512) {
    EXPECT_FALSE(forms.short_varints || forms.skip);
  }
  return forms;
}

// Restores the best forms after a test that switched them.
struct BestForms {
  ~BestForms() { test_use_avx512_block_kernels(true); }
};

// n values whose encodings take one byte, up to two bytes, or any length.
std::vector<uint32_t> random_values(std::mt19937_64& rng, size_t n, uint32_t max_bits) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t bits = std::uniform_int_distribution<uint32_t>(1, max_bits)(rng);
    out.push_back(static_cast<uint32_t>(
        std::uniform_int_distribution<uint64_t>(0, (uint64_t{1} << bits) - 1)(rng)));
  }
  return out;
}

// The model: count values read one at a time; none when the bytes end
// first or a value is overlong; also whether every value took at most
// `widest` bytes and the values used up every byte.
struct Decoded {
  std::vector<uint32_t> values;
  bool all_within = true;
  bool exact = false;
};
std::optional<Decoded> model_decode(const std::vector<uint8_t>& bytes, size_t count,
                                    size_t widest) {
  Decoded d;
  const uint8_t* p = bytes.data();
  const uint8_t* end = p + bytes.size();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* before = p;
    uint32_t v = 0;
    if (!get_varint32(p, end, v)) return std::nullopt;
    if (static_cast<size_t>(p - before) > widest) d.all_within = false;
    d.values.push_back(v);
  }
  d.exact = p == end;
  return d;
}

TEST(BlockKernels, EntryDecodersAgreeWithTheScalarModel) {
  const BlockSimd forms = offered_forms();
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 400; ++round) {
      const size_t count = std::uniform_int_distribution<size_t>(1, 2 * kBlockSize)(rng);
      const uint32_t max_bits = std::array<uint32_t, 3>{7, 14, 32}[static_cast<size_t>(round % 3)];
      std::vector<uint8_t> bytes;
      for (uint32_t v : random_values(rng, count, max_bits)) put_varint32(bytes, v);
      // Some inputs cut short or with a byte too many: both kernels refuse.
      const uint32_t damage = std::uniform_int_distribution<uint32_t>(0, 9)(rng);
      if (damage == 0) bytes.pop_back();
      if (damage == 1) bytes.push_back(static_cast<uint8_t>(rng() & 0x7f));
      const std::optional<Decoded> model = model_decode(bytes, count, 2);

      std::vector<uint32_t> out(count + 64, 0xdeadbeef);
      for (const VarintKernel& kernel : available_varint_kernels()) {
        SCOPED_TRACE(kernel.name);
        const size_t used = kernel.decode(bytes.data(), bytes.size(), out.data(), count);
        if (!model) {
          ASSERT_EQ(used, kVarintDecodeFailed);
          continue;
        }
        ASSERT_NE(used, kVarintDecodeFailed);
        ASSERT_EQ(used == bytes.size(), model->exact);
        ASSERT_TRUE(std::equal(model->values.begin(), model->values.end(), out.begin()));
      }

      // Widening: the bytes are the values when each takes one byte.
      const bool one_byte_each =
          std::none_of(bytes.begin(), bytes.end(), [](uint8_t b) { return (b & 0x80) != 0; });
      std::fill(out.begin(), out.end(), 0xdeadbeef);
      ASSERT_EQ(widen_bytes(bytes.data(), bytes.size(), out.data()), one_byte_each);
      if (one_byte_each) {
        ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), out.begin()));
        ASSERT_EQ(out[bytes.size()], 0xdeadbeef);
      }

#if defined(__x86_64__)
      if (forms.short_varints) {
        SCOPED_TRACE("short varints");
        std::fill(out.begin(), out.end(), 0xdeadbeef);
        const bool taken = model && model->exact && model->all_within;
        ASSERT_EQ(decode_short_varints(bytes.data(), bytes.size(), out.data(), count), taken);
        if (taken) {
          ASSERT_TRUE(std::equal(model->values.begin(), model->values.end(), out.begin()));
          ASSERT_EQ(out[count], 0xdeadbeef);
        }
      }
#endif
    }
  }
}

// The documents of n entries the way the model sums them: in 64 bits, a
// gap of 0 after the first refused, documents truncated to 32 bits.
struct Summed {
  std::vector<DocId> docs;
  uint64_t last = 0;
  bool ok = true;
};
Summed model_sum(const std::array<uint32_t, 2 * kBlockSize>& raw, uint32_t n,
                 uint64_t previous) {
  Summed s;
  uint64_t doc = previous;
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0 && raw[2 * i] == 0) s.ok = false;
    doc += raw[2 * i];
    s.docs.push_back(static_cast<DocId>(doc));
  }
  s.last = doc;
  return s;
}

TEST(BlockKernels, GapSumsAgreeWithTheScalarModel) {
  const BlockSimd forms = offered_forms();
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 400; ++round) {
      const uint32_t n = std::uniform_int_distribution<uint32_t>(1, kBlockSize)(rng);
      // Gaps below 2^24 take the vector loops, larger ones the exact one.
      const uint32_t max_bits = round % 4 == 0 ? 32 : 23;
      alignas(16) std::array<uint32_t, 2 * kBlockSize> raw;
      const std::vector<uint32_t> values = random_values(rng, 2 * kBlockSize, max_bits);
      std::copy(values.begin(), values.end(), raw.begin());
      for (uint32_t i = 0; i < n; ++i) {
        if (raw[2 * i] == 0 && (i == 0 || rng() % 8 != 0)) raw[2 * i] = 1;
      }
      if (round % 5 == 0) raw[0] = 0;  // document 0 of a list
      const uint64_t previous =
          round % 7 == 0 ? uint64_t{kNoMoreDocs} - rng() % 4096 : rng() % (uint64_t{1} << 31);
      const Summed want = model_sum(raw, n, previous);

      using SumFn = bool (*)(const uint32_t*, uint32_t, uint64_t, DocId*, uint64_t&) noexcept;
      std::vector<std::pair<const char*, SumFn>> kernels{{"sse2", &sum_gaps}};
#if defined(__x86_64__)
      if (forms.avx512) kernels.emplace_back("avx512", &sum_gaps_avx512);
#endif
      for (const auto& [name, sum] : kernels) {
        SCOPED_TRACE(name);
        alignas(16) std::array<DocId, kBlockSize + 8> docs;
        docs.fill(0xdeadbeef);
        uint64_t last = 0;
        ASSERT_EQ(sum(raw.data(), n, previous, docs.data(), last), want.ok);
        if (!want.ok) continue;
        ASSERT_EQ(last, want.last);
        ASSERT_TRUE(std::equal(want.docs.begin(), want.docs.end(), docs.begin()));
        ASSERT_EQ(docs[n], 0xdeadbeef);
      }
    }
  }
}

#if defined(__x86_64__)
TEST(BlockKernels, PositionSkipsAgreeWithTheScalarOne) {
  const BlockSimd forms = offered_forms();
  if (!forms.skip) GTEST_SKIP() << "no AVX-512 skip on this CPU";
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 400; ++round) {
      const size_t count = std::uniform_int_distribution<size_t>(0, 400)(rng);
      std::vector<uint8_t> bytes;
      for (uint32_t v : random_values(rng, count, round % 2 == 0 ? 7 : 32)) {
        put_varint32(bytes, v);
      }
      // A cut value at the end: skipping into it fails.
      if (round % 3 == 0) bytes.push_back(0x80 | static_cast<uint8_t>(rng()));
      const uint64_t k = std::uniform_int_distribution<uint64_t>(0, count + 2)(rng);
      const uint8_t* want = bytes.data();
      const bool ok = skip_varints32(want, bytes.data() + bytes.size(), k);
      const uint8_t* got = bytes.data();
      ASSERT_EQ(skip_varints_avx512(got, bytes.data() + bytes.size(), k), ok) << "k " << k;
      if (ok) {
        ASSERT_EQ(got - bytes.data(), want - bytes.data()) << "k " << k;
      }
    }
  }
}

TEST(BlockKernels, FrequencyStartsAgreeWithRunningSums) {
  const BlockSimd forms = offered_forms();
  if (!forms.skip) GTEST_SKIP() << "no AVX-512 skip on this CPU";
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 400; ++round) {
      const uint32_t n = std::uniform_int_distribution<uint32_t>(0, kBlockSize)(rng);
      // Frequencies of 2^24 and more are refused: their sums could wrap.
      std::vector<uint32_t> raw = random_values(rng, 2 * kBlockSize, round % 3 == 0 ? 26 : 12);
      bool too_large = false;
      std::vector<uint32_t> want(n + 1, 0);
      for (uint32_t i = 0; i < n; ++i) {
        too_large |= raw[2 * i + 1] >= (1u << 24);
        want[i + 1] = want[i] + raw[2 * i + 1];
      }
      alignas(64) std::array<uint32_t, kBlockSize + 16> starts;
      starts.fill(0xdeadbeef);
      ASSERT_EQ(frequency_starts_avx512(raw.data(), n, starts.data()), !too_large);
      if (too_large) continue;
      ASSERT_TRUE(std::equal(want.begin(), want.end() - 1, starts.begin()));
      ASSERT_EQ(starts[kBlockSize], want[n]);
    }
  }
}

TEST(BlockKernels, CountBelowAgreesWithBinarySearch) {
  const BlockSimd forms = offered_forms();
  if (!forms.avx512) GTEST_SKIP() << "no AVX-512 on this CPU";
  std::mt19937_64 rng(7);
  for (int round = 0; round < 400; ++round) {
    const uint32_t n = std::uniform_int_distribution<uint32_t>(1, kBlockSize)(rng);
    std::vector<DocId> docs(kBlockSize, kNoMoreDocs);
    // Documents at both ends of the unsigned range: the compare is unsigned.
    DocId d = round % 2 == 0 ? 0 : 0x80000000u - 64;
    for (uint32_t i = 0; i < n; ++i) docs[i] = d += 1 + static_cast<DocId>(rng() % 40);
    for (DocId target : {DocId{0}, docs[0], docs[n - 1], docs[n - 1] + 1,
                         docs[rng() % n] - 1, docs[rng() % n], docs[rng() % n] + 1}) {
      const auto want = static_cast<uint32_t>(
          std::lower_bound(docs.begin(), docs.begin() + n, target) - docs.begin());
      ASSERT_EQ(count_below_avx512(docs.data(), target), want) << "target " << target;
    }
  }
}
#endif

TEST(SplitBlockReader, WalksWhatWasWrittenUnderEveryForm) {
  const BestForms restore;
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (const size_t n : {size_t{1}, size_t{5}, size_t{128}, size_t{129}, size_t{1000}}) {
      // Small gaps give blocks of one-byte entries, larger ones longer ones.
      const auto postings =
          testing::random_postings(rng, n, n % 2 == 0 ? 100 : uint32_t{1} << 20);
      PositionPostingListWriter writer;
      for (const auto& p : postings) writer.add(p.doc, p.positions, p.norm);
      std::vector<uint8_t> list;
      writer.write_into(list);
      const ListHeader header = parse_list_header(list).value();
      for (const bool avx512 : {false, true}) {
        if (!test_use_avx512_block_kernels(avx512)) continue;
        SCOPED_TRACE(avx512 ? "avx512" : "portable");
        SplitBlockReader reader;
        reader.open(list, header);
        ASSERT_EQ(reader.block_count(), (n + kBlockSize - 1) / kBlockSize);
        size_t at = 0;
        DocId after = kNoMoreDocs;
        for (uint32_t k = 0; k < reader.block_count(); ++k) {
          ASSERT_TRUE(reader.decode(k, after)) << "block " << k;
          ASSERT_EQ(reader.block(), k);
          const uint32_t count = reader.count();
          for (uint32_t i = 0; i < count; ++i) {
            const auto& want = postings[at + i];
            ASSERT_EQ(reader.docs()[i], want.doc);
            ASSERT_EQ(reader.tf(i), want.tf());
            ASSERT_EQ(reader.find(want.doc), i);
          }
          ASSERT_EQ(reader.docs()[count], kNoMoreDocs);
          // Positions asked for out of order, some twice, in each of the
          // three ways.
          for (int ask = 0; ask < 3 * static_cast<int>(count); ++ask) {
            const uint32_t i = static_cast<uint32_t>(rng() % count);
            const auto& want = postings[at + i];
            const uint64_t way = rng() % 3;
            if (want.tf() == 1 && way == 0) {
              uint32_t only = 0;
              ASSERT_TRUE(reader.only_position(i, only));
              ASSERT_EQ(only, want.positions[0]);
              continue;
            }
            std::vector<uint32_t> got;
            if (way == 1) {
              ASSERT_TRUE(reader.read_positions(i, got));
            } else {
              ASSERT_TRUE(reader.positions(i).read_into(got).has_value());
            }
            ASSERT_EQ(got, want.positions) << "entry " << i;
          }
          at += count;
          after = reader.last();
        }
        ASSERT_EQ(at, n);
        ASSERT_FALSE(reader.decode(reader.block_count(), after));
      }
    }
  }
}

// A positions stream cut short (its length adjusted, so the header still
// fits the bytes): the last entry's positions are damaged in every way of
// reading them, and nothing is read past the stream.
TEST(SplitBlockReader, CutPositionsAreDamagedInEveryWayOfReadingThem) {
  const BestForms restore;
  std::mt19937_64 rng(5);
  const auto postings = testing::random_postings(rng, 40);
  PositionPostingListWriter writer;
  for (const auto& p : postings) writer.add(p.doc, p.positions, p.norm);
  std::vector<uint8_t> list;
  writer.write_into(list);
  const ListHeader good = parse_list_header(list).value();
  ASSERT_FALSE(good.has_table());
  // The positions stream ends the list; its length is the second varint of
  // the data start. Rewriting the list with one byte less keeps that
  // varint's width for these lengths.
  std::vector<uint8_t> cut(list.begin(), list.end() - 1);
  const uint8_t* p = cut.data() + kListHeaderSize;
  uint32_t data_length = 0;
  uint32_t positions_length = 0;
  ASSERT_TRUE(get_varint32(p, cut.data() + cut.size(), data_length));
  const size_t at = static_cast<size_t>(p - cut.data());
  ASSERT_TRUE(get_varint32(p, cut.data() + cut.size(), positions_length));
  std::vector<uint8_t> length;
  put_varint32(length, positions_length - 1);
  ASSERT_EQ(length.size(), static_cast<size_t>(p - cut.data()) - at);
  std::copy(length.begin(), length.end(), cut.begin() + static_cast<ptrdiff_t>(at));
  const ListHeader header = parse_list_header(cut).value();
  ASSERT_EQ(header.positions_length, good.positions_length - 1);

  for (const bool avx512 : {false, true}) {
    if (!test_use_avx512_block_kernels(avx512)) continue;
    SCOPED_TRACE(avx512 ? "avx512" : "portable");
    SplitBlockReader reader;
    reader.open(cut, header);
    ASSERT_TRUE(reader.decode(0, kNoMoreDocs));
    const uint32_t last = reader.count() - 1;
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i < last; ++i) {
      ASSERT_TRUE(reader.read_positions(i, got));
      ASSERT_EQ(got, postings[i].positions);
    }
    EXPECT_FALSE(reader.read_positions(last, got));
    EXPECT_FALSE(reader.positions(last).read_into(got).has_value());
    uint32_t only = 0;
    if (postings[last].tf() == 1) {
      EXPECT_FALSE(reader.only_position(last, only));
    }
  }
}

}  // namespace
}  // namespace kest::inverted::postings
