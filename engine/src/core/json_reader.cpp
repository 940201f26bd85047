/*
 * Keeps ObjectReader's bookkeeping over a borrowed Boost.JSON object: a bitset read_ with one bit
 * per member, set by each lookup that hands a member out, and asked_, the keys requested until
 * finish(). The typed opt_* reads rest on get_present, get_present on get, and get on find, so
 * each of them marks what it returns. finish() first refuses recognized but unsupported options,
 * then looks for the first clear bit and builds its message from asked_. The free helpers supply
 * the shared message wording and number conversions the reader uses too.
 */
#include "core/json_reader.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kest::json {

// read_ gets one 64-bit word per 64 members, rounded up: 65 members take 2 words, and an empty
// object takes none.
ObjectReader::ObjectReader(const Object& object, std::string_view label, KeyList list)
    : object_(&object), label_(label), list_(list), read_((object.size() + 63) / 64, 0) {}

Result<ObjectReader> ObjectReader::of(const Value& value, std::string_view label, KeyList list) {
  const Object* object = value.if_object();
  if (object == nullptr) return KestError::invalid_query(std::string(label) + ": must be an object");
  return ObjectReader(*object, label, list);
}

// After finish(), reads look up members already listed, so their keys are not recorded again.
void ObjectReader::ask(std::string_view key) {
  if (!finished_) asked_.push_back(key);
}

const Object::value_type* ObjectReader::find(std::string_view key) {
  ask(key);
  const auto it = object_->find(boost::json::string_view(key.data(), key.size()));
  if (it == object_->end()) return nullptr;
  // The member's index in insertion order picks its bit: index 70 sets bit 6 of word 1.
  const size_t i = static_cast<size_t>(std::distance(object_->begin(), it));
  read_[i / 64] |= uint64_t{1} << (i % 64);
  return &*it;
}

const Value* ObjectReader::get(std::string_view key) {
  const Object::value_type* member = find(key);
  return member == nullptr ? nullptr : &member->value();
}

// Each key is recorded as asked even when absent, so finish() lists it. For each member the keys
// are compared in order and the first match wins, so a key given twice in keys fills only its
// first slot in out.
void ObjectReader::get_each(std::span<const std::string_view> keys, std::span<const Value*> out) {
  for (std::string_view key : keys) ask(key);
  std::fill(out.begin(), out.end(), nullptr);
  size_t i = 0;
  for (const auto& member : *object_) {
    const std::string_view key = view(member.key());
    for (size_t k = 0; k < keys.size(); ++k) {
      if (keys[k] != key) continue;
      out[k] = &member.value();
      read_[i / 64] |= uint64_t{1} << (i % 64);
      break;
    }
    ++i;
  }
}

const Value* ObjectReader::get_unlisted(std::string_view key) {
  const auto it = object_->find(boost::json::string_view(key.data(), key.size()));
  if (it == object_->end()) return nullptr;
  const size_t i = static_cast<size_t>(std::distance(object_->begin(), it));
  read_[i / 64] |= uint64_t{1} << (i % 64);
  return &it->value();
}

const Value* ObjectReader::get_present(std::string_view key) {
  const Value* v = get(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

Result<std::optional<std::string_view>> ObjectReader::opt_str(std::string_view key) {
  const Value* v = get_present(key);
  if (v == nullptr) return std::optional<std::string_view>();
  if (const String* s = v->if_string()) return std::optional<std::string_view>(view(*s));
  return type_error(label_, key, "a string", *v);
}

Result<std::optional<uint64_t>> ObjectReader::opt_u64(std::string_view key) {
  const Value* v = get_present(key);
  if (v == nullptr) return std::optional<uint64_t>();
  if (std::optional<uint64_t> n = non_negative_integer(*v)) return n;
  return type_error(label_, key, "a non-negative integer", *v);
}

Result<std::optional<double>> ObjectReader::opt_f64(std::string_view key) {
  const Value* v = get_present(key);
  if (v == nullptr) return std::optional<double>();
  if (std::optional<double> d = number_as_f64(*v)) return d;
  return type_error(label_, key, "a number", *v);
}

Result<std::optional<bool>> ObjectReader::opt_bool(std::string_view key) {
  const Value* v = get_present(key);
  if (v == nullptr) return std::optional<bool>();
  if (v->is_bool()) return std::optional<bool>(v->get_bool());
  return type_error(label_, key, "a boolean", *v);
}

Result<const Object::value_type*> ObjectReader::sole_member(std::string_view what) {
  KEST_ASSIGN_OR_RETURN(const Object::value_type* member,
                        json::sole_member(*object_, label_, what));
  // A member comes back only when the object has exactly one, so bit 0 of word 0 is its bit and
  // read_ has that word.
  if (member != nullptr) read_[0] |= 1;
  return member;
}

// Every bit is set, including bits past the last member in the final word; only indices below the
// member count are ever tested, so those extra bits do not matter.
const Object& ObjectReader::read_all() {
  std::fill(read_.begin(), read_.end(), ~uint64_t{0});
  return *object_;
}

const Object::value_type* ObjectReader::first_unread() const {
  size_t i = 0;
  for (const auto& member : *object_) {
    if (!is_read(i++)) return &member;
  }
  return nullptr;
}

// Only unread members are checked, so an option the parser reads itself is never refused here; the
// first match in the object's order is reported.
Result<void> ObjectReader::refuse_recognized(std::span<const std::string_view> recognized) const {
  if (recognized.empty()) return ok();
  size_t i = 0;
  for (const auto& member : *object_) {
    if (is_read(i++)) continue;
    const std::string_view key = view(member.key());
    if (std::find(recognized.begin(), recognized.end(), key) == recognized.end()) continue;
    return KestError::invalid_query(std::string(label_) + ": option \"" + std::string(key) +
                                    "\" is recognized but not yet supported");
  }
  return ok();
}

// The reader is marked finished first so later typed reads stop adding to asked_; an unsupported
// option is refused before any unknown field.
Result<void> ObjectReader::finish(std::span<const std::string_view> recognized) const {
  finished_ = true;
  KEST_TRY(refuse_recognized(recognized));
  const Object::value_type* unread = first_unread();
  if (unread == nullptr) return ok();
  std::string message(label_);
  message += ": unknown field `";
  write_quoted_text(view(unread->key()), message);
  message += '`';
  if (asked_.empty()) {
    message += ", expected an empty object";
    return KestError::invalid_query(std::move(message));
  }
  // Keys are listed in the order first asked, each repeat skipped by searching the entries before
  // it: asking query, size, query lists `query`, `size`.
  message += ", expected one of ";
  for (size_t i = 0; i < asked_.size(); ++i) {
    const auto first = asked_.begin() + static_cast<std::ptrdiff_t>(i);
    if (std::find(asked_.begin(), first, asked_[i]) != first) continue;  // asked before
    if (i > 0) message += ", ";
    if (list_ == KeyList::Backticked) message += '`';
    message += asked_[i];
    if (list_ == KeyList::Backticked) message += '`';
  }
  return KestError::invalid_query(std::move(message));
}

// An empty object is not an error here: the caller gets null and decides. With more than one
// member, the first two in insertion order are named.
Result<const Object::value_type*> sole_member(const Object& object, std::string_view label,
                                              std::string_view what) {
  if (object.empty()) return static_cast<const Object::value_type*>(nullptr);
  if (object.size() > 1) {
    const auto second = std::next(object.begin());
    std::string message(label);
    message += ": expected one ";
    message += what;
    message += ", got `";
    write_quoted_text(view(object.begin()->key()), message);
    message += "` and `";
    write_quoted_text(view(second->key()), message);
    message += '`';
    return KestError::invalid_query(std::move(message));
  }
  return &*object.begin();
}

KestError type_error(std::string_view label, std::string_view key, std::string_view expected,
                     const Value& value) {
  std::string message(label);
  message += ": \"";
  message += key;
  message += "\" must be ";
  message += expected;
  message += ", got ";
  write_quoted(value, message);
  return KestError::invalid_query(std::move(message));
}

// Large integers lose precision here: the uint64 2^64 - 1 becomes 18446744073709551616.0.
std::optional<double> number_as_f64(const Value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64: return static_cast<double>(value.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(value.get_uint64());
    case boost::json::kind::double_: return value.get_double();
    default: return std::nullopt;
  }
}

// Boost keeps an integer literal as int64 unless it exceeds the int64 range, so both integer kinds
// are accepted; a negative int64 and every double, integral or not, give nothing.
std::optional<uint64_t> non_negative_integer(const Value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<uint64_t>(value.get_int64());
  return std::nullopt;
}

}  // namespace kest::json
