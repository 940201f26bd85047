#pragma once

// The exists query: the documents that hold a value for a field. A segment
// records presence in different places by the field's kind and options (its
// norms, its doc-value column, the field-presence component, a geo store);
// binding decides from the mapping which one applies and estimates the
// matches from the counts the segments store, and per segment one of three
// constant-score iterators walks that source. A path that is no mapped field
// (an object), or a nested field, matches a document holding any mapped
// field below it: a should of exists queries inside constant_score.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "columnar/presence.h"
#include "query/query.h"
#include "segment/segment_reader.h"

namespace kest::query {

class ExistsQuery final : public Query {
 public:
  explicit ExistsQuery(std::string field) : field_(std::move(field)) {}

  // A BoundExistsQuery, or the bound constant_score of an object path's
  // expansion (whose errors pass unchanged). InvalidQuery for a mapped field
  // whose options record its presence nowhere (text without index; keyword,
  // ip, numbers, dates and booleans without index and doc values), whose
  // answer would be empty whatever the documents hold, and for an ip field
  // whose presence its doc values tell for IPv4 addresses only.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

 private:
  const std::string field_;
};

class BoundExistsQuery final : public BoundQuery {
 public:
  BoundExistsQuery(std::string field, uint64_t total, segment::PresenceSource source)
      : field_(std::move(field)), total_(total), source_(source) {}

  // None when the segment lacks the field or the source. IndexCorrupted when
  // the source fails its checks.
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // Other, costing the documents the segments count as present (for norms
  // every document of a segment with the field's norms: an upper bound).
  QueryShape shape() const override {
    QueryShape out;
    out.cost = total_;
    return out;
  }

  segment::PresenceSource source() const noexcept { return source_; }

 private:
  const std::string field_;
  const uint64_t total_;
  const segment::PresenceSource source_;
};

// Documents with a non-zero norm byte below min(norm bytes, doc count).
class ExistsScorer final : public scoring::Scorer {
 public:
  ExistsScorer(std::span<const uint8_t> norms, uint32_t doc_count);

  DocId doc_id() const override { return current_; }
  DocId next() override;
  DocId advance(DocId target) override;
  float score() override { return 1.0f; }
  void fill_window(DocId base, std::span<uint64_t, scoring::kWindowWords> words) override;

 private:
  // The first document at or after d with a non-zero norm, or kNoMoreDocs.
  DocId scan_from(DocId d) const;

  std::span<const uint8_t> norms_;  // cut to the limit
  DocId current_ = kNoMoreDocs;
};

// The set bits of a presence set (a sparse or multi-valued column's, or a
// field-presence entry's).
class PresenceScorer final : public scoring::Scorer {
 public:
  explicit PresenceScorer(columnar::PresenceSet set);

  DocId doc_id() const override { return current_; }
  DocId next() override;
  DocId advance(DocId target) override;
  float score() override { return 1.0f; }
  void fill_window(DocId base, std::span<uint64_t, scoring::kWindowWords> words) override;

 private:
  DocId first_at_or_after(uint64_t d) const;

  columnar::PresenceSet set_;
  DocId current_ = kNoMoreDocs;
};

// Documents 0 to n - 1 (a dense column: every document has a value).
class DenseExistsScorer final : public scoring::Scorer {
 public:
  explicit DenseExistsScorer(uint32_t doc_count)
      : count_(doc_count), current_(doc_count == 0 ? kNoMoreDocs : 0) {}

  DocId doc_id() const override { return current_ >= count_ ? kNoMoreDocs : current_; }
  DocId next() override;
  DocId advance(DocId target) override;
  float score() override { return 1.0f; }
  void fill_window(DocId base, std::span<uint64_t, scoring::kWindowWords> words) override;

 private:
  uint32_t count_;
  DocId current_;
};

}  // namespace kest::query
