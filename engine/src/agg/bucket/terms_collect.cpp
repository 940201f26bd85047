#include "agg/bucket/terms_collect.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agg/bucket/bucket_order.h"
#include "agg/bucket/counts.h"
#include "columnar/column_walk.h"

namespace kest::agg::bucket {

using columnar::ColumnReader;
using columnar::ColumnScan;
using columnar::ColumnType;

TermsKeyKind terms_key_kind(ColumnType type) noexcept {
  switch (columnar::value_kind_of(type).value_or(columnar::ValueKind::Keyword)) {
    case columnar::ValueKind::I64: return TermsKeyKind::Integer;
    case columnar::ValueKind::F64: return TermsKeyKind::Float;
    case columnar::ValueKind::Bool: return TermsKeyKind::Boolean;
    case columnar::ValueKind::Keyword: break;
  }
  return TermsKeyKind::Keyword;
}

std::optional<KeySpan> dense_span(const ColumnReader& column, uint64_t max_width) noexcept {
  const std::optional<columnar::NumericStats>& stats = column.stats();
  if (!stats) return std::nullopt;
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // Written so that NaN fails every test.
  if (!(std::fabs(stats->min) < kExact) || !(stats->min <= stats->max) ||
      !(std::fabs(stats->max) < kExact)) {
    return std::nullopt;
  }
  const auto lo = static_cast<int64_t>(stats->min);
  const auto hi = static_cast<int64_t>(stats->max);
  const int64_t length = hi - lo + 1;  // both below 2^53: no overflow
  if (length < 1 || static_cast<uint64_t>(length) > max_width) return std::nullopt;
  return KeySpan{lo, static_cast<uint64_t>(length)};
}

BucketKey terms_bucket_key(const ColumnReader* column, uint32_t ordinal) {
  if (column == nullptr) return std::string("?");
  const std::optional<std::string_view> text = column->ordinal_to_string(ordinal);
  return std::string(text.value_or("?"));
}

namespace {

struct TermsEntry {
  int64_t key;
  uint64_t count;
  size_t bucket;  // the bucket's index in the collector's batch
};

template <typename Policy>
int64_t to_key(typename Policy::Value v) noexcept {
  if constexpr (std::is_same_v<typename Policy::Value, double>) {
    return std::bit_cast<int64_t>(v);  // -0.0 and 0.0, and NaNs, stay apart
  } else {
    return static_cast<int64_t>(v);
  }
}

// Orders entries as sort_buckets_by_count orders their buckets, on the i64
// keys, before any bucket is built: a segment may hold millions of buckets.
// REQUIRES: entries in ascending i64 key order with distinct keys, as every
// count table gives them. For integers, booleans and the ordinals of a
// blocked dictionary (whose terms stand in byte order) that is key order
// already, so a stable sort by count finishes the job; floats sort on their
// numeric order, ties that key_cmp cannot separate (0.0 and -0.0, NaNs)
// keeping the bit-pattern order.
bool float_entry_before(const TermsEntry& a, const TermsEntry& b) noexcept {
  if (a.count != b.count) return a.count > b.count;
  const double x = std::bit_cast<double>(a.key);
  const double y = std::bit_cast<double>(b.key);
  // key_cmp's float order: NaN after every number, -0.0 equal to 0.0.
  const bool xn = std::isnan(x);
  const bool yn = std::isnan(y);
  if (xn != yn) return yn;
  if (!xn && x != y) return x < y;
  return a.key < b.key;
}

bool entry_before(const TermsEntry& a, const TermsEntry& b) noexcept {
  return a.count != b.count ? a.count > b.count : a.key < b.key;
}

// sort_entries of the first `keep` entries only, the rest dropped: the
// orders are strict, so this is a prefix of the full sort.
// REQUIRES: keep < entries.size().
void select_entries(std::vector<TermsEntry>& entries, TermsKeyKind kind, uint64_t keep) {
  const auto middle = entries.begin() + static_cast<ptrdiff_t>(keep);
  if (kind == TermsKeyKind::Float) {
    std::partial_sort(entries.begin(), middle, entries.end(), float_entry_before);
  } else {
    std::partial_sort(entries.begin(), middle, entries.end(), entry_before);
  }
  entries.resize(static_cast<size_t>(keep));
}

void sort_entries(std::vector<TermsEntry>& entries, TermsKeyKind kind) {
  if (kind == TermsKeyKind::Float) {
    std::sort(entries.begin(), entries.end(), float_entry_before);
    return;
  }
  uint64_t top = 0;
  for (const TermsEntry& e : entries) top = std::max(top, e.count);
  if (top > 4 * uint64_t{entries.size()} + 1024) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TermsEntry& a, const TermsEntry& b) { return a.count > b.count; });
    return;
  }
  // Counts are small next to the number of entries (most distinct values of
  // a large column occur a few times): a counting sort, highest count first.
  std::vector<size_t> start(static_cast<size_t>(top) + 2, 0);
  for (const TermsEntry& e : entries) ++start[static_cast<size_t>(top - e.count) + 1];
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<TermsEntry> out(entries.size());
  for (const TermsEntry& e : entries) out[start[static_cast<size_t>(top - e.count)]++] = e;
  entries = std::move(out);
}

// The segment's buckets from (key, count) entries: keys by kind, sub-results
// from the batch, in terms order; only the first `keep` where the order is
// known before keys are built (all but keyword dictionaries not in byte
// order). Damage met decoding a keyword dictionary is the result's error; a
// term that a seek cannot read is "?".
Result<AggregationResult> build_result(ColumnReader* column, TermsKeyKind kind,
                                       std::vector<TermsEntry> entries, SubAggBatch* batch,
                                       uint64_t keep = kKeepAllTerms) {
  BucketResult out;
  const bool blocked =
      column != nullptr && column->dict().form() == columnar::KeywordDict::Form::Blocked;
  const bool sorted = kind != TermsKeyKind::Keyword || blocked;
  if (sorted && keep < entries.size()) select_entries(entries, kind, keep);
  // A seek reads up to kTermsPerBlock terms; decoding the whole dictionary
  // pays off only when the buckets are that many times fewer than the terms.
  // Collectors made per parent bucket hold few buckets of a large dictionary
  // and would otherwise decode all of it once per parent bucket.
  if (kind == TermsKeyKind::Keyword && blocked && !entries.empty() &&
      entries.size() * columnar::kTermsPerBlock / 2 >= column->dict().term_count()) {
    KEST_TRY(column->dict().terms());
  }
  if (sorted) sort_entries(entries, kind);
  out.buckets.reserve(entries.size());
  for (const TermsEntry& e : entries) {
    Bucket b;
    switch (kind) {
      case TermsKeyKind::Keyword:
        b.key = terms_bucket_key(column, static_cast<uint32_t>(e.key));
        break;
      case TermsKeyKind::Integer: b.key = e.key; break;
      case TermsKeyKind::Float: b.key = std::bit_cast<double>(e.key); break;
      case TermsKeyKind::Boolean: b.key = e.key != 0; break;
    }
    b.doc_count = e.count;
    if (batch != nullptr) {
      KEST_ASSIGN_OR_RETURN(b.subs, batch->finish_bucket(e.bucket));
    }
    out.buckets.push_back(std::move(b));
  }
  if (!sorted) sort_buckets_by_count(out.buckets);
  return AggregationResult{std::move(out)};
}

// ---- Count tables: where a collector's keys are counted.

// An array over a known span (keys outside it are damage and skipped).
class DenseTable {
 public:
  explicit DenseTable(KeySpan span) : base_(span.base), counts_(span.width) {}
  // The slot of key, or -1 outside the span.
  int64_t slot(int64_t key) const noexcept {
    int64_t p = 0;
    if (__builtin_sub_overflow(key, base_, &p)) return -1;
    return static_cast<uint64_t>(p) < counts_.size() ? p : -1;
  }
  void add(int64_t key, DocId) noexcept {
    const int64_t p = slot(key);
    if (p >= 0) ++counts_[static_cast<size_t>(p)];
  }
  // The entries in ascending key order; only the first `keep` of the terms
  // order (count descending, key ascending) when keep is small next to the
  // span, chosen while scanning so that a wide span never turns into a list
  // of every key.
  std::vector<TermsEntry> take(uint64_t keep) const {
    std::vector<TermsEntry> out;
    if (keep >= counts_.size() / 8) {
      for (size_t i = 0; i < counts_.size(); ++i) {
        if (counts_[i] != 0) out.push_back({base_ + static_cast<int64_t>(i), counts_[i], i});
      }
      return out;
    }
    if (keep == 0) return out;
    // A heap whose first entry is the last of those kept.
    out.reserve(static_cast<size_t>(keep));
    for (size_t i = 0; i < counts_.size(); ++i) {
      const uint32_t c = counts_[i];
      if (c == 0 || (out.size() == keep && c < out.front().count)) continue;
      const TermsEntry e{base_ + static_cast<int64_t>(i), c, i};
      if (out.size() < keep) {
        out.push_back(e);
        std::push_heap(out.begin(), out.end(), entry_before);
      } else if (entry_before(e, out.front())) {
        std::pop_heap(out.begin(), out.end(), entry_before);
        out.back() = e;
        std::push_heap(out.begin(), out.end(), entry_before);
      }
    }
    std::sort(out.begin(), out.end(),
              [](const TermsEntry& x, const TermsEntry& y) { return x.key < y.key; });
    return out;
  }
  SubAggBatch* batch() noexcept { return nullptr; }

 protected:
  int64_t base_;
  // A count never exceeds the segment's documents, which DocId bounds.
  std::vector<uint32_t> counts_;
};

// The span's array with one batch bucket per slot.
class DenseSlotTable : public DenseTable {
 public:
  DenseSlotTable(KeySpan span, const SubFactories& subs, const segment::SegmentReader& segment)
      : DenseTable(span), batch_(subs, segment, span.width) {}
  void add(int64_t key, DocId doc) {
    const int64_t p = slot(key);
    if (p < 0) return;
    ++counts_[static_cast<size_t>(p)];
    batch_.record(static_cast<size_t>(p), doc);
  }
  SubAggBatch* batch() noexcept { return &batch_; }

 private:
  SubAggBatch batch_;
};

class HashTable {
 public:
  void add(int64_t key, DocId) { counts_.increment(key); }
  std::vector<TermsEntry> take(uint64_t) {
    std::vector<TermsEntry> out;
    for (const auto& [key, count] : counts_.into_pairs()) out.push_back({key, count, 0});
    return out;
  }
  SubAggBatch* batch() noexcept { return nullptr; }

 private:
  IntCountMap counts_;
};

struct KeyHash {
  size_t operator()(int64_t key) const noexcept { return static_cast<size_t>(int_key_hash(key)); }
};

// Keys to batch buckets in first-seen order.
class HashSlotTable {
 public:
  HashSlotTable(const SubFactories& subs, const segment::SegmentReader& segment)
      : batch_(subs, segment, 0) {}
  void add(int64_t key, DocId doc) {
    const auto [it, fresh] = buckets_.try_emplace(key, counts_.size());
    if (fresh) {
      counts_.push_back(0);
      batch_.add_bucket();
    }
    ++counts_[it->second];
    batch_.record(it->second, doc);
  }
  std::vector<TermsEntry> take(uint64_t) const {
    std::vector<TermsEntry> out;
    out.reserve(buckets_.size());
    for (const auto& [key, b] : buckets_) out.push_back({key, counts_[b], b});
    // Ascending keys, so the result does not follow the map's layout.
    std::sort(out.begin(), out.end(),
              [](const TermsEntry& x, const TermsEntry& y) { return x.key < y.key; });
    return out;
  }
  SubAggBatch* batch() noexcept { return &batch_; }

 private:
  std::unordered_map<int64_t, size_t, KeyHash> buckets_;
  std::vector<uint64_t> counts_;
  SubAggBatch batch_;
};

// ---- Collectors.

// One collector shape for every key kind and table: the scan hands each
// (document, value) to add(), which counts a key once per document (a
// multi-valued document's equal values come together).
template <typename Policy, typename Table, bool kMulti>
class TermsCollector final : public Aggregator {
 public:
  using Value = typename Policy::Value;

  template <typename... TableArgs>
  TermsCollector(ColumnReader column, TermsKeyKind kind, uint64_t keep, TableArgs&&... args)
      : column_(std::move(column)),
        scan_(column_),
        kind_(kind),
        keep_(keep),
        table_(std::forward<TableArgs>(args)...) {
    // Texts outside a blocked dictionary are not in ordinal order: their
    // order is known only once keys are built, so nothing is cut before.
    if (kind_ == TermsKeyKind::Keyword &&
        column_.dict().form() != columnar::KeywordDict::Form::Blocked) {
      keep_ = kKeepAllTerms;
    }
  }

  void collect(DocId doc) override {
    scan_.read_one(doc, [this](DocId d, Value v) { add(d, v); });
  }
  // A run of matches: a walk of its span when they are dense in it, single
  // reads through the running cursor otherwise.
  void collect_docs(std::span<const DocId> docs) override {
    scan_.read_sorted(docs, [&](size_t i, Value v) { add(docs[i], v); });
  }
  void collect_range(DocId first, DocId end) override {
    scan_.read_range(first, end, [this](DocId d, Value v) { add(d, v); });
  }
  void collect_live(std::span<const uint64_t> words) override {
    scan_.walk_live(words, [this](DocId d, Value v) { add(d, v); });
  }
  Result<AggregationResult> finish() override {
    return build_result(&column_, kind_, table_.take(keep_), table_.batch(), keep_);
  }

 private:
  void add(DocId d, Value v) {
    const int64_t key = to_key<Policy>(v);
    if constexpr (kMulti) {
      if (d == last_doc_ && key == last_key_) return;
      last_doc_ = d;
      last_key_ = key;
    }
    table_.add(key, d);
  }

  ColumnReader column_;
  ColumnScan<Policy> scan_;
  TermsKeyKind kind_;
  uint64_t keep_;
  Table table_;
  DocId last_doc_ = UINT32_MAX;
  int64_t last_key_ = 0;
};

class EmptyTermsCollector final : public Aggregator {
 public:
  void collect(DocId) override {}
  void collect_range(DocId, DocId) override {}
  void collect_live(std::span<const uint64_t>) override {}
  Result<AggregationResult> finish() override { return AggregationResult{BucketResult{}}; }
};

template <typename Policy, bool kMulti>
std::unique_ptr<Aggregator> make_for_policy(ColumnReader column, TermsKeyKind kind,
                                            std::optional<KeySpan> span, const SubFactories* subs,
                                            const segment::SegmentReader& segment, uint64_t keep) {
  const bool with_subs = subs != nullptr && !subs->empty();
  if (span && with_subs) {
    return std::make_unique<TermsCollector<Policy, DenseSlotTable, kMulti>>(
        std::move(column), kind, keep, *span, *subs, segment);
  }
  if (span) {
    return std::make_unique<TermsCollector<Policy, DenseTable, kMulti>>(std::move(column), kind,
                                                                        keep, *span);
  }
  if (with_subs) {
    return std::make_unique<TermsCollector<Policy, HashSlotTable, kMulti>>(
        std::move(column), kind, keep, *subs, segment);
  }
  return std::make_unique<TermsCollector<Policy, HashTable, kMulti>>(std::move(column), kind,
                                                                     keep);
}

template <typename Policy>
std::unique_ptr<Aggregator> make_for_policy(ColumnReader column, TermsKeyKind kind,
                                            std::optional<KeySpan> span, const SubFactories* subs,
                                            const segment::SegmentReader& segment, uint64_t keep) {
  if (columnar::is_multi_valued(column.kind())) {
    return make_for_policy<Policy, true>(std::move(column), kind, span, subs, segment, keep);
  }
  return make_for_policy<Policy, false>(std::move(column), kind, span, subs, segment, keep);
}

// ---- Under terms buckets.

template <typename Policy>
class TermsSubAgg final : public SubAggregator {
 public:
  using Value = typename Policy::Value;

  TermsSubAgg(ColumnReader column, TermsKeyKind kind, std::optional<KeySpan> span)
      : column_(std::move(column)),
        scan_(column_),
        kind_(kind),
        multi_(columnar::is_multi_valued(column_.kind())),
        rows_(span) {}

  void collect_batch(const segment::SegmentReader&, uint32_t ordinal,
                     std::span<const DocId> docs) override {
    rows_.ensure_row(ordinal);
    count(docs, [ordinal](size_t) { return ordinal; });
  }

  // One read of the buffer for every parent bucket.
  bool takes_ordered() const noexcept override { return true; }
  void collect_ordered(const segment::SegmentReader&, std::span<const DocId> docs,
                       std::span<const uint32_t> ordinals) override {
    ensure_rows(rows_, ensured_, ordinals);
    count(docs, [ordinals](size_t i) { return ordinals[i]; });
  }

  Result<AggregationResult> finish_bucket(const segment::SegmentReader&,
                                          uint32_t ordinal) override {
    std::vector<TermsEntry> entries;
    for (const auto& [key, count] : rows_.take(ordinal)) entries.push_back({key, count, 0});
    return build_result(&column_, kind_, std::move(entries), nullptr);
  }

 private:
  // Entry i of docs is one document in the bucket row ordinal_of(i); its
  // values count once per key.
  template <typename OrdinalOf>
  void count(std::span<const DocId> docs, OrdinalOf ordinal_of) {
    size_t last = SIZE_MAX;
    int64_t last_key = 0;
    scan_.read_sorted(docs, [&](size_t i, Value v) {
      const int64_t key = to_key<Policy>(v);
      if (multi_) {
        if (i == last && key == last_key) return;
        last = i;
        last_key = key;
      }
      rows_.increment(ordinal_of(i), key);
    });
  }

  ColumnReader column_;
  ColumnScan<Policy> scan_;
  TermsKeyKind kind_;
  bool multi_;
  SubAggRows rows_;
  uint32_t ensured_ = 0;
};

class EmptyTermsSubAgg final : public SubAggregator {
 public:
  void collect_batch(const segment::SegmentReader&, uint32_t, std::span<const DocId>) override {}
  Result<AggregationResult> finish_bucket(const segment::SegmentReader&, uint32_t) override {
    return AggregationResult{BucketResult{}};
  }
};

}  // namespace

std::unique_ptr<Aggregator> make_terms_collector(ColumnReader column, TermsKeyKind kind,
                                                 std::optional<KeySpan> span,
                                                 const SubFactories* subs,
                                                 const segment::SegmentReader& segment,
                                                 uint64_t keep) {
  switch (kind) {
    case TermsKeyKind::Keyword:
      return make_for_policy<columnar::OrdinalValues>(std::move(column), kind, span, subs, segment,
                                                      keep);
    case TermsKeyKind::Float:
      return make_for_policy<columnar::FloatValues>(std::move(column), kind, span, subs, segment,
                                                    keep);
    case TermsKeyKind::Integer:
    case TermsKeyKind::Boolean: break;
  }
  return make_for_policy<columnar::IntegerValues>(std::move(column), kind, span, subs, segment,
                                                  keep);
}

std::unique_ptr<Aggregator> make_empty_terms_collector() {
  return std::make_unique<EmptyTermsCollector>();
}

std::unique_ptr<SubAggregator> make_terms_sub_agg(std::optional<ColumnReader> column) {
  if (!column) return std::make_unique<EmptyTermsSubAgg>();
  const TermsKeyKind kind = terms_key_kind(column->kind());
  switch (kind) {
    case TermsKeyKind::Keyword: {
      const uint32_t n = column->dict().term_count();
      std::optional<KeySpan> span;
      if (n >= 1 && n <= kMaxDenseCounts) span = KeySpan{0, n};
      return std::make_unique<TermsSubAgg<columnar::OrdinalValues>>(std::move(*column), kind, span);
    }
    case TermsKeyKind::Integer: {
      const std::optional<KeySpan> span = dense_span(*column);
      return std::make_unique<TermsSubAgg<columnar::IntegerValues>>(std::move(*column), kind, span);
    }
    case TermsKeyKind::Boolean:
      return std::make_unique<TermsSubAgg<columnar::IntegerValues>>(std::move(*column), kind,
                                                                    KeySpan{0, 2});
    case TermsKeyKind::Float: break;
  }
  return std::make_unique<TermsSubAgg<columnar::FloatValues>>(std::move(*column), kind,
                                                              std::nullopt);
}

}  // namespace kest::agg::bucket
