#include "segment/stored_source.h"

#include <string>
#include <utility>

namespace kest::segment {

Result<std::optional<json::Value>> stored_source(const SegmentReader& reader, DocId doc) {
  using Out = std::optional<json::Value>;
  KEST_ASSIGN_OR_RETURN(store::DocStoreReader docs, reader.doc_store());
  KEST_ASSIGN_OR_RETURN(std::optional<std::string> bytes, docs.get(doc));
  if (!bytes) return Out();
  Result<json::Value> parsed = json::parse(*bytes);
  // The writer stores only the JSON it made: bytes that do not parse were
  // damaged (an entry of the store pointing a byte off, say), and answering
  // none would tell of a document without a source.
  if (!parsed) {
    return KestError::corrupted("stored source of segment " + reader.segment_id().display() +
                                " doc " + std::to_string(doc) +
                                " does not parse: " + parsed.error().message());
  }
  return Out(std::move(parsed).value());
}

}  // namespace kest::segment
