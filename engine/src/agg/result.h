#pragma once

// What aggregation collectors finish into, what factories merge, and the JSON
// a user finally sees. Non-finite floats render as null; floats stay floats
// (a count of 3 held as a float renders 3.0).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"

namespace kest::agg {

struct AggregationResult;

struct MetricResult {
  std::optional<double> value;
  // Lets per-segment results merge (HyperLogLog registers, a t-digest);
  // never rendered.
  std::optional<std::vector<uint8_t>> sketch;
  // Named values in the order they were set, which is the order rendered.
  std::vector<std::pair<std::string, double>> values;

  // The named value, or none.
  std::optional<double> get(std::string_view name) const;
  // Sets name to v, replacing an earlier entry of that name in place.
  void set(std::string_view name, double v);

  // value v; "count", "min", "max", "sum".
  static MetricResult stats(uint64_t count, double min, double max, double value, double sum);

  // {"value": v, named...}; only the named values without a value;
  // {"value": null} with neither.
  json::Object to_json() const;
};

// g++ 12 takes the moves of a BucketKey holding another kind, once inlined,
// for reads of a RangeKey's bounds it never wrote, and says so at this
// definition: a false "may be used uninitialized".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
struct RangeKey {
  std::optional<double> from;
  std::optional<double> to;
  // The range's "key" as the request gave it, rendered as the bucket's key.
  std::optional<std::string> key;
};
#pragma GCC diagnostic pop

using BucketKey = std::variant<RangeKey, std::string, double, int64_t, bool>;

struct Bucket {
  BucketKey key;
  uint64_t doc_count = 0;
  std::vector<std::pair<std::string, AggregationResult>> subs;
  // The integer bucket a rule-keyed collector counted under (histograms):
  // merges sum by it instead of recovering it from the rounded float key.
  // Never rendered.
  std::optional<int64_t> key_index = std::nullopt;

  json::Object to_json() const;
};

struct BucketResult {
  std::vector<Bucket> buckets;
  json::Object to_json() const;
};

struct HitsResult {
  std::vector<json::Value> hits;
  json::Object to_json() const;
};

struct AggregationResult {
  std::variant<MetricResult, BucketResult, HitsResult> result;

  // Out of line: building the variant inline trips false "may be used
  // uninitialized" warnings of g++ 12.
  static AggregationResult metric(MetricResult m);

  json::Object to_json() const;
};

// A finite float as a JSON number, anything else as null.
json::Value number_or_null(double v);

}  // namespace kest::agg
