#include "segment/segment_reader.h"

// Reads segments as segment_builder.cpp assembles them (layout in
// segment_header.cpp). Component bytes go through ComponentBytes, so every
// byte a decoder or a query reads was verified against its checksum first:
// the inverted component's directory as far as a field's lookup walks it
// (the fixed fields of the entries it passes peeked: verified, copied out,
// their blocks not kept), a field's dictionary ends and norms header when
// the field is first used, its norms
// when they are handed out (scorers read them without a check of their
// own), dictionary nodes as lookups reach them, a postings list when it is
// asked for; the columnar component's directory as far as a lookup walks
// (peeked as well, but for the column it seeks), then a column whole when
// it is opened for walks, or the bytes of each document a lookup column is
// asked for (peeked for a page of hit ids); the document store's tables and
// blocks as documents are read; the other components whole.

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <string>

#include "columnar/column_type.h"
#include "columnar/columnar_reader.h"
#include "core/bytes.h"
#include "inverted/inverted_component.h"
#include "inverted/postings_format.h"
#include "inverted/transducer/node.h"
#include "mapping/field_kind_traits.h"
#include "mapping/mapping.h"
#include "storage/commit_checks.h"

namespace kest::segment {
namespace {

// The automaton that accepts every term, for a walk of a whole dictionary.
struct EveryTerm {
  uint8_t entry_state() const noexcept { return 0; }
  uint8_t step(uint8_t, uint8_t) const noexcept { return 0; }
  bool accepts(uint8_t) const noexcept { return true; }
  bool viable(uint8_t) const noexcept { return true; }
};

// The header of a segment in the file is read by growing prefixes: most
// headers (a few hundred bytes of components and field names) fit the
// first page, and a nested-paths table, which grows with the documents,
// needs only a few more reads. A larger first read would cost its pages
// for nothing at every open.
constexpr uint64_t kHeaderFirstRead = 4 * 1024;

// The checksum table is read in pages: a block's entry costs one page of
// reading, and a first query's blocks name only a few of them.
constexpr uint64_t kTablePage = 4 * 1024;

KestError inverted_damaged(const std::string& why) {
  return KestError::corrupted("inverted component " + why);
}

// The header from the shortest prefix that holds it. A prefix that fails to
// decode may just be short; only the whole segment's failure is final.
Result<SegmentHeader> read_header(const SegmentSource& source) {
  uint64_t want = std::min<uint64_t>(kHeaderFirstRead, source.size());
  while (true) {
    KEST_ASSIGN_OR_RETURN(SharedBytes prefix, source.read(0, want));
    Result<SegmentHeader> header = SegmentHeader::from_bytes(prefix.bytes);
    if (header || want == source.size()) return header;
    want = std::min<uint64_t>(want * 4, source.size());
  }
}

using detail::FieldRanges;
using detail::Range;

// A term lookup verifies the bytes of each node it reads, which end at the
// node's address: no node is longer than this (a 256-transition node with
// its lookup table and 8-byte targets and outputs takes 4,619 bytes).
constexpr uint64_t kMaxNodeBytes = 8192;

// A decoder's range check that reads and verifies the component's blocks
// the range touches.
std::function<Result<void>(uint64_t, uint64_t)> reads_of(const ComponentBytes* c) {
  return [c](uint64_t offset, uint64_t length) -> Result<void> {
    KEST_TRY(c->read(offset, length));
    return ok();
  };
}

// A walk's copy of a few bytes, verified without keeping their blocks.
std::function<Result<void>(uint64_t, std::span<uint8_t>)> peeks_of(const ComponentBytes* c) {
  return [c](uint64_t offset, std::span<uint8_t> out) { return c->peek(offset, out); };
}

// What of a dictionary a lookup verifies as it goes: all but the header and
// the footer, which opening the dictionary reads.
Range dictionary_interior(const Range& d) {
  constexpr uint64_t kEnds = inverted::transducer::kHeaderSize + inverted::transducer::kFooterSize;
  if (d.length <= kEnds) return Range{d.offset, 0};
  return Range{d.offset + inverted::transducer::kHeaderSize, d.length - kEnds};
}

// The error of a directory that the walk cannot follow: the component is
// read whole, for the decoder to name the damage.
KestError directory_damaged(const ComponentBytes& c) {
  Result<std::span<const uint8_t>> bytes = c.all();
  if (!bytes) return std::move(bytes).error();
  Result<std::vector<inverted::InvertedField>> decoded =
      inverted::decode_inverted_component(*bytes);
  if (!decoded) return std::move(decoded).error();
  return inverted_damaged("directory does not describe its sections");
}

// Entry i's dictionary and norms run opened, with the checks the
// component's decoder makes of them: every byte read here is verified
// first (the dictionary's ends and the run's header; its interior, the
// postings and the norm bytes are verified as lookups and queries reach
// them).
Result<FieldIndex> open_field(const ComponentBytes& c, const FieldRanges& f, size_t i,
                              SegmentId segment, uint32_t doc_count,
                              std::span<const FieldMeta> table) {
  const Range inner = dictionary_interior(f.dictionary);
  const uint64_t inner_end = inner.offset + inner.length;
  KEST_TRY(c.read(f.dictionary.offset, inner.offset - f.dictionary.offset));
  KEST_TRY(c.read(inner_end, f.dictionary.offset + f.dictionary.length - inner_end));
  const std::span<const uint8_t> bytes = c.unverified_view();
  KEST_ASSIGN_OR_RETURN(inverted::term_dict::TermDict dict,
                        inverted::term_dict::TermDict::open(bytes.subspan(
                            f.dictionary.offset, static_cast<size_t>(f.dictionary.length))));
  // Keeps walks of a damaged dictionary bounded by the segment's size.
  if (dict.key_count() > f.postings.length) {
    return inverted_damaged("field entry " + std::to_string(i) + ": term dictionary counts " +
                            std::to_string(dict.key_count()) + " terms for " +
                            std::to_string(f.postings.length) + " postings bytes");
  }
  FieldIndex index{f.field, std::move(dict), f.postings.length, std::nullopt};
  if (f.run) {
    const uint64_t header = std::min<uint64_t>(f.run->length, inverted::norms::kNormsHeaderSize);
    KEST_TRY(c.read(f.run->offset, header));
    KEST_ASSIGN_OR_RETURN(index.norms,
                          inverted::norms::FieldNormsReader::open(bytes.subspan(
                              f.run->offset, static_cast<size_t>(f.run->length))));
  }
  // A field's norms follow its mapping, which the field table records; the
  // merge checks each source's run against the mapping by the same rule.
  const FieldMeta* meta = nullptr;
  for (const FieldMeta& m : table) {
    if (m.id == f.field) {
      meta = &m;
      break;
    }
  }
  KEST_TRY(inverted::norms::check_run(segment, f.field, meta ? meta->name : "not in the field table",
                                      meta ? (meta->flags & kFlagNorms) != 0 : f.run.has_value(),
                                      index.norms, doc_count));
  return index;
}

}  // namespace

namespace detail {

Result<std::unique_ptr<FieldDirectory>> FieldDirectory::open(const ComponentBytes& bytes) {
  if (bytes.size() == 0) return std::unique_ptr<FieldDirectory>(new FieldDirectory(bytes, 0));
  if (bytes.size() < 2) return directory_damaged(bytes);
  uint8_t b[2];
  KEST_TRY(bytes.peek(0, b));
  const uint64_t count = load_le16(b);
  // Counted before anything is allocated: an entry's id, lengths and norms
  // flag take 11 bytes.
  if (count > (bytes.size() - 2) / 11) return directory_damaged(bytes);
  KEST_TRY(inverted::check_field_count(count, bytes.size()));
  return std::unique_ptr<FieldDirectory>(new FieldDirectory(bytes, static_cast<size_t>(count)));
}

Result<std::optional<size_t>> FieldDirectory::find(FieldId field) const {
  using Out = std::optional<size_t>;
  size_t walked = walked_.load(std::memory_order_acquire);
  for (size_t i = 0; i < walked; ++i) {
    if (entries_[i].field == field) return Out(i);
  }
  if (walked == count_) return Out();
  std::lock_guard lock(mu_);
  for (size_t i = walked; i < walked_.load(std::memory_order_relaxed); ++i) {
    if (entries_[i].field == field) return Out(i);
  }
  while ((walked = walked_.load(std::memory_order_relaxed)) < count_) {
    KEST_TRY(step(field));
    if (entries_[walked].field == field) {
      // A second entry for the field could only follow at once: its id is
      // looked at before the first is handed out, in the block the first
      // one's norms end in, which opening the field reads anyway.
      if (walked + 1 < count_) {
        uint8_t b[2];
        if (at_ > bytes_->size() || bytes_->size() - at_ < 2) return directory_damaged(*bytes_);
        KEST_TRY(bytes_->peek(at_, b));
        KEST_TRY(inverted::check_field_order(field, FieldId(load_le16(b))));
      }
      return Out(walked);
    }
  }
  return Out();
}

Result<void> FieldDirectory::walk() const {
  if (walked_.load(std::memory_order_acquire) == count_) return ok();
  std::lock_guard lock(mu_);
  while (walked_.load(std::memory_order_relaxed) < count_) KEST_TRY(step(std::nullopt));
  return ok();
}

// Layout in inverted_component.cpp: u16 field id, u32 dictionary length and
// the dictionary, u32 postings length and the postings, u8 norms flag, and
// with norms a u32 run length and the run.
Result<void> FieldDirectory::step(std::optional<FieldId> wanted) const {
  const ComponentBytes& c = *bytes_;
  uint64_t at = at_;
  bool keep = false;
  // The integer of `width` bytes at `at`, verified; none past the end.
  auto integer = [&](uint64_t width) -> Result<std::optional<uint64_t>> {
    if (at > c.size() || width > c.size() - at) return std::optional<uint64_t>();
    uint8_t b[4] = {};
    const std::span<uint8_t> out(b, static_cast<size_t>(width));
    if (keep) {
      KEST_ASSIGN_OR_RETURN(const std::span<const uint8_t> read, c.read(at, width));
      std::copy(read.begin(), read.end(), out.begin());
    } else {
      KEST_TRY(c.peek(at, out));
    }
    at += width;
    uint64_t v = 0;
    for (uint64_t i = width; i-- > 0;) v = (v << 8) | b[static_cast<size_t>(i)];
    return std::optional<uint64_t>(v);
  };
  // Moves past `n` bytes; false past the end.
  auto skip = [&](uint64_t n) {
    if (n > c.size() - at) return false;
    at += n;
    return true;
  };
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> id, integer(2));
  if (!id) return directory_damaged(c);
  keep = wanted && wanted->value == *id;
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> dictionary, integer(4));
  if (!dictionary) return directory_damaged(c);
  const Range d{at, *dictionary};
  if (!skip(*dictionary)) return directory_damaged(c);
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> postings, integer(4));
  if (!postings) return directory_damaged(c);
  const Range r{at, *postings};
  if (!skip(*postings)) return directory_damaged(c);
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> has_norms, integer(1));
  if (!has_norms) return directory_damaged(c);
  std::optional<Range> run;
  Range n{at, 0};
  if (*has_norms != 0) {
    KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> norms, integer(4));
    if (!norms) return directory_damaged(c);
    const uint64_t header = std::min<uint64_t>(*norms, inverted::norms::kNormsHeaderSize);
    run = Range{at, *norms};
    n = Range{at + header, *norms - header};
    if (!skip(*norms)) return directory_damaged(c);
  }
  const size_t i = walked_.load(std::memory_order_relaxed);
  const FieldId field(static_cast<uint16_t>(*id));
  if (i > 0) KEST_TRY(inverted::check_field_order(entries_[i - 1].field, field));
  if (i + 1 == count_) KEST_TRY(inverted::check_entries_end(at, c.size()));
  entries_[i] = FieldRanges{field, d, r, run, n};
  at_ = at;
  walked_.store(i + 1, std::memory_order_release);
  return ok();
}

}  // namespace detail

Result<SegmentReader> SegmentReader::open(std::vector<uint8_t> bytes) {
  return open_source(SegmentSource(std::move(bytes)));
}

Result<SegmentReader> SegmentReader::open(std::shared_ptr<const storage::StoredBlob> blob) {
  return open_source(SegmentSource(std::move(blob)));
}

Result<SegmentReader> SegmentReader::open_source(SegmentSource source) {
  auto shared = std::make_shared<Shared>(std::move(source));
  const uint64_t size = shared->source.size();
  KEST_ASSIGN_OR_RETURN(shared->header, read_header(shared->source));
  for (const ComponentEntry& e : shared->header.components) {
    if (e.offset > size || e.length > size - e.offset) {
      return KestError::corrupted("segment component " + component_kind_name(e.kind) +
                                  " at offset " + std::to_string(e.offset) + " with length " +
                                  std::to_string(e.length) + " lies outside the segment of " +
                                  std::to_string(size) + " bytes");
    }
  }
  if (shared->header.find_component(ComponentKind::DocStore) == nullptr) {
    return KestError::corrupted("segment must have a DocStore component");
  }
  return SegmentReader(std::move(shared));
}

Result<void> SegmentReader::check_listed_as(SegmentId listed) const {
  const ComponentEntry* columnar = header().find_component(ComponentKind::Columnar);
  KEST_TRY(storage::check_listed_segment(
      listed, {segment_id(), doc_count(), columnar != nullptr ? columnar->length : 0}));
  // Live documents and every nested scope count roots by the table from the
  // moment a snapshot holds the segment, and a merge copies it on: both open
  // a listed segment through here.
  return check_nested_owners();
}

const FieldMeta* SegmentReader::find_field(std::string_view name) const {
  for (const FieldMeta& f : header().fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The table is read by page as blocks need their entries, and an entry is
// only ever used to verify the block it names: a damaged entry fails the
// reads of that block (passing damaged data would need the damaged entry to
// equal the damaged block's hash), and entries no read uses guard nothing,
// so the table's own checksum is not needed on this path (but for pages read
// once other processes may have written over the segment: ComponentBytes
// checks those against it). Its block size is
// read unverified too: a damaged one fails the length check below unless
// every component fits one block under either size, where both cover the
// same bytes (the number of blocks only falls as the size grows, and
// strictly for any component longer than the smaller size). The paths that
// read a segment whole (merges, through component()) still verify the
// table whole against its entry, in whole_table().
Result<const std::optional<block_checksums::Table>*> SegmentReader::block_sums() const {
  return shared_->block_sums.get([this]() -> Result<std::optional<block_checksums::Table>> {
    KEST_ASSIGN_OR_RETURN(const ComponentBytes* c, component_bytes(ComponentKind::BlockChecksums));
    if (c == nullptr) return std::optional<block_checksums::Table>();
    std::span<const uint8_t> head;
    if (c->size() >= 4) {
      KEST_ASSIGN_OR_RETURN(head, c->read(0, 4));
    }
    KEST_ASSIGN_OR_RETURN(block_checksums::Table table,
                          block_checksums::decode(head, c->size(), header()));
    return std::optional<block_checksums::Table>(std::move(table));
  });
}

Result<std::optional<std::span<const uint8_t>>> SegmentReader::whole_table() const {
  using Out = std::optional<std::span<const uint8_t>>;
  KEST_ASSIGN_OR_RETURN(const Out* whole, shared_->whole_table.get([this]() -> Result<Out> {
    KEST_ASSIGN_OR_RETURN(const ComponentBytes* c, component_bytes(ComponentKind::BlockChecksums));
    if (c == nullptr) return Out();
    KEST_ASSIGN_OR_RETURN(
        const std::span<const uint8_t> bytes,
        c->all_matching(header().find_component(ComponentKind::BlockChecksums)->checksum));
    return Out(bytes);
  }));
  return *whole;
}

Result<SegmentReader::Bytes> SegmentReader::make_bytes(size_t entry) const {
  const ComponentEntry& e = header().components[entry];
  const std::string what = "segment " + segment_id().display() + " component " +
                           component_kind_name(e.kind);
  if (e.kind == static_cast<uint8_t>(ComponentKind::BlockChecksums)) {
    // By page: a query's blocks name a few pages of it.
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<ComponentBytes> made,
                          ComponentBytes::make_unchecked(shared_->source, e.offset, e.length,
                                                         kTablePage, what, e.checksum));
    return Bytes(std::move(made));
  }
  KEST_ASSIGN_OR_RETURN(const std::optional<block_checksums::Table>* table, block_sums());
  if (*table) {
    KEST_ASSIGN_OR_RETURN(const ComponentBytes* sums,
                          component_bytes(ComponentKind::BlockChecksums));
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<ComponentBytes> made,
                          ComponentBytes::make(shared_->source, e.offset, e.length,
                                               (*table)->block, sums, (*table)->starts[entry],
                                               what));
    return Bytes(std::move(made));
  }
  // Written without block checksums: one block, the entry's checksum.
  std::vector<uint64_t> sums;
  if (e.length > 0) sums.push_back(e.checksum);
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<ComponentBytes> made,
                        ComponentBytes::make(shared_->source, e.offset, e.length,
                                             std::max<uint64_t>(e.length, 1), std::move(sums),
                                             what, true));
  return Bytes(std::move(made));
}

Result<const ComponentBytes*> SegmentReader::component_bytes(ComponentKind kind) const {
  const auto k = static_cast<size_t>(kind);
  if (k == 0 || k >= std::size(shared_->bytes)) return static_cast<const ComponentBytes*>(nullptr);
  const std::vector<ComponentEntry>& entries = header().components;
  size_t entry = 0;
  while (entry < entries.size() && entries[entry].kind != k) ++entry;
  if (entry == entries.size()) return static_cast<const ComponentBytes*>(nullptr);
  KEST_ASSIGN_OR_RETURN(const Bytes* bytes,
                        shared_->bytes[k].get([this, entry] { return make_bytes(entry); }));
  return bytes->get();
}

uint64_t SegmentReader::component_loads() const noexcept {
  uint64_t n = 0;
  for (const LoadOnce<Bytes>& b : shared_->bytes) {
    if (const Bytes* made = b.peek()) n += (*made)->loads();
  }
  return n;
}

Result<std::optional<std::span<const uint8_t>>> SegmentReader::payload(ComponentKind kind) const {
  using Out = std::optional<std::span<const uint8_t>>;
  if (kind == ComponentKind::BlockChecksums) return whole_table();
  KEST_ASSIGN_OR_RETURN(const ComponentBytes* c, component_bytes(kind));
  if (c == nullptr) return Out();
  KEST_ASSIGN_OR_RETURN(std::span<const uint8_t> bytes, c->all());
  return Out(bytes);
}

Result<const SegmentReader::Inverted*> SegmentReader::inverted() const {
  return shared_->inverted.get([this]() -> Result<Inverted> {
    Inverted out;
    KEST_ASSIGN_OR_RETURN(out.bytes, component_bytes(ComponentKind::Inverted));
    if (out.bytes != nullptr) {
      KEST_ASSIGN_OR_RETURN(out.directory, detail::FieldDirectory::open(*out.bytes));
      out.fields = std::make_unique<LoadOnce<FieldIndex>[]>(out.directory->count());
      out.checked = std::make_unique<Inverted::Checked[]>(out.directory->count());
      out.list_starts =
          std::make_unique<LoadOnce<std::vector<uint64_t>>[]>(out.directory->count());
      out.first_text = std::make_unique<LoadOnce<std::optional<Inverted::FirstText>>>();
    }
    return out;
  });
}

Result<const SegmentReader::Spatial*> SegmentReader::spatial() const {
  return shared_->spatial.get([this]() -> Result<Spatial> {
    Spatial out;
    KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> bytes,
                          payload(ComponentKind::Spatial));
    if (!bytes) return out;
    out.bytes = *bytes;
    KEST_ASSIGN_OR_RETURN(out.entries, spatial_directory::decode_spatial(out.bytes));
    for (const SpatialEntry& e : out.entries) {
      const FieldMeta* meta = nullptr;
      for (const FieldMeta& f : header().fields) {
        if (f.id == e.field) meta = &f;
      }
      KEST_TRY(spatial_directory::check_store_field(
          segment_id(), e.field, e.kind, meta ? &meta->field_type : nullptr,
          meta ? std::string_view(meta->name) : std::string_view(), "its field table"));
    }
    return out;
  });
}

Result<const SegmentReader::Presence*> SegmentReader::presence() const {
  return shared_->presence.get([this]() -> Result<Presence> {
    Presence out;
    KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> bytes,
                          payload(ComponentKind::FieldPresence));
    if (!bytes) return out;
    out.bytes = *bytes;
    KEST_ASSIGN_OR_RETURN(out.reader, FieldPresenceReader::open(out.bytes, doc_count()));
    if (Result<void> fields = out.reader.check_fields(header().fields); !fields) {
      return KestError::corrupted("segment " + segment_id().display() + " " +
                                  fields.error().message());
    }
    return out;
  });
}

Result<std::optional<std::span<const uint8_t>>> SegmentReader::component(
    ComponentKind kind) const {
  // Read whole, a segment is checked whole: its checksum table too, though
  // queries check only the entries of the blocks they read.
  KEST_TRY(whole_table());
  // The kinds with a directory check it too, as every other first use does.
  switch (kind) {
    case ComponentKind::Inverted: {
      KEST_ASSIGN_OR_RETURN(const Inverted* inv, inverted());
      // Whole, the component is decoded by its reader: every entry is
      // checked first.
      if (inv->directory) {
        KEST_TRY(inv->directory->walk());
        for (size_t i = 0; i < inv->directory->count(); ++i) {
          KEST_TRY(inv->fields[i].get([&] {
            return open_field(*inv->bytes, inv->directory->entry(i), i, segment_id(),
                              doc_count(), header().fields);
          }));
        }
      }
      break;
    }
    case ComponentKind::Spatial:
      KEST_TRY(spatial());
      break;
    case ComponentKind::FieldPresence:
      KEST_TRY(presence());
      break;
    case ComponentKind::Columnar:
    case ComponentKind::DocStore:
    case ComponentKind::BlockChecksums:
      break;
  }
  return payload(kind);
}

Result<std::pair<const FieldIndex*, size_t>> SegmentReader::find_index(FieldId field) const {
  KEST_ASSIGN_OR_RETURN(const Inverted* inv, inverted());
  const auto none = std::pair(static_cast<const FieldIndex*>(nullptr), size_t{0});
  if (!inv->directory) return none;
  KEST_ASSIGN_OR_RETURN(const std::optional<size_t> i, inv->directory->find(field));
  if (!i) return none;
  KEST_ASSIGN_OR_RETURN(const FieldIndex* index, inv->fields[*i].get([&] {
    return open_field(*inv->bytes, inv->directory->entry(*i), *i, segment_id(), doc_count(),
                      header().fields);
  }));
  return std::pair(index, *i);
}

Result<std::optional<FieldIndex>> SegmentReader::field_index(FieldId field) const {
  KEST_ASSIGN_OR_RETURN(auto found, find_index(field));
  if (found.first == nullptr) return std::optional<FieldIndex>();
  // Walks read any of the dictionary: all of it is verified first.
  KEST_ASSIGN_OR_RETURN(const Inverted* inv, inverted());
  const FieldRanges& r = inv->directory->entry(found.second);
  KEST_TRY(inv->bytes->read(r.dictionary.offset, r.dictionary.length));
  KEST_TRY(inv->bytes->read(r.norms.offset, r.norms.length));
  return std::optional<FieldIndex>(*found.first);
}

Result<std::optional<inverted::norms::FieldNormsReader>> SegmentReader::field_norms(
    FieldId field) const {
  KEST_ASSIGN_OR_RETURN(auto found, find_index(field));
  if (found.first == nullptr) return std::optional<inverted::norms::FieldNormsReader>();
  // Scorers read norm bytes without a check of their own: the field's
  // run is verified whole before it is handed out.
  KEST_ASSIGN_OR_RETURN(const Inverted* inv, inverted());
  const Range& norms = inv->directory->entry(found.second).norms;
  KEST_TRY(inv->bytes->read(norms.offset, norms.length));
  return found.first->norms;
}

Result<std::optional<inverted::norms::NormSums>> SegmentReader::field_norm_totals(
    FieldId field) const {
  using Out = std::optional<inverted::norms::NormSums>;
  KEST_ASSIGN_OR_RETURN(auto found, find_index(field));
  if (found.first == nullptr || !found.first->norms) return Out();
  KEST_ASSIGN_OR_RETURN(const Inverted* inv, inverted());
  // Opening the field checked that the run holds its count's bytes.
  const detail::Range& run = *inv->directory->entry(found.second).run;
  const uint64_t at = run.offset + inverted::norms::kNormsHeaderSize + found.first->norms->count();
  const uint64_t end = run.offset + run.length;
  KEST_ASSIGN_OR_RETURN(std::span<const uint8_t> after, inv->bytes->read(at, end - at));
  return inverted::norms::decode_totals(after, found.first->norms->count());
}

Result<std::vector<FieldId>> SegmentReader::indexed_field_ids() const {
  KEST_ASSIGN_OR_RETURN(const Inverted* inv, inverted());
  std::vector<FieldId> ids;
  if (!inv->directory) return ids;
  KEST_TRY(inv->directory->walk());
  ids.reserve(inv->directory->count());
  for (size_t i = 0; i < inv->directory->count(); ++i) {
    ids.push_back(inv->directory->entry(i).field);
  }
  return ids;
}

Result<std::vector<inverted::InvertedField>> SegmentReader::inverted_fields() const {
  std::vector<inverted::InvertedField> out;
  KEST_ASSIGN_OR_RETURN(const std::optional<std::span<const uint8_t>> bytes,
                        component(ComponentKind::Inverted));
  KEST_ASSIGN_OR_RETURN(const Inverted* inv, inverted());
  if (!bytes || !inv->directory) return out;
  const auto section = [&](const Range& r) {
    return bytes->subspan(static_cast<size_t>(r.offset), static_cast<size_t>(r.length));
  };
  out.reserve(inv->directory->count());
  for (size_t i = 0; i < inv->directory->count(); ++i) {
    const FieldRanges& r = inv->directory->entry(i);
    inverted::InvertedField f{r.field, section(r.dictionary), section(r.postings), std::nullopt};
    if (r.run) f.norms = section(*r.run);
    out.push_back(f);
  }
  return out;
}

Result<std::optional<TermState>> SegmentReader::term_state(FieldId field,
                                                           std::span<const uint8_t> term) const {
  KEST_ASSIGN_OR_RETURN(auto found, find_index(field));
  const FieldIndex* f = found.first;
  if (f == nullptr) return std::optional<TermState>();
  KEST_ASSIGN_OR_RETURN(const Inverted* inv, inverted());
  const Range dictionary = inv->directory->entry(found.second).dictionary;
  const ComponentBytes& c = *inv->bytes;
  // Each node's bytes end at its address; an address outside the dictionary
  // is refused by the read itself, without reading.
  const auto verify_node = [&](uint64_t address) -> Result<void> {
    if (address >= dictionary.length) return ok();
    const uint64_t from = address + 1 > kMaxNodeBytes ? address + 1 - kMaxNodeBytes : 0;
    KEST_TRY(c.read(dictionary.offset + from, address + 1 - from));
    return ok();
  };
  KEST_ASSIGN_OR_RETURN(std::optional<ListRange> list,
                        find_list(f->term_dict, term, f->postings_size, verify_node));
  if (!list) return std::optional<TermState>();
  // Verified bytes can still come from a faulty writer: dictionary outputs
  // are not trusted to stay inside the postings.
  if (list->offset > f->postings_size) {
    return KestError::corrupted("term dictionary of field " + std::to_string(field.value) +
                                " points at offset " + std::to_string(list->offset) +
                                " beyond its " + std::to_string(f->postings_size) +
                                " postings bytes");
  }
  TermState state{list->offset, 0, field, list->end};
  if (list->end - list->offset >= inverted::postings::kListHeaderSize) {
    // Only the list's first block: the list itself is verified when read.
    KEST_ASSIGN_OR_RETURN(std::span<const uint8_t> head,
                          c.read(inv->directory->entry(found.second).postings.offset + list->offset,
                                 inverted::postings::kListHeaderSize));
    state.doc_freq = load_le32(head.data());
  }
  return std::optional<TermState>(state);
}

Result<std::optional<PostingsCursor>> SegmentReader::postings(
    FieldId field, std::span<const uint8_t> term) const {
  KEST_ASSIGN_OR_RETURN(std::optional<TermState> state, term_state(field, term));
  if (!state) return std::optional<PostingsCursor>();
  KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> list, postings_bytes(*state));
  // term_state found the field and checked the offset, so the list exists.
  KEST_ASSIGN_OR_RETURN(PostingsCursor cursor,
                        PostingsCursor::open(list.value_or(std::span<const uint8_t>())));
  return std::optional<PostingsCursor>(cursor);
}

Result<std::optional<std::span<const uint8_t>>> SegmentReader::postings_bytes(
    const TermState& state) const {
  return list_bytes(state, ListCheck::Documents);
}

Result<std::optional<std::span<const uint8_t>>> SegmentReader::positions_bytes(
    const TermState& state) const {
  return list_bytes(state, ListCheck::Whole);
}

Result<std::optional<std::span<const uint8_t>>> SegmentReader::list_bytes(const TermState& state,
                                                                          ListCheck check) const {
  using Out = std::optional<std::span<const uint8_t>>;
  KEST_ASSIGN_OR_RETURN(auto found, find_index(state.field));
  const FieldIndex* f = found.first;
  if (f == nullptr || state.offset > f->postings_size) return Out();
  const uint64_t end =
      state.end >= state.offset && state.end <= f->postings_size ? state.end : f->postings_size;
  KEST_ASSIGN_OR_RETURN(const Inverted* inv, inverted());
  const uint64_t at = inv->directory->entry(found.second).postings.offset + state.offset;
  KEST_ASSIGN_OR_RETURN(std::span<const uint8_t> list, inv->bytes->read(at, end - state.offset));
  if (check == ListCheck::None) return Out(list);
  // The dictionary gives the list's end, unless the state came without one.
  const bool ends_with_list = state.end >= state.offset && state.end <= f->postings_size;
  KEST_TRY(check_once(*inv, found.second, state.field, state.offset, list,
                      check == ListCheck::Whole, ends_with_list));
  return Out(list);
}

Result<void> SegmentReader::check_once(const Inverted& inv, size_t entry, FieldId field,
                                       uint64_t offset, std::span<const uint8_t> list,
                                       bool whole, bool ends_with_list) const {
  Inverted::Checked& checked = inv.checked[entry];
  {
    std::shared_lock lock(checked.mu);
    if ((whole ? checked.whole : checked.offsets).contains(offset)) return ok();
  }
  // The lists the field's kind writes. A field the segment's table lacks
  // has no kind to hold its lists to: they are held to their own tag's.
  using inverted::postings::FieldLists;
  FieldLists lists = FieldLists::BlockMax;
  bool known = false;
  bool text = false;
  for (const FieldMeta& meta : header().fields) {
    if (meta.id != field) continue;
    known = true;
    if (mapping::field_kind_traits(meta.field_type.kind).positional) {
      lists = FieldLists::WithPositions;
      text = true;
    }
    break;
  }
  if (!known && list.size() >= inverted::postings::kListHeaderSize) {
    const uint8_t tag = list[4];
    if (tag == inverted::postings::kPositionsTag || tag == inverted::postings::kSplitPositionsTag) {
      lists = FieldLists::WithPositions;
    }
  }
  inverted::postings::ListContext context{doc_count(), lists, std::nullopt, ends_with_list};
  if (text) {
    KEST_ASSIGN_OR_RETURN(context.text_tag, text_tag(inv, entry, offset, list, ends_with_list));
  }
  // A list with stored score bounds is checked against the norms the
  // scorers weigh its entries by.
  if (inverted::postings::stores_bounds(list)) {
    KEST_ASSIGN_OR_RETURN(const std::optional<inverted::norms::FieldNormsReader> norms,
                          field_norms(field));
    if (norms) context.norms = norms->bytes();
  }
  const Result<void> sound = whole ? inverted::postings::verify_list_whole(list, context)
                                   : inverted::postings::verify_list(list, context);
  if (!sound) {
    return KestError::corrupted("segment " + segment_id().display() + " field " +
                                std::to_string(field.value) + ": " + sound.error().message());
  }
  std::unique_lock lock(checked.mu);
  checked.offsets.insert(offset);
  if (whole) checked.whole.insert(offset);
  return ok();
}

Result<std::optional<SegmentReader::Inverted::FirstText>> SegmentReader::first_text_list(
    const Inverted& inv, std::optional<FieldId> after) const {
  using Out = std::optional<Inverted::FirstText>;
  std::vector<FieldId> text;
  for (const FieldMeta& meta : header().fields) {
    if (mapping::field_kind_traits(meta.field_type.kind).positional &&
        (!after || meta.id.value > after->value)) {
      text.push_back(meta.id);
    }
  }
  std::sort(text.begin(), text.end(),
            [](FieldId a, FieldId b) { return a.value < b.value; });
  for (const FieldId field : text) {
    KEST_ASSIGN_OR_RETURN(const std::optional<size_t> entry, inv.directory->find(field));
    if (!entry) continue;
    const detail::Range& postings = inv.directory->entry(*entry).postings;
    if (postings.length < inverted::postings::kListHeaderSize) continue;
    KEST_ASSIGN_OR_RETURN(std::span<const uint8_t> head,
                          inv.bytes->read(postings.offset, inverted::postings::kListHeaderSize));
    return Out(Inverted::FirstText{*entry, head[4]});
  }
  return Out();
}

Result<std::optional<uint8_t>> SegmentReader::text_tag(const Inverted& inv, size_t entry,
                                                       uint64_t offset,
                                                       std::span<const uint8_t> list,
                                                       bool ends_with_list) const {
  using Out = std::optional<uint8_t>;
  KEST_ASSIGN_OR_RETURN(const std::optional<Inverted::FirstText>* first,
                        inv.first_text->get([&] { return first_text_list(inv, std::nullopt); }));
  if (!*first) return Out();
  if ((*first)->entry != entry || offset != 0) return Out((*first)->tag);
  // The first text list itself: held to the text list after it.
  const detail::FieldRanges& ranges = inv.directory->entry(entry);
  KEST_ASSIGN_OR_RETURN(const std::optional<Inverted::FirstText> next,
                        first_text_list(inv, ranges.field));
  if (next) return Out(next->tag);
  // Its own bytes say where it ends; a list damaged so that they cannot is
  // left to its check.
  const Result<uint64_t> extent = inverted::postings::list_extent(list, ends_with_list);
  if (!extent || *extent + inverted::postings::kListHeaderSize > ranges.postings.length) {
    return Out();
  }
  KEST_ASSIGN_OR_RETURN(
      std::span<const uint8_t> head,
      inv.bytes->read(ranges.postings.offset + *extent, inverted::postings::kListHeaderSize));
  return Out(head[4]);
}

Result<std::optional<std::span<const uint8_t>>> SegmentReader::field_postings(
    FieldId field) const {
  return list_bytes(TermState{0, 0, field, kToPostingsEnd}, ListCheck::None);
}

Result<void> SegmentReader::check_field_lists(FieldId field, std::span<const uint8_t> postings,
                                              std::span<const uint64_t> offsets) const {
  if (offsets.empty()) return ok();
  KEST_ASSIGN_OR_RETURN(auto found, find_index(field));
  if (found.first == nullptr) return ok();
  KEST_ASSIGN_OR_RETURN(const Inverted* inv, inverted());
  Inverted::Checked& checked = inv->checked[found.second];
  // One look under the shared lock for the whole walk: a walk may select
  // thousands of terms, most of them checked by an earlier query.
  std::vector<uint64_t> unchecked;
  {
    std::shared_lock lock(checked.mu);
    for (const uint64_t offset : offsets) {
      if (offset <= postings.size() && !checked.offsets.contains(offset)) {
        unchecked.push_back(offset);
      }
    }
  }
  for (const uint64_t offset : unchecked) {
    const std::span<const uint8_t> rest = postings.subspan(offset);
    if (!inverted::postings::ends_unstated(rest)) {
      KEST_TRY(check_once(*inv, found.second, field, offset, rest, false, false));
      continue;
    }
    KEST_ASSIGN_OR_RETURN(const uint64_t end, list_end(*inv, found.second, field, offset));
    if (end < offset || end > postings.size()) {
      return KestError::corrupted("term dictionary points beyond the field's postings");
    }
    KEST_TRY(check_once(*inv, found.second, field, offset, rest.first(end - offset), false, true));
  }
  return ok();
}

Result<uint64_t> SegmentReader::list_end(const Inverted& inv, size_t entry, FieldId field,
                                         uint64_t offset) const {
  // Walks read the whole dictionary, verified by field_index().
  KEST_ASSIGN_OR_RETURN(const std::optional<FieldIndex> index, field_index(field));
  if (!index) return offset;
  KEST_ASSIGN_OR_RETURN(
      const std::vector<uint64_t>* starts, inv.list_starts[entry].get([&]() -> Result<std::vector<uint64_t>> {
        std::vector<uint64_t> out;
        KEST_TRY(inverted::term_dict::visit_automaton_outputs(
            index->term_dict, EveryTerm{}, [&out](uint64_t output) -> Result<void> {
              out.push_back(output);
              return ok();
            }));
        std::sort(out.begin(), out.end());
        return out;
      }));
  const auto next = std::upper_bound(starts->begin(), starts->end(), offset);
  return next == starts->end() ? index->postings_size : *next;
}

Result<const SegmentReader::Columnar*> SegmentReader::columnar() const {
  return shared_->columnar.get([this]() -> Result<Columnar> {
    KEST_ASSIGN_OR_RETURN(const ComponentBytes* c, component_bytes(ComponentKind::Columnar));
    if (c == nullptr) return Columnar();
    // Only the directory is read now; columns are read as they are opened.
    KEST_ASSIGN_OR_RETURN(columnar::ColumnarReader directory,
                          columnar::ColumnarReader::open(c->unverified_view(), reads_of(c),
                                                                peeks_of(c)));
    return Columnar(std::move(directory));
  });
}

Result<std::optional<columnar::ColumnReader>> SegmentReader::column(FieldId field) const {
  {
    std::shared_lock lock(shared_->columns_mu);
    auto it = shared_->columns.find(field);
    if (it != shared_->columns.end()) return it->second;
  }
  KEST_ASSIGN_OR_RETURN(const Columnar* columns, columnar());
  std::optional<columnar::ColumnReader> opened;
  if (*columns) {
    KEST_ASSIGN_OR_RETURN(opened, (*columns)->column(field));
    KEST_TRY(check_column(opened));
  }
  std::unique_lock lock(shared_->columns_mu);
  return shared_->columns.try_emplace(field, std::move(opened)).first->second;
}

Result<std::optional<columnar::ColumnReader>> SegmentReader::lookup_column(FieldId field) const {
  KEST_ASSIGN_OR_RETURN(const Columnar* columns, columnar());
  if (!*columns) return std::optional<columnar::ColumnReader>();
  KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> opened,
                        (*columns)->lookup_column(field));
  KEST_TRY(check_column(opened));
  return opened;
}

columnar::ColumnRule column_rule(const mapping::FieldType& type) {
  using columnar::ValueKind;
  using mapping::FieldKind;
  columnar::ColumnRule rule;
  switch (type.kind) {
    case FieldKind::Keyword: rule.kind = ValueKind::Keyword; break;
    case FieldKind::Integer:
      rule.kind = ValueKind::I64;
      rule.min = std::numeric_limits<int32_t>::min();
      rule.max = std::numeric_limits<int32_t>::max();
      break;
    case FieldKind::TokenCount:
      rule.kind = ValueKind::I64;
      rule.min = 0;
      break;
    case FieldKind::Long:
    case FieldKind::Date:
    case FieldKind::Ip: rule.kind = ValueKind::I64; break;
    case FieldKind::Float:
      rule.kind = ValueKind::F64;
      rule.min = -static_cast<double>(std::numeric_limits<float>::max());
      rule.max = static_cast<double>(std::numeric_limits<float>::max());
      break;
    case FieldKind::Double:
      rule.kind = ValueKind::F64;
      rule.min = -std::numeric_limits<double>::max();
      rule.max = std::numeric_limits<double>::max();
      break;
    case FieldKind::Boolean: rule.kind = ValueKind::Bool; break;
    case FieldKind::Text:
    case FieldKind::DenseVector:
    case FieldKind::GeoPoint:
    case FieldKind::GeoShape:
    case FieldKind::Nested: rule.has_column = false; break;
  }
  return rule;
}

Result<void> SegmentReader::check_column(
    const std::optional<columnar::ColumnReader>& column) const {
  if (!column) return ok();
  for (const FieldMeta& meta : fields()) {
    if (meta.id != column->field()) continue;
    return columnar::check_column(*column, segment_id(), doc_count(),
                                  column_rule(meta.field_type), meta.name,
                                  meta.field_type.mapping_name());
  }
  return columnar::check_column(*column, segment_id(), doc_count(), columnar::ColumnRule{},
                                "(unlisted)", "unknown");
}

Result<void> SegmentReader::check_nested_owners() const {
  const std::shared_ptr<const NestedPaths>& table = nested_paths();
  if (!table || table->doc_count() == 0) return ok();
  const std::string name = "segment " + segment_id().display();
  if (table->owners()[0] != 0) {
    return KestError::corrupted(name + " nested-paths table makes document 0 a child; every "
                                       "segment starts with a root document");
  }
  const FieldMeta* id = find_field(mapping::kIdField);
  // Segments built outside an index writer (a builder's own tests) may keep
  // no ids at all; an index gives every root one.
  if (id == nullptr) return ok();
  KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> ids, lookup_column(id->id));
  if (!ids || ids->kind() == columnar::ColumnType::Empty) return ok();
  const std::span<const uint64_t> roots = table->level_docs(0);
  // Document d holds an id: its bit in the presence set, or every document
  // of a dense column (the writer makes one only when each has a value).
  const auto ids_word = [&](size_t w) -> uint64_t {
    if (!ids || ids->kind() == columnar::ColumnType::Empty) return 0;
    if (!columnar::has_presence_set(ids->kind())) return ~uint64_t{0};
    const columnar::PresenceSet& set = ids->presence();
    const uint32_t block = static_cast<uint32_t>(w / 4);
    return block < set.block_count() ? set.word(block, static_cast<uint32_t>(w % 4)) : 0;
  };
  const uint32_t docs = table->doc_count();
  for (size_t w = 0; w < roots.size(); ++w) {
    const uint32_t in_word = std::min<uint32_t>(64, docs - static_cast<uint32_t>(64 * w));
    const uint64_t mask = in_word == 64 ? ~uint64_t{0} : (uint64_t{1} << in_word) - 1;
    const uint64_t differ = (roots[w] ^ ids_word(w)) & mask;
    if (differ == 0) continue;
    const DocId d = static_cast<DocId>(64 * w + static_cast<size_t>(std::countr_zero(differ)));
    const bool root = table->owners()[d] == 0;
    return KestError::corrupted(name + " nested-paths table makes document " +
                                std::to_string(d) + (root ? " a root" : " a child") +
                                ", but it " + (root ? "holds no" : "holds an") + " _id");
  }
  return ok();
}

Result<void> SegmentReader::check_doc(const columnar::ColumnReader& column, DocId d) const {
  KEST_ASSIGN_OR_RETURN(const Columnar* columns, columnar());
  if (!*columns) return ok();
  return (*columns)->check_doc(column, d);
}

Result<void> SegmentReader::check_dense_ordinal(const columnar::ColumnReader& column,
                                                DocId d) const {
  KEST_ASSIGN_OR_RETURN(const Columnar* columns, columnar());
  if (!*columns) return ok();
  return (*columns)->check_dense_ordinal(column, d);
}

std::vector<Result<std::optional<std::string>>> SegmentReader::dense_keywords(
    const columnar::ColumnReader& column, std::span<const DocId> docs) const {
  Result<const Columnar*> columns = columnar();
  if (!columns) {
    return std::vector<Result<std::optional<std::string>>>(docs.size(), columns.error());
  }
  if (!**columns) {
    return std::vector<Result<std::optional<std::string>>>(docs.size(),
                                                           std::optional<std::string>());
  }
  return (**columns)->dense_keywords(column, docs);
}

Result<store::DocStoreReader> SegmentReader::doc_store() const {
  // Every reader has one: open() refuses a segment without it.
  KEST_ASSIGN_OR_RETURN(const ComponentBytes* c, component_bytes(ComponentKind::DocStore));
  // A document reads two table entries and its block: only those are read in.
  KEST_ASSIGN_OR_RETURN(store::DocStoreReader docs,
                        store::DocStoreReader::open(c->unverified_view(), reads_of(c)));
  if (Result<void> counted = docs.check_doc_count(doc_count()); !counted) {
    return KestError::corrupted("segment " + segment_id().display() + " " +
                                counted.error().message());
  }
  return docs;
}

Result<std::vector<std::pair<FieldId, SpatialStoreKind>>> SegmentReader::spatial_stores() const {
  KEST_ASSIGN_OR_RETURN(const Spatial* sp, spatial());
  std::vector<std::pair<FieldId, SpatialStoreKind>> out;
  out.reserve(sp->entries.size());
  for (const SpatialEntry& e : sp->entries) out.emplace_back(e.field, e.kind);
  return out;
}

Result<std::optional<std::span<const uint8_t>>> SegmentReader::spatial_store_bytes(
    FieldId field, SpatialStoreKind kind) const {
  using Out = std::optional<std::span<const uint8_t>>;
  KEST_ASSIGN_OR_RETURN(const Spatial* sp, spatial());
  for (const SpatialEntry& e : sp->entries) {
    if (e.field == field && e.kind == kind) return Out(e.bytes);
  }
  return Out();
}

namespace {

// Decodes the field's store of one kind once per reader and hands out the
// shared copy afterwards.
template <class Store>
Result<std::shared_ptr<const Store>> cached_store(
    const SegmentReader& reader, std::shared_mutex& mu,
    std::map<FieldId, std::shared_ptr<const Store>>& cache, FieldId field,
    SpatialStoreKind kind) {
  {
    std::shared_lock lock(mu);
    auto it = cache.find(field);
    if (it != cache.end()) return it->second;
  }
  KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> bytes,
                        reader.spatial_store_bytes(field, kind));
  if (!bytes) return std::shared_ptr<const Store>();
  KEST_ASSIGN_OR_RETURN(Store store, Store::from_bytes(*bytes));
  // A store spans its segment: a shorter one reads the last documents as
  // holding no value, and the merge (which reads it here) refuses it.
  if (store.num_docs() != reader.doc_count()) {
    return KestError::corrupted("segment SegmentId(" + reader.segment_id().display() +
                                ") spatial index for field " + std::to_string(field.value) +
                                " spans " + std::to_string(store.num_docs()) +
                                " docs but the segment has " +
                                std::to_string(reader.doc_count()));
  }
  auto made = std::make_shared<const Store>(std::move(store));
  std::unique_lock lock(mu);
  return cache.try_emplace(field, std::move(made)).first->second;
}

}  // namespace

Result<std::shared_ptr<const spatial::GeoPointStore>> SegmentReader::geo_points(
    FieldId field) const {
  return cached_store(*this, shared_->geo_mu, shared_->geo_points, field, SpatialStoreKind::Point);
}

Result<std::shared_ptr<const spatial::GeoShapeStore>> SegmentReader::geo_shapes(
    FieldId field) const {
  return cached_store(*this, shared_->geo_mu, shared_->geo_shapes, field, SpatialStoreKind::Shape);
}

Result<std::shared_ptr<const columnar::ColumnRanks>> SegmentReader::column_ranks(
    FieldId field, bool make) const {
  using Out = std::shared_ptr<const columnar::ColumnRanks>;
  {
    std::shared_lock lock(shared_->ranks_mu);
    auto it = shared_->column_ranks.find(field);
    if (it != shared_->column_ranks.end()) return it->second;
  }
  if (!make) return Out();
  KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> c, column(field));
  Out made;
  if (c) {
    if (std::optional<columnar::ColumnRanks> ranks = columnar::summarize_ranks(*c)) {
      made = std::make_shared<const columnar::ColumnRanks>(std::move(*ranks));
    }
  }
  std::unique_lock lock(shared_->ranks_mu);
  return shared_->column_ranks.try_emplace(field, std::move(made)).first->second;
}

Result<const FieldPresenceReader*> SegmentReader::field_presence() const {
  KEST_ASSIGN_OR_RETURN(const Presence* p, presence());
  return &p->reader;
}

Result<std::optional<columnar::PresenceSet>> SegmentReader::presence_view(FieldId field) const {
  KEST_ASSIGN_OR_RETURN(const Presence* p, presence());
  return p->reader.view(field);
}

Result<PresenceSource> SegmentReader::detect_presence_source(FieldId field) const {
  KEST_ASSIGN_OR_RETURN(auto found, find_index(field));
  if (found.first != nullptr && found.first->norms) return PresenceSource::Norms;
  KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> column_reader,
                        lookup_column(field));
  if (column_reader) return PresenceSource::Column;
  KEST_ASSIGN_OR_RETURN(auto points, spatial_store_bytes(field, SpatialStoreKind::Point));
  if (points) return PresenceSource::GeoPoints;
  KEST_ASSIGN_OR_RETURN(auto shapes, spatial_store_bytes(field, SpatialStoreKind::Shape));
  if (shapes) return PresenceSource::GeoShapes;
  KEST_ASSIGN_OR_RETURN(const Presence* p, presence());
  if (p->reader.has_entry(field)) return PresenceSource::ExplicitPresence;
  return PresenceSource::Detect;
}

Result<uint32_t> SegmentReader::present_count(FieldId field, PresenceSource source) const {
  if (source == PresenceSource::Detect) {
    KEST_ASSIGN_OR_RETURN(source, detect_presence_source(field));
  }
  switch (source) {
    case PresenceSource::Norms: {
      KEST_ASSIGN_OR_RETURN(auto found, find_index(field));
      return found.first != nullptr && found.first->norms ? doc_count() : 0u;
    }
    case PresenceSource::Column: {
      // The counts lie in what opening reads.
      KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> c, lookup_column(field));
      if (!c) return 0u;
      return columnar::has_presence_set(c->kind()) ? c->num_present() : c->num_docs();
    }
    case PresenceSource::ExplicitPresence: {
      KEST_ASSIGN_OR_RETURN(std::optional<columnar::PresenceSet> set, presence_view(field));
      return set ? set->present_count() : 0u;
    }
    case PresenceSource::GeoPoints: {
      KEST_ASSIGN_OR_RETURN(auto store, geo_points(field));
      return store ? static_cast<uint32_t>(store->present_docs().size()) : 0u;
    }
    case PresenceSource::GeoShapes: {
      KEST_ASSIGN_OR_RETURN(auto store, geo_shapes(field));
      return store ? static_cast<uint32_t>(store->present_docs().size()) : 0u;
    }
    case PresenceSource::NotRecorded:
    case PresenceSource::Detect:
      return 0u;
  }
  return 0u;
}

}  // namespace kest::segment
