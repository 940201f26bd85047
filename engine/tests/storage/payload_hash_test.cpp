// The block hash's vector path gives the library's XXH3-64 for every length
// class the algorithm treats apart (0, up to 16, 128 and 240 bytes, then
// stripes and whole blocks of stripes, with a partial last one), at any
// alignment, plus golden values that pin the hash stored in files.

#include "storage/payload_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace kest::storage {
namespace {

TEST(PayloadHash, MatchesTheLibraryAtEveryLengthClassAndAlignment) {
  std::mt19937_64 rng(5);
  std::vector<uint8_t> bytes(70000);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  for (const size_t length :
       {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{8}, size_t{9}, size_t{16}, size_t{17},
        size_t{128}, size_t{129}, size_t{240}, size_t{241}, size_t{1024}, size_t{1025},
        size_t{65535}, size_t{65536}}) {
    for (const size_t shift : {size_t{0}, size_t{1}, size_t{7}, size_t{33}}) {
      const std::span<const uint8_t> in(bytes.data() + shift, length);
      EXPECT_EQ(payload_hash(in), detail::payload_hash_portable(in)) << length << "+" << shift;
    }
  }
}

// Hashed in pieces of any size, bytes hash as the library hashes them whole.
TEST(PayloadHash, PiecesHashAsTheWhole) {
  std::vector<uint8_t> bytes(100000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / 7);
  for (const size_t piece : {size_t{1}, size_t{240}, size_t{1024}, size_t{32768}, bytes.size()}) {
    PayloadHashStream stream;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      stream.update(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
    }
    EXPECT_EQ(stream.digest(), detail::payload_hash_portable(bytes)) << piece;
  }
  EXPECT_EQ(PayloadHashStream().digest(), detail::payload_hash_portable({}));
}

TEST(PayloadHash, GoldenValues) {
  EXPECT_EQ(payload_hash({}), 0x2d06800538d394c2ull);
  std::vector<uint8_t> counting(4096);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(payload_hash(counting), 0x8fb047a89e810965ull);
}

}  // namespace
}  // namespace kest::storage
