/*
 * Implements the shared readers of request objects. validate_keys and check_single_member check an
 * object's keys. opt_str, opt_u64 and opt_f64 each look up one member through non_null_member, so
 * a JSON null reads as absent, and fail through type_error. number_as_f64 supplies opt_f64's
 * conversion.
 */
#include "query/parser/getters.h"

#include <iterator>
#include <string>

namespace kest::query::parser {

// Checks every key against every allowed name and stops at the first key, in the object's order,
// that matches none.
Result<const json::Object*> validate_keys(const json::Value& value,
                                          std::span<const std::string_view> allowed,
                                          std::string_view label) {
  const json::Object* object = value.if_object();
  if (object == nullptr) {
    return KestError::invalid_query(std::string(label) + ": must be an object");
  }
  for (const auto& member : *object) {
    std::string_view key = view(member.key());
    bool known = false;
    for (std::string_view a : allowed) known = known || a == key;
    if (known) continue;
    std::string message(label);
    message += ": unknown field `";
    message += key;
    message += "`, expected one of ";
    // Example: label "fusion", allowed {"a", "b"} and key "c" give "fusion: unknown field `c`,
    // expected one of a, b". The key is inserted as is.
    for (size_t i = 0; i < allowed.size(); ++i) {
      if (i > 0) message += ", ";
      message += allowed[i];
    }
    return KestError::invalid_query(std::move(message));
  }
  return object;
}

Result<void> check_single_member(const json::Object& object, std::string_view label,
                                 std::string_view what) {
  // An empty object and a one-member object both pass.
  if (object.size() <= 1) return ok();
  // Only the first two keys are named, however many the object has.
  auto second = std::next(object.begin());
  std::string message(label);
  message += ": expected one ";
  message += what;
  message += ", got `";
  message += view(object.begin()->key());
  message += "` and `";
  message += view(second->key());
  message += '`';
  return KestError::invalid_query(std::move(message));
}

KestError type_error(std::string_view label, std::string_view key, std::string_view expected,
                     const json::Value& value) {
  std::string message(label);
  message += ": \"";
  message += key;
  message += "\" must be ";
  message += expected;
  message += ", got ";
  // json::write appends the offending value to the message.
  json::write(value, message);
  return KestError::invalid_query(std::move(message));
}

std::optional<double> number_as_f64(const json::Value& value) {
  switch (value.kind()) {
    // Integers above 2^53 may round when converted, for example 2^53 + 1 becomes 2^53.
    case boost::json::kind::int64: return static_cast<double>(value.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(value.get_uint64());
    case boost::json::kind::double_: return value.get_double();
    default: return std::nullopt;
  }
}

const json::Value* non_null_member(const json::Object& object, std::string_view key) {
  const json::Value* v = object.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

Result<std::optional<std::string_view>> opt_str(const json::Object& object, std::string_view key,
                                                std::string_view label) {
  const json::Value* v = non_null_member(object, key);
  if (v == nullptr) return std::optional<std::string_view>();
  if (const json::String* s = v->if_string()) {
    // The view points into object's own string, so it is valid only as long as object is.
    return std::optional<std::string_view>(std::string_view(s->data(), s->size()));
  }
  return type_error(label, key, "a string", *v);
}

Result<std::optional<uint64_t>> opt_u64(const json::Object& object, std::string_view key,
                                        std::string_view label) {
  const json::Value* v = non_null_member(object, key);
  if (v == nullptr) return std::optional<uint64_t>();
  if (v->is_uint64()) return std::optional<uint64_t>(v->get_uint64());
  // An integer stored as int64 is accepted when it is zero or more. A float such as 10.0 reaches
  // type_error.
  if (v->is_int64() && v->get_int64() >= 0) {
    return std::optional<uint64_t>(static_cast<uint64_t>(v->get_int64()));
  }
  return type_error(label, key, "a non-negative integer", *v);
}

Result<std::optional<double>> opt_f64(const json::Object& object, std::string_view key,
                                      std::string_view label) {
  const json::Value* v = non_null_member(object, key);
  if (v == nullptr) return std::optional<double>();
  // Any stored kind of number is accepted, so the integer 2 reads as 2.0.
  if (std::optional<double> d = number_as_f64(*v)) return d;
  return type_error(label, key, "a number", *v);
}

}  // namespace kest::query::parser
