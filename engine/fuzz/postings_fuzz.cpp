// One postings list of any format: its header and block table, the
// block-at-a-time cursor (stepping and skipping, with positions), and the
// sequential position reader.

#include <vector>

#include "core/ids.h"
#include "fuzz_input.h"
#include "inverted/position_postings.h"
#include "inverted/postings_cursor.h"
#include "inverted/postings_format.h"

namespace {

using namespace kest::inverted::postings;
using kest::DocId;
using kest::kNoMoreDocs;

void read_table(std::span<const uint8_t> list) {
  auto table = BlockTable::parse(list);
  if (!table || !*table) return;
  const BlockTable& t = **table;
  (void)t.data_offsets();
  ImpactsReader impacts = t.impacts_reader();
  std::vector<Impact> block;
  for (uint32_t k = 0; k < t.block_count(); ++k) {
    (void)t.last_doc(k);
    (void)t.block_length(k);
    if (!impacts.next_block(block)) break;
  }
}

void step(std::span<const uint8_t> list) {
  auto cursor = ListCursor::open(list);
  if (!cursor) return;
  for (DocId d = cursor->doc(); d != kNoMoreDocs; d = cursor->next()) {
    (void)cursor->freq();
    if (cursor->has_positions()) (void)cursor->positions();
  }
  (void)cursor->status();
}

void skip(std::span<const uint8_t> list) {
  auto cursor = ListCursor::open(list);
  if (!cursor) return;
  for (DocId d = cursor->doc(); d != kNoMoreDocs;) {
    // Short and block-long jumps, and one past the last document at the end.
    d = cursor->advance(d >= kNoMoreDocs - 300 ? kNoMoreDocs : d + 1 + d % 300);
  }
  (void)cursor->status();
}

void read_positions(std::span<const uint8_t> list) {
  auto reader = PositionPostingListReader::open(list);
  if (!reader) return;
  std::vector<uint32_t> positions;
  for (auto doc = reader->next_into(positions); doc && *doc; doc = reader->next_into(positions)) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> list = kest::fuzz::bytes(data, size);
  (void)parse_list_header(list);
  for (PostingsFormat f : {PostingsFormat::Plain, PostingsFormat::BlockMax,
                           PostingsFormat::Positions}) {
    (void)data_start(f, list);
  }
  (void)largest_tf(list);
  read_table(list);
  step(list);
  skip(list);
  read_positions(list);
  return 0;
}
