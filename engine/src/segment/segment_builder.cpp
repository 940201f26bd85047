#include "segment/segment_builder.h"

// What the builder produces, component by component (the byte layouts are
// those of the component writers named):
//   inverted       inverted/inverted_component.cpp: per field with terms, in
//                  ascending id order, its term dictionary (terms in bytewise
//                  order, each mapped to its list's offset), its postings
//                  (position lists for text fields, with each document's norm
//                  byte; block-max lists otherwise) and its norms run;
//   columnar       columnar/columnar_writer.h, when any column has a value;
//   spatial        spatial_directory.cpp (none without geo values);
//   field presence field_presence.cpp, when any presence was recorded;
//   document store store/doc_store.h, always.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "core/bytes.h"
#include "core/check.h"
#include "core/prefetch.h"
#include "core/term_sort.h"
#include "core/worker_pool.h"
#include "inverted/block_max_postings.h"
#include "inverted/inverted_component.h"
#include "inverted/norms.h"
#include "inverted/position_postings.h"
#include "inverted/transducer/term_dict_builder.h"
#include "mapping/field_kind_traits.h"
#include "segment/field_presence.h"
#include "segment/spatial_directory.h"
#include "storage/payload_hash.h"

namespace kest::segment {

// Term bytes, copied once per distinct term into large chunks that never
// move, so the term maps can key on views of them.
class SegmentBuilder::TermArena {
 public:
  std::string_view intern(std::string_view term) {
    if (term.size() > kChunkBytes / 4) {
      // Its own chunk: a long term never strands the rest of a shared one.
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(term.size()));
      std::memcpy(chunks_.back().get(), term.data(), term.size());
      return {chunks_.back().get(), term.size()};
    }
    if (current_ == nullptr || kChunkBytes - used_ < term.size()) {
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunkBytes));
      current_ = chunks_.back().get();
      used_ = 0;
    }
    char* at = current_ + used_;
    if (!term.empty()) std::memcpy(at, term.data(), term.size());
    used_ += term.size();
    return {at, term.size()};
  }

 private:
  static constexpr size_t kChunkBytes = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* current_ = nullptr;
  size_t used_ = 0;
};

namespace {

// One posting, before encoding. A field's occurrences stand in document
// order; their positions follow each other in `positions` in the same order.
struct TermOccurrence {
  uint32_t term;
  DocId doc;
  uint32_t freq;
};

// An occurrence once grouped under its term.
struct TermPosting {
  DocId doc;
  uint32_t freq;
};

}  // namespace

namespace {

// The identity of a term as the term table keys it: its length and two
// words that, for a given length, hold all of its bytes up to 16 (the first
// and last eight, overlapping or partly repeated when shorter). Longer terms
// also compare their bytes.
struct TermKey {
  uint64_t head;
  uint64_t tail;
  uint32_t length;
};

KEST_ALWAYS_INLINE TermKey term_key(std::string_view term) {
  const auto* p = reinterpret_cast<const uint8_t*>(term.data());
  const size_t n = term.size();
  TermKey key{0, 0, static_cast<uint32_t>(n)};
  if (n >= 8) {
    key.head = load_le64(p);
    key.tail = load_le64(p + n - 8);
  } else if (n >= 4) {
    key.head = load_le32(p) | (uint64_t{load_le32(p + n - 4)} << 32);
  } else if (n > 0) {
    key.head = p[0] | (uint64_t{p[n / 2]} << 8) | (uint64_t{p[n - 1]} << 16);
  }
  return key;
}

KEST_ALWAYS_INLINE uint64_t hash_of(const TermKey& key) {
  uint64_t h = key.head * 0x9e3779b97f4a7c15ull;
  h ^= std::rotl(key.tail * 0xc2b2ae3d27d4eb4full, 31) ^ key.length;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 32);
}

// Distinct terms of one field by their bytes, with what add_field_tokens
// tracks per term, in one open-addressed array of 32-byte slots: a token
// whose term is known costs one slot read (two for terms over 16 bytes,
// which also read the arena). A node-free hash map keyed on views of the
// arena cost a metadata read, an element read and an arena read per token,
// each a likely cache miss for all but the commonest terms.
class TermTable {
 public:
  static constexpr uint32_t kNoTerm = UINT32_MAX;

  struct Slot {
    uint64_t head = 0;
    uint64_t tail = 0;
    uint32_t length = 0;
    uint32_t term = kNoTerm;
    // 1 + the last document that held the term, and the term's group in it.
    uint32_t seen_in = 0;
    uint32_t group = 0;
  };

  TermTable() : slots_(kInitialSlots), mask_(kInitialSlots - 1) {}

  // Whether inserting one more term needs a larger array first. Room is
  // made one term at a time, as terms arrive: making room ahead for a block
  // of tokens as if each were new gave every field of a document with many
  // small fields an array sized for thousands of terms.
  bool full() const { return (size_ + 1) * 2 > slots_.size(); }

  // Starts loading the slot where a search for the hash begins.
  KEST_ALWAYS_INLINE void prefetch(uint64_t hash) const {
    core::prefetch(&slots_[hash & mask_]);
  }

  // The slot of the term with this key, hash (hash_of(key)) and bytes, or
  // the empty slot where it goes (term == kNoTerm): the caller then fills in
  // the term id and calls inserted(), after growing the array and finding
  // the slot again when full(). `terms` holds the bytes of each known term
  // by id.
  KEST_ALWAYS_INLINE Slot& find(const TermKey& key, uint64_t hash, std::string_view term,
                                std::span<const std::string_view> terms) {
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.term == kNoTerm) return slot;
      if (slot.head == key.head && slot.tail == key.tail && slot.length == key.length &&
          (key.length <= 16 || terms[slot.term] == term)) {
        return slot;
      }
    }
  }

  void inserted(Slot& slot, const TermKey& key, uint32_t term) {
    slot.head = key.head;
    slot.tail = key.tail;
    slot.length = key.length;
    slot.term = term;
    ++size_;
  }

  KEST_NOINLINE void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.size() * 2));
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.term == kNoTerm) continue;
      size_t i = hash_of(TermKey{slot.head, slot.tail, slot.length}) & mask_;
      while (slots_[i].term != kNoTerm) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  static constexpr size_t kInitialSlots = 16;

  std::vector<Slot> slots_;
  size_t mask_;
  size_t size_ = 0;
};

}  // namespace

namespace {

// Values appended in order and read back in order, kept in chunks that are
// filled once and never moved. A vector grown by doubling allocated and
// copied about twice its final size, fresh memory the system must fault in
// page by page; chunks touch what they hold. Chunks double from 256 bytes
// to 1 MiB, so that a field with few values holds little (a document of
// thousands of small fields pays this once per field). A run appended with
// append_run() stays within one chunk.
template <typename T>
class Chunks {
 public:
  static constexpr size_t kFirstChunkValues = 256 / sizeof(T);
  static constexpr size_t kChunkValues = (size_t{1} << 20) / sizeof(T);

  void push_back(const T& value) { *append_run(1) = value; }

  // Room for n values at the end, contiguous.
  T* append_run(size_t n) {
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < n) {
      const size_t next =
          chunks_.empty() ? kFirstChunkValues
                          : std::min(2 * chunks_.back().capacity(), kChunkValues);
      chunks_.emplace_back().reserve(std::max(next, n));
    }
    std::vector<T>& chunk = chunks_.back();
    const size_t at = chunk.size();
    chunk.resize(at + n);
    size_ += n;
    return chunk.data() + at;
  }

  size_t size() const noexcept { return size_; }
  std::span<const std::vector<T>> chunks() const noexcept { return chunks_; }
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (const std::vector<T>& chunk : chunks_) {
      for (const T& value : chunk) visit(value);
    }
  }

 private:
  std::vector<std::vector<T>> chunks_;
  size_t size_ = 0;
};

}  // namespace

// Tokens whose slots add_field_tokens requests at once: enough to keep many
// cache misses in flight, few enough that the scratch stays small.
constexpr size_t kTokensPerBlock = 4096;
// The tokens' worth of add_document scratch kept between documents, at most.
constexpr size_t kKeptScratchTokens = size_t{1} << 16;

struct SegmentBuilder::TokenKey {
  TermKey key;
  uint64_t hash;
};

struct SegmentBuilder::FieldPostings {
  TermTable table;
  std::vector<std::string_view> terms;  // by term id
  Chunks<TermOccurrence> occurrences;
  // Each document's positions are one run, so an occurrence's positions
  // never straddle two chunks.
  Chunks<uint32_t> positions;
  bool with_positions = false;
  std::optional<DocId> last_doc;
};

namespace {

uint8_t flags_of(const mapping::FieldMapping& f) {
  return static_cast<uint8_t>((f.store ? kFlagStore : 0) | (f.index ? kFlagIndex : 0) |
                              (f.doc_values ? kFlagDocValues : 0) | (f.norms ? kFlagNorms : 0));
}

Result<void> check_field_limits(const mapping::FieldMapping& f, size_t fields_before) {
  if (fields_before >= kMaxFieldEntries) {
    return KestError::invalid_value("segment cannot hold field \"" +
                                    f.name.substr(0, 64) + "\": at most 65535 fields fit");
  }
  if (f.name.size() > kMaxFieldNameBytes) {
    return KestError::invalid_value("segment cannot hold field \"" + f.name.substr(0, 64) +
                                    "...\": its name is " + std::to_string(f.name.size()) +
                                    " bytes, at most 65535 fit");
  }
  return ok();
}

}  // namespace

namespace builder {

FieldMeta field_meta(const mapping::FieldMapping& field, FieldId id) {
  return FieldMeta{field.name, field.field_type, id, flags_of(field)};
}

namespace {

// A payload in header order, as the pieces that lie one after the other
// in the segment.
struct Payload {
  ComponentKind kind;
  std::vector<std::span<const uint8_t>> pieces;
  uint64_t length = 0;
};

// The payloads with their kinds; empty ones other than the document
// store's are left out.
std::vector<Payload> payloads_of(const SegmentParts& parts) {
  const std::pair<ComponentKind, const std::vector<uint8_t>*> whole[] = {
      {ComponentKind::Inverted, &parts.inverted},
      {ComponentKind::Columnar, &parts.columnar},
      {ComponentKind::Spatial, &parts.spatial},
      {ComponentKind::FieldPresence, &parts.field_presence},
  };
  std::vector<Payload> out;
  for (const auto& [kind, bytes] : whole) {
    if (bytes->empty()) continue;
    out.push_back(Payload{kind, {std::span<const uint8_t>(*bytes)}, bytes->size()});
  }
  Payload store{ComponentKind::DocStore, {}, parts.doc_store.size()};
  store.pieces.reserve(1 + parts.doc_store_blocks.size());
  store.pieces.emplace_back(parts.doc_store);
  for (const std::vector<uint8_t>& block : parts.doc_store_blocks) {
    store.pieces.emplace_back(block);
    store.length += block.size();
  }
  out.push_back(std::move(store));
  return out;
}

// The payload's checksum, as format::payload_checksum gives it for the
// joined bytes.
uint64_t checksum_of(const Payload& p) {
  if (p.pieces.size() == 1) return format::payload_checksum(p.pieces[0]);
  storage::PayloadHashStream hash;
  for (std::span<const uint8_t> piece : p.pieces) hash.update(piece);
  return hash.digest();
}

}  // namespace

Result<SegmentHeader> header_for(const SegmentParts& parts, const ComponentEntry& table,
                                 std::span<const ComponentEntry> payloads) {
  SegmentHeader header;
  header.segment_id = parts.segment_id;
  header.doc_count = parts.doc_count;
  header.doc_count_again = parts.doc_count;
  header.fields = parts.fields;
  header.nested_paths = parts.nested_paths;
  header.components.push_back(table);
  header.components.insert(header.components.end(), payloads.begin(), payloads.end());
  KEST_TRY(header.check_limits());
  // Every offset follows from the header's length, which is known before a
  // byte is written.
  uint64_t offset = header.encoded_size();
  for (ComponentEntry& e : header.components) {
    e.offset = offset;
    offset += e.length;
  }
  return header;
}

Result<std::vector<uint8_t>> segment_header_bytes(const SegmentParts& parts,
                                                  uint32_t checksum_block) {
  const std::vector<Payload> payloads = payloads_of(parts);
  std::vector<uint64_t> lengths;
  std::vector<ComponentEntry> entries;
  uint64_t total = 0;
  for (const Payload& p : payloads) {
    lengths.push_back(p.length);
    entries.push_back(ComponentEntry{static_cast<uint8_t>(p.kind), 0, p.length, checksum_of(p)});
    total += p.length;
  }
  if (checksum_block == kBlockForSize) checksum_block = block_checksums::block_for(total);
  // The table travels with the header, so the payloads are written as they
  // are, wherever they come from. Its blocks run across the pieces of a
  // payload as across its joined bytes.
  block_checksums::TableWriter writer(checksum_block, lengths);
  for (const Payload& p : payloads) {
    for (std::span<const uint8_t> piece : p.pieces) writer.update(piece);
    writer.end_payload();
  }
  const std::vector<uint8_t> table = std::move(writer).take();
  KEST_ASSIGN_OR_RETURN(
      const SegmentHeader header,
      header_for(parts,
                 ComponentEntry{static_cast<uint8_t>(ComponentKind::BlockChecksums), 0,
                                table.size(), format::payload_checksum(table)},
                 entries));
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(header.encoded_size()) + table.size());
  header.append_to(out);
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

std::vector<std::span<const uint8_t>> segment_pieces(const SegmentParts& parts,
                                                     std::span<const uint8_t> header) {
  std::vector<std::span<const uint8_t>> out{header};
  for (const Payload& p : payloads_of(parts)) {
    out.insert(out.end(), p.pieces.begin(), p.pieces.end());
  }
  return out;
}

Result<std::vector<uint8_t>> assemble_segment(const SegmentParts& parts, uint32_t checksum_block) {
  KEST_ASSIGN_OR_RETURN(std::vector<uint8_t> header, segment_header_bytes(parts, checksum_block));
  // Allocated once, at its final size.
  uint64_t size = 0;
  const std::vector<std::span<const uint8_t>> pieces = segment_pieces(parts, header);
  for (std::span<const uint8_t> piece : pieces) size += piece.size();
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(size));
  for (std::span<const uint8_t> piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

}  // namespace builder

SegmentBuilder::SegmentBuilder(SegmentId segment_id, const mapping::Mapping& mapping)
    : segment_id_(segment_id),
      mapping_(mapping),
      arena_(std::make_unique<TermArena>()),
      nested_fields_(nested_paths::nested_fields(mapping)) {
  for (size_t i = 0; i < mapping_.field_count(); ++i) {
    register_field(FieldId(static_cast<uint16_t>(i)));
  }
}

SegmentBuilder::SegmentBuilder(SegmentBuilder&&) noexcept = default;
SegmentBuilder& SegmentBuilder::operator=(SegmentBuilder&&) noexcept = default;
SegmentBuilder::~SegmentBuilder() = default;

Result<SegmentBuilder> SegmentBuilder::create(SegmentId segment_id,
                                              const mapping::Mapping& mapping) {
  for (size_t i = 0; i < mapping.field_count(); ++i) {
    KEST_TRY(check_field_limits(mapping.fields()[i], i));
  }
  return SegmentBuilder(segment_id, mapping);
}

void SegmentBuilder::register_field(FieldId id) {
  const mapping::FieldMapping& f = mapping_.field(id);
  KEST_CHECK(positions_.size() == id.value);
  positions_.push_back(mapping::field_kind_traits(f.field_type.kind).positional ? 1 : 0);
  has_norms_.push_back(f.norms ? 1 : 0);
  norms_.emplace_back();
  if (f.norms) {
    norms_fields_.push_back(id);
    norms_.back().assign(doc_count_, 0);
  }
}

Result<void> SegmentBuilder::add_fields(const mapping::Mapping& mapping,
                                        std::span<const FieldId> ids) {
  for (FieldId id : ids) {
    KEST_CHECK(id.value < mapping.field_count());
    const mapping::FieldMapping& f = mapping.field(id);
    KEST_CHECK_MSG(!f.field_type.is(mapping::FieldKind::Nested),
                   "a nested field (\"" + f.name +
                       "\") cannot be appended to a segment under construction");
    KEST_CHECK_MSG(id.value == mapping_.field_count(),
                   "fields are appended to the builder in id order; \"" + f.name +
                       "\" is out of step");
    KEST_TRY(check_field_limits(f, mapping_.field_count()));
    const Result<FieldId> added = mapping_.add_field(f);
    KEST_CHECK_MSG(added.has_value() && *added == id, "the mapping accepted this field");
    register_field(id);
  }
  return ok();
}

SegmentBuilder::FieldPostings& SegmentBuilder::postings_of(FieldId field) {
  if (postings_.size() <= field.value) postings_.resize(field.value + 1);
  std::unique_ptr<FieldPostings>& p = postings_[field.value];
  if (!p) {
    p = std::make_unique<FieldPostings>();
    p->with_positions = positions_[field.value] != 0;
  }
  return *p;
}

namespace {

// The two ways a field's tokens reach the builder, read front to back
// through the same cursor: add_field_tokens reads each block of tokens
// twice and all positions once more.
class TokenList {
 public:
  explicit TokenList(std::span<const analysis::Token> tokens) : tokens_(tokens) {}
  size_t size() const { return tokens_.size(); }

  class Cursor {
   public:
    explicit Cursor(const analysis::Token* at) : at_(at) {}
    std::string_view text() const { return at_->text; }
    uint32_t position() const { return at_->position; }
    void advance() { ++at_; }

   private:
    const analysis::Token* at_;
  };
  Cursor cursor() const { return Cursor(tokens_.data()); }

 private:
  std::span<const analysis::Token> tokens_;
};

}  // namespace

template <typename Tokens>
void SegmentBuilder::add_field_tokens(FieldPostings& fp, const Tokens& tokens, DocId doc) {
  // The writer gives each field at most one entry per document: a second
  // would give a term two postings for one document.
  KEST_CHECK(!fp.last_doc || *fp.last_doc != doc);
  fp.last_doc = doc;
  groups_.clear();
  token_groups_.clear();
  // Its exact size: grown by doubling, a large document's scratch held one
  // and a half times its size and more.
  token_groups_.reserve(tokens.size());
  const uint32_t stamp = doc + 1;
  // The slots of a document's tokens are requested all at once before any
  // is read: looked up one after the other, each uncommon term waited for
  // its cache miss in turn.
  // A block of tokens at a time: the table makes room for a block's worth of
  // new terms, not for every token of a large document as if each were new.
  auto block = tokens.cursor();
  for (size_t begin = 0; begin < tokens.size(); begin += kTokensPerBlock) {
    const size_t end = std::min(tokens.size(), begin + kTokensPerBlock);
    token_keys_.clear();
    auto keyed = block;
    for (size_t i = begin; i < end; ++i, keyed.advance()) {
      const TermKey key = term_key(keyed.text());
      const uint64_t hash = hash_of(key);
      fp.table.prefetch(hash);
      token_keys_.push_back(TokenKey{key, hash});
    }
    for (size_t i = begin; i < end; ++i, block.advance()) {
      const std::string_view text = block.text();
      const TokenKey& k = token_keys_[i - begin];
      TermTable::Slot* slot = &fp.table.find(k.key, k.hash, text, fp.terms);
      if (slot->term == TermTable::kNoTerm) {
        if (fp.table.full()) {
          // The prefetches of the block's later tokens are lost; only
          // growth, which is rare, pays that.
          fp.table.grow();
          slot = &fp.table.find(k.key, k.hash, text, fp.terms);
        }
        const auto term = static_cast<uint32_t>(fp.terms.size());
        fp.terms.push_back(arena_->intern(text));
        fp.table.inserted(*slot, k.key, term);
      }
      if (slot->seen_in != stamp) {
        slot->seen_in = stamp;
        slot->group = static_cast<uint32_t>(groups_.size());
        groups_.push_back(Group{slot->term, 0, 0});
      }
      ++groups_[slot->group].count;
      token_groups_.push_back(slot->group);
    }
  }

  if (fp.with_positions) {
    // Each distinct term's positions in token order, one group after the
    // other, in the order its occurrences are appended below.
    uint64_t next = 0;
    for (Group& g : groups_) {
      g.start = next;
      next += g.count;
    }
    uint32_t* run = fp.positions.append_run(static_cast<size_t>(next));
    for (Group& g : groups_) g.count = 0;
    auto token = tokens.cursor();
    for (size_t i = 0; i < tokens.size(); ++i, token.advance()) {
      Group& g = groups_[token_groups_[i]];
      run[static_cast<size_t>(g.start + g.count++)] = token.position();
    }
    // Position lists store gaps, so a filter that moved a position back
    // must not reach the writer unsorted.
    for (const Group& g : groups_) {
      uint32_t* first = run + g.start;
      uint32_t* last = first + g.count;
      if (!std::is_sorted(first, last)) std::sort(first, last);
    }
  }
  for (const Group& g : groups_) fp.occurrences.push_back(TermOccurrence{g.term, doc, g.count});
}

void SegmentBuilder::add_field_entry(const field_value::FieldTokens& entry, DocId d) {
  KEST_CHECK(entry.field.value < mapping_.field_count());
  KEST_CHECK(entry.packed.empty() || entry.tokens.empty());
  if (entry.packed.empty()) {
    add_field_tokens(postings_of(entry.field), TokenList(entry.tokens), d);
  } else {
    add_field_tokens(postings_of(entry.field), entry.packed, d);
  }
  if (has_norms_[entry.field.value]) {
    std::vector<uint8_t>& lengths = norms_[entry.field.value];
    KEST_CHECK(lengths.size() == d);
    lengths.push_back(inverted::norms::encode_norm(
        static_cast<uint32_t>(std::min<size_t>(entry.token_count(), UINT32_MAX))));
  }
}

void SegmentBuilder::end_document_tokens(DocId d) {
  for (FieldId f : norms_fields_) {
    std::vector<uint8_t>& lengths = norms_[f.value];
    if (lengths.size() == d) lengths.push_back(0);
  }
  // The scratch a large document grew is not kept for the small ones that
  // usually follow.
  if (token_groups_.capacity() > kKeptScratchTokens) {
    std::vector<uint32_t>().swap(token_groups_);
    std::vector<Group>().swap(groups_);
  }
}

void SegmentBuilder::add_document_tokens(std::span<const field_value::FieldTokens> tokens) {
  KEST_CHECK(doc_count_ < UINT32_MAX);
  const DocId d = doc_count_;
  for (const field_value::FieldTokens& entry : tokens) add_field_entry(entry, d);
  end_document_tokens(d);
}

void SegmentBuilder::add_document(std::span<const field_value::FieldTokens> tokens,
                                  std::span<const uint8_t> source) {
  KEST_CHECK_MSG(!tokens_added_, "add_tokens is followed by the document's source");
  add_document_tokens(tokens);
  docs_.add(source);
  ++doc_count_;
}

void SegmentBuilder::add_document(std::span<const field_value::FieldTokens> tokens,
                                  std::string_view source) {
  add_document(tokens, as_bytes(source));
}

void SegmentBuilder::add_tokens(std::span<const field_value::FieldTokens> tokens) {
  KEST_CHECK_MSG(!tokens_added_, "add_tokens is followed by the document's source");
  add_document_tokens(tokens);
  tokens_added_ = true;
}

void SegmentBuilder::add_tokens_freeing(std::span<field_value::FieldTokens> tokens) {
  KEST_CHECK_MSG(!tokens_added_, "add_tokens is followed by the document's source");
  KEST_CHECK(doc_count_ < UINT32_MAX);
  const DocId d = doc_count_;
  for (field_value::FieldTokens& entry : tokens) {
    add_field_entry(entry, d);
    // Moved out and destroyed: assigning an empty entry would keep the
    // text's buffer (a string moved from an empty one keeps its own).
    field_value::FieldTokens spent = std::move(entry);
  }
  end_document_tokens(d);
  tokens_added_ = true;
}

void SegmentBuilder::add_source(std::string_view source) {
  KEST_CHECK_MSG(tokens_added_, "add_source follows the document's add_tokens");
  tokens_added_ = false;
  docs_.add(source);
  ++doc_count_;
}

void SegmentBuilder::add_source_taking(std::string&& source) {
  KEST_CHECK_MSG(tokens_added_, "add_source_taking follows the document's add_tokens");
  tokens_added_ = false;
  docs_.add_taking(std::move(source));
  ++doc_count_;
}

void SegmentBuilder::require_mark_slot() const {
  KEST_CHECK_MSG(owners_.size() + 1 == doc_count_,
                 "one mark_root / mark_child right after each add_document");
}

void SegmentBuilder::mark_root() {
  if (nested_fields_.empty()) return;
  require_mark_slot();
  owners_.push_back(0);
}

void SegmentBuilder::mark_child(FieldId nested_field) {
  const auto it = std::lower_bound(nested_fields_.begin(), nested_fields_.end(), nested_field);
  KEST_CHECK_MSG(it != nested_fields_.end() && *it == nested_field,
                 "mark_child: field " + std::to_string(nested_field.value) +
                     " is not a nested field of this segment");
  require_mark_slot();
  owners_.push_back(static_cast<uint16_t>(it - nested_fields_.begin() + 1));
}

void SegmentBuilder::add_stores(DocId doc, field_value::DocumentFields fields) {
  KEST_CHECK(doc_count_ > 0 && doc == doc_count_ - 1);
  for (field_value::FieldColumnValue& c : fields.columns) {
    columns_.add_for_doc(c.field, doc, std::move(c.value));
  }
  for (const field_value::FieldGeoPoint& g : fields.geo_points) {
    geo_points_[g.field].append(doc, g.point.lat, g.point.lon);
  }
  for (const field_value::FieldGeoShape& g : fields.geo_shapes) {
    geo_shapes_[g.field].add(doc, *g.shape);
  }
  for (FieldId f : fields.present) {
    KEST_CHECK(f.value < mapping_.field_count());
    if (present_.size() <= f.value) present_.resize(f.value + 1);
    std::vector<DocId>& docs = present_[f.value];
    if (docs.empty() || docs.back() != doc) docs.push_back(doc);
  }
}

namespace {

// Occurrences per range of terms that finish_field encodes as one task, and
// the most ranges. Below a range's worth the hand-over costs more than it
// saves; ranges are kept small beside the pool's size so that a worker the
// system preempts holds up little of the field.
constexpr uint64_t kOccurrencesPerRange = 1 << 15;
constexpr size_t kMaxRanges = 64;
// The room a field's dictionary starts with besides its longest term's.
constexpr size_t kDictionaryBaseBytes = 256;

}  // namespace

// Where a term's occurrences and positions begin once grouped by term.
struct SegmentBuilder::TermStart {
  uint64_t occurrence;
  uint64_t position;
};

// A field's occurrences and positions in term order, and where each term's
// begin (by rank; one more entry for the end).
struct SegmentBuilder::TermOrder {
  std::vector<TermStart> start;
  std::vector<TermPosting> postings;
  std::vector<uint32_t> positions;
};

// The lists of the terms ranked [lo, hi) of one field, back to back; each
// term's offset from the start of these bytes goes to offsets[rank].
struct SegmentBuilder::EncodedRange {
  std::vector<uint8_t> postings;
  std::optional<KestError> error;
};

SegmentBuilder::EncodedRange SegmentBuilder::encode_range(const FieldPostings& fp,
                                                          const TermOrder& grouped, uint32_t lo,
                                                          uint32_t hi,
                                                          const std::vector<uint8_t>* lengths,
                                                          std::span<uint64_t> offsets,
                                                          inverted::postings::PostingsFormat
                                                              positions_format) {
  const bool with_positions = fp.with_positions;
  EncodedRange out;
  inverted::postings::PositionPostingListWriter position_writer(positions_format);
  inverted::postings::BlockMaxPostingListWriter block_max_writer;
  const TermPosting* posting = grouped.postings.data() + grouped.start[lo].occurrence;
  const uint32_t* position = grouped.positions.data() + grouped.start[lo].position;
  for (uint32_t r = lo; r < hi; ++r) {
    offsets[r] = out.postings.size();
    for (uint64_t k = grouped.start[r].occurrence; k < grouped.start[r + 1].occurrence;
         ++k, ++posting) {
      if (with_positions) {
        const uint8_t norm = lengths ? (*lengths)[posting->doc] : 1;
        position_writer.add(posting->doc, std::span<const uint32_t>(position, posting->freq),
                            norm);
        position += posting->freq;
      } else {
        block_max_writer.add(posting->doc, posting->freq);
      }
    }
    if (with_positions) {
      position_writer.write_into(out.postings);
    } else if (Result<void> written = block_max_writer.write_into(out.postings); !written) {
      out.error = std::move(written).error();
      return out;
    }
  }
  return out;
}

Result<SegmentBuilder::FinishedField> SegmentBuilder::finish_field(size_t field) {
  // Released here, so the encoded field replaces the unencoded postings
  // rather than adding to them.
  std::unique_ptr<FieldPostings> fp = std::move(postings_[field]);
  const FieldId id(static_cast<uint16_t>(field));
  const size_t term_count = fp->terms.size();

  std::vector<uint32_t> order;
  sort_terms(fp->terms, order);
  std::vector<uint32_t> rank(term_count);
  for (uint32_t r = 0; r < term_count; ++r) rank[order[r]] = r;

  // Where each term's occurrences and positions begin once in term order.
  TermOrder grouped;
  std::vector<TermStart>& start = grouped.start;
  start.assign(term_count + 1, TermStart{0, 0});
  fp->occurrences.for_each([&](const TermOccurrence& o) {
    TermStart& next = start[rank[o.term] + 1];
    ++next.occurrence;
    next.position += o.freq;
  });
  for (size_t r = 0; r < term_count; ++r) {
    start[r + 1].occurrence += start[r].occurrence;
    start[r + 1].position += start[r].position;
  }
  // The occurrences (and their positions) are moved into term order once,
  // so that encoding reads them front to back. Gathering each term's
  // occurrences through an index instead cost a cache miss per posting and
  // was most of the time spent here. Scattering each range of terms on its
  // own thread instead read all occurrences once per range: eight ranges
  // read 150 MB for the 19 MB of a 1.5M-occurrence field.
  const bool with_positions = fp->with_positions;
  grouped.postings.resize(fp->occurrences.size());
  grouped.positions.resize(with_positions ? fp->positions.size() : 0);
  {
    // The starts serve as fill cursors, each ending at the next term's
    // start, and are shifted back afterwards.
    std::span<const std::vector<uint32_t>> chunks = fp->positions.chunks();
    const uint32_t* source = chunks.empty() ? nullptr : chunks.front().data();
    const uint32_t* chunk_end = chunks.empty() ? nullptr : source + chunks.front().size();
    fp->occurrences.for_each([&](const TermOccurrence& o) {
      TermStart& fill = start[rank[o.term]];
      grouped.postings[fill.occurrence++] = TermPosting{o.doc, o.freq};
      if (with_positions) {
        if (source == chunk_end) {
          chunks = chunks.subspan(1);
          source = chunks.front().data();
          chunk_end = source + chunks.front().size();
        }
        // Mostly one or two positions: a loop beats a call to memcpy.
        uint32_t* to = grouped.positions.data() + fill.position;
        for (uint32_t k = 0; k < o.freq; ++k) to[k] = source[k];
        source += o.freq;
      }
      fill.position += o.freq;
    });
    for (size_t r = term_count; r > 0; --r) start[r] = start[r - 1];
    start[0] = TermStart{0, 0};
  }
  fp->occurrences = {};
  fp->positions = {};

  // Ranges of terms with about as many occurrences each, encoded side by
  // side; the bytes of a term do not depend on the others'.
  const uint64_t total = start[term_count].occurrence;
  const size_t range_count =
      static_cast<size_t>(std::clamp<uint64_t>(total / kOccurrencesPerRange, 1, kMaxRanges));
  std::vector<uint32_t> bounds(range_count + 1, static_cast<uint32_t>(term_count));
  bounds[0] = 0;
  for (size_t k = 1, r = 0; k < range_count; ++k) {
    const uint64_t target = total * k / range_count;
    while (r < term_count && start[r].occurrence < target) ++r;
    bounds[k] = static_cast<uint32_t>(r);
  }
  const std::vector<uint8_t>* lengths = has_norms_[field] ? &norms_[field] : nullptr;
  std::vector<uint64_t> offsets(term_count);
  std::vector<EncodedRange> ranges(range_count);
  pool::parallel_for(range_count, [&](size_t k) {
    ranges[k] = encode_range(*fp, grouped, bounds[k], bounds[k + 1], lengths, offsets,
                             positions_format_);
  });
  grouped = {};

  FinishedField out;
  out.id = id;
  uint64_t base = 0;
  for (size_t k = 0; k < range_count; ++k) {
    if (ranges[k].error) return std::move(*ranges[k].error);
    for (uint32_t r = bounds[k]; r < bounds[k + 1]; ++r) offsets[r] += base;
    base += ranges[k].postings.size();
    out.postings.push_back(std::move(ranges[k].postings));
  }
  // The dictionary is built after every list is encoded, not term by term
  // between them: its recent nodes then stay in cache (30 ms against 60 to
  // 80 ms for 100k terms).
  // A long term's bytes become a chain of nodes of one or two bytes each, so
  // room for twice the longest term spares the growth that would hold the
  // dictionary of one huge term three times over. The terms stay in the
  // arena until every field is finished, so the builder only views them.
  size_t longest = 0;
  for (std::string_view term : fp->terms) longest = std::max(longest, term.size());
  inverted::term_dict::TermDictBuilder dict(kDictionaryBaseBytes + 2 * longest);
  for (uint32_t r = 0; r < term_count; ++r) dict.add_stable(fp->terms[order[r]], offsets[r]);
  out.dictionary = std::move(dict).finish();
  if (lengths) out.norms = inverted::norms::FieldNormsWriter(id, *lengths).finish();
  return out;
}

Result<std::vector<uint8_t>> SegmentBuilder::finish_inverted() {
  std::vector<size_t> fields;
  for (size_t field = 0; field < postings_.size(); ++field) {
    if (postings_[field]) fields.push_back(field);
  }
  // Fields are independent until the component lays them out in order.
  std::vector<std::optional<Result<FinishedField>>> finished(fields.size());
  pool::parallel_for(fields.size(), [&](size_t k) { finished[k] = finish_field(fields[k]); });
  // The dictionaries hold every term now: the term bytes go before the
  // component copies the fields in, so that a document's one huge term is
  // not held three times at once.
  arena_.reset();
  inverted::InvertedComponentWriter component;
  uint64_t entries = 0;
  for (const std::optional<Result<FinishedField>>& result : finished) {
    if (!*result) continue;
    const FinishedField& f = **result;
    uint64_t postings = 0;
    for (const std::vector<uint8_t>& piece : f.postings) postings += piece.size();
    entries += inverted::InvertedComponentWriter::entry_bytes(
        f.dictionary.size(), postings,
        f.norms ? std::optional<uint64_t>(f.norms->size()) : std::nullopt);
  }
  // Allocated once: grown field by field, the component held its old and
  // its doubled buffer together.
  component.reserve(entries);
  std::vector<std::span<const uint8_t>> pieces;
  for (std::optional<Result<FinishedField>>& result : finished) {
    KEST_ASSIGN_OR_RETURN(FinishedField f, std::move(*result));
    pieces.assign(f.postings.begin(), f.postings.end());
    KEST_TRY(component.add_field(f.id, f.dictionary, pieces,
                                 f.norms ? std::optional<std::span<const uint8_t>>(*f.norms)
                                         : std::nullopt));
  }
  return std::move(component).finish();
}

Result<SegmentParts> SegmentBuilder::into_parts() && {
  KEST_CHECK_MSG(!tokens_added_, "the last add_tokens is followed by the document's source");
  SegmentParts parts;
  parts.segment_id = segment_id_;
  parts.doc_count = doc_count_;
  parts.fields.reserve(mapping_.field_count());
  for (size_t i = 0; i < mapping_.field_count(); ++i) {
    parts.fields.push_back(
        builder::field_meta(mapping_.fields()[i], FieldId(static_cast<uint16_t>(i))));
  }
  // The three payloads share nothing: each is finished on its own thread.
  std::optional<Result<std::vector<uint8_t>>> inverted;
  pool::parallel_for(3, [&](size_t task) {
    switch (task) {
      case 0: inverted = finish_inverted(); break;
      case 1:
        if (!columns_.empty()) parts.columnar = std::move(columns_).finish(doc_count_);
        break;
      default: {
        store::DocStoreWriter::Pieces store = std::move(docs_).finish_pieces();
        parts.doc_store = std::move(store.tables);
        parts.doc_store_blocks = std::move(store.blocks);
        break;
      }
    }
  });
  KEST_ASSIGN_OR_RETURN(parts.inverted, std::move(*inverted));
  KEST_ASSIGN_OR_RETURN(parts.spatial,
                        spatial_directory::encode_stores(geo_points_, geo_shapes_, doc_count_));

  std::vector<PresenceList> present;
  for (size_t f = 0; f < present_.size(); ++f) {
    if (!present_[f].empty()) present.push_back({FieldId(static_cast<uint16_t>(f)), present_[f]});
  }
  parts.field_presence = field_presence::encode_field_presence(present, doc_count_);

  if (!nested_fields_.empty() && doc_count_ > 0) {
    KEST_CHECK_MSG(owners_.size() == doc_count_,
                   "every document of a nested segment is marked root or child");
    Result<std::shared_ptr<const NestedPaths>> table =
        NestedPaths::create(nested_fields_, mapping_.fields(), std::move(owners_));
    KEST_CHECK_MSG(table.has_value(),
                   "the builder's nested fields come from the mapping in id order");
    parts.nested_paths = std::move(table).value();
  }
  return parts;
}

}  // namespace kest::segment
