#include "agg/bucket/terms.h"

#include <algorithm>
#include <bit>
#include <map>
#include <string>
#include <unordered_map>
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
      case TermsKeyKind::Integer: span = dense_span(*column); break;
      case TermsKeyKind::Boolean: span = KeySpan{0, 2}; break;
      case TermsKeyKind::Float: break;
    }
  }
  return make_terms_collector(std::move(*column), kind, span, with_subs ? &subs_ : nullptr,
                              segment);
}

std::unique_ptr<SubAggregator> TermsAggFactory::create_sub_collector(
    std::shared_ptr<const AggregatorFactory> self, const segment::SegmentReader& segment) const {
  if (!subs_.empty()) return per_bucket_sub_collector(std::move(self));
  Result<std::optional<columnar::ColumnReader>> column = open_field_column(segment, field_);
  if (!column) return make_failed_sub_agg(column.error());
  return make_terms_sub_agg(std::move(*column));
}

namespace {

// Buckets of equal value across segments: texts by bytes, floats by bit
// pattern (0.0 and -0.0 stay apart), integers and booleans by value; keys of
// two kinds never meet.
struct MergeKey {
  uint8_t kind = 0;
  int64_t bits = 0;
  std::string text;

  bool operator==(const MergeKey&) const = default;
};

struct MergeKeyHash {
  size_t operator()(const MergeKey& k) const noexcept {
    if (k.kind == 1) return std::hash<std::string>()(k.text);
    return static_cast<size_t>(int_key_hash(k.bits) ^ k.kind);
  }
};

std::optional<MergeKey> merge_key(BucketKey& key) {
  MergeKey out;
  out.kind = static_cast<uint8_t>(key.index());
  if (auto* s = std::get_if<std::string>(&key)) {
    out.text = std::move(*s);
  } else if (const auto* f = std::get_if<double>(&key)) {
    out.bits = std::bit_cast<int64_t>(*f);
  } else if (const auto* i = std::get_if<int64_t>(&key)) {
    out.bits = *i;
  } else if (const auto* b = std::get_if<bool>(&key)) {
    out.bits = *b ? 1 : 0;
  } else {
    return std::nullopt;  // range keys are not terms buckets
  }
  return out;
}

struct MergeEntry {
  BucketKey key;
  uint64_t count = 0;
  std::map<std::string, std::vector<AggregationResult>> subs;
};

}  // namespace

Result<AggregationResult> TermsAggFactory::merge_results(
    std::vector<AggregationResult> results) const {
  std::unordered_map<MergeKey, size_t, MergeKeyHash> index;
  std::vector<MergeEntry> entries;
  for (AggregationResult& r : results) {
    auto* buckets = std::get_if<BucketResult>(&r.result);
    if (buckets == nullptr) continue;
    for (Bucket& b : buckets->buckets) {
      BucketKey key = b.key;
      std::optional<MergeKey> mk = merge_key(b.key);
      if (!mk) continue;
      const auto [it, fresh] = index.try_emplace(std::move(*mk), entries.size());
      if (fresh) entries.push_back(MergeEntry{std::move(key), 0, {}});
      MergeEntry& e = entries[it->second];
      e.count += b.doc_count;
      for (auto& [name, sub] : b.subs) e.subs[name].push_back(std::move(sub));
    }
  }
  index.clear();
  // The terms order on the entries, stable over first-seen order; only the
  // first `size` are kept and only they get their sub-results merged.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&entries](size_t x, size_t y) {
    return terms_before(entries[x].count, entries[x].key, entries[y].count, entries[y].key);
  });
  if (order.size() > size_) order.resize(static_cast<size_t>(size_));
  KEST_TRY(budget_->charge(order.size(), "terms on '" + field_ + "'"));
  BucketResult out;
  out.buckets.reserve(order.size());
  for (size_t i : order) {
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
