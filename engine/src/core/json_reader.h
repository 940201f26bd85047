#pragma once

// The one reader of the JSON objects a caller hands the engine: a search
// request and every object inside it (queries, aggregations, sorts,
// highlight options), a mapping and analysis settings. A parser asks the
// reader for members by key; the reader records each key asked for and
// each member handed out, and when the parser is done, finish() refuses the
// first member nobody read, naming its key and the keys the parser asked
// for. Lists of allowed keys kept beside a parser drift from what it reads
// (an option added to one but not the other is accepted and dropped); here
// the reads are the list, so a value given is used or refused.
//
// A parser asks for every member it takes before finish() and interprets
// them after (a typed read after finish() looks its member up again): an
// unknown key, often a misspelt one, is then reported before the "missing"
// or "invalid" message its misspelling would otherwise cause, and before
// any nested object is parsed, and the checks after keep their own order.
//
// Every refusal is InvalidQuery and starts with the reader's label.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/container/small_vector.hpp>

#include "core/json.h"
#include "core/result.h"

namespace kest::json {

// How a refusal lists the keys an object takes: `a`, `b` (requests,
// aggregations, settings) or a, b (query clause bodies, whose messages have
// always been written so).
enum class KeyList : uint8_t { Backticked, Plain };

class ObjectReader {
 public:
  // The object, the label and every key asked for must outlive the reader:
  // labels are literals or strings the caller keeps, keys are literals.
  ObjectReader(const Object& object, std::string_view label, KeyList list = KeyList::Backticked);
  // A temporary label would dangle.
  template <typename S>
    requires std::is_same_v<S, std::string>
  ObjectReader(const Object&, S&&, KeyList = KeyList::Backticked) = delete;

  // A reader of value, or "{label}: must be an object" when it is none (a
  // JSON null included).
  static Result<ObjectReader> of(const Value& value, std::string_view label,
                                 KeyList list = KeyList::Backticked);
  template <typename S>
    requires std::is_same_v<S, std::string>
  static Result<ObjectReader> of(const Value&, S&&, KeyList = KeyList::Backticked) = delete;

  const Object& object() const noexcept { return *object_; }
  std::string_view label() const noexcept { return label_; }
  size_t size() const noexcept { return object_->size(); }

  // The member named key, marked read; null when absent.
  const Value* get(std::string_view key);
  // The same, with a JSON null counted as absent.
  const Value* get_present(std::string_view key);
  // The member named key, marked read but not listed among the keys
  // finish() offers: a key the caller refuses itself, after the unknown
  // keys beside it. Null when absent.
  const Value* get_unlisted(std::string_view key);
  // get(keys[i]) into out[i] for every key, in one pass over the members:
  // an object holding a few of the many keys it may hold (a request, a
  // bool) is read for a fraction of a lookup per key.
  // REQUIRES: out.size() == keys.size().
  void get_each(std::span<const std::string_view> keys, std::span<const Value*> out);

  // Typed reads: nothing for an absent key or a JSON null; else the value,
  // or {label}: "{key}" must be {kind}, got {value as compact JSON}.
  //   opt_str  a string (borrowed from the object)       kind: a string
  //   opt_u64  a number held as a non-negative integer   kind: a non-negative integer
  //            (10.0 and -1 are refused)
  //   opt_f64  any number, as a 64-bit float             kind: a number
  //   opt_bool true or false                             kind: a boolean
  Result<std::optional<std::string_view>> opt_str(std::string_view key);
  Result<std::optional<uint64_t>> opt_u64(std::string_view key);
  Result<std::optional<double>> opt_f64(std::string_view key);
  Result<std::optional<bool>> opt_bool(std::string_view key);

  // The one member of an object whose only member's key is chosen by the
  // caller ({field: body}, {keyword: clause}), marked read; null for an
  // empty object. Two or more members fail with
  // "{label}: expected one {what}, got `{first key}` and `{second key}`".
  Result<const Object::value_type*> sole_member(std::string_view what);

  // Every member marked read: objects whose keys are names the caller
  // chose (fields, aggregations, named filters, parameters) are read by
  // walking them.
  const Object& read_all();

  // The first member, in the object's order, not read yet; null when every
  // one was.
  const Object::value_type* first_unread() const;

  // Refuses the first unread member whose key is in recognized, with
  // "{label}: option "{key}" is recognized but not yet supported": options
  // other engines take that this one does not implement are named as such,
  // so the caller knows the option was not misspelt.
  Result<void> refuse_recognized(std::span<const std::string_view> recognized) const;

  // Done reading: refuse_recognized, then the first member still unread
  // fails with "{label}: unknown field `{key}`, expected one of {keys}",
  // the keys asked for in the order they were first asked ("expected an
  // empty object" when none was).
  Result<void> finish(std::span<const std::string_view> recognized = {}) const;

 private:
  const Object::value_type* find(std::string_view key);
  bool is_read(size_t i) const {
    return (read_[i / 64] >> (i % 64) & 1) != 0;
  }
  void ask(std::string_view key);

  const Object* object_;
  std::string_view label_;
  KeyList list_;
  // The keys asked for before finish(), for its message (duplicates are
  // dropped only there, on the refusal's road); a body asks for at most a
  // dozen, so the common reader allocates nothing.
  boost::container::small_vector<std::string_view, 16> asked_;
  // Set by finish(): the reads after it interpret members already asked for.
  mutable bool finished_ = false;
  // One bit per member, in the object's order.
  boost::container::small_vector<uint64_t, 1> read_;
};

// ObjectReader::sole_member without a reader, for the objects that hold
// nothing else (a query object, a field-keyed clause body): a wide request
// holds thousands of them, and a reader's bookkeeping would be a tenth of
// their parse.
Result<const Object::value_type*> sole_member(const Object& object, std::string_view label,
                                              std::string_view what);

// {label}: "{key}" must be {expected}, got {value as compact JSON}: the one
// wording of a value of the wrong kind.
KestError type_error(std::string_view label, std::string_view key, std::string_view expected,
                     const Value& value);

// The bytes of a JSON string or key, borrowed.
inline std::string_view view(const String& s) { return {s.data(), s.size()}; }
inline std::string_view view(boost::json::string_view s) { return {s.data(), s.size()}; }

// A JSON number of any representation as a 64-bit float; nothing otherwise.
std::optional<double> number_as_f64(const Value& value);

// A number held as a non-negative integer; nothing otherwise.
std::optional<uint64_t> non_negative_integer(const Value& value);

}  // namespace kest::json
