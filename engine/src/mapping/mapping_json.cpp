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

constexpr std::array<std::string_view, 10> kRecognizedMappingsKeys = {
    "subobjects", "_routing", "dynamic_templates", "runtime",      "_source",
    "enabled",    "_meta",    "_size",             "_field_names", "dynamic_date_formats"};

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

constexpr std::array<std::string_view, 4> kRecognizedDenseVectorOptions = {
    "index", "similarity", "element_type", "index_options"};

// The options some field type accepts; on a type without them they are
// "not supported for field type" rather than unknown.
constexpr std::array<std::string_view, 8> kOptionWords = {
    "index",      "store", "norms", "copy_to", "analyzer", "doc_values", "search_analyzer",
    "position_increment_gap"};

constexpr std::array<std::string_view, 7> kTextOptions = {
    "index", "store", "analyzer", "search_analyzer", "norms", "copy_to", "position_increment_gap"};
constexpr std::array<std::string_view, 5> kTokenCountOptions = {"index", "store", "doc_values",
                                                                "analyzer", "copy_to"};
constexpr std::array<std::string_view, 4> kPlainOptions = {"index", "store", "doc_values",
                                                           "copy_to"};

// A property definition holds a property map, which holds definitions: a
// recursion per nested level. Values from the JSON reader or the Python
// conversion stay far below this; it guards bodies built in other ways.
constexpr size_t kMaxNestedDepth = json::kMaxDepth;

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }
std::string compact(const json::Value& v) { return json::to_string(v); }
std::string_view key_of(const json::Object::value_type& kv) {
  return std::string_view(kv.key().data(), kv.key().size());
}

KestError field_error(std::string_view name, const std::string& rest) {
  return KestError::invalid_query("field " + quote(name) + ": " + rest);
}

const json::Value* member(const json::Object& o, std::string_view key) {
  return o.if_contains(boost::json::string_view(key.data(), key.size()));
}

// A present member that is not null.
const json::Value* option(const json::Object& o, std::string_view key) {
  const json::Value* v = member(o, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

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

// A non-negative JSON integer (not a float, even a whole one).
std::optional<uint64_t> non_negative_integer(const json::Value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  return std::nullopt;
}

json::Value integer_value(uint64_t n) {
  if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return json::Value(static_cast<int64_t>(n));
  }
  return json::Value(n);
}

class BodyParser {
 public:
  explicit BodyParser(std::vector<FieldMapping>& out) : out_(out) {}

  // The definition of a regular (not sub-) field whose type was read.
  Result<void> parse_field(std::string name, const json::Object& def, FieldType type,
                           size_t depth) {
    if (depth > kMaxNestedDepth) {
      return field_error(name, "nesting deeper than " + std::to_string(kMaxNestedDepth) +
                                   " levels");
    }
    if (type.is(FieldKind::DenseVector)) {
      KEST_ASSIGN_OR_RETURN(type, parse_dense_vector_config(name, def));
    }
    FieldMapping record = FieldMapping::with_defaults(name, type);
    if (!type.is(FieldKind::DenseVector)) {
      KEST_TRY(parse_field_options(name, def, record, /*sub_field=*/false));
    }
    out_.push_back(std::move(record));
    return parse_structural_keys(name, def, type.is(FieldKind::Nested), depth);
  }

 private:
  Result<FieldType> parse_dense_vector_config(const std::string& name, const json::Object& def) {
    for (const auto& kv : def) {
      std::string_view key = key_of(kv);
      if (key == "type" || key == "dims" || key == "quantization") continue;
      if (contains(kRecognizedDenseVectorOptions, key)) {
        return field_error(name, "dense_vector option " + quote(key) +
                                     " is recognized but not yet implemented");
      }
      return field_error(name, "unknown dense_vector option " + quote(key));
    }
    const json::Value* dims_value = member(def, "dims");
    if (dims_value == nullptr) return field_error(name, "dense_vector requires \"dims\"");
    std::optional<uint64_t> dims = non_negative_integer(*dims_value);
    if (!dims) {
      return field_error(name, "\"dims\" must be a positive integer, got " + compact(*dims_value));
    }
    if (*dims == 0) return field_error(name, "\"dims\" must be >= 1");
    if (*dims > kMaxVectorDims) {
      return field_error(name, "\"dims\" must be at most " + std::to_string(kMaxVectorDims) +
                                   ", got " + std::to_string(*dims));
    }
    QuantizationType quantization = QuantizationType::Int8;
    if (const json::Value* q = member(def, "quantization")) {
      if (!q->is_string()) {
        return field_error(name, "\"quantization\" must be a string, got " + compact(*q));
      }
      const json::String& s = q->get_string();
      KEST_ASSIGN_OR_RETURN(quantization,
                            quantization_from_mapping_name(std::string_view(s.data(), s.size())));
    }
    return FieldType::dense_vector(*dims, quantization);
  }

  Result<void> parse_field_options(const std::string& name, const json::Object& def,
                                   FieldMapping& record, bool sub_field) {
    const std::span<const std::string_view> accepted = type_options(record.field_type.kind);
    for (const auto& kv : def) {
      std::string_view key = key_of(kv);
      if (key == "type" || key == "fields" || key == "properties") continue;
      bool is_accepted = std::find(accepted.begin(), accepted.end(), key) != accepted.end();
      if (is_accepted) {
        if (sub_field && (key == "store" || key == "copy_to")) {
          return field_error(name, "option " + quote(key) +
                                       " is not supported on a multi-field sub-field");
        }
        continue;
      }
      if (contains(kOptionWords, key)) {
        return field_error(name, "option " + quote(key) + " is not supported for field type " +
                                     quote(record.field_type.mapping_name()));
      }
      if (contains(kRecognizedFieldOptions, key)) {
        return field_error(name, "option " + quote(key) + " is recognized but not yet supported");
      }
      return field_error(name, "unknown option " + quote(key));
    }

    auto read_bool = [&](std::string_view key, bool& into) -> Result<void> {
      const json::Value* v = option(def, key);
      if (v == nullptr) return ok();
      if (!v->is_bool()) {
        return field_error(name, quote(key) + " must be a boolean, got " + compact(*v));
      }
      into = v->get_bool();
      return ok();
    };
    auto read_string = [&](std::string_view key,
                           std::optional<std::string>& into) -> Result<void> {
      const json::Value* v = option(def, key);
      if (v == nullptr) return ok();
      if (!v->is_string()) {
        return field_error(name, quote(key) + " must be a string, got " + compact(*v));
      }
      into = std::string(v->get_string().data(), v->get_string().size());
      return ok();
    };

    KEST_TRY(read_bool("index", record.index));
    KEST_TRY(read_bool("doc_values", record.doc_values));
    KEST_TRY(read_bool("norms", record.norms));
    KEST_TRY(read_string("analyzer", record.analyzer));
    KEST_TRY(read_string("search_analyzer", record.search_analyzer));
    if (const json::Value* v = option(def, "position_increment_gap")) {
      std::optional<uint64_t> gap = non_negative_integer(*v);
      if (!gap || *gap > std::numeric_limits<uint32_t>::max()) {
        return field_error(name,
                           "\"position_increment_gap\" must be a non-negative integer, got " +
                               compact(*v));
      }
      record.position_increment_gap = static_cast<uint32_t>(*gap);
    }
    if (sub_field) return ok();
    KEST_TRY(read_bool("store", record.store));
    if (const json::Value* v = option(def, "copy_to")) {
      if (v->is_string()) {
        record.copy_to.emplace_back(v->get_string().data(), v->get_string().size());
      } else if (v->is_array()) {
        for (const json::Value& e : v->get_array()) {
          if (!e.is_string()) {
            return field_error(name, "copy_to entries must be strings, got " + compact(e));
          }
          record.copy_to.emplace_back(e.get_string().data(), e.get_string().size());
        }
      } else {
        return field_error(name,
                           "copy_to must be a string or array of strings, got " + compact(*v));
      }
    }
    return ok();
  }

  Result<void> parse_structural_keys(const std::string& name, const json::Object& def,
                                     bool nested, size_t depth) {
    if (const json::Value* properties = member(def, "properties")) {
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
        if (!kv.value().is_object()) {
          return KestError::invalid_query("field " + quote(child) + ": expected object");
        }
        const json::Object& child_def = kv.value().get_object();
        const json::Value* type = member(child_def, "type");
        if (type == nullptr || !type->is_string()) {
          return KestError::invalid_query("field " + quote(child) + ": missing \"type\"");
        }
        KEST_ASSIGN_OR_RETURN(FieldType child_type,
                              FieldType::from_mapping_name(std::string_view(
                                  type->get_string().data(), type->get_string().size())));
        KEST_TRY(parse_field(std::move(child), child_def, child_type, depth + 1));
      }
      if (member(def, "fields") != nullptr) {
        return field_error(name, "\"fields\" is not supported on a nested field");
      }
      return ok();
    }
    const json::Value* fields = member(def, "fields");
    if (fields == nullptr) return ok();
    if (nested) return field_error(name, "\"fields\" is not supported on a nested field");
    if (!fields->is_object()) {
      return field_error(name, "\"fields\" must be an object, got " + compact(*fields));
    }
    for (const auto& kv : fields->get_object()) {
      std::string sub = name + "." + std::string(key_of(kv));
      if (!kv.value().is_object()) {
        return KestError::invalid_query("field " + quote(sub) + ": expected object");
      }
      const json::Object& sub_def = kv.value().get_object();
      const json::Value* type = member(sub_def, "type");
      if (type == nullptr || !type->is_string()) {
        return KestError::invalid_query("field " + quote(sub) + ": missing \"type\"");
      }
      KEST_ASSIGN_OR_RETURN(FieldType sub_type,
                            FieldType::from_mapping_name(std::string_view(
                                type->get_string().data(), type->get_string().size())));
      // A sub-field's own "fields" and "properties" are not read, and no
      // dense_vector configuration: such a sub-field fails validation.
      FieldMapping record = FieldMapping::with_defaults(sub, sub_type);
      record.store = false;
      record.parent = name;
      KEST_TRY(parse_field_options(sub, sub_def, record, /*sub_field=*/true));
      out_.push_back(std::move(record));
    }
    return ok();
  }

  std::vector<FieldMapping>& out_;
};

// "_id" names the document id: a keyword field that the writer fills itself.
// Any other declaration would let a document carry a second id field or
// feed it through copy_to.
Result<void> check_id_declaration(const json::Object& def) {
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
  size_t needed = fields.size() + (has_id ? 0 : 1);
  if (needed > kMaxFields) {
    return KestError::invalid_query("mapping declares " + std::to_string(fields.size()) +
                                    " fields; an index holds at most " +
                                    std::to_string(kMaxFields) + " fields including \"_id\"");
  }
  return ok();
}

Result<void> check_settings(const json::Value& settings) {
  if (!settings.is_object()) {
    return KestError::invalid_query("\"settings\": expected object, got " + compact(settings));
  }
  for (const auto& kv : settings.get_object()) {
    std::string_view key = key_of(kv);
    if (key == "analysis") continue;
    if (contains(kRecognizedSettings, key)) {
      return KestError::invalid_query("\"settings\": option " + quote(key) +
                                      " is recognized but not yet supported (Kest has no index "
                                      "setting beside \"analysis\")");
    }
    return KestError::invalid_query("\"settings\": unknown option " + quote(key));
  }
  return ok();
}

Result<void> read_switch(const json::Object& m, std::string_view key, bool& into) {
  const json::Value* v = option(m, key);
  if (v == nullptr) return ok();
  if (!v->is_bool()) {
    return KestError::invalid_query("field \"mappings\": " + quote(key) +
                                    " must be a boolean, got " + compact(*v));
  }
  into = v->get_bool();
  return ok();
}

Result<Mapping> parse_body(const json::Value& body) {
  if (!body.is_object()) {
    return KestError::invalid_query("mapping: expected object, got " + compact(body));
  }
  const json::Object& top = body.get_object();
  if (const json::Value* settings = member(top, "settings")) KEST_TRY(check_settings(*settings));

  const json::Object* mappings = &top;
  const bool wrapper = member(top, "mappings") != nullptr;
  if (wrapper) {
    for (const auto& kv : top) {
      std::string_view key = key_of(kv);
      if (key != "mappings" && key != "settings") {
        return KestError::invalid_query("unknown top-level key " + quote(key) +
                                        " (expected \"mappings\" or \"settings\")");
      }
    }
    const json::Value& m = top.at("mappings");
    if (!m.is_object()) {
      return KestError::invalid_query("\"mappings\": expected object, got " + compact(m));
    }
    mappings = &m.get_object();
  }

  for (const auto& kv : *mappings) {
    std::string_view key = key_of(kv);
    if (key == "properties" || key == "dynamic" || key == "date_detection" ||
        key == "numeric_detection" || (key == "settings" && !wrapper)) {
      continue;
    }
    if (contains(kRecognizedMappingsKeys, key)) {
      return KestError::invalid_query("\"mappings\": option " + quote(key) +
                                      " is recognized but not yet supported");
    }
    return KestError::invalid_query("\"mappings\": unknown option " + quote(key));
  }

  MappingBuilder builder;
  if (const json::Value* dynamic = member(*mappings, "dynamic")) {
    std::string text;
    if (dynamic->is_bool()) {
      text = dynamic->get_bool() ? "true" : "false";
    } else if (dynamic->is_string()) {
      text.assign(dynamic->get_string().data(), dynamic->get_string().size());
    } else {
      return KestError::invalid_query("\"dynamic\" must be a string or boolean");
    }
    KEST_ASSIGN_OR_RETURN(builder.dynamic, dynamic_mode_from_mapping_value(text));
  }
  KEST_TRY(read_switch(*mappings, "date_detection", builder.date_detection));
  KEST_TRY(read_switch(*mappings, "numeric_detection", builder.numeric_detection));

  if (const json::Value* properties = member(*mappings, "properties")) {
    if (!properties->is_object()) {
      return KestError::invalid_query("\"properties\": expected object, got " +
                                      compact(*properties));
    }
    BodyParser parser(builder.fields);
    for (const auto& kv : properties->get_object()) {
      std::string name(key_of(kv));
      if (!kv.value().is_object()) {
        return field_error(name, "expected object, got " + compact(kv.value()));
      }
      const json::Object& def = kv.value().get_object();
      const json::Value* type = member(def, "type");
      if (type == nullptr || !type->is_string()) {
        return field_error(name, "missing \"type\" property");
      }
      if (name == kIdField) KEST_TRY(check_id_declaration(def));
      KEST_ASSIGN_OR_RETURN(FieldType field_type,
                            FieldType::from_mapping_name(std::string_view(
                                type->get_string().data(), type->get_string().size())));
      const size_t at = builder.fields.size();
      KEST_TRY(parser.parse_field(std::move(name), def, field_type, 0));
      if (builder.fields[at].name == kIdField) builder.fields[at].store = false;
    }
  }

  KEST_TRY(check_field_list(builder.fields));
  Mapping mapping = std::move(builder).build();
  KEST_TRY(mapping.validate());
  return mapping;
}

// The options that differ from the defaults of the field's type, in their
// written order.
void push_options_json(json::Object& out, const FieldMapping& f, bool sub_field) {
  const FieldMapping defaults = FieldMapping::with_defaults(f.name, f.field_type);
  if (f.analyzer) out.emplace("analyzer", *f.analyzer);
  if (f.search_analyzer) out.emplace("search_analyzer", *f.search_analyzer);
  if (!sub_field && f.store != defaults.store) out.emplace("store", f.store);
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
  if (f.field_type.is(FieldKind::DenseVector)) {
    out.emplace("dims", integer_value(f.field_type.dims));
    if (f.field_type.quantization != QuantizationType::Int8) {
      out.emplace("quantization", quantization_mapping_name(f.field_type.quantization));
    }
  }
  push_options_json(out, f, sub_field);
  if (sub_field) return out;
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
  if (mapping.dynamic() != DynamicMode::True) {
    m.emplace("dynamic", dynamic_mode_name(mapping.dynamic()));
  }
  if (!mapping.date_detection()) m.emplace("date_detection", false);
  if (mapping.numeric_detection()) m.emplace("numeric_detection", true);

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
        if (short_name.size() > f.name.size()) short_name.remove_prefix(f.name.size() + 1);
        sub_fields.emplace(short_name, field_json(*s, /*sub_field=*/true));
      }
      entry.emplace("fields", std::move(sub_fields));
    }
    properties.emplace(f.name, std::move(entry));
  }
  m.emplace("properties", std::move(properties));
  json::Object out;
  out.emplace("mappings", std::move(m));
  return out;
}

json::Value to_json(const Mapping& mapping, const json::Value& analysis) {
  json::Value out = to_json(mapping);
  json::Object settings;
  settings.emplace("analysis", analysis);
  out.get_object().emplace("settings", std::move(settings));
  return out;
}

const json::Value* analysis_settings(const json::Value& body) {
  if (!body.is_object()) return nullptr;
  const json::Value* settings = member(body.get_object(), "settings");
  if (settings == nullptr || !settings->is_object()) return nullptr;
  return member(settings->get_object(), "analysis");
}

}  // namespace kest::mapping
