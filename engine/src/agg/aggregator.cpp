/*
 * Default feeding paths of Aggregator: a run, a range or a live bitmap each becomes one collect
 * call per document, in ascending order; the default sub-collector does not look at the segment.
 */
#include "agg/aggregator.h"

#include "agg/sub_agg.h"

namespace kest::agg {

void Aggregator::collect_docs(std::span<const DocId> docs) {
  for (DocId d : docs) collect(d);
}

void Aggregator::collect_range(DocId first, DocId end) {
  for (DocId d = first; d < end; ++d) collect(d);
}

void Aggregator::collect_live(std::span<const uint64_t> words) {
  for_each_live(words, [&](DocId d) { collect(d); });
}

std::unique_ptr<SubAggregator> AggregatorFactory::create_sub_collector(
    std::shared_ptr<const AggregatorFactory> self, const segment::SegmentReader& segment) const {
  (void)segment;
  return per_bucket_sub_collector(std::move(self));
}

}  // namespace kest::agg
