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
  if (!parsed) return Out();
  return Out(std::move(parsed).value());
}

}  // namespace kest::segment
