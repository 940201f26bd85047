#include "query/multi_term/multi_term_supplier.h"

#include <utility>

#include "query/term_union.h"
#include "segment/segment_reader.h"

namespace kest::query::multi_term {

bool ConstantScoreMultiTermSupplier::use_bitset() const noexcept {
  return union_read(union_shape(raw()), UnionUse::as_scorer()) == UnionRead::WholeBits;
}

Result<std::optional<uint64_t>> ConstantScoreMultiTermSupplier::bulk_score(
    const segment::SegmentReader& segment, scoring::TopDocsCollector& collector,
    SegmentId segment_id) {
  return std::optional<uint64_t>(
      collect_raw_union(raw(), segment.live_docs(), collector, segment_id));
}

Result<std::unique_ptr<scoring::Scorer>> ConstantScoreMultiTermSupplier::scorer() && {
  return raw_union_scorer(raw());
}

}  // namespace kest::query::multi_term
