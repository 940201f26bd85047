#pragma once

// Near matching of span_near over the positions of one document: each
// clause term's positions, ascending, in clause order.
//
// Ordered: every position of the first term starts a candidate; each later
// term takes its first position after the previous term's, and the width is
// the sum of the gaps between them. Candidates wider than the slop are passed
// over and the next start is tried, so a document never loses a match that a
// later start would give ("a x b a b" holds "a b" with slop 0). Every
// candidate within the slop counts 1 / (width + 1). Cursors only move
// forward: a later start never needs an earlier position of a later term.
//
// Unordered: the first window holding one position of every term whose
// spread is at most n + slop - 1 (n terms) counts 1 / (width + 1) with
// width = spread - n + 1; at most one such window counts per document. A
// term listed twice can make the spread smaller than n - 1; the width is then
// 0, not negative.
//
// An end limit (span_first) admits only matches that end (last position + 1)
// at or before it. Ends never fall as the starts rise, so the first match
// beyond the limit ends the count. Arithmetic on positions runs in 64 bits,
// so positions near 2^32 and slops up to 2^32 - 1 neither wrap nor overflow.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kest::query::span {

// The sloppy frequency of an ordered near; 0 when nothing matches.
// cursors: scratch, one per term.
float ordered_frequency(std::span<const std::vector<uint32_t>> positions, uint32_t slop,
                        std::optional<uint32_t> limit, std::vector<size_t>& cursors);

// The sloppy frequency of an unordered near (that of its one window); 0 when
// nothing matches.
float unordered_frequency(std::span<const std::vector<uint32_t>> positions, uint32_t slop,
                          std::optional<uint32_t> limit, std::vector<size_t>& cursors);

}  // namespace kest::query::span
