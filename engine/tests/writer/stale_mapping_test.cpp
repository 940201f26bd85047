/*
 * Checks mapping_change, which compares a writer's own mapping with the persisted one and returns
 * no value when nothing changed, or a message otherwise. Only the first committed fields of the
 * writer's mapping are compared, or fewer when it holds fewer. The comparison is by name and type,
 * vector dimensions and quantization included. Fields the writer added past that count are
 * ignored. Extra persisted fields past the compared part are reported as gained, with their count
 * and names; any other difference, such as fewer persisted fields or one with another name or
 * type, reads as "was replaced".
 */
#include "writer/stale_mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kest::writer {
namespace {

using mapping::FieldKind;
using mapping::FieldMapping;
using mapping::FieldType;

// One field of a test mapping: its name and the type it is built with, all other options left at
// their defaults.
struct F {
  const char* name;
  FieldType type;
};

// Keeps the fields in the given order and adds no _id, so the field counts of a case are exactly
// the lengths of its lists.
mapping::Mapping mapping_of(const std::vector<F>& fields) {
  mapping::MappingBuilder b;
  for (const F& f : fields) b.fields.push_back(FieldMapping::with_defaults(f.name, f.type));
  return std::move(b).build();
}

// committed counts the leading fields of own that the writer has committed; detail is the whole
// expected message.
struct Case {
  const char* name;
  std::vector<F> own;
  size_t committed;
  std::vector<F> persisted;
  const char* detail;  // nullptr: unchanged
};

TEST(StaleMapping, DetailByCase) {
  // Each of vec4 and vec3_plain differs from vec3 in one thing only: vec4 in dimensions,
  // vec3_plain in quantization.
  const FieldType vec3 = FieldType::dense_vector(3, mapping::QuantizationType::Int8);
  const FieldType vec4 = FieldType::dense_vector(4, mapping::QuantizationType::Int8);
  const FieldType vec3_plain = FieldType::dense_vector(3, mapping::QuantizationType::None);
  const Case cases[] = {
      {"same", {{"_id", FieldKind::Keyword}, {"t", FieldKind::Text}}, 2,
       {{"_id", FieldKind::Keyword}, {"t", FieldKind::Text}}, nullptr},
      // Fields this writer added since its commit are its own business.
      {"own_uncommitted_fields_ignored",
       {{"_id", FieldKind::Keyword}, {"t", FieldKind::Text}, {"new", FieldKind::Long}}, 2,
       {{"_id", FieldKind::Keyword}, {"t", FieldKind::Text}}, nullptr},
      {"gained_two", {{"_id", FieldKind::Keyword}}, 1,
       {{"_id", FieldKind::Keyword}, {"a", FieldKind::Long}, {"b", FieldKind::Text}},
       "gained 2 field(s) (a, b) from another writer"},
      {"fewer_fields", {{"_id", FieldKind::Keyword}, {"t", FieldKind::Text}}, 2,
       {{"_id", FieldKind::Keyword}}, "was replaced"},
      {"other_type", {{"_id", FieldKind::Keyword}, {"t", FieldKind::Text}}, 2,
       {{"_id", FieldKind::Keyword}, {"t", FieldKind::Keyword}}, "was replaced"},
      {"other_name", {{"_id", FieldKind::Keyword}, {"t", FieldKind::Text}}, 2,
       {{"_id", FieldKind::Keyword}, {"u", FieldKind::Text}}, "was replaced"},
      {"other_dims", {{"v", vec3}}, 1, {{"v", vec4}}, "was replaced"},
      {"other_quantization", {{"v", vec3}}, 1, {{"v", vec3_plain}}, "was replaced"},
      // A writer whose mapping was cut back under its committed count (a
      // rolled-back transaction) compares what it still holds.
      {"cut_back_writer_unchanged", {{"_id", FieldKind::Keyword}}, 2,
       {{"_id", FieldKind::Keyword}, {"t", FieldKind::Text}}, nullptr},
      {"cut_back_writer_gained", {{"_id", FieldKind::Keyword}}, 2,
       {{"_id", FieldKind::Keyword}, {"t", FieldKind::Text}, {"x", FieldKind::Long}},
       "gained 1 field(s) (x) from another writer"},
      {"nothing_committed_yet", {{"_id", FieldKind::Keyword}}, 0, {{"a", FieldKind::Long}},
       "gained 1 field(s) (a) from another writer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto detail = mapping_change(mapping_of(c.own), c.committed, mapping_of(c.persisted));
    if (c.detail == nullptr) {
      // The streamed *detail is evaluated only when the expectation fails, that is, only when
      // detail holds a value.
      EXPECT_FALSE(detail.has_value()) << *detail;
    } else {
      // ASSERT ends the case here, so *detail is never read from an empty result.
      ASSERT_TRUE(detail.has_value());
      EXPECT_EQ(*detail, c.detail);
    }
  }
}

// Options other than name and type (the analyzer, say) may differ.
TEST(StaleMapping, OtherOptionsAreNotCompared) {
  mapping::Mapping own = mapping_of({{"t", FieldKind::Text}});
  mapping::MappingBuilder b;
  FieldMapping t = FieldMapping::with_defaults("t", FieldKind::Text);
  t.analyzer = "simple";
  b.fields.push_back(t);
  // With one committed field, only the analyzer differs, and no change is reported.
  EXPECT_FALSE(mapping_change(own, 1, std::move(b).build()).has_value());
}

}  // namespace
}  // namespace kest::writer
