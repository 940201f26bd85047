#include "inverted/inverted_component.h"

// Inverted component, all integers little-endian:
//
//   u16 field count N
//   N field entries, ascending field id:
//     u16 field id
//     u32 dictionary length D | D bytes: term dictionary (transducer/node.cpp),
//         mapping each term to its list's offset inside the postings below
//     u32 postings length P   | P bytes: the lists of all the field's terms,
//         in ascending term order (postings_format.cpp)
//     u8 has norms (1 or 0)
//     when has norms is not 0: u32 norms length M | M bytes: norms run (norms.cpp)
//
// Zero bytes stand for a component without fields.

#include <algorithm>
#include <string>

#include "core/bytes.h"
#include "inverted/norms.h"
#include "inverted/term_dict.h"

namespace kest::inverted {
namespace {

KestError too_large(const std::string& what) {
  return KestError::invalid_value("inverted component: " + what);
}

void append_section(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  uint8_t length[4];
  store_le32(length, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), length, length + 4);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// Readers take a field's first entry and a merge every entry, so entries the
// count leaves out, or a second entry for a field, would be read one way by
// queries and another by the next merge.
Result<void> check_field_count(uint64_t count, uint64_t component_bytes) {
  if (count == 0 && component_bytes > 2) {
    return KestError::corrupted("inverted component counts no field entries but holds " +
                                std::to_string(component_bytes - 2) + " bytes of them");
  }
  return ok();
}

Result<void> check_field_order(FieldId previous, FieldId next) {
  if (next.value > previous.value) return ok();
  return KestError::corrupted("inverted component: entry for field " +
                              std::to_string(next.value) + " follows one for field " +
                              std::to_string(previous.value));
}

Result<void> check_entries_end(uint64_t end, uint64_t component_bytes) {
  if (end == component_bytes) return ok();
  return KestError::corrupted("inverted component: its field entries end at byte " +
                              std::to_string(end) + " of " + std::to_string(component_bytes));
}

Result<void> InvertedComponentWriter::add_field(FieldId field,
                                                std::span<const uint8_t> dictionary,
                                                std::span<const uint8_t> postings,
                                                std::optional<std::span<const uint8_t>> norms) {
  const std::span<const uint8_t> pieces[] = {postings};
  return add_field(field, dictionary, pieces, norms);
}

Result<void> InvertedComponentWriter::add_field(
    FieldId field, std::span<const uint8_t> dictionary,
    std::span<const std::span<const uint8_t>> postings,
    std::optional<std::span<const uint8_t>> norms) {
  KEST_CHECK(!last_ || field > *last_);
  const std::string name = "field " + std::to_string(field.value);
  if (count_ >= kMaxFieldEntries) return too_large("more than 65535 fields have terms");
  if (dictionary.size() > kMaxSectionBytes) {
    return too_large(name + ": term dictionary reaches 4 GiB");
  }
  uint64_t postings_size = 0;
  for (std::span<const uint8_t> piece : postings) postings_size += piece.size();
  if (postings_size > kMaxSectionBytes) return too_large(name + ": postings reach 4 GiB");
  if (norms && norms->size() > kMaxSectionBytes) {
    return too_large(name + ": norms run reaches 4 GiB");
  }
  if (streams()) {
    KEST_TRY(begin_field(field));
    for (std::span<const uint8_t> piece : postings) KEST_TRY(append_postings(piece));
    return end_field(dictionary, norms);
  }
  // Room for the whole entry at once: appended section by section, a field
  // with one large section grew the buffer again for the next, holding the
  // old and the doubled buffer together.
  const uint64_t entry_size =
      entry_bytes(dictionary.size(), postings_size,
                  norms ? std::optional<uint64_t>(norms->size()) : std::nullopt);
  const size_t needed = std::max<size_t>(entries_.size(), 2) + static_cast<size_t>(entry_size);
  if (needed > entries_.capacity()) entries_.reserve(std::max(needed, 2 * entries_.capacity()));
  if (entries_.empty()) entries_.resize(2);
  uint8_t id[2];
  store_le16(id, field.value);
  entries_.insert(entries_.end(), id, id + 2);
  append_section(entries_, dictionary);
  uint8_t length[4];
  store_le32(length, static_cast<uint32_t>(postings_size));
  entries_.insert(entries_.end(), length, length + 4);
  for (std::span<const uint8_t> piece : postings) {
    entries_.insert(entries_.end(), piece.begin(), piece.end());
  }
  entries_.push_back(norms ? 1 : 0);
  if (norms) append_section(entries_, *norms);
  ++count_;
  last_ = field;
  return ok();
}

Result<void> InvertedComponentWriter::begin_field(FieldId field) {
  KEST_CHECK(streams() && !open_ && (!last_ || field > *last_));
  if (count_ >= kMaxFieldEntries) return too_large("more than 65535 fields have terms");
  open_ = field;
  head_mark_ = sink_.mark();
  streamed_ = 0;
  return ok();
}

Result<void> InvertedComponentWriter::append_postings(std::span<const uint8_t> bytes) {
  KEST_CHECK(open_);
  streamed_ += bytes.size();
  return sink_.append(bytes);
}

void InvertedComponentWriter::drop_field() {
  KEST_CHECK(open_ && streamed_ == 0);
  sink_.fill(head_mark_, {});
  open_.reset();
}

Result<void> InvertedComponentWriter::end_field(std::span<const uint8_t> dictionary,
                                                std::optional<std::span<const uint8_t>> norms) {
  KEST_CHECK(open_);
  const FieldId field = *open_;
  open_.reset();
  const std::string name = "field " + std::to_string(field.value);
  if (dictionary.size() > kMaxSectionBytes) {
    return too_large(name + ": term dictionary reaches 4 GiB");
  }
  if (streamed_ > kMaxSectionBytes) return too_large(name + ": postings reach 4 GiB");
  if (norms && norms->size() > kMaxSectionBytes) {
    return too_large(name + ": norms run reaches 4 GiB");
  }
  // The sections go as they are; only the lengths around them are new.
  std::vector<uint8_t> head;
  head.reserve(10 + dictionary.size());
  append_le16(head, field.value);
  append_section(head, dictionary);
  append_le32(head, static_cast<uint32_t>(streamed_));
  sink_.fill(head_mark_, std::move(head));
  std::vector<uint8_t> tail(1, norms ? 1 : 0);
  if (norms) append_le32(tail, static_cast<uint32_t>(norms->size()));
  KEST_TRY(sink_.append(tail));
  if (norms) KEST_TRY(sink_.append(*norms));
  ++count_;
  last_ = field;
  return ok();
}

uint64_t InvertedComponentWriter::entry_bytes(uint64_t dictionary, uint64_t postings,
                                              std::optional<uint64_t> norms) {
  return 2 + 4 + dictionary + 4 + postings + 1 + (norms ? 4 + *norms : 0);
}

void InvertedComponentWriter::reserve(uint64_t bytes) {
  entries_.reserve(std::max<size_t>(entries_.size(), 2) + static_cast<size_t>(bytes));
}

std::vector<uint8_t> InvertedComponentWriter::finish() && {
  KEST_CHECK(!open_);
  if (count_ == 0) return {};
  if (streams()) {
    std::vector<uint8_t> count(2);
    store_le16(count.data(), static_cast<uint16_t>(count_));
    return count;
  }
  // The entries follow the two bytes kept for the count, so the component
  // is handed over without another copy of every field's bytes.
  store_le16(entries_.data(), static_cast<uint16_t>(count_));
  return std::move(entries_);
}

Result<std::vector<InvertedField>> decode_inverted_component(std::span<const uint8_t> bytes) {
  std::vector<InvertedField> fields;
  if (bytes.empty()) return fields;
  ByteReader in(bytes, "inverted component");
  KEST_ASSIGN_OR_RETURN(uint16_t count, in.u16_le());
  // Each entry takes at least 11 bytes: id, two lengths, has-norms.
  if (count > in.remaining() / 11) {
    return KestError::corrupted("inverted component: " + std::to_string(count) +
                                " field entries cannot fit in " + std::to_string(bytes.size()) +
                                " bytes");
  }
  KEST_TRY(check_field_count(count, bytes.size()));
  fields.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    const std::string entry = "inverted component field entry " + std::to_string(i);
    ByteReader field_in(in.rest(), entry);
    KEST_ASSIGN_OR_RETURN(uint16_t id, field_in.u16_le());
    if (!fields.empty()) KEST_TRY(check_field_order(fields.back().field, FieldId(id)));
    InvertedField f;
    f.field = FieldId(id);
    KEST_ASSIGN_OR_RETURN(uint32_t dictionary_length, field_in.u32_le());
    KEST_ASSIGN_OR_RETURN(f.dictionary, field_in.take(dictionary_length));
    KEST_ASSIGN_OR_RETURN(uint32_t postings_length, field_in.u32_le());
    KEST_ASSIGN_OR_RETURN(f.postings, field_in.take(postings_length));
    KEST_ASSIGN_OR_RETURN(uint8_t has_norms, field_in.u8());
    if (has_norms != 0) {
      KEST_ASSIGN_OR_RETURN(uint32_t norms_length, field_in.u32_le());
      KEST_ASSIGN_OR_RETURN(std::span<const uint8_t> norms, field_in.take(norms_length));
      KEST_TRY(norms::FieldNormsReader::open(norms));
      f.norms = norms;
    }
    KEST_ASSIGN_OR_RETURN(term_dict::TermDict dict, term_dict::TermDict::open(f.dictionary));
    // Keeps walks of a damaged dictionary bounded by the segment's size.
    if (dict.key_count() > f.postings.size()) {
      return KestError::corrupted(entry + ": term dictionary counts " +
                                  std::to_string(dict.key_count()) + " terms for " +
                                  std::to_string(f.postings.size()) + " postings bytes");
    }
    KEST_TRY(in.skip(in.remaining() - field_in.remaining()));
    fields.push_back(f);
  }
  KEST_TRY(check_entries_end(bytes.size() - in.remaining(), bytes.size()));
  return fields;
}

}  // namespace kest::inverted
