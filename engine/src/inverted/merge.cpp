#include "inverted/merge.h"

// For each field id held by any source, in ascending order, the sources'
// dictionaries are walked together (TermStreamUnion). A term's lists are read
// source after source, so the surviving postings arrive in rising merged
// document order: the doc maps number source s's documents above source
// s - 1's, and rising within a source. A term none of whose postings survive
// is dropped; a field that keeps no term gets no entry. Norms runs are
// rebuilt per merged document from the source that holds it (0 where that
// source lacks the field). The output layout is inverted_component.cpp's.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/utf8.h"
#include "inverted/block_max_postings.h"
#include "inverted/inverted_component.h"
#include "inverted/norms.h"
#include "inverted/position_postings.h"
#include "inverted/postings_format.h"
#include "inverted/split_block.h"
#include "inverted/term_dict.h"
#include "inverted/term_stream_union.h"
#include "inverted/transducer/term_dict_builder.h"
#include "inverted/varint_kernels.h"

namespace kest::inverted::merge {
namespace {

using norms::FieldNormsReader;
using postings::BlockMaxPostingListWriter;
using postings::ListHeader;
using postings::PositionPostingListReader;
using postings::PositionPostingListWriter;
using postings::PostingsFormat;
using term_dict::TermStreamUnion;

struct Source {
  SegmentId segment;
  std::span<const std::optional<DocId>> map;
  std::vector<InvertedField> fields;
  // The entry of the source's first text list, which its other text lists'
  // tags are held to (postings::ListContext::text_tag); none when no text
  // field holds a list.
  std::optional<size_t> first_text = std::nullopt;
  // The entry of the text field after it that holds a list, if any.
  std::optional<size_t> next_text = std::nullopt;

  const InvertedField* find(FieldId field) const {
    for (const InvertedField& f : fields) {
      if (f.field == field) return &f;
    }
    return nullptr;
  }
};

// A source holding the field being merged: its position in merge order and
// its entry.
struct Holder {
  const Source* source;
  const InvertedField* entry;
  std::optional<FieldNormsReader> norms;
  // Every list offset of the entry's dictionary, rising: made at the first
  // list whose own bytes do not say where it ends (see exact_list).
  std::optional<std::vector<uint64_t>> starts = std::nullopt;
};

// The entry of the first text field after entry `after` (none: the first)
// whose postings hold a list. Entries lie in rising field order.
std::optional<size_t> next_text_entry(const Source& s, std::span<const MergeField> fields,
                                      std::optional<size_t> after) {
  for (size_t i = after ? *after + 1 : 0; i < s.fields.size(); ++i) {
    const InvertedField& f = s.fields[i];
    if (f.field.value < fields.size() && fields[f.field.value].text &&
        f.postings.size() >= postings::kListHeaderSize) {
      return i;
    }
  }
  return std::nullopt;
}

// The tag the text list at `offset` of `entry` is held to: the source's
// first text list's, and for that list the tag of the text list after it.
std::optional<uint8_t> text_tag(const Source& s, const InvertedField* entry, uint64_t offset,
                                std::span<const uint8_t> list, bool ends_with_list) {
  if (!s.first_text) return std::nullopt;
  const InvertedField& first = s.fields[*s.first_text];
  if (entry != &first || offset != 0) return first.postings[4];
  if (s.next_text) return s.fields[*s.next_text].postings[4];
  // Its own bytes say where it ends; a list damaged so that they cannot is
  // left to its check.
  const Result<uint64_t> extent = postings::list_extent(list, ends_with_list);
  if (!extent || *extent + postings::kListHeaderSize > first.postings.size()) return std::nullopt;
  return first.postings[static_cast<size_t>(*extent) + 4];
}

KestError damaged_list(const Holder& h, const std::string& why) {
  return KestError::corrupted("segment " + h.source->segment.debug() + " field " +
                              std::to_string(h.entry->field.value) + ": " + why);
}

// The list checked whole, positions included, before a byte of it is
// rewritten: the decoders below read what they need and would carry on
// whatever else a damaged list holds (a frequency of 0 or a tag of another
// format read as no list, positions that read back as other positions),
// making it the merged segment's data for good.
// The list is checked against the norms the source's scorers read, as
// the source's reads check it: its stored bounds are not carried over (the
// writers make them anew), but entries whose norms fall below those bounds
// are norms or entries damaged, which the merged segment would keep.
// A text list is held to the tag of another text list of its source, as
// the source's reads hold it (postings::ListContext::text_tag).
Result<void> verified(const Holder& h, uint64_t offset, std::span<const uint8_t> list, bool text,
                      bool ends_with_list) {
  postings::ListContext context{
      static_cast<uint32_t>(h.source->map.size()),
      text ? postings::FieldLists::WithPositions : postings::FieldLists::BlockMax, std::nullopt,
      ends_with_list};
  if (h.norms) context.norms = h.norms->bytes();
  if (text) context.text_tag = text_tag(*h.source, h.entry, offset, list, ends_with_list);
  const Result<void> checked = postings::verify_list_whole(list, context);
  if (!checked) return damaged_list(h, checked.error().message());
  return ok();
}

// The automaton that accepts every term, for a walk of a whole dictionary.
struct EveryTerm {
  uint8_t entry_state() const noexcept { return 0; }
  uint8_t step(uint8_t, uint8_t) const noexcept { return 0; }
  bool accepts(uint8_t) const noexcept { return true; }
  bool viable(uint8_t) const noexcept { return true; }
};

// The list at `offset` of the holder's postings (`list` running to their
// end) cut to its own end when its bytes do not say where that is: the
// next term's list's start. Lists are laid out in term order.
Result<std::span<const uint8_t>> exact_list(Holder& h, uint64_t offset,
                                            std::span<const uint8_t> list) {
  if (!h.starts) {
    KEST_ASSIGN_OR_RETURN(term_dict::TermDict dict, term_dict::TermDict::open(h.entry->dictionary));
    std::vector<uint64_t> starts;
    KEST_TRY(term_dict::visit_automaton_outputs(dict, EveryTerm{},
                                                [&starts](uint64_t output) -> Result<void> {
                                                  starts.push_back(output);
                                                  return ok();
                                                }));
    std::sort(starts.begin(), starts.end());
    h.starts = std::move(starts);
  }
  const auto next = std::upper_bound(h.starts->begin(), h.starts->end(), offset);
  if (next == h.starts->end() || *next - offset > list.size()) return list;
  return list.first(static_cast<size_t>(*next - offset));
}

// The merged number of a posting's old document, after the checks that keep
// a damaged list from breaking the writers' rising-document contract.
// Answers none for a document that does not survive.
Result<std::optional<DocId>> renumber(const Holder& h, uint64_t old_doc, bool first,
                                      uint64_t previous) {
  if (!first && old_doc <= previous) return damaged_list(h, "postings documents do not rise");
  if (old_doc >= h.source->map.size()) {
    return damaged_list(h, "posting names document " + std::to_string(old_doc) +
                               " of a segment of " + std::to_string(h.source->map.size()));
  }
  return h.source->map[static_cast<size_t>(old_doc)];
}

class FieldMerger {
 public:
  FieldMerger(std::span<const MergeField> fields, uint32_t live_count)
      : fields_(fields), live_count_(live_count) {}

  Result<void> merge_field(FieldId field, std::span<const Source> sources,
                           InvertedComponentWriter& out);

 private:
  Result<void> gather(FieldId field, const MergeField& rule, std::span<const Source> sources);
  Result<void> append_block_max(const Holder& h, std::span<const uint8_t> list);
  Result<void> append_positions(const Holder& h, uint64_t offset, std::span<const uint8_t> list,
                                bool norms, bool ends_with_list);
  Result<void> append_split_positions(const Holder& h, std::span<const uint8_t> list,
                                      const postings::ListHeader& header, bool norms);
  std::vector<uint8_t> merged_norms(FieldId field) const;

  std::span<const MergeField> fields_;
  uint32_t live_count_;
  // Reused by every term and field: only their capacity survives.
  std::vector<Holder> holders_;
  std::vector<TermStreamUnion::StreamOutput> pairs_;
  std::vector<uint8_t> postings_;
  std::vector<uint8_t> last_term_;
  std::vector<uint32_t> positions_;
  BlockMaxPostingListWriter block_max_;
  PositionPostingListWriter positions_writer_;
  postings::SplitBlockReader split_;
  std::array<uint32_t, 2 * postings::kBlockSize> raw_{};
};

Result<void> FieldMerger::gather(FieldId field, const MergeField& rule,
                                 std::span<const Source> sources) {
  holders_.clear();
  for (const Source& s : sources) {
    if (const InvertedField* entry = s.find(field)) holders_.push_back({&s, entry, std::nullopt});
  }
  // Each run as every read checks it: present exactly when the field is
  // mapped with norms, one norm per document of its segment.
  for (Holder& h : holders_) {
    if (h.entry->norms) {
      KEST_ASSIGN_OR_RETURN(h.norms, FieldNormsReader::open(*h.entry->norms));
    }
    KEST_TRY(norms::check_run(h.source->segment, field, rule.name, rule.norms, h.norms,
                              static_cast<uint32_t>(h.source->map.size())));
  }
  return ok();
}

// Reads the list as block-max data, the only lists of non-text fields (the
// check refuses any other tag). The block table is skipped unread; the postings
// are decoded 128 at a time with the bulk varint kernel. Reading them through
// the queries' cursor (read_many) took 4.5% more instructions per merge.
Result<void> FieldMerger::append_block_max(const Holder& h, std::span<const uint8_t> list) {
  KEST_TRY(verified(h, 0, list, false, false));
  const Result<size_t> start = postings::data_start(PostingsFormat::BlockMax, list);
  if (!start) return damaged_list(h, start.error().message());
  uint32_t remaining = load_le32(list.data());
  const uint8_t* p = list.data() + *start;
  const uint8_t* const end = list.data() + list.size();
  uint64_t doc = 0;
  bool first = true;
  while (remaining > 0) {
    const uint32_t count = std::min(remaining, postings::kBlockSize);
    const size_t used = postings::decode_varints(p, static_cast<size_t>(end - p), raw_.data(),
                                                 size_t{2} * count);
    if (used == postings::kVarintDecodeFailed) {
      return damaged_list(h, "postings end before the document frequency is reached");
    }
    p += used;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t next = doc + raw_[2 * i];
      KEST_ASSIGN_OR_RETURN(std::optional<DocId> merged, renumber(h, next, first, doc));
      first = false;
      doc = next;
      if (merged) block_max_.add(*merged, raw_[2 * i + 1]);
    }
    remaining -= count;
  }
  return ok();
}

// Lists with the positions apart, the ones written today, are read a block at
// a time by the phrase queries' decoder, every entry's positions decoded as
// they are passed over; older lists with inline positions by the sequential
// reader.
Result<void> FieldMerger::append_positions(const Holder& h, uint64_t offset,
                                           std::span<const uint8_t> list, bool norms,
                                           bool ends_with_list) {
  KEST_TRY(verified(h, offset, list, true, ends_with_list));
  KEST_ASSIGN_OR_RETURN(const ListHeader header, postings::parse_list_header(list));
  if (header.format == PostingsFormat::SplitPositions) {
    return append_split_positions(h, list, header, norms);
  }
  KEST_ASSIGN_OR_RETURN(PositionPostingListReader reader, PositionPostingListReader::open(list));
  bool first = true;
  DocId previous = 0;
  for (;;) {
    KEST_ASSIGN_OR_RETURN(std::optional<DocId> doc, reader.next_into(positions_));
    if (!doc) return ok();
    KEST_ASSIGN_OR_RETURN(std::optional<DocId> merged, renumber(h, *doc, first, previous));
    first = false;
    previous = *doc;
    if (!merged) continue;
    if (positions_.empty()) return damaged_list(h, "text posting without positions");
    const uint8_t norm = norms ? h.norms->norm_or_zero(*doc) : uint8_t{1};
    positions_writer_.add(*merged, positions_, norm);
  }
}

Result<void> FieldMerger::append_split_positions(const Holder& h, std::span<const uint8_t> list,
                                                 const ListHeader& header, bool norms) {
  split_.open(list, header);
  bool first = true;
  DocId previous = 0;
  for (uint32_t k = 0; k < split_.block_count(); ++k) {
    if (!split_.decode(k, first ? kNoMoreDocs : previous)) {
      return damaged_list(h, "postings block " + std::to_string(k) + " is damaged");
    }
    const DocId* docs = split_.docs();
    for (uint32_t i = 0; i < split_.count(); ++i) {
      // Every posting's positions are read, a deleted document's too, as
      // the sequential reader reads them: damage is found either way.
      if (!split_.read_positions(i, positions_)) {
        return damaged_list(h, "postings block " + std::to_string(k) + " has damaged positions");
      }
      KEST_ASSIGN_OR_RETURN(std::optional<DocId> merged, renumber(h, docs[i], first, previous));
      first = false;
      previous = docs[i];
      if (!merged) continue;
      if (positions_.empty()) return damaged_list(h, "text posting without positions");
      const uint8_t norm = norms ? h.norms->norm_or_zero(docs[i]) : uint8_t{1};
      positions_writer_.add(*merged, positions_, norm);
    }
  }
  return ok();
}

std::vector<uint8_t> FieldMerger::merged_norms(FieldId field) const {
  std::vector<uint8_t> run(live_count_, 0);
  for (const Holder& h : holders_) {
    const std::span<const std::optional<DocId>> map = h.source->map;
    for (size_t old_doc = 0; old_doc < map.size(); ++old_doc) {
      if (map[old_doc]) run[*map[old_doc]] = h.norms->norm_or_zero(static_cast<DocId>(old_doc));
    }
  }
  return norms::FieldNormsWriter(field, std::move(run)).finish();
}

Result<void> FieldMerger::merge_field(FieldId field, std::span<const Source> sources,
                                      InvertedComponentWriter& out) {
  if (field.value >= fields_.size()) {
    return KestError::corrupted("source segments index field " + std::to_string(field.value) +
                                " but the mapping has only " + std::to_string(fields_.size()) +
                                " fields");
  }
  const MergeField& rule = fields_[field.value];
  KEST_TRY(gather(field, rule, sources));

  std::vector<term_dict::TermWalk> walks;
  walks.reserve(holders_.size());
  for (const Holder& h : holders_) {
    KEST_ASSIGN_OR_RETURN(term_dict::TermDict dict, term_dict::TermDict::open(h.entry->dictionary));
    walks.push_back(dict.walk());
  }
  TermStreamUnion terms(std::move(walks));
  term_dict::TermDictBuilder dictionary;
  postings_.clear();
  last_term_.clear();
  // A writer that streams takes the field's lists as they are encoded, a
  // buffer's worth at a time: a field's postings are most of a component.
  const bool streams = out.streams();
  if (streams) KEST_TRY(out.begin_field(field));
  uint64_t handed_over = 0;
  uint64_t kept = 0;
  for (;;) {
    KEST_ASSIGN_OR_RETURN(bool more, terms.next());
    if (!more) break;
    pairs_.assign(terms.outputs().begin(), terms.outputs().end());
    std::sort(pairs_.begin(), pairs_.end(),
              [](const auto& a, const auto& b) { return a.stream < b.stream; });
    if (streams && postings_.size() >= out.hold_bytes()) {
      KEST_TRY(out.append_postings(postings_));
      handed_over += postings_.size();
      postings_.clear();
    }
    const uint64_t offset = handed_over + postings_.size();
    for (const TermStreamUnion::StreamOutput& pair : pairs_) {
      Holder& h = holders_[pair.stream];
      const std::optional<std::span<const uint8_t>> list = h.entry->list_at(pair.output);
      if (!list) {
        return damaged_list(h, "term list offset " + std::to_string(pair.output) +
                                   " lies beyond the postings");
      }
      if (rule.text) {
        const bool unstated = postings::ends_unstated(*list);
        std::span<const uint8_t> exact = *list;
        if (unstated) {
          KEST_ASSIGN_OR_RETURN(exact, exact_list(h, pair.output, *list));
        }
        KEST_TRY(append_positions(h, pair.output, exact, rule.norms, unstated));
      } else {
        KEST_TRY(append_block_max(h, *list));
      }
    }
    if (rule.text) {
      if (positions_writer_.size() == 0) continue;
      positions_writer_.write_into(postings_);
    } else {
      if (block_max_.size() == 0) continue;
      KEST_TRY(block_max_.write_into(postings_));
    }
    const std::span<const uint8_t> term = terms.term();
    if (const std::optional<Utf8Error> bad = check_utf8(term)) {
      return KestError::corrupted("field " + std::to_string(field.value) +
                                  " term dictionary holds a non-UTF-8 term: " + bad->describe());
    }
    // The union yields ascending terms for well-formed walks; the builder
    // treats anything else as a bug, so damage must stop here.
    if (kept > 0 && !std::lexicographical_compare(last_term_.begin(), last_term_.end(),
                                                  term.begin(), term.end())) {
      return KestError::corrupted("field " + std::to_string(field.value) +
                                  " term dictionary walks terms out of order");
    }
    last_term_.assign(term.begin(), term.end());
    dictionary.add(term, offset);
    ++kept;
  }
  if (kept == 0) {
    if (streams) out.drop_field();
    return ok();
  }

  std::optional<std::vector<uint8_t>> norms_run;
  if (rule.norms) norms_run = merged_norms(field);
  const std::vector<uint8_t> dict_bytes = std::move(dictionary).finish();
  std::optional<std::span<const uint8_t>> norms_span;
  if (norms_run) norms_span = *norms_run;
  if (!streams) return out.add_field(field, dict_bytes, postings_, norms_span);
  KEST_TRY(out.append_postings(postings_));
  return out.end_field(dict_bytes, norms_span);
}

}  // namespace

Result<std::vector<uint8_t>> merge_inverted(std::span<const MergeSource> sources,
                                            std::span<const DocMap> doc_maps,
                                            std::span<const MergeField> fields,
                                            const InvertedComponentWriter::EntrySink& sink) {
  const size_t n = std::min(sources.size(), doc_maps.size());
  std::vector<Source> decoded;
  decoded.reserve(n);
  uint64_t live = 0;
  std::vector<FieldId> ids;
  for (size_t s = 0; s < n; ++s) {
    std::vector<InvertedField> entries;
    if (sources[s].fields) {
      entries = *sources[s].fields;
    } else {
      KEST_ASSIGN_OR_RETURN(entries, decode_inverted_component(sources[s].component));
    }
    for (const InvertedField& e : entries) ids.push_back(e.field);
    for (const std::optional<DocId>& d : doc_maps[s]) {
      if (!d) continue;
      KEST_CHECK(*d == live);  // the maps number survivors densely, in merge order
      ++live;
    }
    Source source{sources[s].segment, doc_maps[s], std::move(entries)};
    source.first_text = next_text_entry(source, fields, std::nullopt);
    if (source.first_text) source.next_text = next_text_entry(source, fields, source.first_text);
    decoded.push_back(std::move(source));
  }
  KEST_CHECK(live < kNoMoreDocs);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  InvertedComponentWriter out =
      sink.append ? InvertedComponentWriter(sink) : InvertedComponentWriter();
  FieldMerger merger(fields, static_cast<uint32_t>(live));
  for (FieldId field : ids) KEST_TRY(merger.merge_field(field, decoded, out));
  return std::move(out).finish();
}

}  // namespace kest::inverted::merge
