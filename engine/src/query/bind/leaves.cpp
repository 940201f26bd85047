/*
 * Builds the leaf term query for binding: the returned query keeps neither field nor value, and
 * its bind answers with not_yet_supported("term") for any searcher and scoring.
 */
#include "query/bind/leaves.h"

#include "query/bind/bind.h"

namespace kest::query {
namespace {

class PendingTermQuery final : public Query {
 public:
  Result<std::unique_ptr<BoundQuery>> bind(search::Searcher& searcher,
                                           Scoring scoring) const override {
    (void)searcher;
    (void)scoring;
    return not_yet_supported("term");
  }
};

}  // namespace

std::unique_ptr<Query> make_term_query(std::string field, std::string value) {
  (void)field;
  (void)value;
  return std::make_unique<PendingTermQuery>();
}

}  // namespace kest::query
