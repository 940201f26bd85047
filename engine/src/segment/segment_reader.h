#pragma once

// The read-only view of one committed segment. Opening reads and checks the
// header and the component table only; check_listed_as(), which a snapshot
// and a merge run on every segment they open, also reads the presence of a
// nested segment's "_id" column, which the nested-paths table is checked
// against (every scope counts roots by it from the start). Component bytes are reached through
// ComponentBytes, which reads and verifies each block on first touch, so a
// query reads only what it uses, and a damaged block is an error of the
// first call that needs it, never wrong data: the inverted component's
// directory as far as a field's lookup walks it, a field's dictionary ends
// and norms header when the field is first used, its norms when they are
// handed out, the dictionary nodes a term lookup reads (a whole dictionary when
// field_index hands it out for walks), and each postings list when a query
// first asks for it; a column whole when it is opened, or document by
// document through a lookup column; documents of the store as they are
// read; the other components whole when first used. Decoded directories are
// kept for every later call and every copy of the reader (copies differ
// only in their live documents).
// Readers are shared by all threads of a search: every accessor is const,
// and loaded data is read without a lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "columnar/column_ranks.h"
#include "columnar/column_reader.h"
#include "columnar/columnar_reader.h"
#include "columnar/presence.h"
#include "core/ids.h"
#include "core/result.h"
#include "deletion/live_docs.h"
#include "inverted/inverted_component.h"
#include "inverted/norms.h"
#include "inverted/term_dict.h"
#include "segment/block_checksums.h"
#include "segment/component_bytes.h"
#include "segment/field_presence.h"
#include "segment/nested_paths.h"
#include "segment/load_once.h"
#include "segment/segment_header.h"
#include "segment/segment_source.h"
#include "segment/spatial_directory.h"
#include "spatial/geo_point_store.h"
#include "spatial/geo_shape_store.h"
#include "segment/term_postings.h"
#include "storage/stored_blob.h"
#include "store/doc_store.h"

namespace kest::segment {

// A field's entry in the inverted component; views the reader's verified
// bytes. Its postings are reached through the reader (postings_bytes,
// field_postings), which verifies what it hands out.
struct FieldIndex {
  FieldId field;
  inverted::term_dict::TermDict term_dict;
  // Bytes of the field's postings.
  uint64_t postings_size = 0;
  // One byte per document of the segment, verified when the reader hands
  // the entry out; none when the field keeps no norms.
  std::optional<inverted::norms::FieldNormsReader> norms;
};

namespace detail {
// A byte range of a component.
struct Range {
  uint64_t offset = 0;
  uint64_t length = 0;
};
// Where a field's entry and its sections lie in the inverted component.
struct FieldRanges {
  FieldId field;
  Range dictionary;
  Range postings;
  // The whole norms run, its header included; none without norms.
  std::optional<Range> run;
  // The norm bytes after the run's header; empty without norms.
  Range norms;
};

// The inverted component's field directory, walked only as far as lookups
// need: a query of one field looks at the fixed fields of the entries
// before its own and of its own entry, never at those after it. The walk
// peeks at the entries it passes (verified, their blocks not kept) and reads
// the fixed fields of the entry it looks for, whose blocks opening the field
// reads anyway. Entries walked are kept and read without a lock.
class FieldDirectory {
 public:
  // The directory of `bytes` (which must outlive it), its entry count read
  // and checked against the component's size: every entry takes at least
  // 11 bytes. IndexCorrupted as walk().
  static Result<std::unique_ptr<FieldDirectory>> open(const ComponentBytes& bytes);
  size_t count() const noexcept { return count_; }
  // Entry i, once a find() or walk() has passed it.
  const FieldRanges& entry(size_t i) const noexcept { return entries_[i]; }
  // The first entry of the field, walking as far as it lies; none when no
  // entry has it. IndexCorrupted as walk().
  Result<std::optional<size_t>> find(FieldId field) const;
  // Walks every entry. IndexCorrupted when the directory does not fit the
  // component (the component decoder's error, or "inverted component
  // directory does not describe its sections"); the errors of the reads.
  Result<void> walk() const;

 private:
  FieldDirectory(const ComponentBytes& bytes, size_t count)
      : bytes_(&bytes), count_(count), entries_(std::make_unique<FieldRanges[]>(count)) {}
  // Walks the next entry, reading its fixed fields when its field is
  // `wanted`. Under mu_.
  Result<void> step(std::optional<FieldId> wanted) const;

  const ComponentBytes* bytes_;
  size_t count_;
  std::unique_ptr<FieldRanges[]> entries_;
  // Entries [0, walked_) are filled; released after each is.
  mutable std::atomic<size_t> walked_{0};
  mutable std::mutex mu_;
  // Where entry walked_ starts. Under mu_.
  mutable uint64_t at_ = 2;
};
}  // namespace detail

// What a field of this type lets its column hold (columnar::check_column):
// the kind its values are written as, and for integer, token_count and
// float fields the range the document walk keeps them in.
columnar::ColumnRule column_rule(const mapping::FieldType& type);

// Where a field's presence is read in a segment. Value 5 is unused.
enum class PresenceSource : uint8_t {
  Norms = 0,             // the norms run: every document counts as present
  Column = 1,            // the doc-value column
  GeoPoints = 2,         // the geo_point store
  GeoShapes = 3,         // the geo_shape store
  ExplicitPresence = 4,  // the field's entry in the field-presence component
  NotRecorded = 6,       // the mapping keeps no presence for the field
  Detect = 7,            // find out per segment
};

class SegmentReader {
 public:
  // Opens the segment's bytes held in memory. IndexCorrupted: the header's
  // errors; a component outside the bytes; "segment must have a DocStore
  // component".
  static Result<SegmentReader> open(std::vector<uint8_t> bytes);
  // Opens the segment in the file, reading only its header now. The errors
  // above, and the blob's (Io, or IndexCorrupted for a file that no longer
  // holds the segment).
  static Result<SegmentReader> open(std::shared_ptr<const storage::StoredBlob> blob);

  // storage::check_listed_segment of the segment as its header describes
  // it: what a commit that lists the segment as `listed` may rely on and no
  // checksum vouches for (its own id, and a columnar payload for the "_id"s
  // of its documents); then check_nested_owners().
  Result<void> check_listed_as(SegmentId listed) const;

  const SegmentHeader& header() const noexcept { return shared_->header; }
  SegmentId segment_id() const noexcept { return header().segment_id; }
  // Every document, nested children included.
  uint32_t doc_count() const noexcept { return header().doc_count; }
  // The segment's length in bytes.
  uint64_t byte_length() const noexcept { return shared_->source.size(); }
  // The segment's own field list: a name absent from it has no data here.
  std::span<const FieldMeta> fields() const noexcept { return header().fields; }
  // The first field entry with exactly that name, or nullptr.
  const FieldMeta* find_field(std::string_view name) const;
  // Null for a segment without nested documents.
  const std::shared_ptr<const NestedPaths>& nested_paths() const noexcept {
    return header().nested_paths;
  }
  // The whole payload of the first entry of that kind (read and verified on
  // first use), or none; for the paths that read a segment whole, which
  // also verify the block checksum table whole (queries check only the
  // entries of the blocks they read). The errors of a component's first
  // load: Io, or IndexCorrupted "segment {} component {} checksum
  // mismatch...", the block checksum table's (its whole checksum
  // included), and the directory checks of the inverted, spatial and
  // field-presence components.
  Result<std::optional<std::span<const uint8_t>>> component(ComponentKind kind) const;
  // The access layer of the first entry of that kind, or nullptr without one.
  // The errors of the block checksum table's first load.
  Result<const ComponentBytes*> component_bytes(ComponentKind kind) const;
  // Runs of component blocks read so far by this reader and its copies (a
  // component read whole at once counts one), for tests.
  uint64_t component_loads() const noexcept;

  // ---- Live documents: set once by the reader snapshot, before the reader
  // is shared; null when every document is live.
  void set_live_docs(std::shared_ptr<const deletion::LiveDocs> live) {
    live_docs_ = std::move(live);
  }
  const deletion::LiveDocs* live_docs() const noexcept { return live_docs_.get(); }
  const std::shared_ptr<const deletion::LiveDocs>& shared_live_docs() const noexcept {
    return live_docs_;
  }

  // ---- Inverted index. The first entry with the field wins. Every call
  // may give the errors of the inverted component's first load.

  // None without an inverted component or an entry for the field. The whole
  // dictionary is verified first (walks may read any of it).
  Result<std::optional<FieldIndex>> field_index(FieldId field) const;
  // The field's norms run; none without an entry or norms for the field.
  // Cheaper than field_index: the dictionary is not read.
  Result<std::optional<inverted::norms::FieldNormsReader>> field_norms(FieldId field) const;
  // The totals the field's norms run stores after its bytes (documents with
  // a value, sum of decoded lengths), reading and verifying only the block
  // they lie in; none without an entry or norms for the field, or for a run
  // written before totals were kept. IndexCorrupted as decode_totals.
  Result<std::optional<inverted::norms::NormSums>> field_norm_totals(FieldId field) const;
  // Fields with an inverted entry, in stored (ascending) order.
  Result<std::vector<FieldId>> indexed_field_ids() const;
  // Every entry of the inverted component, its sections viewing the
  // reader's bytes, after the checks component() makes of the component
  // read whole (every entry walked and its field opened); empty without
  // the component. For the merge, which reads every field.
  Result<std::vector<inverted::InvertedField>> inverted_fields() const;
  // The term's state; none when the field has no entry or the dictionary
  // lacks the term. IndexCorrupted for a damaged dictionary path, or an
  // offset beyond the field's postings.
  Result<std::optional<TermState>> term_state(FieldId field, std::span<const uint8_t> term) const;
  Result<std::optional<TermState>> term_state(FieldId field, std::string_view term) const {
    return term_state(field, as_bytes(term));
  }
  // The term's list, positioned at its data start; none as term_state.
  // IndexCorrupted as term_state, or for a damaged list header.
  Result<std::optional<PostingsCursor>> postings(FieldId field,
                                                 std::span<const uint8_t> term) const;
  Result<std::optional<PostingsCursor>> postings(FieldId field, std::string_view term) const {
    return postings(field, as_bytes(term));
  }
  // The list's bytes, [offset, end) of its field's postings (to the end of
  // them when the state's end is not in [offset, postings size]), verified
  // against their checksums and, the first time the list is handed out, by
  // inverted::postings::verify_list (IndexCorrupted "postings list: ...");
  // empty at the very end; none without the field's entry or when the offset
  // lies beyond the postings.
  Result<std::optional<std::span<const uint8_t>>> postings_bytes(const TermState& state) const;
  // The same list for a reader of its positions (phrase and span queries):
  // checked whole, positions included, the first time it is handed out so
  // (inverted::postings::verify_list_whole), since a walk over damaged
  // positions can only end, not report.
  Result<std::optional<std::span<const uint8_t>>> positions_bytes(const TermState& state) const;
  // All the field's postings, verified (a walk over many of its lists); none
  // without the field's entry. The lists in them are not checked: a walk
  // checks each list it reads with check_field_list.
  Result<std::optional<std::span<const uint8_t>>> field_postings(FieldId field) const;
  // The lists at `offsets` of the field's postings as field_postings()
  // handed them out, each checked the first time any path hands it out, as
  // postings_bytes() checks it (IndexCorrupted "postings list: ..."); a
  // list runs to the end of the postings, its own header saying where it
  // stops, but for a list with inline positions and no block table, which
  // says so nowhere: its end is the next term's list's start, found in the
  // dictionary. Nothing is checked without the field's entry or for an
  // offset past the postings (a walk refuses that itself).
  Result<void> check_field_lists(FieldId field, std::span<const uint8_t> postings,
                                 std::span<const uint64_t> offsets) const;

  // ---- Doc values, stored sources, geo stores.

  // The field's column, its bytes read and verified whole (walks may read
  // any of them) when first opened, and kept for every copy of the reader;
  // none without a columnar component or a column for the field.
  // IndexCorrupted: the errors of ColumnarReader::find (the directory is
  // walked once, as far as lookups need) and ColumnReader::open, "column {} truncated:
  // need {} bytes, got {}"; and those of the blocks' first load.
  Result<std::optional<columnar::ColumnReader>> column(FieldId field) const;
  // The per-run rank summary of the field's column (columnar/column_ranks.h),
  // shared by every copy of the reader once made. Made here when `make` is
  // set and none was made yet; otherwise null until then. Null also for a
  // column that has no summary. The errors of column().
  Result<std::shared_ptr<const columnar::ColumnRanks>> column_ranks(FieldId field,
                                                                    bool make) const;
  // The same column for reads of a few documents: only the bytes opening
  // reads are read and verified now, and check_doc() reads and verifies
  // those a document's accessors read. The errors of column().
  Result<std::optional<columnar::ColumnReader>> lookup_column(FieldId field) const;
  // Makes document d of a column from lookup_column() readable through the
  // column's accessors. The errors of a block's first load.
  Result<void> check_doc(const columnar::ColumnReader& column, DocId d) const;
  // The same for what the column's dense_ordinal(d) and its term read.
  Result<void> check_dense_ordinal(const columnar::ColumnReader& column, DocId d) const;
  // The documents' keywords in a dense keyword column from lookup_column()
  // (ColumnarReader::dense_keywords): a page of hit ids, their blocks
  // verified but not kept.
  std::vector<Result<std::optional<std::string>>> dense_keywords(
      const columnar::ColumnReader& column, std::span<const DocId> docs) const;
  // A new document-store reader with its own block cache, which reads and
  // verifies the table entries and blocks of each document as it is read.
  // IndexCorrupted as DocStoreReader::open and check_doc_count (a store
  // whose count is not the segment's); the errors of a block's first load,
  // here and in its reads.
  Result<store::DocStoreReader> doc_store() const;
  // (field, kind) of the spatial component's entries in stored order.
  Result<std::vector<std::pair<FieldId, SpatialStoreKind>>> spatial_stores() const;
  // The bytes of the first spatial entry of that field and kind, or none.
  Result<std::optional<std::span<const uint8_t>>> spatial_store_bytes(
      FieldId field, SpatialStoreKind kind) const;
  // The field's decoded point (shape) store, or none without one. Decoded on
  // first use and then shared read-only by every caller: a loaded store is
  // never changed, so threads can search it at once without copies.
  // IndexCorrupted: the decoder's errors.
  Result<std::shared_ptr<const spatial::GeoPointStore>> geo_points(FieldId field) const;
  Result<std::shared_ptr<const spatial::GeoShapeStore>> geo_shapes(FieldId field) const;

  // ---- Presence.

  // The field-presence component's directory; without a component it has no
  // entries. The errors of the component's first load.
  Result<const FieldPresenceReader*> field_presence() const;
  bool has_field_presence() const noexcept {
    return header().find_component(ComponentKind::FieldPresence) != nullptr;
  }
  // The field's presence set in the field-presence component, checked
  // whole; none without an entry. IndexCorrupted for a damaged set.
  Result<std::optional<columnar::PresenceSet>> presence_view(FieldId field) const;
  // The first source holding the field: norms, a column, an explicit
  // presence entry; Detect when none does. The errors of column().
  Result<PresenceSource> detect_presence_source(FieldId field) const;
  // Documents with a value for the field as the source sees them (Detect
  // detects first): Norms the document count when the field has norms;
  // Column the column's document count (dense types) or present count;
  // ExplicitPresence the entry's present count; 0 otherwise and when nothing
  // is found. The errors of column() and presence_view().
  Result<uint32_t> present_count(FieldId field, PresenceSource source) const;

 private:
  struct Inverted {
    const ComponentBytes* bytes = nullptr;  // null without the component
    // Each entry's field and sections, in stored order, as far as walked;
    // null without the component.
    std::unique_ptr<detail::FieldDirectory> directory;
    // Entry i's dictionary and norms opened, on the first use of its field:
    // a query reads and verifies only its own fields' entries.
    std::unique_ptr<LoadOnce<FieldIndex>[]> fields;
    // Entry i's lists checked so far (inverted::postings::verify_list), by
    // offset: a list is decoded for the check once, at its first hand-out;
    // `whole` those checked with their positions too (verify_list_whole),
    // which `offsets` then holds as well.
    struct Checked {
      std::shared_mutex mu;
      std::unordered_set<uint64_t> offsets;
      std::unordered_set<uint64_t> whole;
    };
    std::unique_ptr<Checked[]> checked;
    // Entry i's list offsets, every term's, in rising order: where each list
    // ends, for the lists whose own bytes do not say (check_field_lists).
    // Made at the first such list a walk meets.
    std::unique_ptr<LoadOnce<std::vector<uint64_t>>[]> list_starts;
    // The segment's first text list, which every other text list's tag is
    // held to (inverted::postings::ListContext::text_tag): its entry and
    // tag; none when no text field holds a list. Read at the first check of
    // a text list.
    struct FirstText {
      size_t entry = 0;
      uint8_t tag = 0;
    };
    std::unique_ptr<LoadOnce<std::optional<FirstText>>> first_text;
  };
  struct Spatial {
    std::span<const uint8_t> bytes;
    std::vector<SpatialEntry> entries;
  };
  struct Presence {
    std::span<const uint8_t> bytes;
    FieldPresenceReader reader;
  };
  // The columnar component's directory, none without the component.
  using Columnar = std::optional<columnar::ColumnarReader>;
  using Bytes = std::unique_ptr<const ComponentBytes>;
  // What every copy of the reader shares: the source, the header and the
  // components loaded so far (none for a kind the segment lacks).
  struct Shared {
    explicit Shared(SegmentSource s) : source(std::move(s)) {}
    SegmentSource source;
    SegmentHeader header;
    // Where the block checksum table's entries lie; none for a segment
    // written without one.
    LoadOnce<std::optional<block_checksums::Table>> block_sums;
    // The table's bytes verified whole against its entry; none without one.
    LoadOnce<std::optional<std::span<const uint8_t>>> whole_table;
    // By component kind, 1 to 7.
    LoadOnce<Bytes> bytes[8];
    LoadOnce<Inverted> inverted;
    LoadOnce<Spatial> spatial;
    LoadOnce<Presence> presence;
    LoadOnce<Columnar> columnar;
    std::shared_mutex geo_mu;
    std::map<FieldId, std::shared_ptr<const spatial::GeoPointStore>> geo_points;
    std::map<FieldId, std::shared_ptr<const spatial::GeoShapeStore>> geo_shapes;
    // Made summaries; a column without one is kept as null.
    std::shared_mutex ranks_mu;
    std::map<FieldId, std::shared_ptr<const columnar::ColumnRanks>> column_ranks;
    // Columns opened so far (none: the segment has no column for the
    // field), so that a repeated search copies one instead of reading the
    // directory and the column's header again. Failures are not kept.
    std::shared_mutex columns_mu;
    std::map<FieldId, std::optional<columnar::ColumnReader>> columns;
  };

  explicit SegmentReader(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  static Result<SegmentReader> open_source(SegmentSource source);
  // The access layer of one entry of the table, checked in blocks when the
  // segment has a checksum table, else whole against the entry's checksum.
  Result<Bytes> make_bytes(size_t entry) const;
  Result<const std::optional<block_checksums::Table>*> block_sums() const;
  Result<std::optional<std::span<const uint8_t>>> whole_table() const;
  // The whole payload of the first entry of the kind, verified; none when
  // the segment has no such entry.
  Result<std::optional<std::span<const uint8_t>>> payload(ComponentKind kind) const;
  Result<const Inverted*> inverted() const;
  // postings_bytes, the list checked as `check` says (not for the whole
  // field's postings, which hold many).
  enum class ListCheck : uint8_t { None, Documents, Whole };
  Result<std::optional<std::span<const uint8_t>>> list_bytes(const TermState& state,
                                                             ListCheck check) const;
  // columnar::check_column of an opened column against the field's entry in
  // the segment's field table.
  Result<void> check_column(const std::optional<columnar::ColumnReader>& column) const;
  // The nested-paths table against the documents: the roots are exactly the
  // documents holding an "_id" (the writer gives each root one and no child
  // any), so owners shifted, or all 0, are IndexCorrupted before anything
  // counts roots by them. Reads the "_id" column's presence.
  Result<void> check_nested_owners() const;
  // The list of the inverted component's entry `entry` at `offset`, checked
  // by inverted::postings::verify_list (verify_list_whole when `whole`)
  // unless it was before, against the lists the field's kind writes and, for
  // a list storing score bounds, the field's norms. `ends_with_list`: the
  // list's bytes end where the list does.
  Result<void> check_once(const Inverted& inv, size_t entry, FieldId field, uint64_t offset,
                          std::span<const uint8_t> list, bool whole, bool ends_with_list) const;
  // Where the list at `offset` of entry `entry`'s postings ends: the next
  // term's list's start, or the end of the postings.
  Result<uint64_t> list_end(const Inverted& inv, size_t entry, FieldId field,
                            uint64_t offset) const;
  // The tag the text list of entry `entry` at `offset` is held to (see
  // inverted::postings::ListContext::text_tag), `list` its bytes as
  // check_once has them; none when the segment has no other text list.
  Result<std::optional<uint8_t>> text_tag(const Inverted& inv, size_t entry, uint64_t offset,
                                          std::span<const uint8_t> list,
                                          bool ends_with_list) const;
  // The tag of the first list of the first text field above `after` (none:
  // of any) that holds a list, with its entry; none when none does.
  Result<std::optional<Inverted::FirstText>> first_text_list(const Inverted& inv,
                                                             std::optional<FieldId> after) const;
  Result<const Spatial*> spatial() const;
  Result<const Presence*> presence() const;
  Result<const Columnar*> columnar() const;
  // The field's entry and its position in the inverted component's lists,
  // or a null entry.
  Result<std::pair<const FieldIndex*, size_t>> find_index(FieldId field) const;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const deletion::LiveDocs> live_docs_;
};

}  // namespace kest::segment
