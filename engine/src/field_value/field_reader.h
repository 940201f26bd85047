#pragma once

// The document walk of one object (a document or a nested child): per
// mapped key, its tokens, column values, vectors and explicit presence;
// then the values that copy_to sends to other fields; then the multi-field
// sub-fields, which re-read their parent's value.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analyzer.h"
#include "core/json.h"
#include "core/result.h"
#include "field_value/document_fields.h"
#include "mapping/mapping.h"

namespace kest::field_value {

// Token positions are 32-bit in postings; a document whose positions would
// pass this (through a huge position_increment_gap, say) is refused rather
// than wrapped.
inline constexpr uint64_t kMaxTokenPosition = 0xFFFFFFFFu;

// How the walk hands over the tokens of text fields: as lists of Token
// (offsets included), or packed for the segment builder (texts and
// positions only, long texts analysed in pieces), so that a document's
// tokens never take several times its size. Both give the builder the same
// segment.
enum class TokenForm : uint8_t { Tokens, Packed };

// Reads the fields of `object` under `prefix` (empty for a document, the
// nested field's name plus "." for a nested child), flattening it first.
// The top-level "_id" is never read (the writer adds the id itself) and
// unmapped keys are skipped. The first failure ends the walk: InvalidValue
// for document values, InvalidQuery for an analyzer the registry lacks.
Result<DocumentFields> read_fields(const json::Object& object, std::string_view prefix,
                                   const mapping::Mapping& mapping,
                                   const analysis::AnalyzerRegistry& registry,
                                   TokenForm form = TokenForm::Tokens);

// As read_fields, for an object that flatten_objects has already flattened.
Result<DocumentFields> read_flattened_fields(const json::Object& flattened,
                                             std::string_view prefix,
                                             const mapping::Mapping& mapping,
                                             const analysis::AnalyzerRegistry& registry,
                                             TokenForm form = TokenForm::Tokens);

// The tokens of one value of field `f`:
//   text: each value analysed with the field's analyzer ("standard" when
//     none); later values are shifted past the previous value's last
//     position plus position_increment_gap (a value without tokens still
//     adds the gap); offsets stay those of each value's own text;
//   keyword, ip: the distinct converted texts, each at position 0 with
//     offsets 0;
//   every other type: none.
Result<std::vector<analysis::Token>> tokens_of(const mapping::FieldMapping& f,
                                               const json::Value& value,
                                               const analysis::AnalyzerRegistry& registry);

// One token per distinct text, in first-seen order, at position 0 with
// offsets 0.
std::vector<analysis::Token> distinct_tokens(const std::vector<std::string>& texts);

// Appends the column values of one value of field `f` (keyword, integer,
// long, float, double, boolean, date, token_count, ip; nothing for other
// types), one per value, repeats kept.
Result<void> push_column_values(const mapping::FieldMapping& f, FieldId id,
                                const json::Value& value,
                                const analysis::AnalyzerRegistry& registry,
                                std::vector<FieldColumnValue>& out);

// Appends `id` to `present` when the field's presence is not recorded
// otherwise (no norms, no column) yet the value holds something: text with
// index on, norms off and tokens; keyword and ip with index on, doc_values
// off and tokens; numbers, booleans, dates and token counts with index on,
// doc_values off and a column value; dense_vector with a non-empty array.
Result<void> push_block_presence(const mapping::FieldMapping& f, FieldId id,
                                 const json::Value& value, bool tokens_made,
                                 const analysis::AnalyzerRegistry& registry,
                                 std::vector<FieldId>& present);

// Every vector of `fields` against its field's dims: InvalidValue "field
// '{}': vector has {} dimensions, the dense_vector field has dims {}". The
// writer runs it over the root and every child before anything is buffered.
Result<void> check_vector_dimensions(const mapping::Mapping& mapping, const DocumentFields& fields);

// Folds every later `tokens` entry of a field into its first entry: keyword
// and ip entries gain the texts they lack; text entries gain the tokens
// shifted past the entry's last position plus the field's gap (packed
// entries into packed ones).
Result<void> fold_fields(std::vector<FieldTokens>& tokens, const mapping::Mapping& mapping);

}  // namespace kest::field_value
