// Scoring throughput and top-k latency on synthetic postings.
//
//   1. Postings scored per second per core by one term scorer walked to the
//      end (doc_id, score, next), for each scorer kind and list layout, through
//      the concrete type and through the Scorer interface.
//   2. Top-10 latency of OR queries of 2 to 4 terms over Zipf-distributed
//      postings, WAND with and without the collector's minimum fed back
//      (pruning), with the speedup.
//   3. Advances per second of one term walk at a fixed stride, and with the
//      positions of every document it stops on decoded.
//   4. The bulk paths: postings per second of one term's lead scored
//      exhaustively into a top-10 collector and counted with k = 0 (with a
//      quarter of the documents deleted, so every posting is decoded), and
//      top-10 OR queries by the window bulk scorer beside WAND.
//
// Run a Release build: build/<dir>/engine/bench/scoring_bench [docs]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inverted/block_max_postings.h"
#include "inverted/norms.h"
#include "inverted/position_postings.h"
#include "inverted/postings_cursor.h"
#include "inverted/postings_format.h"
#include "scoring/block_bounds.h"
#include "scoring/bm25_weight.h"
#include "scoring/term_scorers.h"
#include "scoring/top_docs_collector.h"
#include "scoring/wand_scorer.h"
#include "scoring/max_score_bulk_scorer.h"
#include "scoring/term_window.h"
#include "deletion/live_docs.h"

namespace {

using namespace kest;
using namespace kest::scoring;

using Clock = std::chrono::steady_clock;

// Keeps the optimiser from dropping work whose result is unused.
volatile uint64_t g_sink = 0;

struct Posting {
  DocId doc;
  uint32_t tf;
};

// Lists are written by the engine's own writers, so the bench measures the
// bytes that segments hold.
std::vector<uint8_t> encode_block_max(const std::vector<Posting>& postings) {
  inverted::postings::BlockMaxPostingListWriter writer;
  for (const Posting& p : postings) writer.add(p.doc, p.tf);
  std::vector<uint8_t> out;
  if (!writer.write_into(out)) std::abort();
  return out;
}

// Positions spread over each document's length, so long documents have
// position gaps of two bytes and more.
std::vector<uint8_t> encode_positions(const std::vector<Posting>& postings,
                                      const std::vector<uint8_t>& norms) {
  inverted::postings::PositionPostingListWriter writer;
  std::vector<uint32_t> positions;
  for (const Posting& p : postings) {
    const uint32_t length = std::max<uint32_t>(p.tf, inverted::norms::decode_norm(norms[p.doc]));
    const uint32_t step = length / p.tf;
    positions.clear();
    uint32_t at = (p.doc * 2654435761u) % step;
    for (uint32_t j = 0; j < p.tf; ++j, at += step) positions.push_back(at);
    writer.add(p.doc, positions, norms[p.doc]);
  }
  std::vector<uint8_t> out;
  writer.write_into(out);
  return out;
}

uint32_t random_tf(std::mt19937_64& rng) {
  // Mostly 1, geometric tail.
  uint32_t tf = 1;
  while (tf < 50 && rng() % 3 == 0) ++tf;
  return tf;
}

std::vector<Posting> random_postings(std::mt19937_64& rng, DocId docs, double density) {
  std::vector<Posting> out;
  std::bernoulli_distribution take(density);
  for (DocId d = 0; d < docs; ++d) {
    if (take(rng)) out.push_back({d, random_tf(rng)});
  }
  return out;
}

std::vector<uint8_t> random_norms(std::mt19937_64& rng, DocId docs) {
  // Field lengths around 5 to 400 tokens.
  std::vector<uint8_t> norms(docs);
  std::lognormal_distribution<double> length(3.5, 0.9);
  for (auto& b : norms) {
    const double l = std::clamp(length(rng), 1.0, 5000.0);
    const uint32_t len = static_cast<uint32_t>(l);
    uint8_t byte;
    if (len <= 24) {
      byte = static_cast<uint8_t>(len);
    } else {
      const uint32_t bits = 32 - static_cast<uint32_t>(__builtin_clz(len)) - 5;
      byte = static_cast<uint8_t>(std::min<uint32_t>(255, ((bits << 4) | ((len >> bits) & 15)) + 24));
    }
    b = byte;
  }
  return norms;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Walks the scorer to its end, the way a searcher's scorer loop does.
template <typename S>
double drain(S& s, size_t& count) {
  float sum = 0.0f;
  size_t n = 0;
  for (DocId d = s.doc_id(); d != kNoMoreDocs; d = s.next()) {
    sum += s.score();
    ++n;
  }
  count = n;
  return sum;
}

template <typename Make>
void report_throughput(const char* name, Make make, size_t postings) {
  double best = 1e30;
  double checksum = 0;
  for (int rep = 0; rep < 5; ++rep) {
    auto scorer = make();
    size_t n = 0;
    const auto t = Clock::now();
    checksum += drain(*scorer, n);
    best = std::min(best, seconds_since(t));
    if (n != postings) std::abort();
  }
  std::printf("  %-42s %8.1f M postings/s   (checksum %.3g)\n", name,
              static_cast<double>(postings) / best / 1e6,
              checksum);
}

// One term in half the documents, in both layouts.
struct OneTerm {
  std::vector<uint8_t> norms;
  std::vector<Posting> postings;
  std::vector<uint8_t> block_max;
  std::vector<uint8_t> positions;
  Bm25Weight weight;

  explicit OneTerm(DocId docs) {
    std::mt19937_64 rng(42);
    norms = random_norms(rng, docs);
    postings = random_postings(rng, docs, 0.5);
    block_max = encode_block_max(postings);
    positions = encode_positions(postings, norms);
    weight = Bm25Weight::for_term(docs, static_cast<uint32_t>(postings.size()), 38.0f);
  }
};

void bench_single_term(DocId docs) {
  const OneTerm term(docs);
  const auto& [norms, postings, block_max, positions, weight] = term;
  const UniformBm25 uniform = UniformBm25::build(weight.weight, 38.0f, 1);
  std::printf("single term, exhaustive: %zu postings over %u documents\n", postings.size(), docs);

  report_throughput("Bm25Scorer, block-max list", [&] {
    return std::make_unique<Bm25Scorer>(weight, PostingCursor::open(block_max), norms,
                                        weight.block_bounds(block_max, norms));
  }, postings.size());
  report_throughput("Bm25Scorer, positions list", [&] {
    return std::make_unique<Bm25Scorer>(weight, PostingCursor::open(positions), norms,
                                        weight.block_bounds(positions, norms));
  }, postings.size());
  report_throughput("UniformBm25Scorer, block-max list", [&] {
    return std::make_unique<UniformBm25Scorer>(uniform, PostingCursor::open(block_max),
                                               weight.block_bounds(block_max, std::nullopt));
  }, postings.size());
  report_throughput("FilterScorer, block-max list", [&] {
    return std::make_unique<FilterScorer>(PostingCursor::open(block_max));
  }, postings.size());
  report_throughput("Bm25Scorer through Scorer&, block-max", [&] {
    return std::unique_ptr<Scorer>(std::make_unique<Bm25Scorer>(
        weight, PostingCursor::open(block_max), norms, weight.block_bounds(block_max, norms)));
  }, postings.size());
  report_throughput("Bm25Scorer through Scorer&, positions", [&] {
    return std::unique_ptr<Scorer>(std::make_unique<Bm25Scorer>(
        weight, PostingCursor::open(positions), norms, weight.block_bounds(positions, norms)));
  }, postings.size());
}

// One term's lead over the whole list: scored into a top-10 collector, and
// counted (k = 0) against live words, which forces every posting through the
// decoder and the mask.
void bench_term_lead(DocId docs) {
  const OneTerm term(docs);
  const auto& [norms, postings, block_max, positions, weight] = term;
  std::printf("\nsingle term, bulk lead: %zu postings\n", postings.size());
  std::vector<uint64_t> live_words((docs + 63) / 64);
  std::mt19937_64 rng(5);
  for (auto& w : live_words) w = rng() | rng();
  struct Case {
    const char* name;
    const std::vector<uint8_t>* list;
    LeadScoring scoring;
    uint64_t k;
    bool live;
  };
  LeadScoring by_norms;
  by_norms.mode = LeadScoring::Mode::Norms;
  by_norms.weight = weight;
  by_norms.norms = norms;
  LeadScoring uniform;
  uniform.mode = LeadScoring::Mode::Uniform;
  uniform.uniform = UniformBm25::build(weight.weight, 38.0f, 1);
  const Case cases[] = {
      {"scored, norms, block-max list", &block_max, by_norms, 10, false},
      {"scored, norms, positions list", &positions, by_norms, 10, false},
      {"scored, uniform, block-max list", &block_max, uniform, 10, false},
      {"scored, norms, block-max, deletions", &block_max, by_norms, 10, true},
      {"counted (k = 0), block-max, deletions", &block_max, by_norms, 0, true},
      {"counted (k = 0), positions, deletions", &positions, by_norms, 0, true},
  };
  for (const Case& c : cases) {
    double best = 1e30;
    uint64_t count = 0;
    for (int rep = 0; rep < 5; ++rep) {
      TermLead lead(PostingCursor::open(*c.list), c.scoring);
      TopDocsCollector top(c.k, docs);
      const auto t = Clock::now();
      count = c.live ? lead.score_live(top, SegmentId(0), live_words, docs)
                     : lead.score_window(top, SegmentId(0), nullptr, 0, docs);
      best = std::min(best, seconds_since(t));
    }
    g_sink = g_sink + count;
    std::printf("  %-42s %8.1f M postings/s\n", c.name,
                static_cast<double>(postings.size()) / best / 1e6);
  }
}

// Advances of one term scorer by a fixed stride until it ends, as a
// conjunction's follower moves; with positions, a phrase scorer's walk that
// also decodes the positions of every document it stops on.
void bench_advance(DocId docs) {
  const OneTerm term(docs);
  const auto& [norms, postings, block_max, positions, weight] = term;
  std::printf("\nsingle term, advance(doc + stride)\n");
  for (DocId stride : {16u, 700u}) {
    for (int kind = 0; kind < 3; ++kind) {
      const std::vector<uint8_t>& list = kind == 0 ? block_max : positions;
      double best = 1e30;
      uint64_t stops = 0;
      for (int rep = 0; rep < 5; ++rep) {
        TermPostings walk(PostingCursor::open(list), weight.block_bounds(list, norms));
        uint64_t n = 0;
        uint64_t sum = 0;
        const auto t = Clock::now();
        for (DocId d = walk.doc(); d != kNoMoreDocs; d = walk.advance(d + stride)) {
          ++n;
          if (kind == 2) {
            PositionReader reader = walk.positions();
            uint32_t p = 0;
            while (reader.next(p)) sum += p;
          }
        }
        best = std::min(best, seconds_since(t));
        stops = n;
        g_sink = g_sink + sum;
      }
      const char* what = kind == 0 ? "block-max" : kind == 1 ? "positions" : "positions, decoded";
      std::printf("  stride %4u, %-20s %8.2f M advances/s\n", stride, what,
                  static_cast<double>(stops) / best / 1e6);
    }
  }
}

struct Term {
  std::vector<uint8_t> list;
  Bm25Weight weight;
};

void bench_or_queries(DocId docs) {
  std::mt19937_64 rng(7);
  const std::vector<uint8_t> norms = random_norms(rng, docs);
  // 200 terms with Zipf-like document frequencies: rank r holds about
  // docs * 0.3 / r^0.9 documents.
  std::vector<Term> terms;
  for (int r = 1; r <= 200; ++r) {
    const double density = std::min(0.5, 0.3 / std::pow(r, 0.9));
    const auto postings = random_postings(rng, docs, density);
    Term t;
    t.list = encode_positions(postings, norms);
    t.weight = Bm25Weight::for_term(docs, static_cast<uint32_t>(postings.size()), 38.0f);
    terms.push_back(std::move(t));
  }
  std::printf("\ntop-10 OR queries (WAND, sum), %u documents, Zipf document frequencies\n", docs);
  std::uniform_int_distribution<int> rank(0, 199);
  for (size_t n_terms = 2; n_terms <= 5; ++n_terms) {
    std::vector<std::vector<int>> queries(60);
    for (auto& q : queries) {
      // One frequent term, the others from anywhere.
      q.push_back(static_cast<int>(rng() % 10));
      while (q.size() < n_terms) {
        const int t = rank(rng);
        if (std::find(q.begin(), q.end(), t) == q.end()) q.push_back(t);
      }
    }
    double times[3] = {0, 0, 0};
    double hits_total = 0;
    for (int prune = 0; prune < 3; ++prune) {
      double best_sum = 1e30;
      for (int rep = 0; rep < 3; ++rep) {
        double sum = 0;
        for (const auto& q : queries) {
          const auto t = Clock::now();
          std::vector<std::unique_ptr<Scorer>> subs;
          for (int i : q) {
            const Term& term = terms[static_cast<size_t>(i)];
            subs.push_back(std::make_unique<Bm25Scorer>(
                term.weight, PostingCursor::open(term.list), norms,
                term.weight.block_bounds(term.list, norms)));
          }
          TopDocsCollector top(10, docs);
          if (prune == 2) {
            MaxScoreBulkScorer bulk(std::move(subs));
            g_sink = g_sink + bulk.score(top, SegmentId(0), docs, nullptr, true);
            sum += seconds_since(t);
            continue;
          }
          auto wand = WANDScorer::with_params(std::move(subs), WandMode::Sum, 1, 0.0f);
          float published = 0.0f;
          size_t yielded = 0;
          for (DocId d = wand->doc_id(); d != kNoMoreDocs; d = wand->next()) {
            top.offer(d, SegmentId(0), wand->score());
            ++yielded;
            const float min = top.min_competitive_score();
            if (prune == 1 && min > published) {
              published = min;
              wand->set_min_competitive_score(min);
            }
          }
          sum += seconds_since(t);
          if (rep == 0 && prune == 0) hits_total += static_cast<double>(yielded);
        }
        best_sum = std::min(best_sum, sum);
      }
      times[prune] = best_sum / static_cast<double>(queries.size());
    }
    std::printf("  %zu terms: exhaustive %8.3f ms   pruned %8.3f ms   speedup %5.1fx   "
                "window bulk %8.3f ms (%.1fx WAND)   (%.0f matches/query)\n",
                n_terms, times[0] * 1e3, times[1] * 1e3, times[0] / times[1], times[2] * 1e3,
                times[1] / times[2], hits_total / static_cast<double>(queries.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const DocId docs = argc > 1 ? static_cast<DocId>(std::strtoul(argv[1], nullptr, 10)) : 4000000;
  bench_single_term(docs);
  bench_term_lead(docs);
  bench_or_queries(docs / 4);
  bench_advance(docs);
  return 0;
}
