#pragma once

// A t-digest: weighted centroids, appended unsorted and compressed (sorted,
// then, once there are more than 5 x compression of them, neighbours merged
// while their share of the values stays under a limit that shrinks toward
// the tails) as the list grows. Compression is amortised: it runs when
// the centroid count passes both 5 x compression and twice the count the
// previous compression left, so adding n values costs O(n log c) however many
// values a collector sees.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "agg/result.h"

namespace kest::agg {

struct Centroid {
  double mean = 0;
  double weight = 0;
};

class TDigest {
 public:
  explicit TDigest(double compression) : compression_(compression) {}

  void add(double value);
  // Appends another digest's centroids and weight, then compresses.
  void merge(const TDigest& other);
  // Sorts by mean (stable; NaN means last) and merges neighbours.
  void compress();

  // The estimates of the percents, in their order, from the compressed
  // centroids (0 without any), in one pass over the centroids.
  std::vector<double> quantiles(std::span<const double> percents) const;
  double quantile(double percent) const;

  double compression() const noexcept { return compression_; }
  double total_weight() const noexcept { return total_; }
  std::span<const Centroid> centroids() const noexcept { return centroids_; }

  // compression, total weight (f64 LE), count n (u32 LE), n x (mean, weight).
  std::vector<uint8_t> to_bytes() const;
  // None when shorter than 20 bytes or than 20 + 16n; later bytes ignored.
  static std::optional<TDigest> from_bytes(std::span<const uint8_t> bytes);

 private:
  void maybe_compress();

  double compression_;
  double total_ = 0;
  std::vector<Centroid> centroids_;
  // Centroids left by the previous compression.
  size_t compressed_size_ = 0;
  // Whether every centroid after those came from add (weight 1): equal
  // means are then interchangeable, so an unstable sort gives the order a
  // stable one would.
  bool unit_tail_ = true;
  // Reused by every compression, so a collector allocates once.
  std::vector<Centroid> scratch_;
  std::vector<uint64_t> keys_;
  std::vector<uint64_t> keys_scratch_;
};

// No value; "count" and one entry per percent (named by its shortest fixed
// decimal text, a later duplicate winning); {"value": null} for an empty
// digest. with_sketch keeps the compressed digest for merging.
MetricResult percentiles_result(TDigest digest, std::span<const double> percents,
                                bool with_sketch);

}  // namespace kest::agg
