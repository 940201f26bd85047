#pragma once

// An in-memory scorer over (document, score) postings with per-block bounds,
// for testing the combining scorers against brute-force models.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "scoring/scorer.h"

namespace kest::scoring::testing {

struct Posting {
  DocId doc;
  float score;
};
using PostingList = std::vector<Posting>;

class ListScorer final : public Scorer {
 public:
  // block_size 0: no bounds (every bound keeps the default that tells nothing).
  // calls, when given, counts score() calls. peeks: whether it looks ahead
  // (peek_docs), as the term scorers do.
  ListScorer(PostingList postings, size_t block_size, uint64_t* calls = nullptr,
             bool peeks = false)
      : postings_(std::move(postings)), block_size_(block_size), calls_(calls), peeks_(peeks) {
    non_negative_ = std::all_of(postings_.begin(), postings_.end(),
                                [](const Posting& p) { return p.score >= 0.0f; });
  }

  DocId doc_id() const override { return pos_ < postings_.size() ? postings_[pos_].doc : kNoMoreDocs; }
  DocId next() override {
    if (pos_ < postings_.size()) ++pos_;
    return doc_id();
  }
  DocId advance(DocId target) override {
    while (pos_ < postings_.size() && postings_[pos_].doc < target) ++pos_;
    return doc_id();
  }
  float score() override {
    if (calls_ != nullptr) ++*calls_;
    return postings_[pos_].score;
  }
  size_t peek_docs(std::span<DocId> out) override {
    size_t n = 0;
    while (peeks_ && n < out.size() && pos_ + n < postings_.size()) {
      out[n] = postings_[pos_ + n].doc;
      ++n;
    }
    return n;
  }

  bool scores_non_negative() const override { return non_negative_; }

  float max_score() override {
    if (block_size_ == 0) return kNoBound;
    float m = 0.0f;
    bool any = false;
    for (const Posting& p : postings_) {
      m = any ? std::max(m, p.score) : p.score;
      any = true;
    }
    return m;
  }
  float max_score_within(DocId from, DocId to) override {
    if (block_size_ == 0) return kNoBound;
    float m = 0.0f;
    bool any = false;
    for (size_t b = 0; b * block_size_ < postings_.size(); ++b) {
      const size_t first = b * block_size_;
      const size_t last = std::min(postings_.size(), first + block_size_) - 1;
      const DocId start = b == 0 ? 0 : postings_[first - 1].doc + 1;
      if (start >= to || postings_[last].doc < from || from >= to) continue;
      for (size_t i = first; i <= last; ++i) {
        m = any ? std::max(m, postings_[i].score) : postings_[i].score;
        any = true;
      }
    }
    return any ? m : 0.0f;
  }
  DocId block_end_at(DocId target) override {
    if (block_size_ == 0) return kNoMoreDocs;
    for (size_t b = 0; b * block_size_ < postings_.size(); ++b) {
      const size_t last = std::min(postings_.size(), (b + 1) * block_size_) - 1;
      if (postings_[last].doc >= target) return postings_[last].doc;
    }
    return kNoMoreDocs;
  }

 private:
  PostingList postings_;
  size_t block_size_;
  uint64_t* calls_;
  bool peeks_;
  bool non_negative_ = true;
  size_t pos_ = 0;
};

// A random posting list over documents [0, universe) with the given density.
// Scores are multiples of 1/8 in [lo/8, hi/8], so sums of a few of them are
// exact in 32-bit floats whatever the order of addition.
inline PostingList random_list(std::mt19937_64& rng, DocId universe, double density, int lo,
                               int hi) {
  PostingList out;
  std::bernoulli_distribution take(density);
  std::uniform_int_distribution<int> eighths(lo, hi);
  for (DocId d = 0; d < universe; ++d) {
    if (take(rng)) out.push_back({d, static_cast<float>(eighths(rng)) / 8.0f});
  }
  return out;
}

inline std::vector<std::unique_ptr<Scorer>> make_scorers(const std::vector<PostingList>& lists,
                                                         size_t block_size,
                                                         uint64_t* calls = nullptr) {
  std::vector<std::unique_ptr<Scorer>> out;
  for (const PostingList& l : lists) out.push_back(std::make_unique<ListScorer>(l, block_size, calls));
  return out;
}

struct Hit {
  DocId doc;
  float score;
  bool operator==(const Hit&) const = default;
};

inline std::vector<Hit> drain(Scorer& s) {
  std::vector<Hit> out;
  for (DocId d = s.doc_id(); d != kNoMoreDocs; d = s.next()) out.push_back({d, s.score()});
  return out;
}

}  // namespace kest::scoring::testing
