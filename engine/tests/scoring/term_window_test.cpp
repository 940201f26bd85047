#include "scoring/term_window.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "deletion/live_docs.h"
#include "posting_lists.h"
#include "printers.h"
#include "scoring/top_docs_collector.h"
#include "support/test_support.h"

namespace kest::scoring {
namespace {

using inverted::postings::PostingCursor;
using testing::ListKind;
using testing::TestPosting;

std::vector<TestPosting> random_postings(std::mt19937_64& rng, size_t n, DocId spread,
                                         bool tf_one) {
  std::vector<TestPosting> out;
  DocId doc = static_cast<DocId>(rng() % 3);
  for (size_t i = 0; i < n; ++i) {
    uint32_t tf = tf_one ? 1 : 1 + static_cast<uint32_t>(rng() % 3);
    if (!tf_one && rng() % 50 == 0) tf = 9 + static_cast<uint32_t>(rng() % 20);
    out.push_back({doc, tf});
    doc += 1 + static_cast<DocId>(rng() % spread);
  }
  return out;
}

enum class Mode { Constant, Uniform, Norms };

LeadScoring scoring_of(Mode mode, const std::vector<uint8_t>& norms, float w) {
  LeadScoring s;
  switch (mode) {
    case Mode::Constant:
      s = LeadScoring::of_constant(w);
      break;
    case Mode::Uniform:
      s.mode = LeadScoring::Mode::Uniform;
      s.uniform = UniformBm25::build(w, 6.0f, 3);
      break;
    case Mode::Norms:
      s.mode = LeadScoring::Mode::Norms;
      s.weight = Bm25Weight::build(w, 6.0f);
      s.norms = norms;
      break;
  }
  return s;
}

float model_score(const LeadScoring& s, const TestPosting& p) {
  switch (s.mode) {
    case LeadScoring::Mode::Constant:
      return s.constant;
    case LeadScoring::Mode::Uniform:
      return s.uniform.score(p.tf);
    case LeadScoring::Mode::Norms:
      return s.weight.score(p.tf, p.doc < s.norms.size() ? s.norms[p.doc] : uint8_t{0});
  }
  return 0.0f;
}

bool bit(const std::vector<uint64_t>& words, DocId d) {
  return d / 64 < words.size() && ((words[d / 64] >> (d % 64)) & 1) != 0;
}

// The lead against a brute-force model for every mode, layout, mask and k:
// the same hits and scores (ties to the lower document), and a count of
// every admitted posting. Masked runs go window by window, as the bool query
// drives them, with an exclusion window beside the live documents; a damaged
// segment would not change what the model sees, so the lists are sound.
TEST(TermLead, MatchesBruteForceForEveryModeMaskAndK) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (ListKind kind :
         {ListKind::BlockMax, ListKind::Positions, ListKind::Split, ListKind::Plain}) {
      for (Mode mode : {Mode::Constant, Mode::Uniform, Mode::Norms}) {
        for (int masks = 0; masks < 4; ++masks) {  // none, live, excluded, both
          SCOPED_TRACE(::testing::Message() << seed << " kind " << static_cast<int>(kind)
                                            << " mode " << static_cast<int>(mode) << " masks "
                                            << masks);
          const auto postings = random_postings(rng, 700 + rng() % 400, 9, false);
          const DocId docs = postings.back().doc + 1 + static_cast<DocId>(rng() % 100);
          std::vector<uint8_t> norms(docs - 5);  // the last documents read byte 0
          for (auto& b : norms) b = static_cast<uint8_t>(1 + rng() % 40);
          const auto list = testing::encode(kind, postings, norms);
          std::vector<uint64_t> live_words((docs + 63) / 64);
          for (auto& w : live_words) w = rng() | rng();
          std::vector<uint64_t> excluded_words((docs + 63) / 64);
          for (auto& w : excluded_words) w = rng() & rng() & rng();
          const bool with_live = masks & 1;
          const bool with_excluded = masks & 2;
          // Zero-score and equal-score matches take part too.
          const float w = mode == Mode::Constant ? (seed % 2 == 0 ? 0.0f : 1.5f) : 2.0f;
          const LeadScoring s = scoring_of(mode, norms, w);
          uint64_t admitted = 0;
          for (const TestPosting& p : postings) {
            admitted += (!with_live || bit(live_words, p.doc)) &&
                        (!with_excluded || !bit(excluded_words, p.doc));
          }
          for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{10}, uint64_t{5000}}) {
            TopDocsCollector want(k);
            for (const TestPosting& p : postings) {
              if (with_live && !bit(live_words, p.doc)) continue;
              if (with_excluded && bit(excluded_words, p.doc)) continue;
              want.offer(p.doc, SegmentId(2), model_score(s, p));
            }
            TermLead lead(PostingCursor::open(list), s);
            TopDocsCollector got(k);
            uint64_t count = 0;
            if (masks == 0) {
              count = lead.score_window(got, SegmentId(2), nullptr, 0, docs);
            } else if (masks == 1 && k % 2 == 1) {
              count = lead.score_live(got, SegmentId(2), live_words, docs);
            } else {
              for (DocId d = lead.doc(); d < docs; d = lead.doc()) {
                const DocId base = d & ~(kWindowSize - 1);
                WindowWords mask;
                for (size_t i = 0; i < kWindowWords; ++i) {
                  const size_t at = base / 64 + i;
                  uint64_t word = ~uint64_t{0};
                  if (with_live) word = at < live_words.size() ? live_words[at] : 0;
                  if (with_excluded && at < excluded_words.size()) word &= ~excluded_words[at];
                  mask[i] = word;
                }
                count += lead.score_window(got, SegmentId(2), &mask, base,
                                           std::min(docs, base + kWindowSize));
                ASSERT_GE(lead.doc(), std::min(docs, base + kWindowSize));
              }
            }
            EXPECT_EQ(lead.doc(), kNoMoreDocs);
            EXPECT_EQ(count, admitted) << "k " << k;
            EXPECT_EQ(got.into_sorted(), want.into_sorted()) << "k " << k;
          }
        }
      }
    }
  }
}

TEST(TermLead, StopsAtTheWindowEndAndAnswersNothingWhenAlreadyPast) {
  std::vector<TestPosting> postings;
  for (DocId d = 0; d < 6000; d += 3) postings.push_back({d, 1});
  const auto list = testing::encode_block_max(postings);
  TermLead lead(PostingCursor::open(list), LeadScoring::of_constant(1.0f));
  TopDocsCollector top(3);
  EXPECT_EQ(lead.score_window(top, SegmentId(1), nullptr, 0, 2048), 683u);  // 0, 3, .. 2046
  EXPECT_EQ(lead.doc(), 2049u);
  // Equal scores: the first three documents stay.
  const std::vector<ScoredDoc> hits = top.into_sorted();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[2].doc, 6u);
  // A window wholly before the lead: nothing counted, nothing moved.
  TopDocsCollector again(3);
  EXPECT_EQ(lead.score_window(again, SegmentId(1), &kFullWindow, 0, 2048), 0u);
  EXPECT_EQ(lead.doc(), 2049u);
  // Catching up over a window without a call of its own.
  EXPECT_EQ(lead.score_window(again, SegmentId(1), nullptr, 4096, 4100), 1u);  // 4098
  EXPECT_EQ(lead.doc(), 4101u);
}

// A fifth varint byte with its high bit set is damage: the list ends there
// and nothing after it is read.
TEST(TermLead, AnOverlongVarintEndsTheList) {
  std::vector<uint8_t> list = testing::encode_plain({{1, 1}, {5, 1}, {9, 1}, {20, 1}});
  // Entries start after the 5-byte header: (1,1) (4,1) (4,1) (11,1); the
  // third gap becomes five bytes of which the last continues.
  std::vector<uint8_t> damaged(list.begin(), list.begin() + 9);
  for (int b : {0x84, 0x80, 0x80, 0x80, 0x80, 0x01, 0x01, 0x0b, 0x01}) {
    damaged.push_back(static_cast<uint8_t>(b));
  }
  TermLead lead(PostingCursor::open(damaged), LeadScoring::of_constant(1.0f));
  TopDocsCollector top(10);
  EXPECT_EQ(lead.score_window(top, SegmentId(1), nullptr, 0, 100), 2u);
  EXPECT_EQ(lead.doc(), kNoMoreDocs);
  EXPECT_TRUE(lead.corrupted());
}

}  // namespace
}  // namespace kest::scoring
