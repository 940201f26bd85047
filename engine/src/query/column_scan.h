#pragma once

// The scans that turn one segment's doc-value column into the ascending list
// of documents holding a matching value, for the column-answered leaf queries
// (column term, range). Every scan first lets the column's value statistics
// rule the whole segment out, decides constant encodings with one comparison,
// and otherwise reads the values through the column walkers. A multi-valued
// document is listed once when any of its values matches; its values are
// ascending, so the first and last value settle most documents.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "columnar/column_ranks.h"
#include "columnar/column_reader.h"
#include "core/ids.h"
#include "core/result.h"
#include "scoring/scorer.h"

namespace kest::query::column_scan {

// Listing a column's matches reads every value once, testing one document
// reads one by random access: a clause led by another is tested per
// candidate (matches(), one document's values) when the candidates number at
// most the column's documents over this: a scan reads values in sequence,
// several for the cost of one document's values read at random, so testing
// pays only while the candidates are this much fewer than the documents.
inline constexpr uint64_t kScannedPerCheck = 8;

// One scan over one column, run on request over any document range: the
// scans below run it once over the whole column; a scorer led by a sparser
// clause runs it window by window where the clause leads it, never reading
// the values of documents it skips.
//
// It is also the per-document test of the clause (DocCheck), for a
// conjunction that checks the column at another clause's candidates.
class ColumnMatcher : public scoring::DocCheck {
 public:
  ColumnMatcher() = default;
  virtual ~ColumnMatcher() = default;
  ColumnMatcher(const ColumnMatcher&) = delete;
  ColumnMatcher& operator=(const ColumnMatcher&) = delete;

  // Appends the matching documents of [begin, end) to docs, ascending.
  virtual void collect(DocId begin, DocId end, std::vector<DocId>& docs) = 0;
  // Whether testing `candidates` documents one by one beats a scan.
  bool check_pays(uint64_t candidates) const {
    return candidates <= uint64_t{doc_count()} / kScannedPerCheck;
  }
  // Documents the column covers.
  virtual DocId doc_count() const = 0;
  // Matches expected from the column's statistics (the share of its value
  // span the target covers); 0 when nothing can match.
  virtual uint64_t estimate() const = 0;
  // Lets the checks answer from the column's value order (ranks.by_value)
  // instead of the values, when the matches found there (a contiguous
  // stretch of it, found by binary search) number at most `candidates`:
  // they are marked once in a bitmap over the column's documents, and each
  // check is then a look at one bit of it. Answers whether it did; a
  // matcher left reading values is unchanged. The ranks must summarise
  // this matcher's column.
  virtual bool check_by_order(const columnar::ColumnRanks& ranks, uint64_t candidates) {
    (void)ranks;
    (void)candidates;
    return false;
  }
};

// Documents holding an integer value v with lo <= v <= hi: integer encodings
// as stored, booleans as 0 and 1; real and keyword columns list nothing.
std::vector<DocId> i64_interval_docs(const columnar::ColumnReader& column, int64_t lo, int64_t hi);
// Its matcher (holding a copy of the column view); none when lo > hi or the
// statistics rule every value out.
std::unique_ptr<ColumnMatcher> i64_interval_matcher(const columnar::ColumnReader& column,
                                                    int64_t lo, int64_t hi);

// Documents holding a value equal to x (IEEE equality, so 0.0 equals -0.0):
// real encodings as stored, integer and boolean ones converted to the nearest
// double; keyword columns list nothing.
std::vector<DocId> f64_exact_docs(const columnar::ColumnReader& column, double x);

// Up to four separate real bounds, each tested only when present; always
// finite. Not merged into one interval: gt 5 with lt 5 stays two tests.
struct RealBounds {
  std::optional<double> gte;
  std::optional<double> gt;
  std::optional<double> lte;
  std::optional<double> lt;

  bool operator==(const RealBounds&) const = default;
};

// Documents holding a value (as f64_exact_docs reads them) that satisfies
// every present bound.
std::vector<DocId> f64_range_docs(const columnar::ColumnReader& column, const RealBounds& bounds);
// Its matcher; none when the statistics rule every value out.
std::unique_ptr<ColumnMatcher> f64_range_matcher(const columnar::ColumnReader& column,
                                                 const RealBounds& bounds);

// Documents holding the keyword `text`: the text is looked up once in the
// column's dictionary, then ordinals are compared. Non-keyword columns list
// nothing. IndexCorrupted when the blocked dictionary fails its checks as it
// is decoded (the column keeps the decoded list, hence non-const).
Result<std::vector<DocId>> keyword_docs(columnar::ColumnReader& column, std::string_view text);

}  // namespace kest::query::column_scan
