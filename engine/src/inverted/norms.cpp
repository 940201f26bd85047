#include "inverted/norms.h"

// Norms run: u16 field id | u32 count c | c norm bytes, one per document.

#include <algorithm>

#include "core/bytes.h"

namespace kest::inverted::norms {

std::vector<uint8_t> FieldNormsWriter::finish() const {
  KEST_CHECK(norms_.size() <= UINT32_MAX);
  std::vector<uint8_t> out(kNormsHeaderSize + norms_.size());
  store_le16(out.data(), field_.value);
  store_le32(out.data() + 2, static_cast<uint32_t>(norms_.size()));
  std::copy(norms_.begin(), norms_.end(), out.begin() + kNormsHeaderSize);
  return out;
}

Result<FieldNormsReader> FieldNormsReader::open(std::span<const uint8_t> run) {
  if (run.size() < kNormsHeaderSize) return KestError::corrupted("field norms truncated");
  const uint32_t count = load_le32(run.data() + 2);
  if (run.size() - kNormsHeaderSize < count) return KestError::corrupted("field norms truncated");
  return FieldNormsReader(FieldId(load_le16(run.data())), run.subspan(kNormsHeaderSize, count));
}

}  // namespace kest::inverted::norms
