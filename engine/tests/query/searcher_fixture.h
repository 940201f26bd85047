/*
 * Builds a Searcher over a SegmentStore that holds no segments, so query tests can bind against a
 * chosen mapping and per-field statistics without indexing any documents. The store owns the
 * mapping, an empty analyzer registry and the stats. The searcher is built from a reference to the
 * store, so the fixture keeps both alive together.
 */
#pragma once

// A searcher over a snapshot without segments, with the mapping a test needs.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analyzer.h"
#include "mapping/mapping.h"
#include "search/searcher.h"
#include "search/segment_store.h"

namespace kest::query::testing {

// One mapped field: index and doc_values override the defaults of its kind.
struct FieldSpec {
  std::string name;
  mapping::FieldKind kind;
  bool index = true;
  bool doc_values = true;
};

class SearcherFixture {
 public:
  // No mapping at all when fields is absent.
  explicit SearcherFixture(std::optional<std::vector<FieldSpec>> fields,
                           std::map<std::string, scoring::FieldStats, std::less<>> stats = {}) {
    // m stays null when fields is nullopt, so the store gets no mapping at all. An empty vector
    // instead builds an empty mapping.
    std::shared_ptr<const mapping::Mapping> m;
    if (fields) {
      mapping::MappingBuilder b;
      for (const FieldSpec& f : *fields) {
        mapping::FieldMapping fm = mapping::FieldMapping::with_defaults(f.name, f.kind);
        fm.index = f.index;
        fm.doc_values = f.doc_values;
        b.fields.push_back(std::move(fm));
      }
      m = std::make_shared<const mapping::Mapping>(std::move(b).build());
    }
    store_ = std::make_unique<search::SegmentStore>(
        std::vector<search::StoreSegment>{}, std::move(m),
        std::make_shared<const analysis::AnalyzerRegistry>(), std::move(stats));
    // The searcher refers to *store_. store_ is declared first, so it is destroyed after
    // searcher_.
    searcher_ = std::make_unique<search::Searcher>(*store_);
  }

  search::Searcher& searcher() { return *searcher_; }

 private:
  std::unique_ptr<search::SegmentStore> store_;
  std::unique_ptr<search::Searcher> searcher_;
};

}  // namespace kest::query::testing
