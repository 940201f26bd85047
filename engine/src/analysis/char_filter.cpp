#include "analysis/char_filter.h"

#include <algorithm>
#include <optional>

#include "analysis/unicode.h"

namespace kest::analysis {

namespace {

// One change of a filter pass: input bytes [in_start, in_end) became output
// bytes [out_start, out_end). A pass's edits are disjoint and ordered.
struct Edit {
  uint64_t in_start;
  uint64_t in_end;
  uint64_t out_start;
  uint64_t out_end;
};

std::vector<OffsetCorrection> corrections_of(const std::vector<Edit>& edits) {
  std::vector<OffsetCorrection> out;
  out.reserve(edits.size());
  for (const Edit& e : edits) {
    out.push_back({e.out_end, static_cast<int64_t>(e.in_end) - static_cast<int64_t>(e.out_end),
                   e.out_end - e.out_start});
  }
  return out;
}

uint64_t shift(uint64_t position, int64_t delta) {
  return static_cast<uint64_t>(static_cast<int64_t>(position) + delta);
}

// Whether an edit covering [x, y) of the middle text belongs to a group of
// edits covering [m0, m1) of it. Edits of one pass never overlap each other,
// so overlapping the group means overlapping an edit of the other pass. An
// empty edit joins only when strictly inside; at either end it stays a
// separate change next to the group.
bool joins_group(uint64_t x, uint64_t y, uint64_t m0, uint64_t m1) {
  return x < y ? x < m1 : (m0 < x && x < m1);
}

// The edits of pass `first` (input to middle) followed by pass `second`
// (middle to output), as edits from input to output. Edits whose middle
// spans overlap merge into one edit covering all of them, so a later pass
// rewriting text an earlier pass wrote maps to the whole input span behind
// it; every other edit is carried over unchanged.
std::vector<Edit> compose(const std::vector<Edit>& first, const std::vector<Edit>& second) {
  std::vector<Edit> out;
  out.reserve(first.size() + second.size());
  size_t i = 0;
  size_t j = 0;
  int64_t first_delta = 0;   // input minus middle, past the edits taken from `first`
  int64_t second_delta = 0;  // output minus middle, past the edits taken from `second`
  auto take_first = [&](uint64_t& m1) {
    m1 = std::max(m1, first[i].out_end);
    first_delta = static_cast<int64_t>(first[i].in_end) - static_cast<int64_t>(first[i].out_end);
    ++i;
  };
  auto take_second = [&](uint64_t& m1) {
    m1 = std::max(m1, second[j].in_end);
    second_delta =
        static_cast<int64_t>(second[j].out_end) - static_cast<int64_t>(second[j].in_end);
    ++j;
  };
  while (i < first.size() || j < second.size()) {
    const bool seed_first =
        j == second.size() || (i < first.size() && first[i].out_start <= second[j].in_start);
    const uint64_t m0 = seed_first ? first[i].out_start : second[j].in_start;
    const uint64_t in_start = shift(m0, first_delta);
    const uint64_t out_start = shift(m0, second_delta);
    uint64_t m1 = m0;
    if (seed_first) {
      take_first(m1);
    } else {
      take_second(m1);
    }
    while (true) {
      if (i < first.size() && joins_group(first[i].out_start, first[i].out_end, m0, m1)) {
        take_first(m1);
      } else if (j < second.size() &&
                 joins_group(second[j].in_start, second[j].in_end, m0, m1)) {
        take_second(m1);
      } else {
        break;
      }
    }
    out.push_back({in_start, shift(m1, first_delta), out_start, shift(m1, second_delta)});
  }
  return out;
}

// Decodes an entity name (the text between "&" and ";").
std::optional<char32_t> decode_entity(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name == "nbsp") return char32_t{0xA0};
  if (name.empty() || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  uint32_t radix = 10;
  if (!digits.empty() && digits[0] == 'x') {
    radix = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // At most 8 digits fit in a 9-byte name, so the value cannot overflow.
  uint64_t value = 0;
  for (char c : digits) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// An entity's ";" must lie at most this many bytes after its "&" (names of
// 1 to 9 bytes), which also bounds the search for it.
constexpr size_t kMaxEntitySpan = 10;

}  // namespace

uint64_t correct_offset(std::span<const OffsetCorrection> corrections, uint64_t offset,
                        TokenEdge edge) {
  auto next = std::upper_bound(
      corrections.begin(), corrections.end(), offset,
      [](uint64_t value, const OffsetCorrection& c) { return value < c.offset; });
  const int64_t before = next == corrections.begin() ? 0 : std::prev(next)->delta;
  int64_t mapped = static_cast<int64_t>(offset) + before;
  if (next != corrections.end() && offset + next->written > next->offset) {
    // Inside what the next change wrote: no input offset matches, so take the
    // edge of the input it replaced that keeps the token whole.
    mapped = edge == TokenEdge::kStart
                 ? static_cast<int64_t>(next->offset - next->written) + before
                 : static_cast<int64_t>(next->offset) + next->delta;
  }
  return mapped < 0 ? 0 : static_cast<uint64_t>(mapped);
}

CharFilterOutput HtmlStripCharFilter::filter(std::string_view text) const {
  CharFilterOutput out;
  out.text.reserve(text.size());
  int64_t delta = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t special = text.find_first_of("<&", i);
    if (special == std::string_view::npos) {
      out.text.append(text.substr(i));
      break;
    }
    out.text.append(text.substr(i, special - i));
    i = special;
    if (text[i] == '<') {
      const size_t close = text.find('>', i);
      const size_t end = close == std::string_view::npos ? text.size() : close + 1;
      delta += static_cast<int64_t>(end - i);
      out.corrections.push_back({out.text.size(), delta, 0});
      i = end;
      continue;
    }
    const std::string_view window = text.substr(i + 1, kMaxEntitySpan);
    const size_t semi = window.find(';');
    if (semi != std::string_view::npos) {
      if (std::optional<char32_t> decoded = decode_entity(window.substr(0, semi))) {
        const size_t before = out.text.size();
        append_utf8(*decoded, out.text);
        const size_t consumed = semi + 2;  // "&", the name, ";"
        delta += static_cast<int64_t>(consumed) - static_cast<int64_t>(out.text.size() - before);
        out.corrections.push_back({out.text.size(), delta, out.text.size() - before});
        i += consumed;
        continue;
      }
    }
    out.text.push_back('&');
    ++i;
  }
  return out;
}

std::vector<MappingRule> parse_mapping_rules(const std::vector<std::string>& rule_strings) {
  std::vector<MappingRule> rules;
  for (const std::string& s : rule_strings) {
    const size_t arrow = s.find("=>");
    if (arrow == std::string::npos) continue;
    const std::string_view source = trim_white_space(std::string_view(s).substr(0, arrow));
    if (source.empty()) continue;
    const std::string_view replacement = trim_white_space(std::string_view(s).substr(arrow + 2));
    rules.push_back({std::string(source), std::string(replacement)});
  }
  std::stable_sort(rules.begin(), rules.end(), [](const MappingRule& a, const MappingRule& b) {
    return a.source.size() > b.source.size();
  });
  return rules;
}

CharFilterOutput MappingCharFilter::filter(std::string_view text) const {
  CharFilterOutput out;
  out.text.assign(text);
  std::vector<Edit> edits;  // from the input to the current text
  std::vector<Edit> pass;
  std::string next;
  for (const MappingRule& rule : rules_) {
    const std::string& current = out.text;
    pass.clear();
    next.clear();
    size_t pos = 0;
    size_t found;
    while ((found = current.find(rule.source, pos)) != std::string::npos) {
      next.append(current, pos, found - pos);
      const size_t out_start = next.size();
      next += rule.replacement;
      pass.push_back({found, found + rule.source.size(), out_start, next.size()});
      pos = found + rule.source.size();
    }
    if (pass.empty()) continue;
    next.append(current, pos);
    out.text.swap(next);
    edits = edits.empty() ? pass : compose(edits, pass);
  }
  out.corrections = corrections_of(edits);
  return out;
}

CharFilterOutput PatternReplaceCharFilter::filter(std::string_view text) const {
  CharFilterOutput out;
  out.text.reserve(text.size());
  MatchIterator matches(regex_, text);
  int64_t delta = 0;
  size_t previous_end = 0;
  size_t start;
  size_t end;
  while (matches.next(&start, &end)) {
    out.text.append(text.substr(previous_end, start - previous_end));
    out.text += replacement_;
    delta += static_cast<int64_t>(end - start) - static_cast<int64_t>(replacement_.size());
    out.corrections.push_back({out.text.size(), delta, replacement_.size()});
    previous_end = end;
  }
  out.text.append(text.substr(previous_end));
  return out;
}

}  // namespace kest::analysis
