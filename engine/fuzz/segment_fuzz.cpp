// A whole segment: the header, the directories checked at open, then every
// part read through every accessor.
//
// The header checksum would stop almost every mutation at the first check,
// so an input whose only fault is its checksum is opened a second time with
// the checksum the reader computed. The components behind the header carry
// checksums the reader does not verify, so they are reached either way.

#include <cstdlib>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "fuzz_input.h"
#include "segment/segment_reader.h"
#include "segment_test_util.h"

namespace {

using namespace kest::segment;

// The reader builds nested document sets of levels x documents before it
// compares the checksum; a real file's checksum keeps a damaged document count
// from asking for that much, so a repaired input may not ask for more either.
constexpr uint32_t kMaxRepairedDocs = 1u << 20;
constexpr size_t kDocCountOffset = 12;

void open_and_read(std::vector<uint8_t> bytes) {
  auto reader = SegmentReader::open(std::move(bytes));
  if (reader) (void)testing::read_everything(*reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  open_and_read(bytes);

  const auto header = SegmentHeader::from_bytes(bytes);
  if (header || bytes.size() < kChecksumOffset + 8 ||
      kest::load_le32(bytes.data() + kDocCountOffset) > kMaxRepairedDocs) {
    return 0;
  }
  const std::string& message = header.error().message();
  const std::string::size_type at = message.find("computed=");
  if (message.rfind("segment header checksum mismatch", 0) != 0 || at == std::string::npos) {
    return 0;
  }
  const uint64_t computed = std::strtoull(message.c_str() + at + 9, nullptr, 16);
  kest::store_le64(bytes.data() + kChecksumOffset, computed);
  open_and_read(std::move(bytes));
  return 0;
}
