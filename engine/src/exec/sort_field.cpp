/*
 * Parses a search request's "sort" member into SortField entries. parse_sort accepts an absent
 * member, a single string or object, or an array of those, and passes each entry to
 * parse_sort_item. A bare string, or {key: "asc"|"desc"}, goes straight to sort_field_named. For
 * {key: {...}}, the entry starts from sort_field_named's defaults, and parse_spec_object then
 * overrides order, missing and mode. Every failure is an InvalidQuery error that names the
 * offending text or value.
 */
#include "exec/sort_field.h"

#include <utility>

#include "core/json_reader.h"

namespace kest::exec {

namespace {

using json::ObjectReader;
using json::view;

// The value's JSON is appended to the message, so the message passed in must end where the value
// should follow.
KestError with_value(std::string message, const json::Value& value) {
  json::write_quoted(value, message);
  return KestError::invalid_query(std::move(message));
}

// Returns true for descending; context prefixes the error so it names the entry, as in sort[...]:
// unknown order.
Result<bool> parse_order(std::string_view context, std::string_view text) {
  if (text == "asc") return false;
  if (text == "desc") return true;
  return KestError::invalid_query(std::string(context) + ": unknown order '" +
                                  json::quoted_text(text) + "', expected 'asc' or 'desc'");
}

Result<SortField> parse_spec_object(SortField field, const json::Value& spec,
                                    const std::string& context) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(spec, context));
  // Each allowed key is read once before finish(), so finish() rejects any other key before a
  // value is parsed.
  for (std::string_view key : {"order", "missing", "mode"}) r.get(key);
  KEST_TRY(r.finish());
  KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> order, r.opt_str("order"));
  // Order is applied before mode so that a defaulted mode follows the final direction.
  if (order) {
    KEST_ASSIGN_OR_RETURN(field.descending, parse_order(context, *order));
  }
  KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> missing, r.opt_str("missing"));
  if (missing) {
    // "_last" is the default already, so only "_first" changes the field.
    if (*missing == "_first") {
      field.missing_first = true;
    } else if (*missing != "_last") {
      return KestError::invalid_query(context + ": unknown missing '" +
                                      json::quoted_text(*missing) + "', expected '_first' or '_last'");
    }
  }
  KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> mode, r.opt_str("mode"));
  if (!mode) {
    // sort_field_named set mode from the default direction; this recomputes it: {"order":"desc"}
    // gives Max, and no order gives Min.
    field.mode = field.descending ? SortMode::Max : SortMode::Min;
    return field;
  }
  constexpr SortMode kModes[] = {SortMode::Min, SortMode::Max, SortMode::Sum, SortMode::Avg,
                                 SortMode::Median};
  bool known = false;
  for (SortMode m : kModes) {
    if (name(m) == *mode) {
      field.mode = m;
      known = true;
    }
  }
  if (!known) {
    return KestError::invalid_query(context + ": unknown mode '" + json::quoted_text(*mode) +
                                    "', expected 'min', 'max', 'sum', 'avg' or 'median'");
  }
  // Checked only once a mode is given and known, so an omitted mode is fine for "_score" and
  // "_doc", but an explicit one fails.
  if (field.target != SortTarget::Field) {
    return KestError::invalid_query(context + ": 'mode' applies to a field sort, not to " +
                                    field.name);
  }
  return field;
}

}  // namespace

SortField sort_field_named(std::string_view key, std::optional<bool> descending) {
  SortField f;
  f.name = std::string(key);
  // "_score" defaults to descending; an explicit direction still overrides it below.
  if (key == "_score") {
    f.target = SortTarget::Score;
    f.descending = true;
  } else if (key == "_doc") {
    f.target = SortTarget::Doc;
  }
  if (descending) f.descending = *descending;
  // sort_field_named("_score") gives descending Max; ("_score", false) gives ascending Min.
  f.mode = f.descending ? SortMode::Max : SortMode::Min;
  return f;
}

std::string_view name(SortMode mode) {
  switch (mode) {
    case SortMode::Min: return "min";
    case SortMode::Max: return "max";
    case SortMode::Sum: return "sum";
    case SortMode::Avg: return "avg";
    case SortMode::Median: return "median";
  }
  // Reached only for a value outside the five enumerators.
  return "min";
}

Result<SortField> parse_sort_item(const json::Value& value) {
  if (const json::String* s = value.if_string()) return sort_field_named(view(*s));
  const json::Object* object = value.if_object();
  if (object == nullptr) {
    return with_value(
        "sort: entry must be a field-name string or a {field: spec} object, got ", value);
  }
  // A second member would otherwise be a key nobody sorts by.
  ObjectReader r(*object, "sort");
  // Yields null for an empty object and an error for two or more members.
  KEST_ASSIGN_OR_RETURN(const json::Object::value_type* first,
                        r.sole_member("field per entry object"));
  if (first == nullptr) return KestError::invalid_query("sort: entry must have a field name");
  const std::string_view key = view(first->key());
  const std::string context = "sort[" + json::quoted_text(key) + "]";
  const json::Value& spec = first->value();
  if (const json::String* s = spec.if_string()) {
    KEST_ASSIGN_OR_RETURN(bool descending, parse_order(context, view(*s)));
    return sort_field_named(key, descending);
  }
  if (spec.is_object()) return parse_spec_object(sort_field_named(key), spec, context);
  return with_value(context + ": spec must be \"asc\"/\"desc\" or an object, got ", spec);
}

Result<std::optional<std::vector<SortField>>> parse_sort(const json::Value* value) {
  using Out = std::optional<std::vector<SortField>>;
  // Absent gives an empty optional, unlike an empty array, which gives an empty list.
  if (value == nullptr) return Out();
  if (value->is_string() || value->is_object()) {
    KEST_ASSIGN_OR_RETURN(SortField f, parse_sort_item(*value));
    return Out(std::vector<SortField>{std::move(f)});
  }
  if (const json::Array* items = value->if_array()) {
    std::vector<SortField> fields;
    fields.reserve(items->size());
    for (const json::Value& item : *items) {
      // The first failing entry returns its error and drops the entries parsed so far.
      KEST_ASSIGN_OR_RETURN(SortField f, parse_sort_item(item));
      fields.push_back(std::move(f));
    }
    return Out(std::move(fields));
  }
  return with_value("sort: must be a string, object, or array of those; got ", *value);
}

}  // namespace kest::exec
