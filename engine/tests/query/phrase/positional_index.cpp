/*
 * Builds a small searchable index for the phrase tests, one segment per inner list of documents,
 * and keeps each body's analysed tokens for comparison. Each document's body is analysed by the
 * "test" analyser; the body tokens and an optional one-token tag are written through a segment
 * builder, and the segment is assembled and reopened as a reader. The readers feed a segment
 * store, and a searcher is built over that store. Per-field document counts and token totals
 * become the store's field statistics.
 */
#include "positional_index.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "field_value/document_fields.h"
#include "mapping/mapping.h"
#include "segment/segment_builder.h"

namespace kest::query::testing {
namespace {

mapping::Mapping test_mapping() {
  using mapping::FieldKind;
  using mapping::FieldMapping;
  mapping::MappingBuilder b;
  FieldMapping body = FieldMapping::with_defaults("body", FieldKind::Text);
  body.analyzer = "test";
  b.fields = {std::move(body), FieldMapping::with_defaults("tag", FieldKind::Keyword),
              FieldMapping::with_defaults("n", FieldKind::Integer)};
  return std::move(b).build();
}

std::shared_ptr<const analysis::AnalyzerRegistry> test_analyzers() {
  std::vector<std::unique_ptr<analysis::TokenFilter>> filters;
  filters.push_back(std::make_unique<analysis::LowercaseFilter>());
  filters.push_back(std::make_unique<analysis::StopFilter>(std::vector<std::string>{"the", "of"}));
  filters.push_back(std::make_unique<analysis::SynonymFilter>(
      std::vector<std::string>{"quick, fast"}, true));
  auto registry = std::make_shared<analysis::AnalyzerRegistry>();
  registry->insert(analysis::Analyzer("test", {}, std::make_unique<analysis::WhitespaceTokenizer>(),
                                      std::move(filters)));
  return registry;
}

}  // namespace

// analyzers_ is set in the initialiser list because analyzer() reads it while the documents are
// analysed below.
PositionalIndex::PositionalIndex(const std::vector<std::vector<PositionalDoc>>& segments,
                                 inverted::postings::PostingsFormat positions_format)
    : analyzers_(test_analyzers()) {
  const mapping::Mapping mapping = test_mapping();
  std::map<std::string, std::pair<uint32_t, uint64_t>, std::less<>> sums;
  std::vector<search::StoreSegment> store_segments;
  for (size_t i = 0; i < segments.size(); ++i) {
    // Segment ids start at 1, so list i becomes segment i + 1.
    const SegmentId id(i + 1);
    segment::SegmentBuilder b = segment::SegmentBuilder::create(id, mapping).value();
    b.set_positions_format(positions_format);
    std::vector<std::vector<analysis::Token>> docs;
    for (const PositionalDoc& d : segments[i]) {
      std::vector<field_value::FieldTokens> fields;
      std::vector<analysis::Token> body = analyzer().analyze(d.body);
      // A body that analyses to nothing, such as "the of", adds no body field and is not counted
      // in the body's statistics.
      if (!body.empty()) {
        fields.push_back({kBody, body});
        sums["body"].first += 1;
        sums["body"].second += body.size();
      }
      if (d.tag) {
        // A tag is one token at position 0.
        fields.push_back({kTag, {{*d.tag, 0, 0, 0}}});
        sums["tag"].first += 1;
        sums["tag"].second += 1;
      }
      b.add_document(fields, "{}");
      b.mark_root();
      // doc_count() - 1 is the document just added.
      b.add_stores(b.doc_count() - 1, {});
      // Pushed even when empty, so that tokens_[i][d] stays aligned with document d.
      docs.push_back(std::move(body));
    }
    const uint32_t doc_count = b.doc_count();
    segment::SegmentParts parts = std::move(b).into_parts().value();
    auto reader = std::make_shared<const segment::SegmentReader>(
        segment::SegmentReader::open(segment::builder::assemble_segment(parts).value()).value());
    store_segments.push_back({id, doc_count, reader});
    readers_.push_back(std::move(reader));
    tokens_.push_back(std::move(docs));
  }
  std::map<std::string, scoring::FieldStats, std::less<>> stats;
  // Only fields seen in at least one document are in sums, so sum.first is never zero; bodies of 3
  // and 5 tokens give {2, 4.0}.
  for (const auto& [name, sum] : sums) {
    stats.emplace(name, scoring::FieldStats{sum.first, static_cast<float>(sum.second) /
                                                          static_cast<float>(sum.first)});
  }
  store_ = std::make_unique<search::SegmentStore>(
      std::move(store_segments), std::make_shared<const mapping::Mapping>(mapping), analyzers_,
      std::move(stats));
  // The searcher holds the store by reference; store_ is declared before searcher_, so it is
  // destroyed after it.
  searcher_ = std::make_unique<search::Searcher>(*store_);
}

const analysis::Analyzer& PositionalIndex::analyzer() const {
  // The registry built in test_analyzers holds "test", so value() finds it.
  return *analyzers_->get("test").value();
}

}  // namespace kest::query::testing
