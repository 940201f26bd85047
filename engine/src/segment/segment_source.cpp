#include "segment/segment_source.h"

#include <utility>

#include "core/check.h"

namespace kest::segment {

SegmentSource::SegmentSource(std::vector<uint8_t> bytes)
    : memory_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}

SegmentSource::SegmentSource(std::shared_ptr<const storage::StoredBlob> blob)
    : blob_(std::move(blob)) {
  KEST_CHECK(blob_ != nullptr);
}

uint64_t SegmentSource::size() const noexcept {
  return memory_ != nullptr ? memory_->size() : blob_->size();
}

Result<SharedBytes> SegmentSource::read(uint64_t offset, uint64_t length) const {
  KEST_CHECK(offset <= size() && length <= size() - offset);
  if (memory_ != nullptr) {
    return SharedBytes{memory_, std::span<const uint8_t>(*memory_).subspan(
                                    static_cast<size_t>(offset), static_cast<size_t>(length))};
  }
  KEST_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, blob_->read(offset, length));
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  const std::span<const uint8_t> view(*owner);
  return SharedBytes{std::move(owner), view};
}

}  // namespace kest::segment
