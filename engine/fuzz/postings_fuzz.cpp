// One postings list of any format: its header and block table, the cursor
// (stepping and skipping through the block table, with positions), and the
// sequential position reader, and the block decoder of lists with the
// positions apart.

#include <vector>

#include "core/ids.h"
#include "fuzz_input.h"
#include "inverted/position_postings.h"
#include "inverted/postings_cursor.h"
#include "inverted/postings_format.h"
#include "inverted/split_block.h"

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

// Every block in turn, as the merge reads them, each entry's positions read
// one of the three ways.
void read_blocks(std::span<const uint8_t> list) {
  const auto header = parse_list_header(list);
  if (!header || header->format != PostingsFormat::SplitPositions ||
      header->data_start > list.size()) {
    return;
  }
  SplitBlockReader reader;
  reader.open(list, *header);
  std::vector<uint32_t> positions;
  DocId after = kest::kNoMoreDocs;
  for (uint32_t k = 0; k < reader.block_count() && reader.decode(k, after); ++k) {
    for (uint32_t i = 0; i < reader.count(); ++i) {
      (void)reader.find(reader.docs()[i]);
      uint32_t only = 0;
      if (i % 3 == 0 && reader.tf(i) == 1) (void)reader.only_position(i, only);
      if (i % 3 == 1) (void)reader.read_positions(i, positions);
      if (i % 3 == 2) (void)reader.positions(i).read_into(positions);
    }
    after = reader.last();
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
  read_blocks(list);
  return 0;
}
