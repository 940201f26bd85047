#include "agg/tdigest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>

#include "agg/numbers.h"
#include "core/bytes.h"

namespace kest::agg {

namespace {

// NaN means (from adding opposite infinities) sort after every number. A
// function object, so the sorts inline it.
struct MeanBefore {
  bool operator()(const Centroid& a, const Centroid& b) const noexcept {
    if (a.mean < b.mean) return true;
    // Not below: only a number before a NaN still comes first.
    return !std::isnan(a.mean) && std::isnan(b.mean);
  }
};
constexpr MeanBefore mean_before{};

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// Unsigned keys in the order of MeanBefore: negatives flipped, positives
// with the sign bit set, every NaN last.
uint64_t order_key(double v) noexcept {
  if (std::isnan(v)) return UINT64_MAX;
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

double from_order_key(uint64_t key) noexcept {
  if (key == UINT64_MAX) return std::numeric_limits<double>::quiet_NaN();
  return std::bit_cast<double>((key >> 63) != 0 ? key & ~(uint64_t{1} << 63) : ~key);
}

// Sorts unit-weight centroids by mean with an LSD radix sort over the order
// keys, skipping the byte positions where every key agrees: a comparison
// sort of a few hundred random means mispredicts about every other branch
// and was most of the digest's cost per value.
void radix_sort_units(std::span<Centroid> tail, std::vector<uint64_t>& keys,
                      std::vector<uint64_t>& scratch) {
  const size_t n = tail.size();
  if (n < 2) return;
  keys.resize(n);
  scratch.resize(n);
  for (size_t i = 0; i < n; ++i) keys[i] = order_key(tail[i].mean);
  uint32_t counts[8][256] = {};
  for (uint64_t k : keys) {
    for (int b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xff];
  }
  for (int b = 0; b < 8; ++b) {
    uint32_t* c = counts[b];
    if (c[(keys[0] >> (8 * b)) & 0xff] == n) continue;  // one digit for all
    uint32_t sum = 0;
    for (int d = 0; d < 256; ++d) {
      const uint32_t here = c[d];
      c[d] = sum;
      sum += here;
    }
    for (uint64_t k : keys) scratch[c[(k >> (8 * b)) & 0xff]++] = k;
    keys.swap(scratch);
  }
  for (size_t i = 0; i < n; ++i) tail[i] = {from_order_key(keys[i]), 1.0};
}

// The weighted mean of two neighbours, kept between their means: rounding
// could otherwise carry it past a neighbour, and the next compression merges
// the centroids it left as a list that is sorted already.
double merged_mean(const Centroid& a, const Centroid& b, double weight) noexcept {
  const double mean = (a.mean * a.weight + b.mean * b.weight) / weight;
  if (mean < a.mean) return a.mean;
  if (mean > b.mean) return b.mean;
  return mean;
}

}  // namespace

void TDigest::add(double value) {
  centroids_.push_back({value, 1.0});
  total_ += 1.0;
  maybe_compress();
}

void TDigest::maybe_compress() {
  const uint64_t absolute = saturating_u64(compression_ * 5);
  const uint64_t relative = uint64_t{compressed_size_} * 2;
  if (centroids_.size() > std::max(absolute, relative)) compress();
}

void TDigest::merge(const TDigest& other) {
  unit_tail_ = false;
  centroids_.insert(centroids_.end(), other.centroids_.begin(), other.centroids_.end());
  total_ += other.total_;
  compress();
}

void TDigest::compress() {
  if (centroids_.size() <= 1) {
    compressed_size_ = centroids_.size();
    return;
  }
  // The centroids the previous compression left are sorted already: only
  // the appended ones are sorted, then merged in (both steps stable, so the
  // order is that of a stable sort of the whole list).
  const size_t sorted = std::min(compressed_size_, centroids_.size());
  const auto middle = centroids_.begin() + static_cast<std::ptrdiff_t>(sorted);
  if (unit_tail_) {
    radix_sort_units(std::span<Centroid>(middle, centroids_.end()), keys_, keys_scratch_);
  } else {
    std::stable_sort(middle, centroids_.end(), mean_before);
  }
  if (sorted != 0) {
    // std::merge takes the earlier range first on ties, as a stable sort of
    // the whole list would.
    scratch_.resize(centroids_.size());
    std::merge(centroids_.begin(), middle, middle, centroids_.end(), scratch_.begin(),
               mean_before);
    centroids_.swap(scratch_);
  }
  unit_tail_ = true;
  // Until the digest is full every value keeps its own centroid, so small
  // inputs are answered exactly.
  if (centroids_.size() <= saturating_u64(compression_ * 5)) {
    compressed_size_ = centroids_.size();
    return;
  }
  // A centroid may hold about total / compression x sqrt(q (1 - q)) values
  // (half a percent of the values at the median for compression 100): its
  // share of the ranks, not its weight, is bounded, so the rank error is the
  // same at every input size while about compression x pi centroids remain.
  const double scale = compression_ >= 1 ? compression_ : 1;
  size_t out = 0;
  Centroid current = centroids_[0];
  double cum = 0;
  for (size_t i = 1; i < centroids_.size(); ++i) {
    const Centroid next = centroids_[i];
    const double w = current.weight + next.weight;
    const double q = std::clamp((cum + w / 2) / total_, 0.0, 1.0);
    double limit = total_ * std::sqrt(q * (1 - q)) / scale;
    if (!(limit >= 1)) limit = 1;
    if (w <= limit) {
      current.mean = merged_mean(current, next, w);
      current.weight = w;
    } else {
      centroids_[out++] = current;
      cum += current.weight;
      current = next;
    }
  }
  centroids_[out++] = current;
  centroids_.resize(out);
  compressed_size_ = out;
}

// Centroid i stands for the ranks around its centre, the weight before it
// plus half its own; percent p asks for rank p / 100 x (n - 1) counted from
// the first centre. With unit weights this is the exact percentile,
// interpolated linearly between the two nearest values.
std::vector<double> TDigest::quantiles(std::span<const double> percents) const {
  std::vector<double> out(percents.size(), 0.0);
  if (centroids_.empty()) return out;
  if (centroids_.size() == 1) {
    std::fill(out.begin(), out.end(), centroids_[0].mean);
    return out;
  }
  double total = 0;
  for (const Centroid& c : centroids_) total += c.weight;
  // Ascending percents walk the centroids once, however many are asked.
  std::vector<uint32_t> order(percents.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return percents[a] < percents[b] || (!std::isnan(percents[a]) && std::isnan(percents[b]));
  });
  size_t i = 0;
  double centre = centroids_[0].weight / 2;
  double next_centre = centroids_[0].weight + centroids_[1].weight / 2;
  for (const uint32_t slot : order) {
    const double target = percents[slot] / 100 * (total - 1) + centroids_[0].weight / 2;
    if (!(target > centroids_[0].weight / 2)) {
      out[slot] = centroids_[0].mean;
      continue;
    }
    while (i + 1 < centroids_.size() && next_centre <= target) {
      ++i;
      centre = next_centre;
      if (i + 1 < centroids_.size()) {
        next_centre += (centroids_[i].weight + centroids_[i + 1].weight) / 2;
      }
    }
    if (i + 1 == centroids_.size()) {
      out[slot] = centroids_.back().mean;
      continue;
    }
    const double f = (target - centre) / (next_centre - centre);
    out[slot] = centroids_[i].mean + f * (centroids_[i + 1].mean - centroids_[i].mean);
  }
  return out;
}

double TDigest::quantile(double percent) const { return quantiles({&percent, 1})[0]; }

std::vector<uint8_t> TDigest::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(20 + 16 * centroids_.size());
  put_u64(out, std::bit_cast<uint64_t>(compression_));
  put_u64(out, std::bit_cast<uint64_t>(total_));
  const uint32_t n = static_cast<uint32_t>(centroids_.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  for (const Centroid& c : centroids_) {
    put_u64(out, std::bit_cast<uint64_t>(c.mean));
    put_u64(out, std::bit_cast<uint64_t>(c.weight));
  }
  return out;
}

std::optional<TDigest> TDigest::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 20) return std::nullopt;
  const uint32_t n = static_cast<uint32_t>(bytes[16]) | static_cast<uint32_t>(bytes[17]) << 8 |
                     static_cast<uint32_t>(bytes[18]) << 16 |
                     static_cast<uint32_t>(bytes[19]) << 24;
  if ((bytes.size() - 20) / 16 < n) return std::nullopt;
  TDigest d(std::bit_cast<double>(get_u64(bytes.data())));
  d.total_ = std::bit_cast<double>(get_u64(bytes.data() + 8));
  d.centroids_.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = bytes.data() + 20 + size_t{16} * i;
    d.centroids_[i] = {std::bit_cast<double>(get_u64(p)), std::bit_cast<double>(get_u64(p + 8))};
  }
  // Nothing vouches for the order of foreign bytes: the next compression
  // sorts every centroid.
  d.compressed_size_ = 0;
  d.unit_tail_ = false;
  return d;
}

MetricResult percentiles_result(TDigest digest, std::span<const double> percents,
                                bool with_sketch) {
  MetricResult out;
  if (digest.total_weight() == 0) return out;
  digest.compress();
  const std::vector<double> estimates = digest.quantiles(percents);
  out.values.reserve(percents.size() + 1);
  out.set("count", digest.total_weight());
  // Percents that print alike share one entry, the later estimate winning.
  std::unordered_map<std::string, size_t> entry;
  entry.reserve(percents.size());
  for (size_t i = 0; i < percents.size(); ++i) {
    std::string name = shortest_fixed(percents[i]);
    const auto [at, fresh] = entry.try_emplace(name, out.values.size());
    if (fresh) {
      out.values.emplace_back(std::move(name), estimates[i]);
    } else {
      out.values[at->second].second = estimates[i];
    }
  }
  if (with_sketch) out.sketch = digest.to_bytes();
  return out;
}

}  // namespace kest::agg
