// One postings list of any format: its header and block table, the cursor
// (stepping and skipping through the block table, with positions), and the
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
  PostingCursor cursor = PostingCursor::open(list);
  DocId d = 0;
  uint32_t tf = 0;
  std::vector<uint32_t> positions;
  for (uint64_t n = 0; cursor.read(d, tf); ++n) {
    // Positions of every other entry, so that both the asked-for and the
    // skipped paths run.
    if (n % 2 == 0) (void)cursor.positions(tf).read_into(positions);
  }
}

// Block skips as the scorers make them: to each block's start through the
// table, then a few entries of the block.
void skip(std::span<const uint8_t> list) {
  auto table = BlockTable::parse(list);
  if (!table || !*table) return;
  const BlockTable& t = **table;
  auto offsets = t.data_offsets();
  if (!offsets) return;
  PostingCursor cursor = PostingCursor::open(list);
  DocId d = 0;
  uint32_t tf = 0;
  for (uint32_t k = 1; k < t.block_count(); ++k) {
    cursor.reposition(static_cast<size_t>((*offsets)[k]), t.doc_freq() - kBlockSize * k,
                      t.last_doc(k - 1));
    for (int i = 0; i < 3 && cursor.read(d, tf); ++i) (void)cursor.positions(tf).next(tf);
  }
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
