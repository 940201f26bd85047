/*
 * Checks a leaf query's field against the snapshot's mapping before the query runs, returning ok
 * or an InvalidQuery error whose text names the query keyword, the quoted field and its mapped
 * type. Both checks let an unmapped field through. require_text_or_keyword refuses every type
 * other than text and keyword. require_terms refuses only text or keyword fields whose index flag
 * is off.
 */
#include "query/field_kind.h"

#include <string>

#include "core/json.h"
#include "mapping/mapping.h"
#include "search/searcher.h"

namespace kest::query::field_kind {

const mapping::FieldMapping* mapped_field(const search::Searcher& searcher,
                                          std::string_view field) {
  const mapping::Mapping* mapping = searcher.store().mapping();
  // A store without a mapping gives nullptr, the same answer as an unmapped field.
  return mapping == nullptr ? nullptr : mapping->find(field);
}

Result<void> require_text_or_keyword(const search::Searcher& searcher, std::string_view field,
                                     std::string_view keyword) {
  const mapping::FieldMapping* f = mapped_field(searcher, field);
  // For example, a field mapped as long is refused, while a text field or an unmapped name returns
  // ok.
  if (f == nullptr || f->field_type.is(mapping::FieldKind::Text) ||
      f->field_type.is(mapping::FieldKind::Keyword)) {
    return ok();
  }
  const std::string k(keyword);
  const std::string name = json::quoted_text(field);
  return KestError::invalid_query(k + " query on [" + name + "]: " + k +
                                  " queries apply to text and keyword fields only, and [" + name +
                                  "] is a [" + std::string(f->field_type.mapping_name()) +
                                  "] field");
}

Result<void> require_terms(const mapping::FieldMapping* f, std::string_view field,
                           std::string_view keyword) {
  // Refuses only when all three hold: the field is mapped, its index is off, and it is text or
  // keyword. A keyword field with index false fails; a long field with index false passes.
  if (f == nullptr || f->index ||
      !(f->field_type.is(mapping::FieldKind::Text) ||
        f->field_type.is(mapping::FieldKind::Keyword))) {
    return ok();
  }
  const std::string k(keyword);
  const std::string name = json::quoted_text(field);
  return KestError::invalid_query(k + " query on [" + name + "]: " + k + " queries read a [" +
                                  std::string(f->field_type.mapping_name()) +
                                  "] field's terms and [" + name + "] has index disabled");
}

Result<void> require_terms(const search::Searcher& searcher, std::string_view field,
                           std::string_view keyword) {
  // Looks the entry up, then applies the entry overload.
  return require_terms(mapped_field(searcher, field), field, keyword);
}

}  // namespace kest::query::field_kind
