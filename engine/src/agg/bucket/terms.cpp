#include "agg/bucket/terms.h"

#include <algorithm>
#include <bit>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "agg/bucket/bucket_order.h"
#include "agg/bucket/counts.h"
#include "agg/bucket/terms_collect.h"
#include "agg/column_source.h"
#include "columnar/column_type.h"

namespace kest::agg::bucket {

TermsAggFactory::TermsAggFactory(std::string field, uint64_t size, SubFactories subs,
                                 std::shared_ptr<BucketBudget> budget)
    : field_(std::move(field)), size_(size), subs_(std::move(subs)), budget_(std::move(budget)) {}

Result<std::unique_ptr<Aggregator>> TermsAggFactory::create_collector(
    const segment::SegmentReader& segment) const {
  KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> column,
                        open_field_column(segment, field_));
  if (!column) return make_empty_terms_collector();
  const TermsKeyKind kind = terms_key_kind(column->kind());
  const bool with_subs = !subs_.empty();
  // Arrays over a whole segment's values only at the top level: below it a
  // collector may exist once per parent bucket.
  std::optional<KeySpan> span;
  if (top_level_) {
    switch (kind) {
      case TermsKeyKind::Keyword: {
        const uint32_t n = column->dict().term_count();
        if (n == 0) return make_empty_terms_collector();
        // Counting alone takes one count per ordinal whatever the size;
        // with sub-aggregations each slot also holds a document list.
        if (!with_subs || n <= kMaxDenseCounts) span = KeySpan{0, n};
        break;
      }
      case TermsKeyKind::Integer: {
        // As wide as the segment has documents (bounded); with
        // sub-aggregations each slot also holds a document list.
        uint64_t width = kMaxDenseCounts;
        if (!with_subs) {
          width = std::max(width, std::min<uint64_t>(column->num_docs(), kMaxSegmentDenseCounts));
        }
        span = dense_span(*column, width);
        break;
      }
      case TermsKeyKind::Boolean: span = KeySpan{0, 2}; break;
      case TermsKeyKind::Float: break;
    }
  }
  const uint64_t keep = top_level_ && store_segments_ == 1 ? size_ : kKeepAllTerms;
  return make_terms_collector(std::move(*column), kind, span, with_subs ? &subs_ : nullptr,
                              segment, keep);
}

std::unique_ptr<SubAggregator> TermsAggFactory::create_sub_collector(
    std::shared_ptr<const AggregatorFactory> self, const segment::SegmentReader& segment) const {
  if (!subs_.empty()) return per_bucket_sub_collector(std::move(self));
  Result<std::optional<columnar::ColumnReader>> column = open_field_column(segment, field_);
  if (!column) return failed_sub_collector(column.error());
  return make_terms_sub_agg(std::move(*column));
}

namespace {

// Buckets of equal value across segments: texts by bytes, floats by bit
// pattern (0.0 and -0.0 stay apart), integers and booleans by value; keys of
// two kinds never meet.
uint64_t merge_hash(const BucketKey& key) noexcept {
  const uint64_t kind = key.index();
  if (const auto* s = std::get_if<std::string>(&key)) return std::hash<std::string>()(*s) ^ kind;
  if (const auto* f = std::get_if<double>(&key)) {
    return int_key_hash(std::bit_cast<int64_t>(*f)) ^ kind;
  }
  if (const auto* i = std::get_if<int64_t>(&key)) return int_key_hash(*i) ^ kind;
  return int_key_hash(std::get<bool>(key) ? 1 : 0) ^ kind;
}

bool same_merge_key(const BucketKey& a, const BucketKey& b) noexcept {
  if (a.index() != b.index()) return false;
  if (const auto* s = std::get_if<std::string>(&a)) return *s == std::get<std::string>(b);
  if (const auto* f = std::get_if<double>(&a)) {
    return std::bit_cast<int64_t>(*f) == std::bit_cast<int64_t>(std::get<double>(b));
  }
  if (const auto* i = std::get_if<int64_t>(&a)) return *i == std::get<int64_t>(b);
  if (const auto* t = std::get_if<bool>(&a)) return *t == std::get<bool>(b);
  return false;
}

struct MergeEntry {
  BucketKey key;
  uint64_t count = 0;
  uint64_t hash = 0;
  std::map<std::string, std::vector<AggregationResult>> subs;
};

// Whether a list is in the terms order without two equal keys, as every
// segment's result is: then it is its own merge.
bool in_terms_order(const std::vector<Bucket>& buckets) {
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (std::holds_alternative<RangeKey>(buckets[i].key)) return false;
    if (i == 0) continue;
    const Bucket& a = buckets[i - 1];
    const Bucket& b = buckets[i];
    if (!terms_before(a.doc_count, a.key, b.doc_count, b.key)) return false;
  }
  return true;
}

}  // namespace

Result<AggregationResult> TermsAggFactory::cut_and_merge_subs(std::vector<Bucket> buckets) const {
  if (buckets.size() > size_) buckets.resize(static_cast<size_t>(size_));
  KEST_TRY(budget_->charge(buckets.size(), "terms on '" + field_ + "'"));
  for (Bucket& b : buckets) {
    if (b.subs.empty()) continue;
    std::map<std::string, std::vector<AggregationResult>> gathered;
    for (auto& [name, sub] : b.subs) gathered[name].push_back(std::move(sub));
    KEST_ASSIGN_OR_RETURN(b.subs, merge_sub_aggs_by_name(subs_, std::move(gathered)));
  }
  return AggregationResult{BucketResult{std::move(buckets)}};
}

Result<AggregationResult> TermsAggFactory::merge_results(
    std::vector<AggregationResult> results) const {
  size_t total = 0;
  size_t lists = 0;
  BucketResult* only = nullptr;
  for (AggregationResult& r : results) {
    if (auto* b = std::get_if<BucketResult>(&r.result)) {
      total += b->buckets.size();
      ++lists;
      only = b;
    }
  }
  // One segment's buckets (a store merged to one segment, or one parent
  // bucket's sub-results) are already merged and ordered.
  if (lists == 1 && in_terms_order(only->buckets)) {
    return cut_and_merge_subs(std::move(only->buckets));
  }
  // Open addressing over entry indexes (0 = empty), at most half full; sized
  // by the buckets handed in, never by `size`.
  size_t capacity = 16;
  while (capacity < 2 * total) capacity *= 2;
  std::vector<uint32_t> table(capacity, 0);
  const size_t mask = capacity - 1;
  std::vector<MergeEntry> entries;
  for (AggregationResult& r : results) {
    auto* buckets = std::get_if<BucketResult>(&r.result);
    if (buckets == nullptr) continue;
    for (Bucket& b : buckets->buckets) {
      if (std::holds_alternative<RangeKey>(b.key)) continue;  // not a terms bucket
      const uint64_t h = merge_hash(b.key);
      size_t i = static_cast<size_t>(h) & mask;
      while (table[i] != 0) {
        const MergeEntry& e = entries[table[i] - 1];
        if (e.hash == h && same_merge_key(e.key, b.key)) break;
        i = (i + 1) & mask;
      }
      if (table[i] == 0) {
        entries.push_back(MergeEntry{std::move(b.key), 0, h, {}});
        table[i] = static_cast<uint32_t>(entries.size());
      }
      MergeEntry& e = entries[table[i] - 1];
      e.count += b.doc_count;
      for (auto& [name, sub] : b.subs) e.subs[name].push_back(std::move(sub));
    }
  }
  table = {};
  // The terms order, ties that key_cmp cannot separate in first-seen order:
  // a strict total order, so selecting the first `size` and sorting only
  // them gives what a stable sort of everything would.
  std::vector<uint32_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  const auto before = [&entries](uint32_t x, uint32_t y) {
    const MergeEntry& a = entries[x];
    const MergeEntry& b = entries[y];
    if (terms_before(a.count, a.key, b.count, b.key)) return true;
    if (terms_before(b.count, b.key, a.count, a.key)) return false;
    return x < y;
  };
  if (order.size() > size_) {
    const auto keep = static_cast<ptrdiff_t>(size_);
    std::partial_sort(order.begin(), order.begin() + keep, order.end(), before);
    order.resize(static_cast<size_t>(size_));
  } else {
    std::sort(order.begin(), order.end(), before);
  }
  KEST_TRY(budget_->charge(order.size(), "terms on '" + field_ + "'"));
  BucketResult out;
  out.buckets.reserve(order.size());
  for (uint32_t i : order) {
    MergeEntry& e = entries[i];
    Bucket merged{std::move(e.key), e.count, {}};
    if (!e.subs.empty()) {
      KEST_ASSIGN_OR_RETURN(merged.subs, merge_sub_aggs_by_name(subs_, std::move(e.subs)));
    }
    out.buckets.push_back(std::move(merged));
  }
  return AggregationResult{std::move(out)};
}

}  // namespace kest::agg::bucket
