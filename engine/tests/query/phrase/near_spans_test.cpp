// Near matching over the positions of one document.

#include "query/span/near_spans.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kest::query::span {
namespace {

// The positions of each clause term in a field written as words.
std::vector<std::vector<uint32_t>> positions_of(const std::vector<std::string>& terms,
                                                const std::vector<std::string>& field) {
  std::vector<std::vector<uint32_t>> out(terms.size());
  for (size_t t = 0; t < terms.size(); ++t) {
    for (size_t p = 0; p < field.size(); ++p) {
      if (field[p] == terms[t]) out[t].push_back(static_cast<uint32_t>(p));
    }
  }
  return out;
}

TEST(NearSpans, FrequenciesOfTheTables) {
  struct Case {
    const char* name;
    std::vector<std::string> terms;
    std::vector<std::string> field;
    uint32_t slop;
    std::optional<uint32_t> limit;
    float ordered;
    float unordered;
  };
  const Case cases[] = {
      {"adjacent", {"a", "b"}, {"a", "b"}, 0, std::nullopt, 1.0f, 1.0f},
      {"reversed", {"a", "b"}, {"b", "a"}, 0, std::nullopt, 0.0f, 1.0f},
      {"one_between_slop_1", {"a", "b"}, {"a", "x", "b"}, 1, std::nullopt, 0.5f, 0.5f},
      {"one_between_slop_0", {"a", "b"}, {"a", "x", "b"}, 0, std::nullopt, 0.0f, 0.0f},
      // Ordered counts each start; unordered one window per document.
      {"repeated", {"a", "b"}, {"a", "b", "a", "b"}, 0, std::nullopt, 2.0f, 1.0f},
      // A too-wide first candidate does not hide the later match.
      {"later_start_fits", {"a", "b"}, {"a", "x", "b", "a", "b"}, 0, std::nullopt, 1.0f, 1.0f},
      {"limit_keeps_first", {"a", "b"}, {"a", "b", "a", "b"}, 0, 2u, 1.0f, 1.0f},
      {"limit_0", {"a", "b"}, {"a", "b"}, 0, 0u, 0.0f, 0.0f},
      {"one_term", {"a"}, {"a", "x", "a", "a"}, 0, std::nullopt, 3.0f, 1.0f},
      {"one_term_limit", {"a"}, {"a", "x", "a", "a"}, 0, 3u, 2.0f, 1.0f},
      {"missing_term", {"a", "c"}, {"a", "b"}, 5, std::nullopt, 0.0f, 0.0f},
      {"three_sloppy", {"a", "b", "c"}, {"a", "x", "b", "y", "c"}, 2, std::nullopt,
       1.0f / 3.0f, 1.0f / 3.0f},
      {"three_too_wide", {"a", "b", "c"}, {"a", "x", "b", "y", "c"}, 1, std::nullopt, 0.0f, 0.0f},
      // A term listed twice needs two positions in order; unordered may take
      // one position twice, and its negative width counts as 0.
      {"twice_once_present", {"a", "a"}, {"a"}, 0, std::nullopt, 0.0f, 1.0f},
      {"twice_present", {"a", "a"}, {"a", "a", "a"}, 0, std::nullopt, 2.0f, 1.0f},
      // The unordered window that fits the limit is found even when an
      // earlier start would end later.
      {"unordered_limit", {"b", "a"}, {"a", "x", "x", "b", "a"}, 0, 5u, 1.0f, 1.0f},
  };
  std::vector<size_t> cursors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto positions = positions_of(c.terms, c.field);
    EXPECT_EQ(ordered_frequency(positions, c.slop, c.limit, cursors), c.ordered);
    EXPECT_EQ(unordered_frequency(positions, c.slop, c.limit, cursors), c.unordered);
  }
}

TEST(NearSpans, WidthsNearTheTopOfThePositionRange) {
  // Positions close to 2^32 and the largest slop neither wrap nor overflow.
  const uint32_t top = UINT32_MAX;
  std::vector<size_t> cursors;
  const std::vector<std::vector<uint32_t>> far{{0}, {top}};
  EXPECT_EQ(ordered_frequency(far, UINT32_MAX, std::nullopt, cursors),
            1.0f / (static_cast<float>(top - 1) + 1.0f));
  EXPECT_EQ(ordered_frequency(far, top - 2, std::nullopt, cursors), 0.0f);
  EXPECT_GT(unordered_frequency(far, UINT32_MAX, std::nullopt, cursors), 0.0f);
  // The span ends at 2^32, beyond every limit a query can give.
  EXPECT_EQ(ordered_frequency(far, UINT32_MAX, UINT32_MAX, cursors), 0.0f);
  const std::vector<std::vector<uint32_t>> adjacent{{top - 1}, {top}};
  EXPECT_EQ(ordered_frequency(adjacent, 0, std::nullopt, cursors), 1.0f);
  EXPECT_EQ(unordered_frequency(adjacent, 0, std::nullopt, cursors), 1.0f);
}

}  // namespace
}  // namespace kest::query::span
