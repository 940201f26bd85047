// Postings decode throughput (integers per second per core: document deltas
// plus term frequencies) beside a memcpy of the same bytes, by the merge's
// block decoding with each varint kernel and by the queries' cursor, and term
// dictionary build, lookup and walk rates. Skipping with advance is measured
// under the term scorers (scoring_bench). A plain timing program: run a
// Release build by hand; it is not part of the test run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "inverted/block_max_postings.h"
#include "inverted/position_postings.h"
#include "inverted/postings_format.h"
#include "inverted/postings_cursor.h"
#include "inverted/term_dict.h"
#include "inverted/transducer/term_dict_builder.h"
#include "inverted/varint_kernels.h"

namespace {

using namespace kest;
using namespace kest::inverted;
using Clock = std::chrono::steady_clock;

// Keeps the optimiser from dropping work whose result is unused.
volatile uint64_t g_sink = 0;

// Keeps the minimum of `repeats` timings, which shuts out runs slowed by interruptions or cold
// caches.
template <typename F>
double best_seconds(int repeats, F&& f) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Each list is encoded on its own; `joined` holds the same bytes back to back, so the memcpy
// baseline copies exactly the byte count the decoders read. `postings` is the total across all
// lists.
struct Corpus {
  const char* name;
  std::vector<std::vector<uint8_t>> lists;
  std::vector<uint8_t> joined;  // the same lists back to back, for memcpy
  uint64_t postings = 0;
};

// Lists of `per_list` postings whose gaps are geometric with the given mean
// and whose term frequencies are mostly 1 to 3, as in a text collection.
Corpus make_corpus(const char* name, double mean_gap, size_t lists, size_t per_list,
                   bool positions, uint64_t seed) {
  std::mt19937_64 rng(seed);
  // std::geometric_distribution with p = 1/mean_gap draws values with mean mean_gap − 1; adding 1
  // to every gap after the first brings the mean gap to mean_gap. For example, with mean 16, p =
  // 0.0625, the mean draw is 15 and the gap is 16.
  std::geometric_distribution<uint32_t> gap(1.0 / mean_gap);
  // With p = 0.6, a draw of 0 comes up 60% of the time, so f is 1 in 60% of postings, 2 in 24% and
  // 3 in about 10%; the std::min caps f at 61.
  std::geometric_distribution<uint32_t> tf(0.6);
  Corpus c{name, {}, {}, 0};
  postings::BlockMaxPostingListWriter block_max;
  postings::PositionPostingListWriter with_positions;
  std::vector<uint32_t> pos;
  for (size_t l = 0; l < lists; ++l) {
    DocId doc = 0;
    for (size_t i = 0; i < per_list; ++i) {
      // The first document can be 0; each later one is at least one above the previous, which
      // keeps document ids strictly increasing within a list.
      doc += (i == 0 ? 0 : 1) + gap(rng);
      const uint32_t f = 1 + std::min<uint32_t>(tf(rng), 60);
      if (positions) {
        pos.clear();
        uint32_t p = 0;
        // Positions climb by 1 to 300 each step, so they stay strictly increasing.
        for (uint32_t k = 0; k < f; ++k) pos.push_back(p += 1 + gap(rng) % 300);
        with_positions.add(doc, pos, static_cast<uint8_t>(10 + rng() % 40));
      } else {
        block_max.add(doc, f);
      }
    }
    std::vector<uint8_t> bytes;
    if (positions) {
      with_positions.write_into(bytes);
    } else {
      block_max.write_into(bytes).value();
    }
    c.joined.insert(c.joined.end(), bytes.begin(), bytes.end());
    c.lists.push_back(std::move(bytes));
    c.postings += per_list;
  }
  return c;
}

// The merge's way: 128 postings per bulk varint call, documents summed up.
uint64_t bulk_decode(const Corpus& c) {
  uint64_t sum = 0;
  // Holds one block of interleaved pairs: raw[2i] is a document delta and raw[2i+1] its term
  // frequency.
  std::vector<uint32_t> raw(2 * postings::kBlockSize);
  for (const auto& list : c.lists) {
    const auto table = postings::BlockTable::parse(list).value().value();
    const uint8_t* p = list.data() + table.data_start();
    const uint8_t* const end = list.data() + list.size();
    uint32_t remaining = table.doc_freq();
    uint32_t doc = 0;
    while (remaining > 0) {
      // Full blocks of kBlockSize postings come first, and the last block takes what remains. With
      // 100000 postings and 128 per block, that is 781 full blocks and a final block of 32.
      const uint32_t count = std::min(remaining, postings::kBlockSize);
      const size_t used = postings::decode_varints(p, static_cast<size_t>(end - p), raw.data(),
                                                   size_t{2} * count);
      // A decode failure would make every later figure meaningless, so the run stops outright.
      if (used == postings::kVarintDecodeFailed) std::abort();
      p += used;
      // Adding each running document id and its frequency into `sum` keeps every decoded value in
      // use, so the optimiser cannot drop the decode.
      for (uint32_t i = 0; i < count; ++i) sum += (doc += raw[2 * i]) + raw[2 * i + 1];
      remaining -= count;
    }
  }
  return sum;
}

// The queries' way: one posting per read.
uint64_t scan(const Corpus& c) {
  uint64_t sum = 0;
  for (const auto& list : c.lists) {
    auto cursor = postings::PostingCursor::open(list);
    DocId d = 0;
    uint32_t tf = 0;
    while (cursor.read(d, tf)) sum += d + tf;
  }
  return sum;
}

uint64_t scan_with_positions(const Corpus& c) {
  uint64_t sum = 0;
  for (const auto& list : c.lists) {
    auto cursor = postings::PostingCursor::open(list);
    DocId d = 0;
    uint32_t tf = 0;
    while (cursor.read(d, tf)) {
      // The position reader is taken right after read() for that same posting and needs its tf to
      // know how many positions to read.
      postings::PositionReader positions = cursor.positions(tf);
      uint32_t p = 0;
      while (positions.next(p)) sum += p;
      sum += d;
    }
  }
  return sum;
}

// For each corpus this prints a memcpy baseline, then each available varint kernel in turn through
// the merge's bulk decode, then the query cursor.
void bench_postings() {
  std::printf("postings decode (integers = document deltas + term frequencies)\n");
  const Corpus corpora[] = {
      make_corpus("block-max, gaps ~2 (frequent term)", 2, 40, 100000, false, 1),
      make_corpus("block-max, gaps ~16", 16, 40, 100000, false, 2),
      make_corpus("block-max, gaps ~200 (rarer term)", 200, 40, 100000, false, 3),
  };
  std::vector<uint8_t> copy;
  for (const Corpus& c : corpora) {
    copy.resize(c.joined.size());
    const double mem = best_seconds(5, [&] {
      std::memcpy(copy.data(), c.joined.data(), c.joined.size());
      g_sink = g_sink + copy[copy.size() / 2];
    });
    const double joined = static_cast<double>(c.joined.size());
    const double integers = 2.0 * static_cast<double>(c.postings);
    // Bytes per integer lets the memcpy rate be restated as integers per second, so it compares
    // directly with the decoders.
    const double bytes_per_int = joined / integers;
    std::printf("  %s: %.2f bytes/integer\n", c.name, bytes_per_int);
    std::printf("    %-10s %8.0f M bytes/s (%6.0f M integers/s of these bytes)\n", "memcpy",
                joined / mem / 1e6, joined / mem / bytes_per_int / 1e6);
    for (const auto& kernel : postings::available_varint_kernels()) {
      // Switches the decoder kernel for the whole process; every timing until the reset below uses
      // this kernel.
      postings::test_use_varint_kernel(kernel);
      const double t = best_seconds(5, [&] { g_sink = g_sink + bulk_decode(c); });
      std::printf("    %-10s %8.0f M bytes/s (%6.0f M integers/s, merge's block decode)\n",
                  std::string(kernel.name).c_str(), joined / t / 1e6,
                  integers / t / 1e6);
    }
    // Restores the best kernel, so the cursor scan and the dictionary benchmark do not run on
    // whichever kernel was tested last.
    postings::test_use_best_varint_kernel();
    const double t = best_seconds(5, [&] { g_sink = g_sink + scan(c); });
    std::printf("    %-10s %8.0f M bytes/s (%6.0f M integers/s, query cursor read())\n", "cursor",
                joined / t / 1e6, integers / t / 1e6);
  }
  const Corpus text = make_corpus("positions, gaps ~8", 8, 20, 100000, true, 4);
  // Reads only documents and frequencies from the lists that carry positions; set beside `tp`,
  // this shows what reading positions adds.
  const double t = best_seconds(3, [&] { g_sink = g_sink + scan(text); });
  const double tp = best_seconds(3, [&] { g_sink = g_sink + scan_with_positions(text); });
  std::printf("  %s: documents and tfs %.0f M postings/s; with positions %.0f M postings/s\n",
              text.name, static_cast<double>(text.postings) / t / 1e6,
              static_cast<double>(text.postings) / tp / 1e6);
}

std::string random_term(std::mt19937_64& rng) {
  static const char kLetters[] = "etaoinshrdlucmfwypvbgkqjxz";
  const size_t len = 3 + rng() % 10;
  std::string t;
  for (size_t i = 0; i < len; ++i) {
    // Skewed toward common letters, as words are.
    const size_t r = rng() % 26;
    // r·r/26 maps r in 0–25 to an index from 0 to 24 that is dense near the front: r = 5 gives 0,
    // r = 13 gives 6, r = 25 gives 24.
    t += kLetters[(r * r) / 26];
  }
  return t;
}

void bench_dictionary(size_t kTerms) {
  std::mt19937_64 rng(99);
  std::vector<std::string> terms;
  // Draws 10% more terms than asked for, so that after sorting and removing duplicates the list
  // still reaches close to kTerms before it is trimmed.
  terms.reserve(kTerms * 11 / 10);
  while (terms.size() < kTerms * 11 / 10) terms.push_back(random_term(rng));
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (terms.size() > kTerms) terms.resize(kTerms);
  std::vector<uint8_t> bytes;
  // Timed only once, because the build moves its result into `bytes`.
  const double build = best_seconds(1, [&] {
    term_dict::TermDictBuilder builder;
    uint64_t offset = 0;
    // Terms go in sorted order, each with an increasing offset that grows by 7 plus the term's
    // length.
    for (const std::string& t : terms) builder.add(t, offset += 7 + t.size());
    bytes = std::move(builder).finish();
  });
  size_t raw = 0;
  for (const auto& t : terms) raw += t.size();
  const auto dict = term_dict::TermDict::open(bytes).value();
  std::printf("term dictionary: %zu terms (%zu bytes of terms) in %zu bytes\n", terms.size(), raw,
              bytes.size());
  std::printf("  build  %6.2f M terms/s\n", static_cast<double>(terms.size()) / build / 1e6);

  std::vector<std::string> probes;
  // Every probe is a stored term, so every lookup hits.
  for (size_t i = 0; i < 1000000; ++i) probes.push_back(terms[rng() % terms.size()]);
  const double hit = best_seconds(3, [&] {
    uint64_t sum = 0;
    for (const auto& p : probes) sum += dict.get(p).value().value_or(0);
    g_sink = g_sink + sum;
  });
  // Appending "q" makes most probes absent; a probe still hits wherever the term plus "q" is
  // itself in the dictionary.
  for (auto& p : probes) p += "q";  // mostly absent now
  const double miss = best_seconds(3, [&] {
    uint64_t sum = 0;
    for (const auto& p : probes) sum += dict.get(p).value().value_or(1);
    g_sink = g_sink + sum;
  });
  const double walk = best_seconds(3, [&] {
    // Walks every term in order; summing the outputs keeps the walk from being optimised away.
    auto w = dict.walk();
    uint64_t n = 0;
    while (w.next().value()) n += w.output();
    g_sink = g_sink + n;
  });
  const double lookups = static_cast<double>(probes.size());
  std::printf("  get (present) %6.2f M lookups/s\n", lookups / hit / 1e6);
  std::printf("  get (absent)  %6.2f M lookups/s\n", lookups / miss / 1e6);
  std::printf("  walk          %6.2f M terms/s\n", static_cast<double>(terms.size()) / walk / 1e6);
}

}  // namespace

int main() {
  bench_postings();
  bench_dictionary(1000000);  // lookups miss the caches
  bench_dictionary(10000);    // the dictionary stays in cache
  return 0;
}
