#pragma once

// A store of three segments with deletions whose documents hold random
// values in every numeric and boolean encoding the writer picks (dense,
// sparse, constant, bit-packed, plain, float, boolean, multi-valued), with
// each document's values kept beside it as f64 for brute-force models; and
// the ways the search pass feeds a collector, each with the documents it
// reaches.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agg/aggregator.h"
#include "search/segment_store.h"

namespace kest::agg::bucket::testing {

// Fields: l (long, -100..99), w (long, wide: unpacked), s (sparse long),
// c (constant long), d (double), sd (sparse double), b (boolean),
// sb (sparse boolean), m / md / mb (multi-valued long, double, boolean,
// absent from the last segment), t (keyword).
inline constexpr const char* kValueFields[] = {"l", "w", "s", "c", "d", "sd",
                                               "b", "sb", "m", "md", "mb"};

struct ValueSegment {
  std::vector<std::string> json;
  std::map<std::string, std::vector<std::vector<double>>> values;
  std::vector<size_t> deleted;
};

// One way of feeding a collector, and the documents it reaches.
struct Feed {
  const char* name;
  std::function<void(Aggregator&)> feed;
  std::function<bool(DocId)> want;
};

class ValueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override;

  const segment::SegmentReader& reader(size_t s) const { return *store_->segments()[s].reader; }
  size_t segment_count() const { return segments_.size(); }
  bool is_live(size_t s, DocId d) const;
  // Every document's values of field in segment s (empty: no value).
  const std::vector<std::vector<double>>& docs(size_t s, const char* field) const;
  // Whole segment, live set, prefix, a range from 5, every third document,
  // runs of several shapes, single documents then a range.
  std::vector<Feed> feeds(size_t s, DocId n) const;

  std::vector<ValueSegment> segments_;
  std::shared_ptr<const search::SegmentStore> store_;
};

}  // namespace kest::agg::bucket::testing
