/*
 * Renders aggregation results as JSON objects and keeps MetricResult's named values. get and set
 * scan the vector linearly, so names keep their insertion order and set never adds a second entry
 * of a name. Bucket::to_json writes the key members by the kind the key variant holds, then
 * doc_count, then each sub-aggregation's object. BucketResult and HitsResult wrap their lists, and
 * AggregationResult renders whichever result its variant holds.
 */
#include "agg/result.h"

#include <cmath>

namespace kest::agg {

json::Value number_or_null(double v) {
  // NaN and the infinities have no JSON number form.
  if (!std::isfinite(v)) return nullptr;
  return v;
}

std::optional<double> MetricResult::get(std::string_view name) const {
  for (const auto& [n, v] : values) {
    if (n == name) return v;
  }
  return std::nullopt;
}

void MetricResult::set(std::string_view name, double v) {
  for (auto& [n, old] : values) {
    if (n == name) {
      old = v;
      return;
    }
  }
  values.emplace_back(std::string(name), v);
}

MetricResult MetricResult::stats(uint64_t count, double min, double max, double value,
                                 double sum) {
  MetricResult out;
  out.value = value;
  // The main value stays apart from the named ones; to_json prints "value" first, then count, min,
  // max and sum in this order.
  out.values = {{"count", static_cast<double>(count)}, {"min", min}, {"max", max}, {"sum", sum}};
  return out;
}

// Sized up front: a bucket list renders thousands of these small objects,
// and an object grown member by member reallocates at each of its first
// members.
json::Object MetricResult::to_json() const {
  json::Object out;
  out.reserve(values.size() + 1);
  if (value) out.emplace("value", number_or_null(*value));
  // insert_or_assign, so a named value called "value" replaces the main one instead of being
  // dropped.
  for (const auto& [name, v] : values) out.insert_or_assign(name, number_or_null(v));
  if (out.empty()) out.emplace("value", nullptr);
  return out;
}

json::Object Bucket::to_json() const {
  json::Object out;
  out.reserve(4 + subs.size());  // at most three key members and doc_count
  struct KeyWriter {
    json::Object& out;
    void operator()(const RangeKey& k) const {
      // Each member is written only when set, so an open-ended range omits its from or to, and a
      // range without a request key has no "key".
      if (k.key) out.emplace("key", *k.key);
      if (k.from) out.emplace("from", number_or_null(*k.from));
      if (k.to) out.emplace("to", number_or_null(*k.to));
    }
    void operator()(const std::string& k) const { out.emplace("key", k); }
    void operator()(double k) const { out.emplace("key", number_or_null(k)); }
    void operator()(int64_t k) const { out.emplace("key", k); }
    void operator()(bool k) const {
      // A boolean key renders as a number plus its text, e.g. true gives {"key": 1,
      // "key_as_string": "true"}.
      out.emplace("key", k ? 1 : 0);
      out.emplace("key_as_string", k ? "true" : "false");
    }
  };
  std::visit(KeyWriter{out}, key);
  out.emplace("doc_count", doc_count);
  // A sub-aggregation may be named like a member above; it replaces it.
  for (const auto& [name, sub] : subs) out.insert_or_assign(name, sub.to_json());
  return out;
}

json::Object BucketResult::to_json() const {
  json::Array array;
  array.reserve(buckets.size());
  for (const Bucket& b : buckets) array.emplace_back(b.to_json());
  json::Object out;
  out.emplace("buckets", std::move(array));
  return out;
}

json::Object HitsResult::to_json() const {
  // The hits are copied as stored into {"hits": {"hits": [...]}}.
  json::Array array(hits.begin(), hits.end());
  json::Object inner;
  inner["hits"] = std::move(array);
  json::Object out;
  out["hits"] = std::move(inner);
  return out;
}

AggregationResult AggregationResult::metric(MetricResult m) {
  AggregationResult out;
  out.result = std::move(m);
  return out;
}

json::Object AggregationResult::to_json() const {
  return std::visit([](const auto& r) { return r.to_json(); }, result);
}

}  // namespace kest::agg
