#pragma once

// Which documents of a segment hold the items (points or shapes) of a geo
// store, and where each document's items start: the leading fields that the
// point and shape stores share.
//
//   u32 header: bits 0-30 num_docs, bit 31 multi-valued
//   u32 present count
//   rest of the presence set (ranks, blocks) and the present documents as
//       u32, both only when present != num_docs (a sparse store)
//   u32 item count and (present + 1) u32 starts, only when multi-valued
//
// A single-valued store has one item per present document, so items and
// present documents share their numbering.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/ids.h"
#include "core/result.h"

namespace kest::spatial {

// The header keeps 31 bits for the document count.
inline constexpr uint32_t kMaxGeoStoreDocs = 0x7FFFFFFFu;

struct DocLayout {
  uint32_t num_docs = 0;
  bool multi = false;
  std::vector<uint8_t> presence;  // the whole presence set; sparse stores only
  std::vector<DocId> doc_ids;     // present documents; sparse stores only
  std::vector<uint32_t> starts;   // multi-valued stores only
  uint32_t item_count = 0;

  // Writes the fields for items whose documents are item_docs (ascending).
  // InvalidValue when num_docs exceeds kMaxGeoStoreDocs; `what` names the
  // store in that message. REQUIRES: every document below num_docs.
  static Result<void> encode(std::span<const DocId> item_docs, bool multi, uint32_t num_docs,
                             std::string_view what, ByteWriter& out);
  // Reads and checks the fields; IndexCorrupted naming `what` for damage.
  static Result<DocLayout> decode(ByteReader& in, std::string_view what);

  bool sparse() const noexcept { return !presence.empty(); }
  // The row (rank among present documents) of d, none when d has no items.
  std::optional<uint32_t> row(DocId d) const;
  // Items [first, last) of a row.
  std::pair<uint32_t, uint32_t> items_of_row(uint32_t row) const {
    if (multi) return {starts[row], starts[row + 1]};
    return {row, row + 1};
  }
  // The document of every item; empty for a dense single-valued store, whose
  // item i belongs to document i.
  std::vector<DocId> item_docs() const;
  std::vector<DocId> present_docs() const;
  uint32_t present_count() const noexcept {
    return sparse() ? static_cast<uint32_t>(doc_ids.size()) : num_docs;
  }
};

}  // namespace kest::spatial
