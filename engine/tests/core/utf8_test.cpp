/*
 * Feeds byte strings written in hex to check_utf8 and is_utf8. It checks that the two agree on
 * whether each string is valid, and that the error names the first bad sequence: where it starts
 * and how many of its bytes were read.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "support/test_support.h"

namespace kest {
namespace {

TEST(Utf8, DescribesTheFirstFault) {
  struct Case {
    const char* name;
    std::string hex;
    // An invalid sequence counts the bytes read before the offending one, so the bad fourth byte
    // reports 3 bytes from its lead byte at index 1. Input that ends inside a sequence is reported
    // as incomplete instead.
    std::string description;  // empty: valid
  };
  const Case cases[] = {
      {"ascii", "61 62", ""},
      {"all widths", "61 c3 a9 e4 b8 ad f0 9f 98 80", ""},
      {"empty", "", ""},
      {"lone continuation", "61 80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"overlong two bytes", "c0 80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong three bytes", "e0 80 80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "ed a0 80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"above U+10FFFF", "f4 90 80 80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad third byte", "e4 b8 41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"bad fourth byte", "62 f0 9f 98 41", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"cut after lead", "61 e4", "incomplete utf-8 byte sequence from index 1"},
      {"cut after two", "f0 9f 98", "incomplete utf-8 byte sequence from index 0"},
      {"ff byte", "ff", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = kest::testing::from_hex(c.hex);
    const auto error = check_utf8(bytes);
    EXPECT_EQ(is_utf8(as_chars(bytes)), c.description.empty());
    if (c.description.empty()) {
      EXPECT_FALSE(error.has_value());
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->describe(), c.description);
    }
  }
}

}  // namespace
}  // namespace kest
