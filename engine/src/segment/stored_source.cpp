#include "segment/stored_source.h"

#include <string>
#include <utility>

namespace kest::segment {

std::optional<json::Value> stored_source(const SegmentReader& reader, DocId doc) {
  Result<store::DocStoreReader> docs = reader.doc_store();
  if (!docs) return std::nullopt;
  Result<std::optional<std::string>> bytes = docs->get(doc);
  if (!bytes || !bytes->has_value()) return std::nullopt;
  Result<json::Value> parsed = json::parse(**bytes);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace kest::segment
