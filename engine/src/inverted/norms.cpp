#include "inverted/norms.h"

// Norms run: u16 field id | u32 count c | c norm bytes, one per document |
// u32 documents with a byte other than 0 | u64 sum of the decoded lengths.
//
// Readers that predate the totals take c bytes after the count and ignore
// the rest, so a run with totals reads there as it did; a run without them
// (written before) ends after its bytes.

#include <algorithm>
#include <string>

#include "core/bytes.h"

namespace kest::inverted::norms {

NormTotals total_norms(std::span<const uint8_t> norms) {
  KEST_CHECK(norms.size() <= UINT32_MAX);
  uint64_t counts[256] = {};
  for (uint8_t b : norms) ++counts[b];
  NormTotals out;
  for (unsigned b = 1; b < 256; ++b) {
    out.present += static_cast<uint32_t>(counts[b]);
    out.length += counts[b] * decode_norm(static_cast<uint8_t>(b));
  }
  return out;
}

Result<std::optional<NormTotals>> decode_totals(std::span<const uint8_t> after, uint32_t count) {
  if (after.empty()) return std::optional<NormTotals>();
  if (after.size() != kNormTotalsSize) {
    return KestError::corrupted("field norms totals take " + std::to_string(after.size()) +
                                " bytes, not " + std::to_string(kNormTotalsSize));
  }
  const NormTotals t{load_le32(after.data()), load_le64(after.data() + 4)};
  // Every present document has a length of at least 1 and at most what the
  // largest byte decodes to; no total outside that range comes from a run.
  const uint64_t most = uint64_t{t.present} * decode_norm(255);
  if (t.present > count || t.length < t.present || t.length > most) {
    return KestError::corrupted("field norms totals of " + std::to_string(t.present) +
                                " documents and length " + std::to_string(t.length) +
                                " do not fit " + std::to_string(count) + " norms");
  }
  return std::optional<NormTotals>(t);
}

std::vector<uint8_t> FieldNormsWriter::finish() const {
  KEST_CHECK(norms_.size() <= UINT32_MAX);
  std::vector<uint8_t> out(kNormsHeaderSize + norms_.size() + kNormTotalsSize);
  store_le16(out.data(), field_.value);
  store_le32(out.data() + 2, static_cast<uint32_t>(norms_.size()));
  std::copy(norms_.begin(), norms_.end(), out.begin() + kNormsHeaderSize);
  const NormTotals totals = total_norms(norms_);
  uint8_t* at = out.data() + kNormsHeaderSize + norms_.size();
  store_le32(at, totals.present);
  store_le64(at + 4, totals.length);
  return out;
}

Result<FieldNormsReader> FieldNormsReader::open(std::span<const uint8_t> run) {
  if (run.size() < kNormsHeaderSize) return KestError::corrupted("field norms truncated");
  const uint32_t count = load_le32(run.data() + 2);
  if (run.size() - kNormsHeaderSize < count) return KestError::corrupted("field norms truncated");
  return FieldNormsReader(FieldId(load_le16(run.data())), run.subspan(kNormsHeaderSize, count));
}

}  // namespace kest::inverted::norms
