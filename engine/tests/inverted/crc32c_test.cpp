/*
 * Checks the CRC-32C helpers: crc32c must agree with test_crc32c_portable, crc32c_extend must
 * continue a checksum over further bytes, and mask_crc must apply a fixed rotate-and-offset.
 */
#include "inverted/transducer/crc32c.h"

#include <gtest/gtest.h>

#include <random>

namespace kest::inverted::transducer {
namespace {

TEST(Crc32c, StandardCheckValue) {
  const std::string_view check = "123456789";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(check.data()),
                                       check.size());
  EXPECT_EQ(crc32c(bytes), 0xe3069283u);
  EXPECT_EQ(test_crc32c_portable(0, bytes), 0xe3069283u);
  EXPECT_EQ(crc32c({}), 0u);
}

TEST(Crc32c, HardwareAndPortablePathsAgreeAndExtend) {
  std::mt19937_64 rng(1);
  std::vector<uint8_t> data(1000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // The lengths fall around eight-byte steps and include zero. Each head is a third of the length,
  // so n = 0 and n = 1 split off an empty head.
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 1000u}) {
    const auto part = std::span<const uint8_t>(data).first(n);
    EXPECT_EQ(crc32c(part), test_crc32c_portable(0, part)) << n;
    const auto head = part.first(n / 3);
    EXPECT_EQ(crc32c_extend(crc32c(head), part.subspan(n / 3)), crc32c(part)) << n;
  }
}

TEST(Crc32c, MaskRotatesAndOffsets) {
  // The expected values fit a right rotation by 15 bits followed by adding the constant: 0x8000
  // rotates to 1, and 1 rotates to 0x20000.
  EXPECT_EQ(mask_crc(0), 0xa282ead8u);
  EXPECT_EQ(mask_crc(0x00008000u), 0xa282ead9u);
  EXPECT_EQ(mask_crc(0x00000001u), 0xa282ead8u + 0x00020000u);
}

}  // namespace
}  // namespace kest::inverted::transducer
