#pragma once

// Searches over stores built by the exec tests' store builder, read back as
// (id, score) pairs in result order.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "exec/execute.h"
#include "exec/store_fixture.h"

namespace kest::query::testing {

struct IdScore {
  std::string id;
  float score = 0.0f;
  bool operator==(const IdScore&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const IdScore& h) {
  return os << "(" << h.id << ", " << h.score << ")";
}

// The request's parse errors, then the search's.
inline Result<exec::results::SearchResults> run(
    const std::shared_ptr<const search::SegmentStore>& store, std::string_view body) {
  KEST_ASSIGN_OR_RETURN(exec::SearchExpression request,
                        exec::expression::parse_search(json::parse(body).value(), 10));
  return exec::run_search(store, request);
}

inline std::vector<IdScore> id_scores(exec::results::SearchResults& r) {
  std::vector<IdScore> out;
  for (size_t i = 0; i < r.hits().size(); ++i) {
    out.push_back({std::string(r.hit(i).id().value().value_or("?")), r.hits()[i].score});
  }
  return out;
}

// The hits of the query, searched twice: once counting every match (the
// scorer loop) and once without counting (bulk scoring where a query offers
// it); both must agree.
inline std::vector<IdScore> hits(const std::shared_ptr<const search::SegmentStore>& store,
                                 std::string_view query) {
  const std::string q(query);
  Result<exec::results::SearchResults> counted = run(store, R"({"query": )" + q + "}");
  EXPECT_TRUE(counted.has_value()) << counted.error().display();
  if (!counted) return {};
  Result<exec::results::SearchResults> bulk =
      run(store, R"({"track_total_hits": false, "query": )" + q + "}");
  EXPECT_TRUE(bulk.has_value()) << bulk.error().display();
  std::vector<IdScore> out = id_scores(*counted);
  if (bulk) {
    EXPECT_EQ(id_scores(*bulk), out) << "bulk and scorer paths differ";
  }
  return out;
}

inline std::string error_of(const std::shared_ptr<const search::SegmentStore>& store,
                            std::string_view query) {
  Result<exec::results::SearchResults> r =
      run(store, R"({"query": )" + std::string(query) + "}");
  if (r) return "no error";
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery) << r.error().display();
  return r.error().message();
}

}  // namespace kest::query::testing
