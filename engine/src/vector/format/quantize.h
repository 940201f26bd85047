#pragma once

// int8 scalar quantization of one graph's vectors: per-dimension minimum and
// step, one byte per component, and the approximate distance of a stored
// vector to a query computed from the bytes. The stored form (the int8 block)
// is in this pair too.

#include <cstdint>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "vector/kernels/line_aligned.h"

namespace kest::vector {

// How a field keeps its vectors for the walk besides the floats: not at
// all, or as int8 codes.
enum class Quantization : uint8_t { None = 0, Int8 = 1 };

// A query reshaped for the codes: the per-dimension scale and minimum are
// folded in once so that each stored vector costs one byte-by-float kernel.
struct PreparedQuery {
  std::vector<float> adjusted;  // length min(query length, dims)
  float offset = 0;
};

// Σ codes[j]·q[j] over the shorter of the two, in 32-bit floats.
float dot_u8_f32(std::span<const uint8_t> codes, std::span<const float> q);
// Σ (scales[j]·codes[j] − q[j])² over the shortest of the three (no root).
float l2_u8_f32(std::span<const uint8_t> codes, std::span<const float> scales,
                std::span<const float> q);

// One row's codes under the given per-dimension mins and scales, written to
// out (dims bytes), and the norm of the vector they decode to.
float encode_int8_row(const float* row, const float* mins, const float* scales, uint64_t dims,
                      uint8_t* out);

struct QuantizedVectors {
  LineVector<uint8_t> codes;  // count × dims, row-major by ordinal
  std::vector<float> mins;     // dims
  std::vector<float> scales;   // dims; 0 where every vector has one value
  std::vector<float> norms;    // count: norm of each dequantised vector
  uint64_t dims = 0;
  uint64_t count = 0;
  uint8_t metric = 0;

  // vectors holds count rows of dims floats; an empty list gives dims 0.
  static QuantizedVectors quantize(std::span<const float> vectors, uint64_t dims,
                                   uint64_t count, uint8_t metric);

  PreparedQuery prepare_query(std::span<const float> query) const;

  // The distance of stored vector i to a prepared query, chosen by metric.
  float approx_distance(uint64_t i, const PreparedQuery& q) const;

  // The int8 block, appended to out.
  void write(ByteWriter& out) const;
  // The length of what write writes.
  uint64_t byte_size() const {
    return 9 + 4 * (mins.size() + scales.size() + norms.size()) + codes.size();
  }
  // Reads one int8 block (bytes after the codes are ignored). Damage is
  // IndexCorrupted; nothing is allocated before the sizes are checked.
  static Result<QuantizedVectors> from_bytes(std::span<const uint8_t> block);

  bool operator==(const QuantizedVectors&) const = default;
};

}  // namespace kest::vector
