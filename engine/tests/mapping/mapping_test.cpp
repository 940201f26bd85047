/*
 * Exercises the mapping layer end to end: parsing of field type, quantization and dynamic-mode
 * names, per-type field defaults, how `Mapping::add_field` enforces name rules and the field-count
 * limit, the nested table derived from field names, `truncate` rollback, prefix lookups checked
 * against brute-force scans, refusal of over-deep names, `_id` insertion, cross-field validation,
 * and copy semantics. The small helpers build `FieldMapping` values from `with_defaults`, so each
 * case only spells out what differs from a type's defaults. Every test builds its own `Mapping` or
 * `MappingBuilder`, so no state is shared between tests.
 */
#include "mapping/mapping.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mapping/field_type.h"
#include "mapping/quantization.h"

namespace kest::mapping {
namespace {

// Passing a `FieldKind` here converts it to a `FieldType` implicitly, which lets the tables below
// name plain kinds.
FieldMapping field(std::string name, FieldType type) {
  return FieldMapping::with_defaults(std::move(name), type);
}

// Gives the sub-field the name "parent.sub", turns `store` off and records the parent, which is
// the shape `validate` accepts; setting `store` back on makes `validate` refuse the field.
FieldMapping sub_field(std::string parent, std::string sub, FieldType type) {
  FieldMapping f = FieldMapping::with_defaults(parent + "." + sub, type);
  f.store = false;
  f.parent = std::move(parent);
  return f;
}

// Turns raw numbers into `FieldId`s so they compare directly with `NestedTable` vectors.
std::vector<FieldId> ids(std::initializer_list<uint16_t> values) {
  std::vector<FieldId> out;
  for (uint16_t v : values) out.emplace_back(v);
  return out;
}

// The array is indexed by tag, so its order must follow the tag numbering; each tag must map to
// the name at that index and back again.
TEST(FieldType, MappingNamesRoundTripInTagOrder) {
  const char* names[] = {"text",      "keyword",      "integer",   "long",   "float",
                         "double",    "boolean",      "date",      "dense_vector", "geo_point",
                         "nested",    "geo_shape",    "token_count", "ip"};
  for (uint8_t tag = 0; tag < kFieldKindCount; ++tag) {
    SCOPED_TRACE(names[tag]);
    Result<FieldType> t = FieldType::from_mapping_name(names[tag]);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->tag(), tag);
    EXPECT_EQ(t->mapping_name(), names[tag]);
    EXPECT_EQ(FieldType::kind_from_tag(tag), t->kind);
  }
  // One past the last tag has no kind.
  EXPECT_FALSE(FieldType::kind_from_tag(kFieldKindCount).has_value());
}

// A `dense_vector` parsed from its name alone has 0 dims, which `validate` later refuses ("must
// have dims >= 1"), so the dims must be set elsewhere.
TEST(FieldType, DenseVectorStartsWithZeroDimsAndInt8) {
  FieldType t = FieldType::from_mapping_name("dense_vector").value();
  EXPECT_EQ(t, FieldType::dense_vector(0, QuantizationType::Int8));
  EXPECT_EQ(t.debug(), "DenseVector { dims: 0, quantization: Int8 }");
  EXPECT_EQ(FieldType(FieldKind::TokenCount).debug(), "TokenCount");
}

// Lookup is exact: a capitalised name is rejected with InvalidQuery rather than being folded to
// lower case.
TEST(FieldType, NamesAreCaseSensitive) {
  Result<FieldType> t = FieldType::from_mapping_name("Text");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(t.error().message(), "unsupported field type: Text");
}

// Known but unimplemented names (int4, bbq) get their own message; anything else, including
// upper-case INT8, falls into the unknown-type message.
TEST(Quantization, AcceptsNoneAndInt8RefusesTheRest) {
  EXPECT_EQ(quantization_from_mapping_name("none").value(), QuantizationType::None);
  EXPECT_EQ(quantization_from_mapping_name("int8").value(), QuantizationType::Int8);
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"int4",
       "quantization \"int4\" is recognized but not yet implemented; supported values: "
       "\"none\", \"int8\""},
      {"bbq",
       "quantization \"bbq\" is recognized but not yet implemented; supported values: "
       "\"none\", \"int8\""},
      {"INT8", "unknown quantization type: \"INT8\" (supported: \"none\", \"int8\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<QuantizationType> q = quantization_from_mapping_name(c.name);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(q.error().message(), c.message);
  }
}

// "runtime" gets a dedicated explanation, while other words, including capitalised "True", get the
// generic message.
TEST(DynamicModeValue, AcceptsTheThreeWords) {
  EXPECT_EQ(dynamic_mode_from_mapping_value("true").value(), DynamicMode::True);
  EXPECT_EQ(dynamic_mode_from_mapping_value("false").value(), DynamicMode::False);
  EXPECT_EQ(dynamic_mode_from_mapping_value("strict").value(), DynamicMode::Strict);
  EXPECT_EQ(dynamic_mode_from_mapping_value("runtime").error().message(),
            "dynamic mode \"runtime\" is not supported: Kest has no runtime fields");
  EXPECT_EQ(dynamic_mode_from_mapping_value("True").error().message(),
            "invalid dynamic mode: True (expected \"true\", \"false\" or \"strict\")");
}

// Each row lists the expected store, doc_values and norms for one kind. Text is the only kind here
// with norms and without doc_values; the vector and geo kinds neither store nor keep doc_values.
TEST(FieldMappingDefaults, FollowTheType) {
  struct Case {
    FieldKind kind;
    bool store, doc_values, norms;
  };
  const Case cases[] = {
      {FieldKind::Text, true, false, true},        {FieldKind::Keyword, true, true, false},
      {FieldKind::Integer, true, true, false},     {FieldKind::Date, true, true, false},
      {FieldKind::Nested, true, true, false},      {FieldKind::TokenCount, true, true, false},
      {FieldKind::Ip, true, true, false},          {FieldKind::DenseVector, false, false, false},
      {FieldKind::GeoPoint, false, false, false},  {FieldKind::GeoShape, false, false, false},
  };
  for (const Case& c : cases) {
    // `FieldKind` is an enum class, so it is cast to int to be printable in the trace.
    SCOPED_TRACE(static_cast<int>(c.kind));
    FieldMapping f = field("f", c.kind);
    EXPECT_EQ(f.store, c.store);
    // These hold for every kind: indexed, a gap of 100, no analyzers or parent, and no `copy_to`
    // targets.
    EXPECT_TRUE(f.index);
    EXPECT_EQ(f.doc_values, c.doc_values);
    EXPECT_EQ(f.norms, c.norms);
    EXPECT_EQ(f.position_increment_gap, 100u);
    EXPECT_FALSE(f.analyzer || f.search_analyzer || f.parent);
    EXPECT_TRUE(f.copy_to.empty());
  }
}

// Each refused add must leave the mapping exactly as it was; the count stays at 1 after every
// case.
TEST(MappingAddField, RefusesBadNamesAndLeavesMappingUnchanged) {
  Mapping m;
  ASSERT_TRUE(m.add_field(field("a", FieldKind::Keyword)).has_value());
  struct Case {
    std::string name;
    std::string message;
  };
  // One byte over the limit. The message quotes only the first 300 bytes, then "... (65536
  // bytes)", so a huge name cannot flood the error.
  const std::string long_name(kMaxFieldNameBytes + 1, 'x');
  const Case cases[] = {
      {"", "field name \"\" is empty or has an empty dotted segment"},
      {".a", "field name \".a\" is empty or has an empty dotted segment"},
      {"a.", "field name \"a.\" is empty or has an empty dotted segment"},
      {"a..b", "field name \"a..b\" is empty or has an empty dotted segment"},
      {"a", "field \"a\" is already mapped"},
      {long_name, "field name \"" + std::string(300, 'x') +
                      "... (65536 bytes)\" is 65536 bytes, exceeds the maximum of 65535 bytes"},
  };
  for (const Case& c : cases) {
    // Only ten characters go into the trace, keeping the long-name case readable.
    SCOPED_TRACE(c.name.substr(0, 10));
    Result<FieldId> r = m.add_field(field(c.name, FieldKind::Long));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidValue);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(m.field_count(), 1u);
  }
  // The longest storable name is fine.
  EXPECT_EQ(m.add_field(field(std::string(kMaxFieldNameBytes, 'y'), FieldKind::Long)).value(),
            FieldId(1));
}

// The builder holds `kMaxFields` - 1 fields, ids 0 to 65533, so one more add gets 65534, the last
// id; the message shows `kMaxFields` is 65535.
TEST(MappingAddField, StopsAtTheFieldLimit) {
  MappingBuilder b;
  for (size_t i = 0; i + 1 < kMaxFields; ++i) {
    b.fields.push_back(field("f" + std::to_string(i), FieldKind::Long));
  }
  Mapping m = std::move(b).build();
  ASSERT_EQ(m.add_field(field("last", FieldKind::Long)).value(), FieldId(65534));
  Result<FieldId> r = m.add_field(field("one_more", FieldKind::Long));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidValue);
  EXPECT_EQ(r.error().message(),
            "cannot map field \"one_more\": the mapping already holds 65535 fields, the most a "
            "field id can address");
  EXPECT_EQ(m.field_count(), kMaxFields);
  // The refused name must not be left behind in the name index.
  EXPECT_FALSE(m.field_id("one_more").has_value());
  // There is no "_id" field yet and no room left, so `ensure_id_field` fails without adding
  // anything.
  Result<void> id = m.ensure_id_field();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(m.field_count(), kMaxFields);
}

// Only nested fields go into the table, in id order. A field's parent is the nearest nested field
// whose name plus "." begins its name, so "ab" is a root and not a child of "a", and "a.b.c" hangs
// under "a.b" rather than "a".
TEST(NestedTable, ParentIsTheLongestNestedPrefix) {
  Mapping m;
  ASSERT_TRUE(m.add_field(field("a", FieldKind::Nested)).has_value());      // 0
  ASSERT_TRUE(m.add_field(field("a.x", FieldKind::Keyword)).has_value());   // 1
  ASSERT_TRUE(m.add_field(field("a.b", FieldKind::Nested)).has_value());    // 2
  ASSERT_TRUE(m.add_field(field("ab", FieldKind::Nested)).has_value());     // 3
  ASSERT_TRUE(m.add_field(field("a.b.c", FieldKind::Nested)).has_value());  // 4
  ASSERT_TRUE(m.add_field(field("a.d", FieldKind::Nested)).has_value());    // 5
  const NestedTable& t = m.nested_table();
  EXPECT_EQ(t.nested_fields, ids({0, 2, 3, 4, 5}));
  EXPECT_EQ(t.roots, ids({0, 3}));
  // `parents` holds `FieldId`s, not table positions: "a.b.c" (position 3) has parent id 2.
  EXPECT_EQ(t.parents, (std::vector<std::optional<FieldId>>{std::nullopt, FieldId(0),
                                                             std::nullopt, FieldId(2),
                                                             FieldId(0)}));
  // `children` is indexed by table position: position 0 ("a") has children 2 and 5, and position 1
  // ("a.b") has child 4.
  EXPECT_EQ(t.children, (std::vector<std::vector<FieldId>>{ids({2, 5}), ids({4}), {}, {}, {}}));
  EXPECT_EQ(t.prefixes, (std::vector<std::string>{"a.", "a.b.", "ab.", "a.b.c.", "a.d."}));
  EXPECT_EQ(t.position(FieldId(4)), 3u);
  // Id 1 is a keyword field, so it has no position in the table.
  EXPECT_FALSE(t.position(FieldId(1)).has_value());
}

// `truncate(n)` keeps the first n fields and must remove later fields from the name index and the
// nested table alike, so that equality with the earlier copy holds.
TEST(MappingTruncate, UndoesAddedFieldsAndTheirNestedEntries) {
  Mapping m;
  ASSERT_TRUE(m.add_field(field("a", FieldKind::Nested)).has_value());
  const Mapping before = m;
  const NestedTable table_before = m.nested_table();
  ASSERT_TRUE(m.add_field(field("a.b", FieldKind::Nested)).has_value());
  ASSERT_TRUE(m.add_field(field("t", FieldKind::Text)).has_value());
  m.truncate(1);
  EXPECT_EQ(m, before);
  EXPECT_EQ(m.nested_table(), table_before);
  EXPECT_FALSE(m.field_id("a.b").has_value());
  EXPECT_FALSE(m.field_id("t").has_value());
  // The names are free again.
  EXPECT_EQ(m.add_field(field("t", FieldKind::Long)).value(), FieldId(1));
  // Truncating to the current count changes nothing.
  m.truncate(m.field_count());
  EXPECT_EQ(m.field_count(), 2u);
}

// first_field_under and fields_above against scans of the field list, after
// random adds and cut-backs over a small alphabet of dotted names (so that
// prefixes are shared, held by several fields and freed again), and after
// copies.
TEST(MappingFirstFieldUnder, MatchesAScanThroughAddsAndCutBacks) {
  // Reference answer: the lowest id whose name starts with the probe plus ".", so an exact match
  // or a sibling such as "ab" for "a" does not count.
  const auto scan = [](const Mapping& m, const std::string& name) -> std::optional<FieldId> {
    for (size_t i = 0; i < m.field_count(); ++i) {
      if (m.fields()[i].name.starts_with(name + ".")) return FieldId(static_cast<uint16_t>(i));
    }
    return std::nullopt;
  };
  // Reference answer: the mapped fields named by each dotted prefix, shortest first; for "a.b.c"
  // it looks up "a" and then "a.b".
  const auto scan_above = [](const Mapping& m, const std::string& name) {
    std::vector<FieldId> above;
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
      if (std::optional<FieldId> id = m.field_id(name.substr(0, dot))) above.push_back(*id);
    }
    return above;
  };
  const std::vector<std::string> parts = {"a", "b", "ab"};
  // A fixed seed keeps failures reproducible.
  std::mt19937 rng(7);
  const auto random_name = [&] {
    std::string name = parts[rng() % parts.size()];
    // From zero to three extra parts, so names have one to four parts built from shared pieces.
    for (size_t depth = rng() % 4; depth > 0; --depth) name += "." + parts[rng() % parts.size()];
    return name;
  };
  for (int round = 0; round < 20; ++round) {
    Mapping m;
    for (int step = 0; step < 60; ++step) {
      // `rng() % count` is below the count, so each cut-back removes at least one field and may
      // empty the mapping.
      if (rng() % 4 == 0 && m.field_count() > 0) {
        m.truncate(rng() % m.field_count());
      } else {
        (void)m.add_field(field(random_name(), FieldKind::Long));  // a taken name is refused
      }
      // Checks that a copy carries working lookup indexes and not just the field list.
      const Mapping copy = m;
      for (const std::string& probe : {random_name(), random_name(), std::string("a.b")}) {
        ASSERT_EQ(m.first_field_under(probe), scan(m, probe)) << probe;
        ASSERT_EQ(copy.first_field_under(probe), scan(m, probe)) << probe;
        ASSERT_EQ(m.fields_above(probe), scan_above(m, probe)) << probe;
        ASSERT_EQ(copy.fields_above(probe), scan_above(m, probe)) << probe;
      }
    }
    // Rebuilding the same fields through `build()` checks that bulk construction derives the same
    // indexes as one-by-one adds.
    MappingBuilder b;
    for (const FieldMapping& f : m.fields()) b.fields.push_back(f);
    const Mapping built = std::move(b).build();
    for (int probe = 0; probe < 20; ++probe) {
      const std::string name = random_name();
      ASSERT_EQ(built.first_field_under(name), scan(m, name)) << name;
      ASSERT_EQ(built.fields_above(name), scan_above(m, name)) << name;
    }
  }
}

// Builds a name with the given number of parts and 2n-1 bytes; dotted_name(3) is "p.p.p".
std::string dotted_name(size_t parts) {
  std::string name = "p";
  for (size_t i = 1; i < parts; ++i) name += ".p";
  return name;
}

// A name spells a level per dotted part, held to the depth of a document.
TEST(MappingNameLevels, DeepNamesAreRefusedWithTheNestingMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string message;  // empty: accepted
  };
  // 512 parts is the limit. Below, 513 parts (1025 bytes) is refused, a sub-field at its parent's
  // level is accepted even though its own name has 513 parts, and 512 dots spell 513 empty parts
  // and are refused.
  const Case cases[] = {
      {"one_part", {"a"}, ""},
      {"as_deep_as_a_document", {dotted_name(kMaxNameLevels)}, ""},
      {"a_level_deeper",
       {"a", dotted_name(kMaxNameLevels + 1)},
       "field \"" + dotted_name(kMaxNameLevels + 1).substr(0, 300) + "... (1025 bytes)\": "
       "nesting deeper than 512 levels"},
      {"sub_field_at_its_parents_level",
       {dotted_name(kMaxNameLevels), dotted_name(kMaxNameLevels) + ".raw"},
       ""},
      {"dots_at_the_ends_count", {std::string(kMaxNameLevels, '.')},
       "field \"" + std::string(300, '.') + "... (512 bytes)\": nesting deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MappingBuilder b;
    for (const std::string& name : c.names) {
      // A name ending in ".raw" becomes a sub-field of the name with those four bytes removed.
      if (name.ends_with(".raw")) {
        b.fields.push_back(sub_field(name.substr(0, name.size() - 4), "raw", FieldKind::Keyword));
      } else {
        b.fields.push_back(field(name, FieldKind::Text));
      }
    }
    // Unlike `add_field`'s InvalidValue, depth refusals carry InvalidQuery.
    Result<void> r = refuse_deep_names(std::move(b).build());
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// The added "_id" is a keyword that is not stored and takes the next id; a second call adds
// nothing.
TEST(MappingEnsureIdField, AppendsOnlyWhenMissing) {
  Mapping m;
  ASSERT_TRUE(m.add_field(field("a", FieldKind::Text)).has_value());
  ASSERT_TRUE(m.ensure_id_field().has_value());
  ASSERT_EQ(m.field_count(), 2u);
  FieldMapping expected = field("_id", FieldKind::Keyword);
  expected.store = false;
  EXPECT_EQ(m.field(FieldId(1)), expected);
  ASSERT_TRUE(m.ensure_id_field().has_value());
  EXPECT_EQ(m.field_count(), 2u);

  MappingBuilder b;
  // Only the name is checked, so an existing "_id" of any type satisfies `ensure_id_field`.
  b.fields.push_back(field("_id", FieldKind::Long));  // any type counts
  Mapping other = std::move(b).build();
  ASSERT_TRUE(other.ensure_id_field().has_value());
  EXPECT_EQ(other.field_count(), 1u);
}

TEST(MappingValidate, CrossFieldChecks) {
  struct Case {
    const char* name;
    std::vector<FieldMapping> fields;
    const char* message;  // nullptr: valid
  };
  FieldMapping token_count_analyzer = field("tc", FieldKind::TokenCount);
  token_count_analyzer.analyzer = "simple";
  FieldMapping token_count_search = field("tc", FieldKind::TokenCount);
  token_count_search.search_analyzer = "simple";
  FieldMapping keyword_analyzer = field("k", FieldKind::Keyword);
  keyword_analyzer.analyzer = "simple";
  FieldMapping copying = field("a", FieldKind::Keyword);
  copying.copy_to = {"b", "missing"};
  FieldMapping stored_sub = sub_field("a", "raw", FieldKind::Keyword);
  stored_sub.store = true;
  FieldMapping copying_sub = sub_field("a", "raw", FieldKind::Keyword);
  copying_sub.copy_to = {"a"};
  // A sub-field must directly follow its parent or a sibling sub-field, and its name must be the
  // parent's name plus "."; a `copy_to` target may be declared later in the list. A dotted name
  // may not sit under a declared keyword or text field, though a nested field or an undeclared
  // prefix is fine.
  const Case cases[] = {
      {"sub_field_after_parent",
       {field("a", FieldKind::Text), sub_field("a", "raw", FieldKind::Keyword),
        sub_field("a", "n", FieldKind::Long)},
       nullptr},
      {"sub_field_after_other_field",
       {field("a", FieldKind::Text), field("b", FieldKind::Text),
        sub_field("a", "raw", FieldKind::Keyword)},
       "field \"a.raw\": a sub-field is named \"a.<sub>\" and directly follows its parent \"a\" "
       "(declare it under the parent's \"fields\")"},
      {"sub_field_misnamed",
       {field("a", FieldKind::Text), [] {
          // The parent is still "a", but the name no longer starts with "a.", so the field counts
          // as misnamed.
          FieldMapping f = sub_field("a", "raw", FieldKind::Keyword);
          f.name = "ab.raw";
          return f;
        }()},
       "field \"ab.raw\": a sub-field is named \"a.<sub>\" and directly follows its parent \"a\" "
       "(declare it under the parent's \"fields\")"},
      {"sub_field_first",
       {sub_field("a", "raw", FieldKind::Keyword)},
       "field \"a.raw\": a sub-field is named \"a.<sub>\" and directly follows its parent \"a\" "
       "(declare it under the parent's \"fields\")"},
      {"sub_field_store",
       {field("a", FieldKind::Text), stored_sub},
       "field \"a.raw\": \"store\" and \"copy_to\" are not supported on a multi-field sub-field"},
      {"sub_field_copy_to",
       {field("a", FieldKind::Text), copying_sub},
       "field \"a.raw\": \"store\" and \"copy_to\" are not supported on a multi-field sub-field"},
      {"dense_vector_without_dims",
       {field("v", FieldType::dense_vector(0, QuantizationType::Int8))},
       "dense_vector field \"v\" must have dims >= 1"},
      {"analyzer_on_token_count", {token_count_analyzer}, nullptr},
      {"search_analyzer_on_token_count",
       {token_count_search},
       "field \"tc\": \"search_analyzer\" is not supported for field type \"token_count\""},
      {"analyzer_on_keyword",
       {keyword_analyzer},
       "field \"k\": \"analyzer\" is not supported for field type \"keyword\""},
      {"copy_to_unknown",
       {copying, field("b", FieldKind::Text)},
       "field \"a\" has copy_to target \"missing\" that is not defined in the schema"},
      {"dotted_under_keyword",
       {field("a", FieldKind::Keyword), field("a.b", FieldKind::Long)},
       "field \"a.b\": \"a\" is a keyword field, not an object"},
      {"dotted_under_nested",
       {field("a", FieldKind::Nested), field("a.b", FieldKind::Long)},
       nullptr},
      {"dotted_without_declared_parent", {field("x.y.z", FieldKind::Long)}, nullptr},
      {"dotted_under_text_deeper",
       {field("x.y", FieldKind::Text), field("x.y.z", FieldKind::Long)},
       "field \"x.y.z\": \"x.y\" is a text field, not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MappingBuilder b;
    // The case's fields are copied in because `build()` consumes the builder.
    b.fields = c.fields;
    Mapping m = std::move(b).build();
    Result<void> r = m.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// After the copy, adds to the original must not reach the snapshot's fields, name index or nested
// table.
TEST(MappingCopy, IsAWholeValueCopy) {
  Mapping m;
  ASSERT_TRUE(m.add_field(field("n", FieldKind::Nested)).has_value());
  Mapping snapshot = m;
  ASSERT_TRUE(m.add_field(field("n.m", FieldKind::Nested)).has_value());
  EXPECT_EQ(snapshot.field_count(), 1u);
  EXPECT_FALSE(snapshot.field_id("n.m").has_value());
  EXPECT_EQ(snapshot.nested_table().nested_fields, ids({0}));
  EXPECT_EQ(m.nested_table().nested_fields, ids({0, 1}));
}

}  // namespace
}  // namespace kest::mapping
