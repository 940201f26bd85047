#pragma once

// Builds real segments from JSON documents the way the writer does (walk,
// nested children, "_id" as a keyword token and column), opens them, sets
// their live documents and makes a SegmentStore over them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analyzer.h"
#include "core/result.h"
#include "exec/search_results.h"
#include "mapping/mapping.h"
#include "search/segment_store.h"

namespace kest::exec::testing {

class StoreBuilder {
 public:
  // The mapping body as JSON text; "_id" is added as the index does. An
  // empty text: no mapping at all (the segments then hold only "_id").
  explicit StoreBuilder(std::string_view mapping_json);

  // A segment with the given id holding the documents in order (each with
  // its nested children). deleted: positions in `docs` whose whole block is
  // deleted. raw_sources: documents stored with these bytes instead of their
  // JSON (same positions as docs; empty strings keep the JSON).
  StoreBuilder& segment(uint64_t id, const std::vector<std::string>& docs,
                        const std::vector<size_t>& deleted = {},
                        const std::vector<std::string>& raw_sources = {});

  // Segments added from now on are assembled with this checksum block (0:
  // sized to the segment, as the writer does) and their bytes handed to
  // alter, when set, before they are opened: a test damages them there.
  StoreBuilder& assemble_with(uint32_t checksum_block,
                              std::function<void(std::vector<uint8_t>&)> alter = {});

  std::shared_ptr<const search::SegmentStore> build() const;
  const mapping::Mapping& mapping() const { return *mapping_; }

 private:
  std::shared_ptr<const mapping::Mapping> mapping_;
  std::shared_ptr<const mapping::Mapping> store_mapping_;  // null: no mapping
  std::shared_ptr<const analysis::AnalyzerRegistry> analyzers_;
  std::vector<std::shared_ptr<const segment::SegmentReader>> readers_;
  uint32_t checksum_block_ = 0;
  std::function<void(std::vector<uint8_t>&)> alter_;
};

// The search request written as JSON text (10 hits unless it says), run
// over the store as the index facade runs it.
Result<results::SearchResults> search_request(
    const std::shared_ptr<const search::SegmentStore>& store, std::string_view body);

}  // namespace kest::exec::testing
