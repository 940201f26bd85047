// The columnar component and single columns: opening, then every document's
// values through the typed accessors, which the open checks must make safe.

#include "columnar/column_reader.h"
#include "columnar/columnar_reader.h"
#include "fuzz_input.h"
#include "segment_test_util.h"

namespace {

using namespace kest::columnar;

void read_column(const ColumnReader& column) {
  (void)column.check_ordinals();
  for (kest::DocId d = 0; d < column.num_docs(); ++d) {
    (void)kest::segment::testing::column_values(column, d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in = kest::fuzz::bytes(data, size);
  if (auto component = ColumnarReader::open(in)) {
    for (const ColumnEntry& entry : component->entries()) {
      auto column = component->column(entry.field);
      if (column && *column) read_column(**column);
    }
  }
  if (auto column = ColumnReader::open(in)) read_column(*column);
  return 0;
}
