/*
 * Turns one document object into per-field data collected in a DocumentFields: term tokens, column
 * values, explicit presence marks, dense vectors, and geo points and shapes. read_fields flattens
 * the object and calls read_flattened_fields, which reads each mapped key in three passes. It
 * reads the field's own value, then the copy_to targets, then every sub-field whose parent's key
 * is present, and finally folds repeated token entries of one field into one. read_value runs the
 * steps shared by all three passes: tokens through tokens_of or the packed text path, then
 * push_column_values, then push_block_presence. Text values are analysed with the field's
 * analyzer; array values are spaced apart by position_increment_gap and capped at
 * kMaxTokenPosition.
 */
#include "field_value/field_reader.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "date/date.h"
#include "date/ip.h"
#include "field_value/flatten.h"
#include "field_value/value_reading.h"
#include "spatial/geo_point.h"
#include "spatial/geojson.h"
#include "mapping/field_kind_traits.h"

namespace kest::field_value {

namespace {

using mapping::FieldKind;
using mapping::FieldMapping;

// Analyzer name used for any field that names none; text, packed text and token_count readings all
// fall back to it through analyzer_of.
constexpr std::string_view kDefaultAnalyzer = "standard";

std::string_view key_of(const json::Object::value_type& kv) {
  return std::string_view(kv.key().data(), kv.key().size());
}

Result<const analysis::Analyzer*> analyzer_of(const FieldMapping& f,
                                              const analysis::AnalyzerRegistry& registry) {
  // A name the registry does not hold fails through the returned Result, and callers pass that
  // error straight up.
  return registry.get(f.analyzer ? std::string_view(*f.analyzer) : kDefaultAnalyzer);
}

KestError position_overflow(const FieldMapping& f, uint64_t position) {
  return KestError::invalid_value("field '" + json::quoted_text(f.name) + "': token position " +
                                  std::to_string(position) + " exceeds the maximum of " +
                                  std::to_string(kMaxTokenPosition));
}

// Adds `base` to every position, refusing positions that 32 bits cannot
// hold.
Result<void> shift_positions(const FieldMapping& f, std::vector<analysis::Token>& tokens,
                             uint64_t base) {
  // A zero base leaves every position unchanged, so the loop is skipped.
  if (base == 0) return ok();
  for (analysis::Token& t : tokens) {
    // The sum is formed in 64 bits, so a large base cannot wrap before the limit check; for
    // example, token position 3 with base 100 becomes 103.
    uint64_t position = uint64_t{t.position} + base;
    if (position > kMaxTokenPosition) return position_overflow(f, position);
    t.position = static_cast<uint32_t>(position);
  }
  return ok();
}

// Runs `analyse` (text, base) -> Result<optional<u64>> over each value of
// a text reading: the value's text and the base its positions shift by;
// it returns its last shifted position when the value made tokens. Later
// values start past that position plus the field's gap.
template <typename Analyse>
Result<void> for_each_text_value(const FieldMapping& f, const Reading& reading,
                                 Analyse&& analyse) {
  // Kept in 64 bits and capped just past the limit, so that any number of
  // gaps neither wraps nor overflows.
  uint64_t next = 0;
  // The gap applies only between values, so the first value starts at position 0.
  bool first = true;
  return for_each_value(reading, [&](const json::Value& v, size_t) -> Result<void> {
    // A string is analysed where it lies; other values as their text.
    std::optional<std::string> converted;
    std::string_view text;
    if (v.is_string()) {
      text = std::string_view(v.get_string().data(), v.get_string().size());
    } else {
      // text_of may give no text for a value; that value then makes no tokens.
      KEST_ASSIGN_OR_RETURN(converted, text_of(f, v));
      if (converted) text = *converted;
    }
    // The gap is added before every value after the first, even one that makes no tokens. For
    // example, with gap 100 and a first value ending at position 2, next becomes 3 and then 103
    // for the second value.
    if (!first) next = std::min(next + f.position_increment_gap, kMaxTokenPosition + 1);
    first = false;
    // A value with no text returns here, after its gap has already been counted, so two such
    // values add two gaps.
    if (!v.is_string() && !converted) return ok();
    KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> last, analyse(text, next));
    // next moves past a value only when that value made tokens; otherwise it stays at the value's
    // base.
    if (last) next = *last + 1;
    return ok();
  });
}

Result<std::vector<analysis::Token>> text_tokens(const FieldMapping& f, const Reading& reading,
                                                 const analysis::AnalyzerRegistry& registry) {
  std::vector<analysis::Token> tokens;
  // Returning before the analyzer lookup means an unknown analyzer fails only when there is
  // something to analyse.
  if (reading.count == Reading::Count::None) return tokens;
  KEST_ASSIGN_OR_RETURN(const analysis::Analyzer* analyzer, analyzer_of(f, registry));
  auto analyse = [&](std::string_view text, uint64_t base) -> Result<std::optional<uint64_t>> {
    std::vector<analysis::Token> value_tokens = analyzer->analyze(text);
    // Returning none tells for_each_text_value that this value made no tokens, so its base is not
    // advanced.
    if (value_tokens.empty()) return std::optional<uint64_t>();
    KEST_TRY(shift_positions(f, value_tokens, base));
    // This is read after shifting, so it is the absolute position the next value counts from.
    const uint64_t last = value_tokens.back().position;
    // The first value's tokens are the list: moving them into an empty one
    // cost an allocation and a move per token.
    if (tokens.empty()) {
      tokens = std::move(value_tokens);
    } else {
      // Later values are appended after the earlier values' tokens; their positions were already
      // shifted by base.
      tokens.insert(tokens.end(), std::make_move_iterator(value_tokens.begin()),
                    std::make_move_iterator(value_tokens.end()));
    }
    return std::optional<uint64_t>(last);
  };
  KEST_TRY(for_each_text_value(f, reading, analyse));
  return tokens;
}

// text_tokens packed: each value is analysed in pieces, and a piece's tokens
// are packed before the next piece is analysed.
Result<PackedTokens> packed_text_tokens(const FieldMapping& f, const Reading& reading,
                                        const analysis::AnalyzerRegistry& registry) {
  PackedTokens packed;
  // As in text_tokens, an empty reading skips the analyzer lookup.
  if (reading.count == Reading::Count::None) return packed;
  KEST_ASSIGN_OR_RETURN(const analysis::Analyzer* analyzer, analyzer_of(f, registry));
  auto analyse = [&](std::string_view text, uint64_t base) -> Result<std::optional<uint64_t>> {
    // Comparing the packed size against this count later shows whether this value made any tokens.
    const size_t before = packed.size();
    packed.reserve_text(text.size());
    // The piece callback cannot return a Result, so the first overflow is stored here and every
    // later piece is ignored.
    std::optional<KestError> failed;
    analyzer->analyze_in_pieces(text, [&](std::vector<analysis::Token>& piece) {
      if (failed) return;
      for (const analysis::Token& t : piece) {
        const uint64_t position = uint64_t{t.position} + base;
        // Each token is checked before packing; the tokens already packed from this value stay in
        // packed when the error is returned.
        if (position > kMaxTokenPosition) {
          failed = position_overflow(f, position);
          return;
        }
        packed.push_back(t.text, static_cast<uint32_t>(position));
      }
    });
    if (failed) return std::move(*failed);
    // No tokens from this value returns none, which leaves next at its base.
    if (packed.size() == before) return std::optional<uint64_t>();
    return std::optional<uint64_t>(packed.back_position());
  };
  KEST_TRY(for_each_text_value(f, reading, analyse));
  return packed;
}

template <typename Convert>
Result<std::vector<analysis::Token>> term_tokens(const Reading& reading, Convert&& convert) {
  // Texts are collected first, then handed to distinct_tokens, so repeated values in an array
  // collapse to one term.
  std::vector<std::string> texts;
  auto collect = [&](const json::Value& v, size_t) -> Result<void> {
    KEST_ASSIGN_OR_RETURN(std::optional<std::string> text, convert(v));
    if (text) texts.push_back(std::move(*text));
    return ok();
  };
  KEST_TRY(for_each_value(reading, collect));
  return distinct_tokens(texts);
}

// A keyword too long for its column, named: a keyword sub-field (the one
// dynamic mapping gives every text field, often) is named with the field
// whose value it re-reads, which is the one the document holds.
KestError too_long_keyword(const FieldMapping& f, const KestError& error) {
  // The message names the field and, when it has a parent, that parent, and it ends with a hint to
  // map the parent without a keyword sub-field.
  std::string message = "field '" + json::quoted_text(f.name) + "'";
  if (f.parent) message += " (the keyword sub-field of '" + *f.parent + "')";
  message += ": " + error.message();
  if (f.parent) {
    message += "; a value this long is searchable only as text: map '" + *f.parent +
               "' without a keyword sub-field";
  }
  return KestError::invalid_value(std::move(message));
}

Result<std::optional<columnar::ColumnValue>> column_value_of(
    const FieldMapping& f, const json::Value& v, const analysis::AnalyzerRegistry& registry) {
  using Out = std::optional<columnar::ColumnValue>;
  // The column value depends on the field's kind; a value that converts to nothing gives no column
  // value rather than an error.
  switch (f.field_type.kind) {
    case FieldKind::Keyword: {
      KEST_ASSIGN_OR_RETURN(std::optional<std::string> text, text_of(f, v));
      if (!text) return Out();
      // ColumnValue::keyword can fail; that failure is rewritten as a named InvalidValue error.
      Result<columnar::ColumnValue> value = columnar::ColumnValue::keyword(std::move(*text));
      if (!value) return too_long_keyword(f, value.error());
      return Out(std::move(value).value());
    }
    case FieldKind::Integer:
    case FieldKind::Long: {
      // Integer and long share one 64-bit column value.
      KEST_ASSIGN_OR_RETURN(std::optional<int64_t> n, integer_of(f, v));
      return n ? Out(columnar::ColumnValue::i64(*n)) : Out();
    }
    case FieldKind::Float:
    case FieldKind::Double: {
      KEST_ASSIGN_OR_RETURN(std::optional<double> d, float_of(f, v));
      return d ? Out(columnar::ColumnValue::f64(*d)) : Out();
    }
    case FieldKind::Boolean: {
      KEST_ASSIGN_OR_RETURN(std::optional<bool> b, boolean_of(f, v));
      return b ? Out(columnar::ColumnValue::boolean(*b)) : Out();
    }
    case FieldKind::Date: {
      // A date that does not parse fails the document. Other kinds skip values that convert to
      // nothing, but this one does not.
      std::optional<int64_t> millis = date::parse_epoch_millis(v);
      if (!millis) {
        return KestError::invalid_value(
            "field '" + json::quoted_text(f.name) + "': date value " + json::quoted(v) +
            " is not epoch milliseconds or strict_date_optional_time");
      }
      return Out(columnar::ColumnValue::i64(*millis));
    }
    case FieldKind::TokenCount: {
      KEST_ASSIGN_OR_RETURN(std::optional<std::string> text, text_of(f, v));
      if (!text) return Out();
      KEST_ASSIGN_OR_RETURN(const analysis::Analyzer* analyzer, analyzer_of(f, registry));
      // The stored number is the count of tokens the field's analyzer makes from the value's text.
      auto count = static_cast<int64_t>(analyzer->analyze(*text).size());
      return Out(columnar::ColumnValue::i64(count));
    }
    case FieldKind::Ip: {
      KEST_ASSIGN_OR_RETURN(std::optional<std::string> address, ip_of(f, v));
      if (!address) return Out();
      // An address that ip_to_i64 cannot turn into a number gives no column value and no error.
      std::optional<int64_t> number = ip::ip_to_i64(*address);
      return number ? Out(columnar::ColumnValue::i64(*number)) : Out();
    }
    case FieldKind::Text:
    case FieldKind::DenseVector:
    case FieldKind::GeoPoint:
    case FieldKind::GeoShape:
    // These kinds produce no column value from this function.
    case FieldKind::Nested: return Out();
  }
  return Out();
}

Result<void> read_vector(const FieldMapping& f, FieldId id, const json::Value& value,
                         DocumentFields& out) {
  // Null, or an object that is_valueless accepts, adds no vector and no error.
  if (value.is_null() || (value.is_object() && is_valueless(value))) return ok();
  if (value.is_array()) {
    const json::Array& items = value.get_array();
    std::vector<float> values;
    values.reserve(items.size());
    for (const json::Value& e : items) {
      // A non-number clears the list, so its size no longer matches items and control falls
      // through to the error below.
      if (!e.is_number()) {
        values.clear();
        break;
      }
      values.push_back(static_cast<float>(e.to_number<double>()));
    }
    // An empty array matches at size 0 and adds nothing. The dimension count is checked separately
    // by check_vector_dimensions.
    if (values.size() == items.size()) {
      if (!values.empty()) out.vectors.push_back(FieldVector{id, std::move(values)});
      return ok();
    }
  }
  return KestError::invalid_value("field '" + json::quoted_text(f.name) + "': " +
                                  json::quoted(value) +
                                  " is not an array of numbers (dense_vector field)");
}

// A geo field's points or shapes: one value, or an array of them (a geo_point
// array of numbers is one [lon, lat] point).
Result<void> read_geo(const FieldMapping& f, FieldId id, const json::Value& value,
                      DocumentFields& out) {
  KEST_ASSIGN_OR_RETURN(Reading reading, elements(f, value));
  const bool point = f.field_type.is(FieldKind::GeoPoint);
  return for_each_value(reading, [&](const json::Value& e, size_t) -> Result<void> {
    if (point) {
      // off_globe is asked only for a point that parsed, and its reason is appended to the error
      // message.
      std::optional<spatial::GeoPoint> p = spatial::GeoPoint::from_json(e);
      std::optional<std::string> why = p ? spatial::off_globe(p->lat, p->lon) : std::nullopt;
      if (!p || why) {
        return KestError::invalid_value("field '" + json::quoted_text(f.name) + "': " +
                                        json::quoted(e) +
                                        " is not a geo_point" + (why ? ": " + *why : "") +
                                        " (geo_point field)");
      }
      out.geo_points.push_back(FieldGeoPoint{id, GeoPointValue{p->lat, p->lon}});
      return ok();
    }
    // Shapes follow the same pattern: parse as GeoJSON, check with off_globe, and fail with the
    // reason.
    std::optional<spatial::Geometry> shape = spatial::parse_geojson(e);
    std::optional<std::string> why = shape ? spatial::off_globe(*shape) : std::nullopt;
    if (!shape || why) {
      return KestError::invalid_value("field '" + json::quoted_text(f.name) + "': " +
                                      json::quoted(e) +
                                      " is not a GeoJSON geometry" + (why ? ": " + *why : "") +
                                      " (geo_shape field)");
    }
    // The parsed geometry is moved into a shared, immutable object held by the output entry.
    out.geo_shapes.push_back(
        FieldGeoShape{id, std::make_shared<const spatial::Geometry>(std::move(*shape))});
    return ok();
  });
}

// Steps shared by a field's own value, a copy_to value and a multi-field
// reading: tokens, column values and explicit presence. (Only a field's own
// value is also read for vectors, by the caller; the lists are separate, so
// the order of the two does not show.)
Result<void> read_value(const FieldMapping& f, FieldId id, const json::Value& value,
                        const analysis::AnalyzerRegistry& registry, TokenForm form,
                        DocumentFields& out) {
  bool tokens_made = false;
  // The packed path applies only to fields whose terms are analysed. Every other kind goes through
  // tokens_of even when the packed form is requested.
  if (form == TokenForm::Packed && mapping::field_kind_traits(f.field_type.kind).term_encoding ==
                                       mapping::TermEncoding::Analyzed) {
    KEST_ASSIGN_OR_RETURN(Reading reading, elements(f, value));
    KEST_ASSIGN_OR_RETURN(PackedTokens packed, packed_text_tokens(f, reading, registry));
    // tokens_made is true whenever tokens were made, even for a field that is not indexed.
    tokens_made = !packed.empty();
    // The tokens of a non-indexed field are computed but not kept.
    if (tokens_made && f.index) out.tokens.push_back(FieldTokens::of_packed(id, std::move(packed)));
  } else {
    KEST_ASSIGN_OR_RETURN(std::vector<analysis::Token> tokens, tokens_of(f, value, registry));
    tokens_made = !tokens.empty();
    if (tokens_made && f.index) out.tokens.emplace_back(id, std::move(tokens));
  }
  // Column values are pushed only for fields with doc_values.
  if (f.doc_values) KEST_TRY(push_column_values(f, id, value, registry, out.columns));
  return push_block_presence(f, id, value, tokens_made, registry, out.present);
}

bool has_repeated_field(const std::vector<FieldTokens>& tokens) {
  std::unordered_set<uint16_t> seen;
  for (const FieldTokens& t : tokens) {
    // insert reports false for a field id seen before, which marks a repeat.
    if (!seen.insert(t.field.value).second) return true;
  }
  return false;
}

}  // namespace

std::vector<analysis::Token> distinct_tokens(const std::vector<std::string>& texts) {
  std::vector<analysis::Token> tokens;
  // The views point into texts, which outlive the loop, and the first occurrence of each text
  // keeps its place in the order.
  std::unordered_set<std::string_view> seen;
  for (const std::string& text : texts) {
    if (!seen.insert(text).second) continue;
    // Only the text is set; the position keeps its default.
    analysis::Token t;
    t.text = text;
    tokens.push_back(std::move(t));
  }
  return tokens;
}

Result<std::vector<analysis::Token>> tokens_of(const FieldMapping& f, const json::Value& value,
                                               const analysis::AnalyzerRegistry& registry) {
  // The field kind's term encoding decides how terms are made: analysed text, verbatim distinct
  // terms, distinct IP terms, or nothing.
  switch (mapping::field_kind_traits(f.field_type.kind).term_encoding) {
    case mapping::TermEncoding::Analyzed: {
      KEST_ASSIGN_OR_RETURN(Reading reading, elements(f, value));
      return text_tokens(f, reading, registry);
    }
    case mapping::TermEncoding::Verbatim: {
      KEST_ASSIGN_OR_RETURN(Reading reading, elements(f, value));
      return term_tokens(reading, [&](const json::Value& v) { return text_of(f, v); });
    }
    case mapping::TermEncoding::IpAddress: {
      KEST_ASSIGN_OR_RETURN(Reading reading, elements(f, value));
      // IP terms come from ip_of, so an address is indexed in the form ip_of returns.
      return term_tokens(reading, [&](const json::Value& v) { return ip_of(f, v); });
    }
    case mapping::TermEncoding::None: return std::vector<analysis::Token>();
  }
  return std::vector<analysis::Token>();
}

Result<void> push_column_values(const FieldMapping& f, FieldId id, const json::Value& value,
                                const analysis::AnalyzerRegistry& registry,
                                std::vector<FieldColumnValue>& out) {
  // Kinds without a column add nothing, even when doc_values is set.
  if (!mapping::field_kind_traits(f.field_type.kind).has_column) return ok();
  KEST_ASSIGN_OR_RETURN(Reading reading, elements(f, value));
  return for_each_value(reading, [&](const json::Value& v, size_t) -> Result<void> {
    KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnValue> column,
                          column_value_of(f, v, registry));
    if (column) out.push_back(FieldColumnValue{id, std::move(*column)});
    return ok();
  });
}

Result<void> push_block_presence(const FieldMapping& f, FieldId id, const json::Value& value,
                                 bool tokens_made, const analysis::AnalyzerRegistry& registry,
                                 std::vector<FieldId>& present) {
  switch (f.field_type.kind) {
    case FieldKind::Text:
      // A text field is marked present only when it is indexed, has no norms and made tokens.
      if (f.index && !f.norms && tokens_made) present.push_back(id);
      return ok();
    case FieldKind::Keyword:
    case FieldKind::Ip:
      // A keyword or IP field is marked present only when it is indexed, has no doc_values and
      // made tokens.
      if (f.index && !f.doc_values && tokens_made) present.push_back(id);
      return ok();
    case FieldKind::Integer:
    case FieldKind::Long:
    case FieldKind::Float:
    case FieldKind::Double:
    case FieldKind::Boolean:
    case FieldKind::Date:
    case FieldKind::TokenCount: {
      // Nothing is marked when the field is not indexed or has doc_values.
      if (!f.index || f.doc_values) return ok();
      std::vector<FieldColumnValue> scratch;
      // Column values are computed into a scratch list only to learn whether any value produced
      // one; the list is then dropped.
      KEST_TRY(push_column_values(f, id, value, registry, scratch));
      if (!scratch.empty()) present.push_back(id);
      return ok();
    }
    case FieldKind::DenseVector:
      // A dense vector counts as present when its value is a non-empty array, whether or not the
      // numbers are valid.
      if (value.is_array() && !value.get_array().empty()) present.push_back(id);
      return ok();
    case FieldKind::GeoPoint:
    case FieldKind::GeoShape:
    case FieldKind::Nested: return ok();
  }
  return ok();
}

Result<void> fold_fields(std::vector<FieldTokens>& tokens, const mapping::Mapping& mapping) {
  std::vector<FieldTokens> folded;
  folded.reserve(tokens.size());
  // Maps each field id to its slot in folded, so the first entry for a field becomes the one that
  // later entries merge into.
  std::unordered_map<uint16_t, size_t> first;
  for (FieldTokens& entry : tokens) {
    auto [at, inserted] = first.emplace(entry.field.value, folded.size());
    if (inserted) {
      folded.push_back(std::move(entry));
      continue;
    }
    FieldTokens& into = folded[at->second];
    const FieldMapping& f = mapping.field(entry.field);
    // Keyword and IP entries merge as a set: only texts not already present are appended, in their
    // original order.
    if (f.field_type.is(FieldKind::Keyword) || f.field_type.is(FieldKind::Ip)) {
      std::unordered_set<std::string> known;
      for (const analysis::Token& t : into.tokens) known.insert(t.text);
      for (analysis::Token& t : entry.tokens) {
        if (known.insert(t.text).second) into.tokens.push_back(std::move(t));
      }
      continue;
    }
    if (!into.packed.empty() || !entry.packed.empty()) {
      // One walk packs every entry of a text field, or none.
      KEST_CHECK(into.tokens.empty() && entry.tokens.empty());
      // For example, with a last position of 7 and a gap of 100, the merged entry's position 0
      // lands at 108.
      const uint64_t base = uint64_t{into.packed.back_position()} + 1 + f.position_increment_gap;
      PackedTokens::Cursor from = entry.packed.cursor();
      for (size_t k = 0; k < entry.packed.size(); ++k, from.advance()) {
        const uint64_t position = uint64_t{from.position()} + base;
        if (position > kMaxTokenPosition) return position_overflow(f, position);
        into.packed.push_back(from.text(), static_cast<uint32_t>(position));
      }
      continue;
    }
    // Unpacked text continues one past the last position, then adds the gap. For example, an empty
    // target with gap 100 starts the merged tokens at 100.
    uint64_t base = into.tokens.empty() ? 0 : uint64_t{into.tokens.back().position} + 1;
    base += f.position_increment_gap;
    KEST_TRY(shift_positions(f, entry.tokens, base));
    into.tokens.insert(into.tokens.end(), std::make_move_iterator(entry.tokens.begin()),
                       std::make_move_iterator(entry.tokens.end()));
  }
  // The folded list replaces the input, keeping each field at the place of its first entry.
  tokens = std::move(folded);
  return ok();
}

Result<void> check_vector_dimensions(const mapping::Mapping& mapping,
                                      const DocumentFields& fields) {
  for (const FieldVector& v : fields.vectors) {
    const FieldMapping& f = mapping.field(v.field);
    // For example, 3 values for a field with dims 4 fail here.
    if (v.values.size() != f.field_type.dims) {
      return KestError::invalid_value("field '" + json::quoted_text(f.name) + "': vector has " +
                                      std::to_string(v.values.size()) +
                                      " dimensions, the dense_vector field has dims " +
                                      std::to_string(f.field_type.dims));
    }
  }
  return ok();
}

Result<DocumentFields> read_flattened_fields(const json::Object& flattened,
                                             std::string_view prefix,
                                             const mapping::Mapping& mapping,
                                             const analysis::AnalyzerRegistry& registry,
                                             TokenForm form) {
  DocumentFields out;
  // copy_to targets are gathered during the main loop and read only after it ends.
  std::vector<std::pair<FieldId, const json::Value*>> copies;
  std::string full(prefix);
  for (const auto& kv : flattened) {
    std::string_view key = key_of(kv);
    // The top-level "_id" is never read as a field.
    if (prefix.empty() && key == mapping::kIdField) continue;
    full.resize(prefix.size());
    full.append(key);
    std::optional<FieldId> id = mapping.field_id(full);
    // Keys the mapping does not know are skipped silently in this function.
    if (!id) continue;
    const FieldMapping& f = mapping.field(*id);
    KEST_TRY(read_value(f, *id, kv.value(), registry, form, out));
    // Vectors and geo values are read only from a field's own value, never through copy_to or
    // sub-field readings.
    switch (f.field_type.kind) {
      case FieldKind::DenseVector: KEST_TRY(read_vector(f, *id, kv.value(), out)); break;
      case FieldKind::GeoPoint:
      case FieldKind::GeoShape: KEST_TRY(read_geo(f, *id, kv.value(), out)); break;
      case FieldKind::Text:
      case FieldKind::Keyword:
      case FieldKind::Integer:
      case FieldKind::Long:
      case FieldKind::Float:
      case FieldKind::Double:
      case FieldKind::Boolean:
      case FieldKind::Date:
      case FieldKind::Nested:
      case FieldKind::TokenCount:
      case FieldKind::Ip: break;
    }
    // Each target is paired with the source's value, which the target then reads with its own
    // mapping.
    for (const std::string& target : f.copy_to) {
      std::optional<FieldId> target_id = mapping.field_id(target);
      // Validation guarantees every target is mapped.
      if (target_id) copies.emplace_back(*target_id, &kv.value());
    }
  }

  // Reading a target adds a second token entry for that field when it also has its own value; the
  // fold below merges them.
  for (const auto& [target, value] : copies) {
    KEST_TRY(read_value(mapping.field(target), target, *value, registry, form, out));
  }

  // Each sub-field re-reads its parent's value: with prefix "", a field whose parent is "title"
  // reads flattened["title"].
  const std::span<const FieldMapping> fields = mapping.fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldMapping& sub = fields[i];
    // Only parents under the current prefix are considered, so a nested object's reading reaches
    // only its own sub-fields.
    if (!sub.parent || !sub.parent->starts_with(prefix)) continue;
    std::string_view key = std::string_view(*sub.parent).substr(prefix.size());
    const json::Value* value =
        flattened.if_contains(boost::json::string_view(key.data(), key.size()));
    if (value == nullptr) continue;
    // The field's index in fields() is taken as its FieldId.
    KEST_TRY(read_value(sub, FieldId(static_cast<uint16_t>(i)), *value, registry, form, out));
  }

  // A field reached twice (copy_to, or a dotted key naming a sub-field that
  // its parent's reading also reaches) must leave one entry: the segment
  // builder takes one posting per term and document.
  if (!copies.empty() || has_repeated_field(out.tokens)) {
    KEST_TRY(fold_fields(out.tokens, mapping));
  }
  // Presence is sorted and deduplicated only when copies exist, and sorting puts it in id order.
  if (!copies.empty()) {
    std::sort(out.present.begin(), out.present.end());
    out.present.erase(std::unique(out.present.begin(), out.present.end()), out.present.end());
  }
  return out;
}

Result<DocumentFields> read_fields(const json::Object& object, std::string_view prefix,
                                   const mapping::Mapping& mapping,
                                   const analysis::AnalyzerRegistry& registry,
                                   TokenForm form) {
  KEST_ASSIGN_OR_RETURN(std::optional<json::Object> flattened,
                        flatten_objects(object, prefix, mapping));
  // When flatten_objects gives nothing, the object is read as it stands.
  return read_flattened_fields(flattened ? *flattened : object, prefix, mapping, registry, form);
}

}  // namespace kest::field_value
