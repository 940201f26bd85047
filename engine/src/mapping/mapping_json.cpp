/*
 * Reads a mapping body in JSON into a Mapping, and writes a Mapping back as JSON. parse_body
 * accepts the body either bare or wrapped under "mappings" beside "settings", and reads the
 * top-level switches. It hands each property to BodyParser, which appends one FieldMapping per
 * field to the builder's list, recursing into the properties of nested fields and the fields of
 * multi-fields. check_field_list and Mapping::validate then run before the result is returned.
 * Every object is read through an ObjectReader, so the first key that no step consumed can be
 * reported, and keys from the known vocabulary are refused as recognized but unsupported rather
 * than unknown. to_json writes only the options that differ from each type's defaults and nests
 * sub-fields back under their parent's "fields".
 */
#include "mapping/mapping_json.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json_reader.h"

namespace kest::mapping {

namespace {

// Keys of the mapping vocabulary that the engine knows but does not
// implement: refused by name rather than silently ignored.
constexpr std::array<std::string_view, 20> kRecognizedSettings = {
    "sort",          "index",          "codec",          "merge",
    "store",         "blocks",         "search",         "mapping",
    "routing",       "translog",       "highlight",      "lifecycle",
    "similarity",    "max_ngram_diff", "number_of_shards", "refresh_interval",
    "max_shingle_diff", "max_result_window", "number_of_replicas", "auto_expand_replicas"};

// Top-level mapping keys that parse_body refuses as recognized but not yet supported, rather than
// as unknown.
constexpr std::array<std::string_view, 10> kRecognizedMappingsKeys = {
    "subobjects", "_routing", "dynamic_templates", "runtime",      "_source",
    "enabled",    "_meta",    "_size",             "_field_names", "dynamic_date_formats"};

// Field options that unread_option reports as recognized but not yet supported; any other unread
// key that no type takes is unknown.
constexpr std::array<std::string_view, 26> kRecognizedFieldOptions = {
    "dynamic",
    "ignore_above",
    "null_value",
    "coerce",
    "enabled",
    "ignore_malformed",
    "format",
    "locale",
    "normalizer",
    "similarity",
    "term_vector",
    "index_options",
    "index_prefixes",
    "index_phrases",
    "fielddata",
    "fielddata_frequency_filter",
    "ignore_z_value",
    "orientation",
    "eager_global_ordinals",
    "meta",
    "scaling_factor",
    "split_queries_on_whitespace",
    "search_quote_analyzer",
    "time_series_dimension",
    "time_series_metric",
    "boost"};

// Keys a dense_vector definition may name that are refused as not yet implemented; every other key
// beside type, dims and quantization is an unknown dense_vector option.
constexpr std::array<std::string_view, 4> kRecognizedDenseVectorOptions = {
    "index", "similarity", "element_type", "index_options"};

// The options some field type accepts; on a type without them they are
// "not supported for field type" rather than unknown.
constexpr std::array<std::string_view, 8> kOptionWords = {
    "index",      "store", "norms", "copy_to", "analyzer", "doc_values", "search_analyzer",
    "position_increment_gap"};

// The options each type reads. A word of kOptionWords missing from the field's list is never read,
// so it stays unread and is reported as not supported for that type.
constexpr std::array<std::string_view, 7> kTextOptions = {
    "index", "store", "analyzer", "search_analyzer", "norms", "copy_to", "position_increment_gap"};
constexpr std::array<std::string_view, 5> kTokenCountOptions = {"index", "store", "doc_values",
                                                                "analyzer", "copy_to"};
constexpr std::array<std::string_view, 4> kPlainOptions = {"index", "store", "doc_values",
                                                           "copy_to"};

// A property definition holds a property map, which holds definitions: a
// recursion per nested level. Values from the JSON reader or the Python
// conversion stay far below this; it guards bodies built in other ways.
constexpr size_t kMaxNestedDepth = kMaxNameLevels;

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// A name or key as messages show it: cut as every caller's text is.
std::string quote(std::string_view s) { return "\"" + json::quoted_text(s) + "\""; }
std::string compact(const json::Value& v) { return json::quoted(v); }
// boost.json keys have their own string_view type; this gives the std form that the vocabulary
// arrays compare against.
std::string_view key_of(const json::Object::value_type& kv) {
  return std::string_view(kv.key().data(), kv.key().size());
}

KestError field_error(std::string_view name, const std::string& rest) {
  return KestError::invalid_query("field " + quote(name) + ": " + rest);
}

const json::Value* member(const json::Object& o, std::string_view key) {
  return o.if_contains(boost::json::string_view(key.data(), key.size()));
}

// Nested and dense_vector read none of the shared words. A dense_vector leaves parse_field before
// options are read, and a nested field takes only properties, so "index" on a nested field is not
// supported for field type "nested".
std::span<const std::string_view> type_options(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return kTextOptions;
    case FieldKind::TokenCount: return kTokenCountOptions;
    case FieldKind::Nested:
    case FieldKind::DenseVector: return {};
    case FieldKind::Keyword:
    case FieldKind::Integer:
    case FieldKind::Long:
    case FieldKind::Float:
    case FieldKind::Double:
    case FieldKind::Boolean:
    case FieldKind::Date:
    case FieldKind::GeoPoint:
    case FieldKind::GeoShape:
    case FieldKind::Ip: return kPlainOptions;
  }
  return kPlainOptions;
}

// A value that fits int64 is stored as a signed JSON integer; only a larger one is stored as
// unsigned.
json::Value integer_value(uint64_t n) {
  if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return json::Value(static_cast<int64_t>(n));
  }
  return json::Value(n);
}

// What a member that no parser read is, in the mapping's wording: an option
// of another field type, recognized but not supported, or unknown. None
// when every member was read.
template <typename Words, typename Recognized>
std::optional<std::string> unread_option(const json::ObjectReader& r, const Words& other_types,
                                         const Recognized& recognized,
                                         std::string_view type_name) {
  // Only the first unread key is reported, judged in this order. For a keyword field, "norms" is
  // not supported for field type "keyword", "boost" is recognized but not yet supported, and "foo"
  // is unknown.
  const json::Object::value_type* unread = r.first_unread();
  if (unread == nullptr) return std::nullopt;
  const std::string_view key = key_of(*unread);
  if (contains(other_types, key)) {
    return "option " + quote(key) + " is not supported for field type " + quote(type_name);
  }
  if (contains(recognized, key)) {
    return "option " + quote(key) + " is recognized but not yet supported";
  }
  return "unknown option " + quote(key);
}

// The options of one field definition, read before any is interpreted so
// that an unknown option is reported first.
struct OptionMembers {
  const json::Value* index = nullptr;
  const json::Value* doc_values = nullptr;
  const json::Value* norms = nullptr;
  const json::Value* analyzer = nullptr;
  const json::Value* search_analyzer = nullptr;
  const json::Value* position_increment_gap = nullptr;
  const json::Value* store = nullptr;
  const json::Value* copy_to = nullptr;
};

// Appends one FieldMapping per definition to the caller's vector, each field before its nested
// children (depth first) or its sub-fields, which is the order check_sub_field_placement asks for.
class BodyParser {
 public:
  explicit BodyParser(std::vector<FieldMapping>& out) : out_(out) {}

  // The definition of a regular (not sub-) field whose type was read.
  Result<void> parse_field(std::string name, const json::Object& def, FieldType type,
                           size_t depth) {
    // depth is 0 for a top-level property and one more per nested level, so the recursion through
    // parse_structural_keys stops here.
    if (depth > kMaxNestedDepth) {
      return field_error(name, "nesting deeper than " + std::to_string(kMaxNestedDepth) +
                                   " levels");
    }
    json::ObjectReader r(def, name);
    // The caller already parsed the type; reading it here keeps it from being reported as unread.
    r.get("type");
    if (type.is(FieldKind::DenseVector)) {
      // A dense_vector takes no shared options, properties or fields: the config routine refuses
      // any such key, and the field keeps its other defaults.
      KEST_ASSIGN_OR_RETURN(type, parse_dense_vector_config(name, r));
      out_.push_back(FieldMapping::with_defaults(name, type));
      return ok();
    }
    FieldMapping record = FieldMapping::with_defaults(name, type);
    // Options, properties and fields are all taken before any unread key is refused, and that
    // refusal comes before any value is interpreted, so an unknown key is reported ahead of a bad
    // value of a known one.
    const OptionMembers options = read_options(r, record, /*sub_field=*/false);
    const json::Value* properties = r.get("properties");
    const json::Value* fields = r.get("fields");
    KEST_TRY(refuse_option(r, record, /*sub_field=*/false));
    KEST_TRY(apply_options(name, options, record));
    // The field is pushed before its children so that it precedes them in the list.
    out_.push_back(std::move(record));
    return parse_structural_keys(name, properties, fields, type.is(FieldKind::Nested), depth);
  }

 private:
  Result<FieldType> parse_dense_vector_config(const std::string& name, json::ObjectReader& r) {
    const json::Value* dims_value = r.get("dims");
    const json::Value* q = r.get("quantization");
    // Any key beside type, dims and quantization fails before dims is looked at, so {"dims": 0,
    // "index": true} reports "index".
    if (const json::Object::value_type* unread = r.first_unread()) {
      const std::string_view key = key_of(*unread);
      if (contains(kRecognizedDenseVectorOptions, key)) {
        return field_error(name, "dense_vector option " + quote(key) +
                                     " is recognized but not yet implemented");
      }
      return field_error(name, "unknown dense_vector option " + quote(key));
    }
    if (dims_value == nullptr) return field_error(name, "dense_vector requires \"dims\"");
    // A value that non_negative_integer does not accept gets the "positive integer" message; 0 is
    // accepted there and refused on the next check.
    std::optional<uint64_t> dims = json::non_negative_integer(*dims_value);
    if (!dims) {
      return field_error(name, "\"dims\" must be a positive integer, got " + compact(*dims_value));
    }
    if (*dims == 0) return field_error(name, "\"dims\" must be >= 1");
    if (*dims > kMaxVectorDims) {
      return field_error(name, "\"dims\" must be at most " + std::to_string(kMaxVectorDims) +
                                   ", got " + std::to_string(*dims));
    }
    // Int8 is used when quantization is absent, which is why field_json omits quantization exactly
    // when it is Int8.
    QuantizationType quantization = QuantizationType::Int8;
    if (q != nullptr) {
      if (!q->is_string()) {
        return field_error(name, "\"quantization\" must be a string, got " + compact(*q));
      }
      KEST_ASSIGN_OR_RETURN(quantization,
                            quantization_from_mapping_name(json::view(q->get_string())));
    }
    return FieldType::dense_vector(*dims, quantization);
  }

  // The options the field's type takes, each marked read; a sub-field takes
  // neither "store" nor "copy_to" (its values are its parent's).
  static OptionMembers read_options(json::ObjectReader& r, const FieldMapping& record,
                                    bool sub_field) {
    // take returns null for a word the type does not accept, leaving the key unread for
    // refuse_option to report. An explicit JSON null is marked read but treated as absent, so the
    // default stays.
    const std::span<const std::string_view> accepted = type_options(record.field_type.kind);
    const auto take = [&](std::string_view key) -> const json::Value* {
      if (std::find(accepted.begin(), accepted.end(), key) == accepted.end()) return nullptr;
      const json::Value* v = r.get(key);
      return v != nullptr && !v->is_null() ? v : nullptr;
    };
    OptionMembers m;
    m.index = take("index");
    m.doc_values = take("doc_values");
    m.norms = take("norms");
    m.analyzer = take("analyzer");
    m.search_analyzer = take("search_analyzer");
    m.position_increment_gap = take("position_increment_gap");
    // Left unread on a sub-field, so refuse_option sees them.
    if (!sub_field) {
      m.store = take("store");
      m.copy_to = take("copy_to");
    }
    return m;
  }

  static Result<void> refuse_option(const json::ObjectReader& r, const FieldMapping& record,
                                    bool sub_field) {
    const std::string& name = record.name;
    // A sub-field's store or copy_to gets the sub-field message when the type would accept it on a
    // regular field. Otherwise the general wording applies: "store" on a nested sub-field, for
    // example, is not supported for field type "nested".
    if (const json::Object::value_type* unread = r.first_unread(); unread != nullptr && sub_field) {
      const std::string_view key = key_of(*unread);
      if (key == "store" || key == "copy_to") {
        const std::span<const std::string_view> accepted = type_options(record.field_type.kind);
        if (std::find(accepted.begin(), accepted.end(), key) != accepted.end()) {
          return field_error(name, "option " + quote(key) +
                                       " is not supported on a multi-field sub-field");
        }
      }
    }
    if (std::optional<std::string> rest = unread_option(r, kOptionWords, kRecognizedFieldOptions,
                                                        record.field_type.mapping_name())) {
      return field_error(name, *rest);
    }
    return ok();
  }

  // Each value is checked and written into record in turn. On the first bad one the caller returns
  // before pushing record, so a partly applied record is dropped. Absent options keep the defaults
  // that with_defaults set.
  static Result<void> apply_options(const std::string& name, const OptionMembers& m,
                                    FieldMapping& record) {
    auto read_bool = [&](const json::Value* v, std::string_view key, bool& into) -> Result<void> {
      if (v == nullptr) return ok();
      if (!v->is_bool()) {
        return field_error(name, quote(key) + " must be a boolean, got " + compact(*v));
      }
      into = v->get_bool();
      return ok();
    };
    auto read_string = [&](const json::Value* v, std::string_view key,
                           std::optional<std::string>& into) -> Result<void> {
      if (v == nullptr) return ok();
      if (!v->is_string()) {
        return field_error(name, quote(key) + " must be a string, got " + compact(*v));
      }
      into = std::string(json::view(v->get_string()));
      return ok();
    };
    KEST_TRY(read_bool(m.index, "index", record.index));
    KEST_TRY(read_bool(m.doc_values, "doc_values", record.doc_values));
    KEST_TRY(read_bool(m.norms, "norms", record.norms));
    KEST_TRY(read_string(m.analyzer, "analyzer", record.analyzer));
    KEST_TRY(read_string(m.search_analyzer, "search_analyzer", record.search_analyzer));
    if (const json::Value* v = m.position_increment_gap) {
      std::optional<uint64_t> gap = json::non_negative_integer(*v);
      // The gap must fit 32 bits: 4294967295 is taken and 4294967296 is refused.
      if (!gap || *gap > std::numeric_limits<uint32_t>::max()) {
        return field_error(name,
                           "\"position_increment_gap\" must be a non-negative integer, got " +
                               compact(*v));
      }
      record.position_increment_gap = static_cast<uint32_t>(*gap);
    }
    KEST_TRY(read_bool(m.store, "store", record.store));
    return read_copy_to(name, m.copy_to, record);
  }

  // A string names one target, an array any number and an empty array none; targets are appended.
  // check_field_list later refuses an "_id" target, and validate later checks that each target
  // exists.
  static Result<void> read_copy_to(const std::string& name, const json::Value* v,
                                   FieldMapping& record) {
    if (v == nullptr) return ok();
    if (v->is_string()) {
      record.copy_to.emplace_back(json::view(v->get_string()));
    } else if (v->is_array()) {
      for (const json::Value& e : v->get_array()) {
        if (!e.is_string()) {
          return field_error(name, "copy_to entries must be strings, got " + compact(e));
        }
        record.copy_to.emplace_back(json::view(e.get_string()));
      }
    } else {
      return field_error(name, "copy_to must be a string or array of strings, got " + compact(*v));
    }
    return ok();
  }

  // The definition of a child of a nested field or of a sub-field: an
  // object with a "type".
  static Result<std::pair<const json::Object*, FieldType>> typed_definition(
      const std::string& name, const json::Value& value) {
    if (!value.is_object()) {
      return KestError::invalid_query("field " + quote(name) + ": expected object");
    }
    const json::Object& def = value.get_object();
    // Read straight from the object rather than through an ObjectReader, so the routine that later
    // parses the definition marks type as read itself.
    const json::Value* type = member(def, "type");
    if (type == nullptr || !type->is_string()) {
      return KestError::invalid_query("field " + quote(name) + ": missing \"type\"");
    }
    KEST_ASSIGN_OR_RETURN(FieldType field_type,
                          FieldType::from_mapping_name(json::view(type->get_string())));
    return std::pair<const json::Object*, FieldType>(&def, field_type);
  }

  Result<void> parse_structural_keys(const std::string& name, const json::Value* properties,
                                     const json::Value* fields, bool nested, size_t depth) {
    // properties is valid only on a nested field. Each child is named by joining with a dot, so
    // property "price" of nested "items" becomes "items.price", parsed one level deeper.
    if (properties != nullptr) {
      if (!nested) {
        return field_error(name,
                           "\"properties\" is only valid on a nested field (Kest has no object "
                           "type: declare " +
                               quote(name + ".child") + " as a dotted field name)");
      }
      if (!properties->is_object()) {
        return field_error(name, "\"properties\" must be an object, got " + compact(*properties));
      }
      for (const auto& kv : properties->get_object()) {
        std::string child = name + "." + std::string(key_of(kv));
        KEST_ASSIGN_OR_RETURN(auto def, typed_definition(child, kv.value()));
        KEST_TRY(parse_field(std::move(child), *def.first, def.second, depth + 1));
      }
      // Checked after the children, so a bad child is reported before a "fields" key beside
      // properties.
      if (fields != nullptr) {
        return field_error(name, "\"fields\" is not supported on a nested field");
      }
      return ok();
    }
    if (fields == nullptr) return ok();
    if (nested) return field_error(name, "\"fields\" is not supported on a nested field");
    if (!fields->is_object()) {
      return field_error(name, "\"fields\" must be an object, got " + compact(*fields));
    }
    for (const auto& kv : fields->get_object()) {
      // A sub-field key "raw" under "title" gives the field "title.raw" with parent "title", the
      // form that check_sub_field_placement expects.
      std::string sub = name + "." + std::string(key_of(kv));
      KEST_ASSIGN_OR_RETURN(auto def, typed_definition(sub, kv.value()));
      KEST_TRY(parse_sub_field(name, std::move(sub), *def.first, def.second));
    }
    return ok();
  }

  // A sub-field takes its type's options but holds no fields of its own and
  // no dense_vector configuration: such a sub-field fails validation.
  Result<void> parse_sub_field(const std::string& parent, std::string sub,
                               const json::Object& def, FieldType type) {
    FieldMapping record = FieldMapping::with_defaults(sub, type);
    // Store is turned off whatever the type's default, and the parent is set; together they mark
    // the field as a sub-field for validate and to_json.
    record.store = false;
    record.parent = parent;
    json::ObjectReader r(def, record.name);
    r.get("type");
    const OptionMembers options = read_options(r, record, /*sub_field=*/true);
    KEST_TRY(refuse_option(r, record, /*sub_field=*/true));
    KEST_TRY(apply_options(record.name, options, record));
    out_.push_back(std::move(record));
    return ok();
  }

  // The caller's vector; the parser holds only a reference and must not outlive it.
  std::vector<FieldMapping>& out_;
};

// "_id" names the document id: a keyword field that the writer fills itself.
// Any other declaration would let a document carry a second id field or
// feed it through copy_to.
Result<void> check_id_declaration(const json::Object& def) {
  // Accepts only type "keyword" and store null or false: both {"type": "keyword", "store": true}
  // and {"type": "text"} are refused.
  for (const auto& kv : def) {
    std::string_view key = key_of(kv);
    bool fine = (key == "type" && kv.value().is_string() && kv.value().get_string() == "keyword") ||
                (key == "store" && (kv.value().is_null() ||
                                    (kv.value().is_bool() && !kv.value().get_bool())));
    if (!fine) {
      return KestError::invalid_query(
          "field \"_id\" is reserved for the document id and can only be declared as "
          "{\"type\": \"keyword\"}");
    }
  }
  return ok();
}

// The checks that keep the field list addressable and its written form
// faithful: unique, well-formed names that a segment can store, "_id" left
// to the document id, and room for "_id" within kMaxFields.
Result<void> check_field_list(const std::vector<FieldMapping>& fields) {
  // seen holds views into the names of `fields`, which the loop does not change.
  std::unordered_set<std::string_view> seen;
  seen.reserve(fields.size());
  bool has_id = false;
  for (const FieldMapping& f : fields) {
    if (f.name.size() > kMaxFieldNameBytes) {
      return KestError::invalid_query(field_name_too_long_message(f.name));
    }
    if (has_empty_dotted_segment(f.name)) {
      return KestError::invalid_query("field name " + quote(f.name) +
                                      " is empty or has an empty dotted segment");
    }
    if (!seen.insert(f.name).second) {
      return KestError::invalid_query("field " + quote(f.name) +
                                      " is declared twice (a full name can name one field only)");
    }
    // Catches names under "_id" whether or not "_id" itself is declared.
    if (f.name.starts_with("_id.")) {
      return field_error(f.name, "\"_id\" is a keyword field, not an object");
    }
    for (const std::string& target : f.copy_to) {
      if (target == kIdField) {
        return field_error(f.name,
                           "copy_to target \"_id\" is the document id and cannot receive values");
      }
    }
    has_id = has_id || f.name == kIdField;
  }
  // One slot is kept for the "_id" that ensure_id_field may add later: 65535 declared fields
  // without "_id" need 65536 and are refused. The same bound meets build's limit.
  size_t needed = fields.size() + (has_id ? 0 : 1);
  if (needed > kMaxFields) {
    return KestError::invalid_query("mapping declares " + std::to_string(fields.size()) +
                                    " fields; an index holds at most " +
                                    std::to_string(kMaxFields) + " fields including \"_id\"");
  }
  return ok();
}

// Only "analysis" is accepted, and its content is not looked at here.
Result<void> check_settings(const json::Value& settings) {
  if (!settings.is_object()) {
    return KestError::invalid_query("\"settings\": expected object, got " + compact(settings));
  }
  json::ObjectReader r(settings.get_object(), "\"settings\"");
  r.get("analysis");
  const json::Object::value_type* unread = r.first_unread();
  if (unread == nullptr) return ok();
  const std::string_view key = key_of(*unread);
  if (contains(kRecognizedSettings, key)) {
    return KestError::invalid_query("\"settings\": option " + quote(key) +
                                    " is recognized but not yet supported (Kest has no index "
                                    "setting beside \"analysis\")");
  }
  return KestError::invalid_query("\"settings\": unknown option " + quote(key));
}

Result<void> read_switch(const json::Value* v, std::string_view key, bool& into) {
  // A JSON null leaves the switch at its default.
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_bool()) {
    return KestError::invalid_query("field \"mappings\": " + quote(key) +
                                    " must be a boolean, got " + compact(*v));
  }
  into = v->get_bool();
  return ok();
}

Result<DynamicMode> read_dynamic(const json::Value& dynamic) {
  std::string text;
  // JSON booleans become "true" and "false", so one parser of mode words serves both forms.
  if (dynamic.is_bool()) {
    text = dynamic.get_bool() ? "true" : "false";
  } else if (dynamic.is_string()) {
    text = std::string(json::view(dynamic.get_string()));
  } else {
    return KestError::invalid_query("\"dynamic\" must be a string or boolean");
  }
  return dynamic_mode_from_mapping_value(text);
}

Result<void> parse_properties(const json::Value& properties, std::vector<FieldMapping>& fields) {
  if (!properties.is_object()) {
    return KestError::invalid_query("\"properties\": expected object, got " +
                                    compact(properties));
  }
  BodyParser parser(fields);
  for (const auto& kv : properties.get_object()) {
    std::string name(key_of(kv));
    if (!kv.value().is_object()) {
      return field_error(name, "expected object, got " + compact(kv.value()));
    }
    const json::Object& def = kv.value().get_object();
    const json::Value* type = member(def, "type");
    if (type == nullptr || !type->is_string()) {
      return field_error(name, "missing \"type\" property");
    }
    // The "_id" rule runs before the type word is parsed, so {"type": "foo"} under "_id" gets the
    // reserved-name message.
    if (name == kIdField) KEST_TRY(check_id_declaration(def));
    KEST_ASSIGN_OR_RETURN(FieldType field_type,
                          FieldType::from_mapping_name(json::view(type->get_string())));
    // parse_field pushes the top-level field first, so fields[at] is that field even when children
    // follow it.
    const size_t at = fields.size();
    KEST_TRY(parser.parse_field(std::move(name), def, field_type, 0));
    // with_defaults turns store on for a keyword, so an "_id" declared without store is turned off
    // here.
    if (fields[at].name == kIdField) fields[at].store = false;
  }
  return ok();
}

// The object holding the mapping proper: the body itself, or its
// "mappings" member when the body wraps it beside "settings". The settings
// are checked by the caller once the keys beside them are.
Result<const json::Object*> mappings_object(const json::Object& top, bool& wrapped) {
  json::ObjectReader r(top, "mapping");
  r.get("settings");
  const json::Value* m = r.get("mappings");
  // With "mappings" present the body is wrapped, and only "settings" may sit beside it. Without
  // it, the whole body is the mapping and the caller judges its other keys as mapping keys.
  wrapped = m != nullptr;
  if (!wrapped) return &top;
  if (const json::Object::value_type* unread = r.first_unread()) {
    return KestError::invalid_query("unknown top-level key " + quote(key_of(*unread)) +
                                    " (expected \"mappings\" or \"settings\")");
  }
  if (!m->is_object()) {
    return KestError::invalid_query("\"mappings\": expected object, got " + compact(*m));
  }
  return &m->get_object();
}

Result<Mapping> parse_body(const json::Value& body) {
  if (!body.is_object()) {
    return KestError::invalid_query("mapping: expected object, got " + compact(body));
  }
  bool wrapped = false;
  KEST_ASSIGN_OR_RETURN(const json::Object* mappings, mappings_object(body.get_object(), wrapped));
  json::ObjectReader r(*mappings, "\"mappings\"");
  // Unwrapped, the settings sit beside the mapping and were read above.
  if (!wrapped) r.get("settings");
  const json::Value* properties = r.get("properties");
  const json::Value* dynamic = r.get("dynamic");
  const json::Value* date_detection = r.get("date_detection");
  const json::Value* numeric_detection = r.get("numeric_detection");
  // Every key is checked before settings and before any value, so an unknown key is the first
  // error reported.
  if (const json::Object::value_type* unread = r.first_unread()) {
    const std::string_view key = key_of(*unread);
    if (contains(kRecognizedMappingsKeys, key)) {
      return KestError::invalid_query("\"mappings\": option " + quote(key) +
                                      " is recognized but not yet supported");
    }
    return KestError::invalid_query("\"mappings\": unknown option " + quote(key));
  }
  // Settings are read from the body's top object in both forms, wrapped or bare.
  if (const json::Value* settings = member(body.get_object(), "settings")) {
    KEST_TRY(check_settings(*settings));
  }
  MappingBuilder builder;
  if (dynamic != nullptr) {
    KEST_ASSIGN_OR_RETURN(builder.dynamic, read_dynamic(*dynamic));
  }
  KEST_TRY(read_switch(date_detection, "date_detection", builder.date_detection));
  KEST_TRY(read_switch(numeric_detection, "numeric_detection", builder.numeric_detection));
  if (properties != nullptr) KEST_TRY(parse_properties(*properties, builder.fields));
  // check_field_list keeps the count within kMaxFields, which build requires. validate runs only
  // after build, since it looks names up in the derived index and tree.
  KEST_TRY(check_field_list(builder.fields));
  Mapping mapping = std::move(builder).build();
  KEST_TRY(mapping.validate());
  return mapping;
}

// The options that differ from the defaults of the field's type, in their
// written order.
void push_options_json(json::Object& out, const FieldMapping& f, bool sub_field) {
  // Each option is compared with the defaults of the field's own type, so "doc_values": false is
  // written for a keyword field but not for a text field.
  const FieldMapping defaults = FieldMapping::with_defaults(f.name, f.field_type);
  if (f.analyzer) out.emplace("analyzer", *f.analyzer);
  if (f.search_analyzer) out.emplace("search_analyzer", *f.search_analyzer);
  // A sub-field's store is never written: the reader refuses store on sub-fields and sets it off
  // itself.
  if (!sub_field && f.store != defaults.store) out.emplace("store", f.store);
  // index defaults to true for every type, so only false is written.
  if (!f.index) out.emplace("index", false);
  if (f.doc_values != defaults.doc_values) out.emplace("doc_values", f.doc_values);
  if (f.norms != defaults.norms) out.emplace("norms", f.norms);
  if (f.position_increment_gap != kDefaultPositionIncrementGap) {
    out.emplace("position_increment_gap", static_cast<int64_t>(f.position_increment_gap));
  }
}

json::Object field_json(const FieldMapping& f, bool sub_field) {
  json::Object out;
  out.emplace("type", f.field_type.mapping_name());
  // dims is always written for a dense_vector; quantization is written only when it differs from
  // Int8, the reader's default.
  if (f.field_type.is(FieldKind::DenseVector)) {
    out.emplace("dims", integer_value(f.field_type.dims));
    if (f.field_type.quantization != QuantizationType::Int8) {
      out.emplace("quantization", quantization_mapping_name(f.field_type.quantization));
    }
  }
  push_options_json(out, f, sub_field);
  if (sub_field) return out;
  // No targets gives no key, one gives a string and more give an array; read_copy_to accepts both
  // forms.
  if (f.copy_to.size() == 1) {
    out.emplace("copy_to", f.copy_to.front());
  } else if (f.copy_to.size() > 1) {
    json::Array targets;
    for (const std::string& t : f.copy_to) targets.emplace_back(t);
    out.emplace("copy_to", std::move(targets));
  }
  return out;
}

}  // namespace

Result<Mapping> from_json(const json::Value& body) {
  KEST_ASSIGN_OR_RETURN(Mapping mapping, parse_body(body));
  return mapping;
}

Result<Mapping> test_from_json_all_types(const json::Value& body) { return parse_body(body); }

json::Value to_json(const Mapping& mapping) {
  json::Object m;
  // Each switch is written only when it differs from the default of a new builder.
  if (mapping.dynamic() != DynamicMode::True) {
    m.emplace("dynamic", dynamic_mode_name(mapping.dynamic()));
  }
  if (!mapping.date_detection()) m.emplace("date_detection", false);
  if (mapping.numeric_detection()) m.emplace("numeric_detection", true);

  // Sub-fields are grouped by parent name in field order; the keys view the mapping's own strings,
  // which outlive the map.
  std::unordered_map<std::string_view, std::vector<const FieldMapping*>> subs;
  for (const FieldMapping& f : mapping.fields()) {
    if (f.parent) subs[*f.parent].push_back(&f);
  }
  json::Object properties;
  for (const FieldMapping& f : mapping.fields()) {
    if (f.parent) continue;
    json::Object entry = field_json(f, /*sub_field=*/false);
    auto it = subs.find(f.name);
    if (it != subs.end()) {
      json::Object sub_fields;
      for (const FieldMapping* s : it->second) {
        // Validation keeps every sub-field named "<parent>.<sub>".
        std::string_view short_name = s->name;
        // Drops the parent name and its dot, so "title.raw" under "title" is written as "raw".
        if (short_name.size() > f.name.size()) short_name.remove_prefix(f.name.size() + 1);
        sub_fields.emplace(short_name, field_json(*s, /*sub_field=*/true));
      }
      entry.emplace("fields", std::move(sub_fields));
    }
    // Every field without a parent, nested children included, is written flat under its full
    // dotted name rather than inside its nested parent's properties.
    properties.emplace(f.name, std::move(entry));
  }
  m.emplace("properties", std::move(properties));
  json::Object out;
  out.emplace("mappings", std::move(m));
  return out;
}

// The mapping JSON with settings.analysis set to the given value.
json::Value to_json(const Mapping& mapping, const json::Value& analysis) {
  json::Value out = to_json(mapping);
  json::Object settings;
  settings.emplace("analysis", analysis);
  out.get_object().emplace("settings", std::move(settings));
  return out;
}

// Null when the body is not an object, has no object "settings", or its settings hold no
// "analysis".
const json::Value* analysis_settings(const json::Value& body) {
  if (!body.is_object()) return nullptr;
  const json::Value* settings = member(body.get_object(), "settings");
  if (settings == nullptr || !settings->is_object()) return nullptr;
  return member(settings->get_object(), "analysis");
}

}  // namespace kest::mapping
