#pragma once

// The character filter interface, the offset corrections it reports, and the
// html_strip, mapping and pattern_replace filters.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/regex.h"
#include "analysis/token.h"

namespace kest::analysis {

// A filter's new text and the corrections that lead its offsets back to the
// filter's input: one record per change, at the output offset just past the
// change, in increasing offset order.
struct CharFilterOutput {
  std::string text;
  std::vector<OffsetCorrection> corrections;
};

// Rewrites raw text before tokenization. Implementations are immutable once
// built and may be used from several threads at once.
class CharFilter {
 public:
  CharFilter() = default;
  virtual ~CharFilter() = default;
  CharFilter(const CharFilter&) = delete;
  CharFilter& operator=(const CharFilter&) = delete;

  // Never fails; returns a new string even when nothing changed (and then
  // no corrections).
  virtual CharFilterOutput filter(std::string_view text) const = 0;
};

// Which end of a token an offset is: the two map differently inside text a
// filter wrote.
enum class TokenEdge { kStart, kEnd };

// Maps `offset`, a byte offset of a filter's output, to the filter's input
// through that filter's corrections: the last record at or before the offset
// gives the delta. An offset strictly inside the text a change wrote goes to
// the edge of the input that change replaced: a start to where it begins, an
// end to where it ends. So a token cut from a replacement covers the whole
// replaced text and never part of a character of it, starts stay at or
// before ends, and no offset leaves the input.
uint64_t correct_offset(std::span<const OffsetCorrection> corrections, uint64_t offset,
                        TokenEdge edge);

// Drops tags ("<" through the next ">", or to the end without one) and
// decodes the entities lt, gt, amp, quot, apos, nbsp and numeric character
// references.
class HtmlStripCharFilter final : public CharFilter {
 public:
  CharFilterOutput filter(std::string_view text) const override;
};

struct MappingRule {
  std::string source;
  std::string replacement;

  bool operator==(const MappingRule&) const = default;
};

// Reads "source => replacement" strings: split at the first "=>", both sides
// trimmed of White_Space; strings without "=>" and rules whose source is
// empty (it would match everywhere without consuming anything) are dropped.
// The result is ordered by source length, longest first, stable.
std::vector<MappingRule> parse_mapping_rules(const std::vector<std::string>& rule_strings);

// Applies each rule in order to the output of the previous one, replacing
// every leftmost non-overlapping occurrence of its source. The corrections
// describe all passes together: offsets lead back to the filter's input
// exactly wherever the text was copied, and into the replaced span where
// several rules rewrote the same stretch.
class MappingCharFilter final : public CharFilter {
 public:
  explicit MappingCharFilter(std::vector<MappingRule> rules) : rules_(std::move(rules)) {}
  CharFilterOutput filter(std::string_view text) const override;

 private:
  const std::vector<MappingRule> rules_;
};

// Replaces every match of an expression by a literal text (no group
// references).
class PatternReplaceCharFilter final : public CharFilter {
 public:
  PatternReplaceCharFilter(Regex regex, std::string replacement)
      : regex_(std::move(regex)), replacement_(std::move(replacement)) {}
  CharFilterOutput filter(std::string_view text) const override;

 private:
  const Regex regex_;
  const std::string replacement_;
};

}  // namespace kest::analysis
