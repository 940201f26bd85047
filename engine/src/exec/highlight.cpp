#include "exec/highlight.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "analysis/analyzer.h"
#include "core/json_reader.h"
#include "mapping/field_mapping.h"
#include "mapping/mapping.h"

namespace kest::exec::highlight {
namespace {

using json::ObjectReader;
using json::view;

// Options of highlighters elsewhere that this one does not implement: named
// as such rather than as unknown, so that a caller knows the option was read
// and not misspelt. A global default of a field option is one of them.
constexpr std::string_view kRecognizedOptions[] = {
    "type",           "pre_tags",       "post_tags",          "tags_schema",
    "encoder",        "fragmenter",     "boundary_scanner",   "boundary_chars",
    "boundary_max_scan", "boundary_scanner_locale", "highlight_query", "matched_fields",
    "no_match_size",  "phrase_limit",   "max_analyzed_offset", "force_source",
    "fragment_offset", "max_fragment_length", "fragment_size", "number_of_fragments",
    "require_field_match", "order"};

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                       : a + b;
}

bool is_boundary(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case ' ':
    case '!':
    case ',':
    case '.':
    case '?':
      return true;
    default:
      return false;
  }
}

struct Window {
  uint64_t start = 0;
  uint64_t end = 0;
  float score = 0.0f;
};

// The window centred on one match, grown to hold the whole match when it is
// longer than the window (else a long token, such as a hex digest, would
// lie in no window and its hit would show nothing), its edges then moved
// outwards to just past the nearest boundary character. Boundary characters
// are ASCII, and no byte of a multi-byte UTF-8 character is, so testing
// bytes only ever finds characters that begin where they stand.
Window window_around(std::string_view text, Match match, uint64_t size) {
  const uint64_t n = text.size();
  const uint64_t centre = match.start + (match.end - match.start) / 2;
  const uint64_t half = size / 2;
  const uint64_t first = std::min(centre < half ? 0 : centre - half, match.start);
  const uint64_t raw_end = std::max(saturating_add(first, size), match.end);
  Window w{first, std::min(n, raw_end), 0.0f};
  if (first > 0 && first < n) {
    const uint64_t lowest = first > kBoundaryScanBytes ? first - kBoundaryScanBytes : 0;
    for (uint64_t p = first; p-- > lowest;) {
      if (is_boundary(text[p])) {
        w.start = p + 1;
        break;
      }
    }
  }
  if (raw_end < n && w.end > 0) {
    const uint64_t limit = w.end + std::min(kBoundaryScanBytes, n - w.end);
    for (uint64_t q = w.end; q < limit; ++q) {
      if (is_boundary(text[q])) {
        w.end = q;
        break;
      }
    }
  }
  return w;
}

// Sets each window's score to the number of matches lying inside it, in
// O((m + w) log m): windows by end, matches by end, and a Fenwick tree over
// the match starts counts those added so far that start at or after the
// window's start. Counting match by window directly would be quadratic, and
// a long text with huge windows would stall on it.
void score_windows(std::span<const Match> matches, std::vector<Window>& windows) {
  std::vector<uint64_t> starts;
  starts.reserve(matches.size());
  for (const Match& m : matches) starts.push_back(m.start);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::vector<uint64_t> tree(starts.size() + 1, 0);
  auto rank = [&](uint64_t start) {  // matches starting before `start`
    return static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), start) -
                               starts.begin());
  };
  auto below = [&](size_t r) {
    uint64_t sum = 0;
    for (; r > 0; r &= r - 1) sum += tree[r];
    return sum;
  };

  std::vector<size_t> by_end(matches.size());
  for (size_t i = 0; i < by_end.size(); ++i) by_end[i] = i;
  std::sort(by_end.begin(), by_end.end(),
            [&](size_t x, size_t y) { return matches[x].end < matches[y].end; });
  std::vector<size_t> order(windows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t x, size_t y) { return windows[x].end < windows[y].end; });

  size_t added = 0;
  for (size_t w : order) {
    for (; added < by_end.size() && matches[by_end[added]].end <= windows[w].end; ++added) {
      for (size_t r = rank(matches[by_end[added]].start) + 1; r < tree.size(); r += r & (~r + 1)) {
        ++tree[r];
      }
    }
    windows[w].score = static_cast<float>(added - below(rank(windows[w].start)));
  }
}

// Greedy choice in ranking order of windows that overlap no kept one
// (touching is no overlap). Kept windows never overlap, so ordered by
// (start, end) their ends grow too, and the last one starting before a
// candidate's end is the only one that can reach past its start.
std::vector<Window> pick_windows(const std::vector<Window>& ranked, uint64_t count) {
  std::vector<Window> kept;
  std::set<std::pair<uint64_t, uint64_t>> taken;
  for (const Window& w : ranked) {
    if (kept.size() >= count) break;
    auto after = taken.lower_bound({w.end, 0});
    if (after != taken.begin() && std::prev(after)->second > w.start) continue;
    taken.emplace(w.start, w.end);
    kept.push_back(w);
  }
  return kept;
}

void sort_by_start(std::vector<Highlight>& spans) {
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Highlight& a, const Highlight& b) { return a.start < b.start; });
}

// The name the field's stored text is analysed with: as it was indexed.
std::string_view field_analyzer(const mapping::Mapping* mapping, std::string_view field) {
  const mapping::FieldMapping* mapped = mapping != nullptr ? mapping->find(field) : nullptr;
  if (mapped == nullptr) return "standard";
  if (mapped->field_type.is(mapping::FieldKind::Keyword)) return "keyword";
  if (mapped->analyzer) return *mapped->analyzer;
  return "standard";
}

// The spans of one text with its matches (token order).
std::vector<Highlight> text_spans(std::string_view text, uint64_t element,
                                  const std::vector<Match>& matches, const FieldConfig& config) {
  if (config.number_of_fragments > 0) {
    return select_windows(text, element, matches, config.fragment_size,
                          config.number_of_fragments);
  }
  std::vector<Highlight> spans;
  spans.reserve(matches.size());
  for (const Match& m : matches) spans.push_back(span_from_match(text, element, m));
  sort_by_start(spans);
  return spans;
}

struct Text {
  std::string_view text;
  uint64_t element = 0;
};

// A string gives itself as element 0, an array its non-empty strings at
// their positions; empty strings and other values give nothing.
std::vector<Text> field_texts(const json::Value& value) {
  std::vector<Text> texts;
  if (const json::String* s = value.if_string()) {
    if (!s->empty()) texts.push_back({*s, 0});
  } else if (const json::Array* array = value.if_array()) {
    for (size_t i = 0; i < array->size(); ++i) {
      const json::String* element = (*array)[i].if_string();
      if (element != nullptr && !element->empty()) texts.push_back({*element, i});
    }
  }
  return texts;
}

}  // namespace

Result<HighlightConfig> parse_highlight_config(const json::Value& config) {
  constexpr std::string_view kLabel = "highlight";
  HighlightConfig out;
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(config, kLabel));
  const json::Value* fields = r.get_present("fields");
  r.get("require_field_match");
  r.get("order");
  KEST_TRY(r.finish(kRecognizedOptions));
  KEST_ASSIGN_OR_RETURN(std::optional<bool> require, r.opt_bool("require_field_match"));
  KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> order, r.opt_str("order"));
  if (require) out.require_field_match = *require;
  if (order) {
    if (*order != "score" && *order != "none") {
      return KestError::invalid_query(
          "highlight: \"order\" must be \"score\" or \"none\", got \"" +
          json::quoted_text(*order) + "\"");
    }
    out.order_by_score = *order == "score";
  }
  if (fields == nullptr) return out;
  if (!fields->is_object()) {
    return json::type_error(kLabel, "fields", "an object of field names", *fields);
  }
  ObjectReader by_name(fields->get_object(), kLabel);
  for (const auto& [key, value] : by_name.read_all()) {
    FieldConfig field{std::string(key)};
    const std::string label = "highlight.fields[" + json::quoted_text(field.field) + "]";
    KEST_ASSIGN_OR_RETURN(ObjectReader member, ObjectReader::of(value, label));
    member.get("fragment_size");
    member.get("number_of_fragments");
    KEST_TRY(member.finish(kRecognizedOptions));
    KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> size, member.opt_u64("fragment_size"));
    KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> count, member.opt_u64("number_of_fragments"));
    field.fragment_size = size.value_or(kDefaultFragmentSize);
    field.number_of_fragments = count.value_or(kDefaultNumberOfFragments);
    out.fields.push_back(std::move(field));
  }
  return out;
}

Highlight span_from_match(std::string_view text, uint64_t element, Match match) {
  return Highlight{std::string(text.substr(match.start, match.end - match.start)), match.start,
                   match.end, element};
}

std::vector<Highlight> select_windows(std::string_view text, uint64_t element,
                                      std::span<const Match> matches, uint64_t fragment_size,
                                      uint64_t number_of_fragments) {
  std::vector<Window> windows;
  windows.reserve(matches.size());
  for (const Match& m : matches) windows.push_back(window_around(text, m, fragment_size));
  score_windows(matches, windows);
  std::stable_sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.start < b.start;
  });
  const std::vector<Window> kept = pick_windows(windows, number_of_fragments);

  // Matches by start (token order among equal starts), so each window reads
  // only the matches that start inside it.
  std::vector<Match> by_start(matches.begin(), matches.end());
  std::stable_sort(by_start.begin(), by_start.end(),
                   [](const Match& a, const Match& b) { return a.start < b.start; });
  std::vector<Highlight> spans;
  for (const Window& w : kept) {
    auto it = std::lower_bound(by_start.begin(), by_start.end(), w.start,
                               [](const Match& m, uint64_t start) { return m.start < start; });
    for (; it != by_start.end() && it->start <= w.end; ++it) {
      if (it->end <= w.end) spans.push_back(span_from_match(text, element, *it));
    }
  }
  sort_by_start(spans);
  spans.erase(std::unique(spans.begin(), spans.end(),
                          [](const Highlight& a, const Highlight& b) {
                            return a.start == b.start && a.end == b.end;
                          }),
              spans.end());
  return spans;
}

Result<std::optional<Highlights>> highlight_hit(const json::Value& source,
                                                const HighlightConfig& config,
                                                const TermMap& terms,
                                                const analysis::AnalyzerRegistry& analyzers,
                                                const mapping::Mapping* mapping) {
  using Out = std::optional<Highlights>;
  const json::Object* object = source.if_object();
  if (object == nullptr) return Out();
  // Without require_field_match every field looks for every term.
  std::optional<TermSet> every_term;
  Highlights out;
  for (const FieldConfig& field : config.fields) {
    const TermSet* wanted = nullptr;
    if (config.require_field_match) {
      auto found = terms.find(field.field);
      if (found != terms.end()) wanted = &found->second;
    } else {
      if (!every_term) {
        every_term.emplace();
        for (const auto& [name, set] : terms) every_term->insert(set.begin(), set.end());
      }
      wanted = &*every_term;
    }
    if (wanted == nullptr || wanted->empty()) continue;
    const json::Value* value = object->if_contains(field.field);
    if (value == nullptr) continue;
    const std::vector<Text> texts = field_texts(*value);
    if (texts.empty()) continue;
    KEST_ASSIGN_OR_RETURN(const analysis::Analyzer* analyzer,
                          analyzers.get(field_analyzer(mapping, field.field)));
    std::vector<Highlight> spans;
    std::vector<Match> matches;
    for (const Text& t : texts) {
      matches.clear();
      for (const analysis::Token& token : analyzer->analyze(t.text)) {
        if (wanted->contains(token.text)) matches.push_back({token.start_offset, token.end_offset});
      }
      if (matches.empty()) continue;
      std::vector<Highlight> own = text_spans(t.text, t.element, matches, field);
      spans.insert(spans.end(), std::make_move_iterator(own.begin()),
                   std::make_move_iterator(own.end()));
    }
    if (spans.empty()) continue;
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const FieldHighlights& f) { return f.field == field.field; });
    if (same != out.end()) {
      same->spans = std::move(spans);
    } else {
      out.push_back({field.field, std::move(spans)});
    }
  }
  if (out.empty()) return Out();
  return Out(std::move(out));
}

}  // namespace kest::exec::highlight
