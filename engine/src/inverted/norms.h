#pragma once

// Field length norms: one byte per document and field. Lengths up to 24 are
// exact; longer ones keep a 4-bit mantissa under an exponent, so the byte
// grows with the length and saturates at 255 (376,832 tokens and more).
// Byte 0 means the document has no value in the field.

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/result.h"

namespace kest::inverted::norms {

// Lengths up to this are stored as themselves.
inline constexpr uint32_t kExactNormLimit = 24;
// u16 field id + u32 count.
inline constexpr size_t kNormsHeaderSize = 6;

constexpr uint8_t encode_norm(uint32_t length) {
  if (length <= kExactNormLimit) return static_cast<uint8_t>(length);
  const auto shift = static_cast<uint32_t>(std::bit_width(length)) - 5;
  const uint32_t code = ((shift << 4) | ((length >> shift) & 15u)) + kExactNormLimit;
  return static_cast<uint8_t>(code > 255 ? 255 : code);
}

// Every byte decodes, also the bytes 25 to 32 that encoding never produces.
constexpr uint32_t decode_norm(uint8_t norm) {
  if (norm <= kExactNormLimit) return norm;
  const uint32_t q = norm - kExactNormLimit;
  return (16u | (q & 15u)) << (q >> 4);
}

// What collection statistics need of a run: the documents with a value (a
// byte other than 0) and the sum of every document's decoded length, exactly
// as summing the bytes gives them. Runs carry them after their bytes, so that
// a first query weighs a field without reading every norm of it; runs written
// before they were kept carry nothing there.
struct NormSums {
  uint64_t present = 0;
  uint64_t length = 0;

  bool operator==(const NormSums&) const = default;
};
// Stored as a u32 present count + u64 length sum.
inline constexpr size_t kNormTotalsSize = 12;

// The totals of these norm bytes, counted by byte value (AVX2 where the
// machine has it). REQUIRES: fewer than 2^32 of them.
NormSums sum_norms(std::span<const uint8_t> norms);
namespace detail {
// The portable form, which sum_norms uses where the machine lacks AVX2.
NormSums sum_norms_scalar(std::span<const uint8_t> norms);
}  // namespace detail

// The totals stored after a run of `count` norm bytes, from the bytes that
// follow them to the run's end: none when there are none (a run written
// before totals were kept). IndexCorrupted "field norms totals ..." when
// they are not exactly 12 bytes, or could not be the totals of `count`
// bytes: more present documents than bytes, or a length sum below one or
// above the largest length per present document.
Result<std::optional<NormSums>> decode_totals(std::span<const uint8_t> after, uint32_t count);

// Collects a field's norm bytes, one per document in document order.
class FieldNormsWriter {
 public:
  explicit FieldNormsWriter(FieldId field) : field_(field) {}
  FieldNormsWriter(FieldId field, std::vector<uint8_t> norms)
      : field_(field), norms_(std::move(norms)) {}

  void push(uint8_t norm) { norms_.push_back(norm); }
  void push_length(uint32_t length) { norms_.push_back(encode_norm(length)); }

  // The norms run: u16 field id, u32 count, the bytes, their totals.
  // REQUIRES: fewer than 2^32 documents.
  std::vector<uint8_t> finish() const;

 private:
  FieldId field_;
  std::vector<uint8_t> norms_;
};

// A view of a norms run; the bytes must outlive it.
class FieldNormsReader {
 public:
  // IndexCorrupted "field norms truncated" when the run is shorter than 6
  // bytes or than 6 + its count. What follows the count's bytes (the
  // totals) is not looked at.
  static Result<FieldNormsReader> open(std::span<const uint8_t> run);

  FieldId field() const noexcept { return field_; }
  uint32_t count() const noexcept { return static_cast<uint32_t>(norms_.size()); }
  // REQUIRES: doc < count().
  uint8_t norm(DocId doc) const noexcept { return norms_[doc]; }
  // 0 (no value) for a document at or beyond the count.
  uint8_t norm_or_zero(DocId doc) const noexcept { return doc < norms_.size() ? norms_[doc] : 0; }
  std::span<const uint8_t> bytes() const noexcept { return norms_; }

 private:
  FieldNormsReader(FieldId field, std::span<const uint8_t> norms)
      : field_(field), norms_(norms) {}

  FieldId field_;
  std::span<const uint8_t> norms_;
};

// A field's norms run against its mapping and its segment, as every reader
// checks it before the run is used, a query at the field's first use and
// the merge for each source alike: a run exactly when the field is mapped
// with norms (a run missing or extra would score the field by other lengths
// than every other segment does), holding one norm per document (scorers
// read a norm for every document they meet, without a bound check of their
// own). IndexCorrupted "segment {} field {} ({}) is mapped with norms but
// its entry has none", "... is mapped without norms but its entry carries
// them", "segment {} field {} ({}) holds {} norms for {} documents", the
// segment in its debug form.
Result<void> check_run(SegmentId segment, FieldId field, std::string_view name,
                       bool mapped_with_norms, const std::optional<FieldNormsReader>& run,
                       uint32_t doc_count);

}  // namespace kest::inverted::norms
