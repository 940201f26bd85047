/*
 * Builds the read-only snapshot a search binds against and answers lookups over it. A store gets
 * its statistics in one of two ways: they are summed lazily from one share per segment, or they
 * are fixed at construction (given_). Each field's statistics, and the per-segment column rank
 * summaries, are computed once per field and then kept. Later callers on any thread read the kept
 * answer: statistics under a shared lock, rank summaries through a lock-free list that only grows
 * at its head.
 */
#include "search/segment_store.h"

#include <utility>

#include "analysis/analyzer.h"
#include "core/check.h"
#include "mapping/mapping.h"
#include "scoring/field_stats.h"
#include "segment/segment_reader.h"

namespace kest::search {

StoreSegment StoreSegment::of(std::shared_ptr<const segment::SegmentReader> reader) {
  KEST_CHECK(reader != nullptr);
  // The id and count are read into locals before the reader is moved into the entry.
  const SegmentId id = reader->segment_id();
  const uint32_t doc_count = reader->doc_count();
  return StoreSegment{id, doc_count, std::move(reader)};
}

Result<SegmentStore> SegmentStore::create(
    std::vector<std::shared_ptr<const segment::SegmentReader>> readers,
    std::shared_ptr<const mapping::Mapping> mapping,
    std::shared_ptr<const analysis::AnalyzerRegistry> analyzers) {
  std::vector<StoreSegment> segments;
  std::vector<std::shared_ptr<const scoring::SegmentShares>> shares;
  segments.reserve(readers.size());
  shares.reserve(readers.size());
  for (std::shared_ptr<const segment::SegmentReader>& r : readers) {
    // One share per reader, built under this store's mapping, is pushed alongside each segment, so
    // the constructor's size check holds.
    shares.push_back(std::make_shared<const scoring::SegmentShares>(nullptr, mapping.get()));
    segments.push_back(StoreSegment::of(std::move(r)));
  }
  return SegmentStore(std::move(segments), std::move(mapping), std::move(analyzers),
                      std::move(shares));
}

SegmentStore::SegmentStore(std::vector<StoreSegment> segments,
                           std::shared_ptr<const mapping::Mapping> mapping,
                           std::shared_ptr<const analysis::AnalyzerRegistry> analyzers,
                           std::vector<std::shared_ptr<const scoring::SegmentShares>> shares)
    : segments_(std::move(segments)),
      mapping_(std::move(mapping)),
      analyzers_(std::move(analyzers)),
      shares_(std::move(shares)) {
  KEST_CHECK(analyzers_ != nullptr);
  KEST_CHECK(shares_.size() == segments_.size());
  for (const auto& s : shares_) KEST_CHECK(s != nullptr);
}

// This store keeps no shares. That is sound because stats() returns before any share lookup when
// given_ is set.
SegmentStore::SegmentStore(std::vector<StoreSegment> segments,
                           std::shared_ptr<const mapping::Mapping> mapping,
                           std::shared_ptr<const analysis::AnalyzerRegistry> analyzers,
                           std::map<std::string, scoring::FieldStats, std::less<>> field_stats)
    : segments_(std::move(segments)),
      mapping_(std::move(mapping)),
      analyzers_(std::move(analyzers)),
      given_(true) {
  KEST_CHECK(analyzers_ != nullptr);
  // Only given fields are kept. Any other name is answered as unlisted, never computed.
  for (auto& [name, stats] : field_stats) stats_->fields.emplace(name, stats);
}

// Linear scan in snapshot order; with duplicate ids the first entry wins.
const StoreSegment* SegmentStore::find_segment(SegmentId id) const noexcept {
  for (const StoreSegment& s : segments_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const SegmentStore::SegmentRanks* SegmentStore::column_ranks(std::string_view field) const {
  const auto find = [&]() -> const SegmentRanks* {
    for (const RanksEntry* e = ranks_->head.load(std::memory_order_acquire); e != nullptr;
         e = e->next) {
      if (e->field == field) return &e->ranks;
    }
    return nullptr;
  };
  // A double-checked lookup: the lock-free pass serves kept fields, and the second pass under mu
  // stops two makers from building the same field twice.
  if (const SegmentRanks* kept = find()) return kept;
  std::lock_guard lock(ranks_->mu);
  if (const SegmentRanks* kept = find()) return kept;
  auto entry = std::make_unique<RanksEntry>();
  entry->field = std::string(field);
  entry->ranks.reserve(segments_.size());
  bool listed = false;
  for (const StoreSegment& s : segments_) {
    const segment::FieldMeta* meta = s.reader->find_field(field);
    if (meta == nullptr) {
      // A segment without the field keeps a null slot, so slot i stays segment i.
      entry->ranks.emplace_back();
      continue;
    }
    listed = true;
    Result<std::shared_ptr<const columnar::ColumnRanks>> made =
        s.reader->column_ranks(meta->id, true);
    // Returning here drops the half-built entry, so a later call tries the read again.
    if (!made.has_value()) return nullptr;
    entry->ranks.push_back(std::move(*made));
  }
  if (!listed) return nullptr;
  // Only a maker holding mu writes head, so a relaxed load suffices. The release store publishes
  // the entry's contents to the acquire loads in find().
  entry->next = ranks_->head.load(std::memory_order_relaxed);
  const RanksEntry* kept = entry.release();
  ranks_->head.store(kept, std::memory_order_release);
  return &kept->ranks;
}

Result<std::optional<scoring::FieldStats>> SegmentStore::stats(std::string_view field) const {
  {
    std::shared_lock lock(stats_->mu);
    auto it = stats_->fields.find(field);
    // A kept answer may itself be none: an unlisted field is remembered too.
    if (it != stats_->fields.end()) return it->second;
    // When statistics were given, an absent name is unlisted.
    if (given_) return std::optional<scoring::FieldStats>();
  }
  // Summed in segment order, as sum_field_stats does, so that every store
  // over the same segments agrees to the bit.
  scoring::FieldStatsSum sum;
  bool listed = false;
  for (size_t i = 0; i < segments_.size(); ++i) {
    // A share's read error returns at once and nothing is kept, so the next call retries.
    KEST_ASSIGN_OR_RETURN(std::optional<scoring::SegmentFieldStat> share,
                          shares_[i]->get(*segments_[i].reader, mapping_.get(), field));
    if (!share) continue;
    sum.add(*share);
    listed = true;
  }
  // No segment listing the field gives none, not zeroed statistics.
  const std::optional<scoring::FieldStats> out =
      listed ? std::optional<scoring::FieldStats>(sum.result()) : std::nullopt;
  std::unique_lock lock(stats_->mu);
  // try_emplace keeps the first answer stored. When two threads compute the same field
  // concurrently, both return that one value.
  return stats_->fields.try_emplace(std::string(field), out).first->second;
}

Result<scoring::FieldStats> SegmentStore::load_field_stats(std::string_view field) const {
  KEST_ASSIGN_OR_RETURN(std::optional<scoring::FieldStats> found, stats(field));
  // An unlisted field yields a default FieldStats.
  return found.value_or(scoring::FieldStats{});
}

std::optional<scoring::FieldStats> SegmentStore::find_field_stats(std::string_view field) const {
  Result<std::optional<scoring::FieldStats>> found = stats(field);
  // A read error is folded into none, the same as an unlisted field.
  if (!found) return std::nullopt;
  return *found;
}

std::string SegmentStore::resolve_search_analyzer(
    std::string_view field, std::optional<std::string_view> explicit_name) const {
  // Precedence example: with no explicit name and a mapping that sets only analyzer "x", the
  // answer is "x". If neither is set, the answer is "standard".
  if (explicit_name) return std::string(*explicit_name);
  if (mapping_ != nullptr) {
    if (const mapping::FieldMapping* f = mapping_->find(field)) {
      if (f->search_analyzer) return *f->search_analyzer;
      if (f->analyzer) return *f->analyzer;
    }
  }
  return "standard";
}

}  // namespace kest::search
