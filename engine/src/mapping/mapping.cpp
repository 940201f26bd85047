/*
 * Holds an index's schema: the ordered field list, whose positions are the FieldIds, and a name
 * index, a dotted-prefix tree and a nested table derived from that list. build derives them for a
 * whole list at once, while add_field and truncate keep them in step as the list grows or is cut
 * back at its end. validate runs the cross-field checks of a parsed mapping. The free helpers
 * parse and name the dynamic mode and check field names.
 */
#include "mapping/mapping.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "core/check.h"
#include "core/json.h"

namespace kest::mapping {

namespace {

// A name as messages show it: cut as every caller's text is.
std::string quote(std::string_view s) { return "\"" + json::quoted_text(s) + "\""; }

// Walks the list once, remembering the last field without a parent. A sub-field therefore passes
// only when it is named "<parent>.<sub>" and follows its parent with only sub-fields between them:
// in [a, b, a.raw], a.raw fails because the remembered field is b.
Result<void> check_sub_field_placement(std::span<const FieldMapping> fields) {
  const std::string* regular = nullptr;  // the last field without a parent
  for (const FieldMapping& f : fields) {
    if (!f.parent) {
      regular = &f.name;
      continue;
    }
    const std::string& p = *f.parent;
    // The length test demands at least one byte after "p.", so a field named "a." is not placed
    // under "a".
    bool placed = f.name.size() > p.size() + 1 && f.name.compare(0, p.size(), p) == 0 &&
                  f.name[p.size()] == '.' && regular != nullptr && *regular == p;
    if (!placed) {
      return KestError::invalid_query("field " + quote(f.name) + ": a sub-field is named \"" +
                                      p + ".<sub>\" and directly follows its parent " + quote(p) +
                                      " (declare it under the parent's \"fields\")");
    }
    // A sub-field reads its parent's value, so store must be off and copy_to empty; the first
    // failing sub-field ends the walk.
    if (f.store || !f.copy_to.empty()) {
      return KestError::invalid_query(
          "field " + quote(f.name) +
          ": \"store\" and \"copy_to\" are not supported on a multi-field sub-field");
    }
  }
  return ok();
}

}  // namespace

Result<DynamicMode> dynamic_mode_from_mapping_value(std::string_view text) {
  if (text == "true") return DynamicMode::True;
  if (text == "false") return DynamicMode::False;
  if (text == "strict") return DynamicMode::Strict;
  if (text == "runtime") {
    return KestError::invalid_query(
        "dynamic mode \"runtime\" is not supported: Kest has no runtime fields");
  }
  return KestError::invalid_query("invalid dynamic mode: " + json::quoted_text(text) +
                                  " (expected \"true\", \"false\" or \"strict\")");
}

std::string_view dynamic_mode_name(DynamicMode mode) {
  switch (mode) {
    case DynamicMode::True: return "true";
    case DynamicMode::False: return "false";
    case DynamicMode::Strict: return "strict";
  }
  return "true";
}

std::string field_name_too_long_message(std::string_view name) {
  return "field name " + quote(name) + " is " + std::to_string(name.size()) +
         " bytes, exceeds the maximum of " + std::to_string(kMaxFieldNameBytes) + " bytes";
}

// One more than the count of dots: "a.b.c" gives 3, and the empty name gives 1.
size_t name_levels(std::string_view name) {
  return 1 + static_cast<size_t>(std::count(name.begin(), name.end(), '.'));
}

Result<void> refuse_deep_names(const Mapping& mapping) {
  for (const FieldMapping& f : mapping.fields()) {
    // A sub-field reads its parent's values, at its parent's level: dynamic
    // mapping gives a text field as deep as a document nests its keyword.
    if (f.parent) continue;
    if (name_levels(f.name) > kMaxNameLevels) {
      return KestError::invalid_query("field " + quote(f.name) + ": nesting deeper than " +
                                      std::to_string(kMaxNameLevels) + " levels");
    }
  }
  return ok();
}

bool has_empty_dotted_segment(std::string_view name) {
  // The ends are checked first so that ".a" and "a." count; an empty inner piece shows as a
  // doubled dot, as in "a..b".
  if (name.empty() || name.front() == '.' || name.back() == '.') return true;
  return name.find("..") != std::string_view::npos;
}

Mapping MappingBuilder::build() && {
  KEST_CHECK(fields.size() <= kMaxFields);
  Mapping m;
  m.fields_ = std::move(fields);
  m.names_.reserve(m.fields_.size());
  for (size_t i = 0; i < m.fields_.size(); ++i) {
    // No duplicate is refused here: insert_or_assign lets a later field of the same name take the
    // name entry, while both fields stay in fields_.
    m.names_.insert_or_assign(m.fields_[i].name, FieldId(static_cast<uint16_t>(i)));
    m.tree_.add(m.fields_[i].name, FieldId(static_cast<uint16_t>(i)));
  }
  m.nested_ = NestedTable::rebuild(m.fields_);
  m.date_detection_ = date_detection;
  m.numeric_detection_ = numeric_detection;
  m.dynamic_ = dynamic;
  return m;
}

size_t Mapping::NameHash::operator()(std::string_view s) const noexcept {
  return std::hash<std::string_view>{}(s);
}

const FieldMapping& Mapping::field(FieldId id) const {
  KEST_CHECK(id.value < fields_.size());
  return fields_[id.value];
}

std::optional<FieldId> Mapping::field_id(std::string_view name) const {
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::optional<FieldId> Mapping::first_field_under(std::string_view name) const {
  return tree_.first_under(name);
}

std::vector<FieldId> Mapping::fields_above(std::string_view name) const {
  return tree_.fields_above(name);
}

// The pointer is into fields_, so it holds only until add_field or truncate next changes the
// vector.
const FieldMapping* Mapping::find(std::string_view name) const {
  auto it = names_.find(name);
  return it == names_.end() ? nullptr : &fields_[it->second.value];
}

// A linear scan in field order; comparing the optional parent with `parent` is false for a field
// that has none.
const FieldMapping* Mapping::keyword_sub_field(std::string_view parent) const {
  for (const FieldMapping& f : fields_) {
    if (f.parent == parent && f.field_type.is(FieldKind::Keyword) && f.doc_values) return &f;
  }
  return nullptr;
}

// All four checks run before any member is touched, so a refused field leaves the mapping as it
// was.
Result<FieldId> Mapping::add_field(FieldMapping field) {
  if (field.name.size() > kMaxFieldNameBytes) {
    return KestError::invalid_value(field_name_too_long_message(field.name));
  }
  if (has_empty_dotted_segment(field.name)) {
    return KestError::invalid_value("field name " + quote(field.name) +
                                    " is empty or has an empty dotted segment");
  }
  if (names_.contains(field.name)) {
    return KestError::invalid_value("field " + quote(field.name) + " is already mapped");
  }
  if (fields_.size() >= kMaxFields) {
    return KestError::invalid_value("cannot map field " + quote(field.name) +
                                    ": the mapping already holds " +
                                    std::to_string(fields_.size()) +
                                    " fields, the most a field id can address");
  }
  FieldId id(static_cast<uint16_t>(fields_.size()));
  const bool nested = field.field_type.is(FieldKind::Nested);
  // An allocation that fails part way leaves the mapping as it was: a write
  // that runs out of memory takes its fields back by the field count.
  try {
    fields_.push_back(std::move(field));
    // The key is taken from fields_.back() because `field` was moved from by the push.
    names_.emplace(fields_.back().name, id);
    tree_.add(fields_.back().name, id);
    // Only a nested field changes the nested table, so other additions skip the full rebuild.
    if (nested) nested_ = NestedTable::rebuild(fields_);
  } catch (...) {
    // id.value is the count before the push, so this removes whatever part of the new field
    // already reached the list, the name index or the tree.
    truncate(id.value);
    throw;
  }
  return id;
}

void Mapping::truncate(size_t count) {
  KEST_CHECK(count <= fields_.size());
  bool dropped_nested = false;
  for (size_t i = count; i < fields_.size(); ++i) {
    auto it = names_.find(fields_[i].name);
    if (it != names_.end() && it->second.value == i) names_.erase(it);
    dropped_nested = dropped_nested || fields_[i].field_type.is(FieldKind::Nested);
  }
  // The tree is cut before fields_ is resized, while the list passed to it still holds the dropped
  // fields.
  tree_.truncate(fields_, count);
  fields_.resize(count);
  if (dropped_nested) nested_ = NestedTable::rebuild(fields_);
}

Result<void> Mapping::ensure_id_field() {
  if (names_.contains(kIdField)) return ok();
  FieldMapping id = FieldMapping::with_defaults(std::string(kIdField), FieldKind::Keyword);
  // with_defaults turns store on for a keyword; the id field keeps it off.
  id.store = false;
  KEST_TRY(add_field(std::move(id)));
  return ok();
}

// Stops at the first failure; sub-field placement is checked over the whole list before any
// field's own checks.
Result<void> Mapping::validate() const {
  KEST_TRY(check_sub_field_placement(fields_));
  for (const FieldMapping& f : fields_) {
    const FieldKind kind = f.field_type.kind;
    // from_mapping_name gives a dense_vector dims 0, so a type that was never given dims fails
    // here.
    if (kind == FieldKind::DenseVector && f.field_type.dims == 0) {
      return KestError::invalid_query("dense_vector field " + quote(f.name) +
                                      " must have dims >= 1");
    }
    if (kind == FieldKind::DenseVector && f.field_type.dims > kMaxVectorDims) {
      return KestError::invalid_query("dense_vector field " + quote(f.name) +
                                      " must have dims at most " + std::to_string(kMaxVectorDims));
    }
    if (f.analyzer && kind != FieldKind::Text && kind != FieldKind::TokenCount) {
      return KestError::invalid_query("field " + quote(f.name) +
                                      ": \"analyzer\" is not supported for field type " +
                                      quote(f.field_type.mapping_name()));
    }
    if (f.search_analyzer && kind != FieldKind::Text) {
      return KestError::invalid_query("field " + quote(f.name) +
                                      ": \"search_analyzer\" is not supported for field type " +
                                      quote(f.field_type.mapping_name()));
    }
    for (const std::string& target : f.copy_to) {
      if (!names_.contains(target)) {
        return KestError::invalid_query("field " + quote(f.name) + " has copy_to target " +
                                        quote(target) + " that is not defined in the schema");
      }
    }
    // Each proper dotted prefix that is itself a mapped field must be nested or be this field's
    // own multi-field parent: with "a" a keyword, "a.b.c" fails naming "a".
    for (FieldId above : fields_above(f.name)) {
      const FieldMapping& holder = fields_[above.value];
      if (holder.field_type.is(FieldKind::Nested)) continue;
      if (f.parent && *f.parent == holder.name) continue;
      return KestError::invalid_query("field " + quote(f.name) + ": " + quote(holder.name) +
                                      " is a " + std::string(holder.field_type.mapping_name()) +
                                      " field, not an object");
    }
  }
  return ok();
}

// The name index, tree and nested table are left out, since build and add_field derive them from
// the field list.
bool operator==(const Mapping& a, const Mapping& b) {
  return a.fields_ == b.fields_ && a.date_detection_ == b.date_detection_ &&
         a.numeric_detection_ == b.numeric_detection_ && a.dynamic_ == b.dynamic_;
}

}  // namespace kest::mapping
