/*
 * Serves a segment's bytes either from an in-memory vector or from a stored blob read by range on
 * demand; each constructor sets exactly one of memory_ and blob_. read hands out a view into the
 * shared vector, or fills a freshly allocated buffer through read_into, which only serves blob
 * sources. The SharedBytes owner keeps that storage alive for as long as the view is held.
 */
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
  // Written as length <= size() - offset rather than offset + length <= size(), so a huge length
  // cannot wrap around and pass the check.
  KEST_CHECK(offset <= size() && length <= size() - offset);
  if (memory_ != nullptr) {
    // No copy is made: the owner is memory_ itself, so the view stays valid even after this source
    // is gone.
    return SharedBytes{memory_, std::span<const uint8_t>(*memory_).subspan(
                                    static_cast<size_t>(offset), static_cast<size_t>(length))};
  }
  // Not zeroed first: the read overwrites every byte, and a component can be
  // most of a large segment.
  const auto n = static_cast<size_t>(length);
  std::shared_ptr<uint8_t[]> buffer = std::make_shared_for_overwrite<uint8_t[]>(n);
  KEST_TRY(read_into(offset, std::span<uint8_t>(buffer.get(), n)));
  // The view is taken before the buffer is moved into the owner.
  const std::span<const uint8_t> view(buffer.get(), n);
  return SharedBytes{std::move(buffer), view};
}

Result<void> SegmentSource::read_into(uint64_t offset, std::span<uint8_t> out) const {
  KEST_CHECK(blob_ != nullptr && offset <= size() && out.size() <= size() - offset);
  return blob_->read(offset, out);
}

}  // namespace kest::segment
