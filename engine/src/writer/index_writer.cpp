#include "writer/index_writer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "columnar/column_value.h"
#include "core/bytes.h"
#include "core/heap_trim.h"
#include "core/out_of_memory.h"
#include "core/random.h"
#include "core/worker_pool.h"
#include "field_value/document_id.h"
#include "field_value/dynamic_fields.h"
#include "field_value/field_reader.h"
#include "field_value/flatten.h"
#include "field_value/nested_children.h"
#include "segment/segment_header.h"
#include "storage/commit_checks.h"
#include "store/doc_store.h"
#include "writer/stale_mapping.h"
#include "writer/user_metadata.h"
#include "vector/vector_fields.h"

namespace kest::writer {
namespace {

SegmentId first_free_id(const std::vector<storage::SegmentEntry>& segments) {
  uint64_t largest = 0;
  for (const auto& s : segments) largest = std::max(largest, s.id.value);
  return SegmentId(largest + 1);
}

static_assert(kMaxDocumentSourceBytes <= store::kMaxDocumentBytes,
              "every accepted document fits the document store");

// Bytes json::write gives for the text as a string literal.
uint64_t string_literal_size(std::string_view text) {
  uint64_t size = text.size() + 2;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' ||
                              c == '\r' || c == '\t';
    size += short_escape ? 1 : 5;
  }
  return size;
}

// Bytes json::write gives for the value, counted without writing it; the
// count stops once it passes `limit` (the result is then only known to be
// above it).
uint64_t compact_size(const json::Value& value, uint64_t limit, std::string& scratch) {
  switch (value.kind()) {
    case boost::json::kind::string: return string_literal_size(value.get_string());
    case boost::json::kind::array: {
      const json::Array& array = value.get_array();
      uint64_t size = array.empty() ? 2 : 1 + array.size();  // brackets and commas
      for (const json::Value& e : array) {
        size += compact_size(e, limit, scratch);
        if (size > limit) return size;
      }
      return size;
    }
    case boost::json::kind::object: {
      const json::Object& object = value.get_object();
      uint64_t size = object.empty() ? 2 : 1 + 2 * object.size();  // braces, colons, commas
      for (const auto& kv : object) {
        size += string_literal_size(kv.key()) + compact_size(kv.value(), limit, scratch);
        if (size > limit) return size;
      }
      return size;
    }
    default:
      scratch.clear();
      json::write(value, scratch);
      return scratch.size();
  }
}

// The size of the stored source (the document as received before any
// flattening, as compact JSON), counted without writing it, so that a
// document over the limit is refused before it takes memory. `scratch` is
// left empty.
Result<uint64_t> source_size(const json::Value& document, std::string& scratch) {
  const uint64_t size = compact_size(document, kMaxDocumentSourceBytes, scratch);
  scratch.clear();
  if (size > kMaxDocumentSourceBytes) {
    return KestError::invalid_value("document is larger than the limit of " +
                                    std::to_string(kMaxDocumentSourceBytes) +
                                    " bytes (64 MiB) per document, counted as compact JSON");
  }
  return size;
}

// The stored source of a document of `size` (source_size's count) written
// into `out`, a buffer of exactly its size rather than one grown by doubling.
void write_sized_source(const json::Value& document, uint64_t size, std::string& out) {
  out.clear();
  out.reserve(static_cast<size_t>(size));
  json::write(document, out);
  KEST_CHECK(out.size() == size);
}

Result<void> write_source(const json::Value& document, std::string& out) {
  out.clear();
  KEST_ASSIGN_OR_RETURN(const uint64_t size, source_size(document, out));
  write_sized_source(document, size, out);
  return ok();
}

// Documents per batch of add_all, and per task reading one. A batch is read
// while the one before is buffered, so it should take about as long to read
// on the pool as the calling thread takes to buffer one; a few hundred keep
// the hand-overs rare without holding many read documents at once.
constexpr size_t kBatchDocuments = 512;
// The stored-source buffer add() keeps between documents, at most.
constexpr size_t kKeptSourceCapacity = size_t{1} << 20;
constexpr size_t kDocumentsPerTask = 32;
// The documents add_all frees come from the system allocator (Boost.JSON
// allocates there), which keeps freed pages: a bulk's documents then still
// took their memory while the segment and the vector graph they made grew
// beside them. Their pages go back once this many bytes of stored source (a
// measure of the JSON freed) have been freed since the last time, and at the
// end. A trim takes well under a millisecond beside the seconds such bulks
// take.
constexpr size_t kTrimAfterFreedBytes = size_t{2} << 20;

}  // namespace

std::unique_ptr<segment::SegmentBuilder> IndexWriter::new_builder(SegmentId id) const {
  // The builder refuses only mappings a segment header cannot describe, and
  // the mapping refuses such fields itself.
  return std::make_unique<segment::SegmentBuilder>(
      segment::SegmentBuilder::create(id, mapping_).value());
}

IndexWriter::IndexWriter(std::unique_ptr<storage::SingleFileDirectory> storage,
                         mapping::Mapping mapping,
                         std::shared_ptr<const analysis::AnalyzerRegistry> registry)
    : storage_(std::move(storage)), mapping_(std::move(mapping)), registry_(std::move(registry)) {
  const SegmentId first = first_free_id(storage_->segments());
  builder_ = new_builder(first);
  next_segment_id_ = SegmentId(first.value + 1);
  committed_field_count_ = mapping_.field_count();
  flushed_field_count_ = mapping_.field_count();
  vectors_ = std::make_unique<vector::GlobalHnsw>(vector::vector_fields_of(mapping_));
  stamp_fields_without_chain();
}

void IndexWriter::set_analysis_json(json::Value analysis) { analysis_json_ = std::move(analysis); }

void IndexWriter::load_deletions(deletion::DeletionMap deletions) {
  deletions_ = std::move(deletions);
}

uint32_t IndexWriter::buffered_doc_count() const { return builder_->doc_count(); }

// ---------------------------------------------------------------------------
// Adding

Result<void> IndexWriter::add(const json::Value& document) {
  KEST_ASSIGN_OR_RETURN(AcceptedDocument accepted, accept(document));
  return buffer_accepted(document, accepted);
}

Result<IndexWriter::AcceptedDocument> IndexWriter::accept(const json::Value& document) {
  if (!document.is_object()) return KestError::invalid_query("document must be a JSON object");
  const json::Object& original = document.get_object();
  // Only counted here: the source is written once the document's tokens are
  // in the builder and freed, so that a large document never holds both.
  source_.clear();
  KEST_ASSIGN_OR_RETURN(const uint64_t size, source_size(document, source_));

  KEST_ASSIGN_OR_RETURN(std::optional<json::Object> flattened,
                        field_value::flatten_objects(original, "", mapping_));
  const json::Object& object = flattened ? *flattened : original;

  const size_t fields_before = mapping_.field_count();
  Result<PreparedDocument> prepared = prepare_document(original, object, token_form_for(size));
  if (!prepared) {
    // Nothing is buffered yet: the fields this document added go again.
    mapping_.truncate(fields_before);
    return std::move(prepared).error();
  }
  if (!prepared->added.empty()) {
    if (Result<void> registered = builder_->add_fields(mapping_, prepared->added); !registered) {
      mapping_.truncate(fields_before);
      return std::move(registered).error();
    }
  }
  KEST_TRY(stage_id(*prepared));
  return AcceptedDocument{size, std::move(prepared).value()};
}

Result<void> IndexWriter::buffer_accepted(const json::Value& document,
                                          AcceptedDocument& accepted) {
  const SourceToWrite source{document, accepted.size};
  KEST_TRY(buffer_staged(source_, &source, accepted.prepared));
  // The builder holds its own copy: a buffer a large document grew is not
  // kept for the small ones that usually follow.
  if (source_.capacity() > kKeptSourceCapacity) std::string().swap(source_);
  if (buffered_bytes_ >= memory_budget_) return flush();
  return ok();
}

IndexWriter::AddAllOutcome IndexWriter::add_all(std::span<json::Value> documents) {
  AddAllOutcome out;
  std::vector<BatchDocument> ready;  // read, waiting to be buffered in order
  size_t head = 0;
  std::vector<BatchDocument> spent;  // buffered, to be freed by the next round
  size_t freed_bytes = 0;            // of the documents freed since the last trim
  bool trimmed = false;
  const auto free_spent = [&](bool last) {
    for (const BatchDocument& d : spent) {
      documents[d.index] = nullptr;
      freed_bytes += d.source_bytes;
    }
    spent = {};
    if (freed_bytes >= kTrimAfterFreedBytes || (last && trimmed && freed_bytes > 0)) {
      trimmed = true;
      trim_system_heap();
      freed_bytes = 0;
    }
  };
  size_t next = 0;                   // the first document not taken yet
  std::optional<size_t> refused;     // a document that must go through add()
  while (true) {
    std::vector<BatchDocument> batch;
    if (!refused && next < documents.size()) {
      batch = take_batch(documents, next, head == ready.size(), refused);
    }
    if (batch.empty() && head == ready.size()) {
      // With nothing waiting, a batch takes its first document whatever
      // fields it adds: only the end or a refused document leaves it empty.
      if (!refused) {
        KEST_CHECK(next == documents.size());
        free_spent(true);
        return out;
      }
      const size_t i = *refused;
      refused.reset();
      Result<AcceptedDocument> accepted = accept(documents[i]);
      if (!accepted) {
        out.added = i;
        out.error = std::move(accepted).error();
        out.refused = true;
        return out;
      }
      if (Result<void> buffered = buffer_accepted(documents[i], *accepted); !buffered) {
        out.added = i;
        out.error = std::move(buffered).error();
        return out;
      }
      documents[i] = nullptr;
      out.added = i + 1;
      next = i + 1;
      continue;
    }

    // The last task buffers what is ready, in order; the others read the
    // batch and free the documents buffered by the round before. The last
    // task is spawned last, so the calling thread takes it first.
    BufferOutcome buffered;
    const size_t reads = (batch.size() + kDocumentsPerTask - 1) / kDocumentsPerTask;
    const size_t frees = spent.empty() ? 0 : 1;
    pool::parallel_for(reads + frees + 1, [&](size_t task) {
      if (task == reads + frees) {
        buffered = buffer_ready(ready, head);
      } else if (task == reads) {
        free_spent(false);
      } else {
        const size_t end = std::min(batch.size(), (task + 1) * kDocumentsPerTask);
        for (size_t k = task * kDocumentsPerTask; k < end; ++k) {
          read_batch_document(documents, batch[k]);
        }
      }
    });
    if (buffered.error) {
      if (buffered.fields) mapping_.truncate(*buffered.fields);
      out.added = buffered.index;
      out.error = std::move(buffered.error);
      out.refused = buffered.fields.has_value();
      return out;
    }
    if (head > 0) out.added = ready[head - 1].index + 1;
    if (buffered.flush) {
      if (Result<void> flushed = flush(); !flushed) {
        out.added = ready[head - 1].index;
        out.error = std::move(flushed).error();
        return out;
      }
    }
    if (head == ready.size()) {
      spent = std::move(ready);
      ready.clear();
      head = 0;
    }

    // A document the pool could not read goes through add(), which refuses
    // it as it would have without the batch; the ones after it wait.
    for (size_t k = 0; k < batch.size(); ++k) {
      if (batch[k].read) continue;
      if (k == 0 && !batch[0].added.empty()) mapping_.truncate(batch[0].fields_before);
      refused = batch[k].index;
      next = batch[k].index;
      batch.resize(k);
      break;
    }
    for (BatchDocument& d : batch) ready.push_back(std::move(d));
  }
}

std::vector<IndexWriter::BatchDocument> IndexWriter::take_batch(
    std::span<const json::Value> documents, size_t& next, bool may_add_fields,
    std::optional<size_t>& refused) {
  std::vector<BatchDocument> batch;
  while (next < documents.size() && batch.size() < kBatchDocuments) {
    const json::Value& document = documents[next];
    if (!document.is_object()) {
      refused = next;
      break;
    }
    Result<std::optional<json::Object>> flattened =
        field_value::flatten_objects(document.get_object(), "", mapping_);
    if (!flattened) {
      refused = next;
      break;
    }
    BatchDocument d;
    d.index = next;
    d.flattened = std::move(flattened).value();
    d.fields_before = mapping_.field_count();
    Result<std::vector<FieldId>> added = field_value::infer_document_fields(
        d.flattened ? *d.flattened : document.get_object(), mapping_);
    if (!added) {
      mapping_.truncate(d.fields_before);
      refused = next;
      break;
    }
    if (!added->empty() && (!batch.empty() || !may_add_fields)) {
      // Documents read with the batch must not see this document's fields.
      mapping_.truncate(d.fields_before);
      break;
    }
    d.added = std::move(added).value();
    batch.push_back(std::move(d));
    ++next;
  }
  return batch;
}

void IndexWriter::read_batch_document(std::span<const json::Value> documents,
                                      BatchDocument& d) const {
  const json::Value& document = documents[d.index];
  const json::Object& original = document.get_object();
  const json::Object& object = d.flattened ? *d.flattened : original;
  ReadDocument read;
  if (!write_source(document, read.source)) return;
  d.source_bytes = read.source.size();
  const field_value::TokenForm form = token_form_for(read.source.size());
  Result<field_value::DocumentFields> root =
      field_value::read_flattened_fields(object, "", mapping_, *registry_, form);
  if (!root) return;
  read.prepared.root = std::move(root).value();
  Result<std::vector<field_value::NestedChild>> children =
      field_value::nested_children(object, mapping_, *registry_, form);
  if (!children) return;
  read.prepared.children = std::move(children).value();
  if (!check_vectors(read.prepared.root, read.prepared.children)) return;
  Result<std::optional<std::string>> id = field_value::document_id(original);
  if (!id) return;
  // A generated id is not written into the stored source.
  read.prepared.id = *id ? std::move(**id) : random::uuid_v4();
  if (!stage_id(read.prepared)) return;
  d.read = std::move(read);
}

IndexWriter::BufferOutcome IndexWriter::buffer_ready(std::vector<BatchDocument>& ready,
                                                     size_t& head) {
  BufferOutcome out;
  while (head < ready.size()) {
    BatchDocument& d = ready[head];
    ReadDocument& read = *d.read;
    if (!d.added.empty()) {
      if (Result<void> registered = builder_->add_fields(mapping_, d.added); !registered) {
        out.index = d.index;
        out.error = std::move(registered).error();
        out.fields = d.fields_before;
        return out;
      }
    }
    if (Result<void> buffered = buffer_staged(read.source, nullptr, read.prepared); !buffered) {
      out.index = d.index;
      out.error = std::move(buffered).error();
      return out;
    }
    ++head;
    if (buffered_bytes_ >= memory_budget_) {
      out.flush = true;
      return out;
    }
  }
  return out;
}

field_value::TokenForm IndexWriter::token_form_for(uint64_t source_bytes) const {
  return source_bytes >= packed_tokens_from_ ? field_value::TokenForm::Packed
                                             : field_value::TokenForm::Tokens;
}

Result<IndexWriter::PreparedDocument> IndexWriter::prepare_document(
    const json::Object& original, const json::Object& object, field_value::TokenForm form) {
  PreparedDocument out;
  KEST_ASSIGN_OR_RETURN(out.added, field_value::infer_document_fields(object, mapping_));
  KEST_ASSIGN_OR_RETURN(out.root,
                        field_value::read_flattened_fields(object, "", mapping_, *registry_, form));
  KEST_ASSIGN_OR_RETURN(out.children,
                        field_value::nested_children(object, mapping_, *registry_, form));
  KEST_TRY(check_vectors(out.root, out.children));
  KEST_ASSIGN_OR_RETURN(std::optional<std::string> id, field_value::document_id(original));
  // A generated id is not written into the stored source.
  out.id = id ? std::move(*id) : random::uuid_v4();
  return out;
}

Result<void> IndexWriter::stage_id(PreparedDocument& prepared) const {
  field_value::DocumentFields& root = prepared.root;
  if (std::optional<FieldId> id_field = mapping_.field_id(mapping::kIdField)) {
    KEST_ASSIGN_OR_RETURN(columnar::ColumnValue id_value,
                          columnar::ColumnValue::keyword(prepared.id));
    root.tokens.push_back(
        field_value::FieldTokens{*id_field, {analysis::Token{prepared.id, 0, 0, 0}}});
    root.columns.push_back(field_value::FieldColumnValue{*id_field, std::move(id_value)});
  }
  return ok();
}

namespace {

// What the builder keeps of a document's fields besides its tokens, which it
// only reads: the tokens stay with the caller, to be freed where that costs
// least.
field_value::DocumentFields stores_of(field_value::DocumentFields& fields) {
  field_value::DocumentFields stores;
  stores.columns = std::move(fields.columns);
  stores.geo_points = std::move(fields.geo_points);
  stores.geo_shapes = std::move(fields.geo_shapes);
  stores.vectors = std::move(fields.vectors);
  stores.present = std::move(fields.present);
  return stores;
}

}  // namespace

Result<void> IndexWriter::buffer_staged(std::string& source, const SourceToWrite* unwritten,
                                        PreparedDocument& prepared) {
  KEST_TRY(load_vector_fields_of(prepared));
  field_value::DocumentFields& root = prepared.root;
  const SegmentId segment = builder_->segment_id();
  const uint32_t doc = builder_->doc_count();
  if (unwritten != nullptr) {
    // The builder keeps what it needs of the tokens: a large document's
    // tokens go field by field as the builder reads them, and all before
    // its source is made, rather than being held beside either.
    builder_->add_tokens_freeing(root.tokens);
    root.tokens.clear();
    write_sized_source(unwritten->document, unwritten->size, source);
  } else {
    builder_->add_tokens(root.tokens);
  }
  buffered_bytes_ += source.size();
  if (source.size() > kKeptSourceCapacity) {
    // A copy would hold the large source twice until add() returns.
    builder_->add_source_taking(std::move(source));
  } else {
    builder_->add_source(source);
  }
  builder_->mark_root();
  KEST_TRY(store_vectors(segment, doc, root));
  builder_->add_stores(doc, stores_of(root));

  static constexpr std::string_view kChildSource = "{}";
  for (field_value::NestedChild& child : prepared.children) {
    const uint32_t child_doc = builder_->doc_count();
    builder_->add_document(child.fields.tokens, kChildSource);
    builder_->mark_child(child.nested_field);
    KEST_TRY(store_vectors(segment, child_doc, child.fields));
    builder_->add_stores(child_doc, stores_of(child.fields));
  }
  return ok();
}

// ---------------------------------------------------------------------------
// Flushing

SegmentId IndexWriter::choose_segment_id(SegmentId preferred) const {
  auto taken = [&](SegmentId id) {
    return is_committed(id) ||
           std::find(pending_ids_.begin(), pending_ids_.end(), id) != pending_ids_.end();
  };
  if (!taken(preferred)) return preferred;
  // Another writer of this file committed the id since this builder was made.
  uint64_t largest = next_segment_id_.value - 1;
  for (const auto& s : storage_->segments()) largest = std::max(largest, s.id.value);
  for (SegmentId p : pending_ids_) largest = std::max(largest, p.value);
  return SegmentId(largest + 1);
}

Result<void> IndexWriter::write_unwritten() {
  // The lock first: it reloads the committed state, which the id must avoid.
  KEST_TRY(storage_->refresh_committed());
  segment::SegmentParts& parts = unwritten_->parts;
  const SegmentId id = choose_segment_id(unwritten_->builder_id);
  if (id != unwritten_->builder_id) vectors_->rename_pending_segment(unwritten_->builder_id, id);
  parts.segment_id = id;
  // Written from the parts: joined into one buffer first, a large
  // document's segment was held twice.
  KEST_ASSIGN_OR_RETURN(const std::vector<uint8_t> header,
                        segment::builder::segment_header_bytes(parts));
  // Recording the written segment must not fail once it is written: a
  // segment the writer does not know as its own would never be taken back.
  if (pending_ids_.size() == pending_ids_.capacity()) {
    pending_ids_.reserve(std::max<size_t>(8, 2 * pending_ids_.capacity()));
  }
  KEST_TRY(storage_->write_segment_pieces(id, segment::builder::segment_pieces(parts, header)));
  pending_ids_.push_back(id);
  if (id.value >= next_segment_id_.value) next_segment_id_ = SegmentId(id.value + 1);
  const uint32_t doc_count = parts.doc_count;
  unwritten_.reset();
  try {
    doc_counts_[id] = doc_count;
  } catch (const std::bad_alloc&) {
    // Only a cache: the count is read from the segment's header when needed.
  }
  return ok();
}

Result<void> IndexWriter::flush() {
  if (unwritten_) KEST_TRY(write_unwritten());
  if (builder_->doc_count() == 0) return ok();

  // The documents leave the builder before the write, and wait in unwritten_
  // until it succeeds: a failed write (another writer holds the lock, say)
  // loses none of them.
  const SegmentId builder_id = builder_->segment_id();
  std::unique_ptr<segment::SegmentBuilder> full =
      std::exchange(builder_, new_builder(next_segment_id_));
  next_segment_id_ = SegmentId(next_segment_id_.value + 1);
  KEST_ASSIGN_OR_RETURN(segment::SegmentParts parts, std::move(*full).into_parts());
  unwritten_ = UnwrittenSegment{std::move(parts), builder_id};
  buffered_bytes_ = 0;
  flushed_field_count_ = mapping_.field_count();
  return write_unwritten();
}

void IndexWriter::discard_buffered() {
  const SegmentId id = builder_->segment_id();
  vectors_->withdraw_pending_from(id);
  mapping_.truncate(flushed_field_count_);
  // The dropped documents' memory goes before the empty builder is made: a
  // write that ran out of memory is taken back here.
  builder_.reset();
  builder_ = new_builder(id);
  buffered_bytes_ = 0;
}

Result<IndexWriter::Savepoint> IndexWriter::savepoint(bool with_deletions) {
  // Outside a transaction the builder is empty here (every write commits or
  // takes its documents back), so this flush is rare.
  KEST_TRY(flush());
  Savepoint out{pending_ids_.size(), flushed_field_count_, std::nullopt, {}, vectors_->mark(),
                vector_epoch_};
  if (with_deletions) {
    out.deletions = deletions_;
    out.marked_since_commit = marked_since_commit_;
  }
  return out;
}

void IndexWriter::roll_back_to(Savepoint savepoint) {
  // A refused stale mapping gives up the lock and with it every pending
  // write, so fewer may be pending now than at the savepoint.
  // Only needed when the vector marks are stale; otherwise the roll-back
  // allocates as little as it can, as it may follow memory running out.
  const bool marks_stale = savepoint.vector_epoch != vector_epoch_;
  std::vector<SegmentId> dropped;
  if (marks_stale) {
    dropped.push_back(builder_->segment_id());
    if (unwritten_) dropped.push_back(unwritten_->builder_id);
  }
  if (pending_ids_.size() > savepoint.pending_segments) {
    const std::span<const SegmentId> since =
        std::span(pending_ids_).subspan(savepoint.pending_segments);
    if (marks_stale) dropped.insert(dropped.end(), since.begin(), since.end());
    storage_->discard_staged_segments(since, {});
    for (SegmentId id : since) doc_counts_.erase(id);
    pending_ids_.resize(savepoint.pending_segments);
  }
  unwritten_.reset();
  // Fields the last commit persisted are never cut.
  flushed_field_count_ = std::max(savepoint.flushed_fields, committed_field_count_);
  discard_buffered();
  if (savepoint.deletions) {
    deletions_ = std::move(*savepoint.deletions);
    marked_since_commit_ = std::move(savepoint.marked_since_commit);
  }
  // The vectors of the documents taken back, and tombstones marked since.
  if (!marks_stale) {
    vectors_->roll_back(savepoint.vectors);
  } else {
    // The index was read back or set aside since the savepoint, so its
    // marks are stale; every vector not committed is pending again, and the
    // tombstones follow the restored deletions once the next commit reads
    // the committed graphs back.
    set_aside_uncommitted_vectors(vectors_->linked_counts(), dropped);
  }
}

Result<bool> IndexWriter::lock_for_write() {
  if (storage_->lock_state() >= storage::LockState::Reserved) return false;
  KEST_TRY(storage_->refresh_committed());
  return true;
}

void IndexWriter::release_unused_lock() {
  // Only a lock that guards nothing of this writer's goes. A failed release
  // leaves nothing to lose: the lock is taken again by the next write.
  if (!pending_ids_.empty() || unwritten_ || metadata_staged_) return;
  (void)storage_->release_write();
}

// ---------------------------------------------------------------------------
// Committing

Result<void> IndexWriter::merge_persisted_deletions(const deletion::DeletionMap& persisted) {
  for (const auto& [segment, bitmap] : persisted.entries()) {
    const deletion::DocBitmap* own = deletions_.deleted(segment);
    if (own != nullptr && *own == bitmap) continue;
    bitmap.for_each_until([&](uint32_t doc) {
      deletions_.mark_range(segment, doc, doc + 1);
      return true;
    });
  }
  std::vector<SegmentId> gone;
  for (const auto& [segment, bitmap] : deletions_.entries()) {
    if (!is_committed(segment)) gone.push_back(segment);
  }
  deletions_.remove_segments(gone);
  // A segment another writer merged away took the deletions committed
  // before the merge along; marks this writer made since its own last
  // commit cannot follow its documents to their new numbers. They are
  // dropped and reported once rather than lost without a word.
  // Named in order, not in the order of the map's hash table.
  std::sort(gone.begin(), gone.end());
  std::string lost;
  for (SegmentId segment : gone) {
    if (marked_since_commit_.erase(segment) == 0) continue;
    // Two appends rather than `", " + name`: putting a string in front of
    // another is a copy whose bound GCC's optimised link cannot tell, and it
    // warns of an overflow that cannot happen (-Wstringop-overflow).
    if (!lost.empty()) lost += ", ";
    lost += segment.display();
  }
  if (!lost.empty()) {
    return KestError::invalid_value(
        "cannot commit: segment(s) " + lost +
        " holding documents this writer deleted were merged by another writer since this "
        "writer last committed; delete those documents again");
  }
  return ok();
}

Result<void> IndexWriter::refuse_stale_mapping() {
  KEST_TRY(storage_->refresh_committed());
  // Once staged, the container answers with this writer's own blob; the
  // lock has been held since staging, so nobody else committed meanwhile.
  // Only vectors a failed commit set aside need reading back.
  if (metadata_staged_) return refresh_vector_indexes();
  // A file never committed has no mapping to compare with.
  if (!storage_->has_commit()) return refresh_vector_indexes();
  KEST_ASSIGN_OR_RETURN(UserMetadata persisted, committed_user_metadata(*storage_));
  if (mapping_.field_id(mapping::kIdField)) KEST_TRY(persisted.mapping.ensure_id_field());
  if (std::optional<std::string> detail =
          mapping_change(mapping_, committed_field_count_, persisted.mapping)) {
    KEST_TRY(storage_->release_write());
    // The release dropped the segments written since the last commit, and
    // their documents' vectors go with them.
    set_aside_uncommitted_vectors(vectors_->linked_counts(), pending_ids_);
    pending_ids_.clear();
    return KestError::invalid_value("cannot commit: the index mapping " + *detail +
                                    " since this writer last committed; reopen the index and "
                                    "add the documents again");
  }
  KEST_TRY(merge_persisted_deletions(persisted.deletions));
  KEST_TRY(refresh_vector_indexes());
  // Segment ids stay unique within the file when another writer committed
  // segments since this writer was made.
  const SegmentId free = first_free_id(storage_->segments());
  if (free.value > next_segment_id_.value) next_segment_id_ = free;
  return ok();
}

Result<void> IndexWriter::stage_user_metadata() {
  const json::Value* analysis = analysis_json_ ? &*analysis_json_ : nullptr;
  KEST_ASSIGN_OR_RETURN(std::vector<uint8_t> blob,
                        encode_user_metadata(mapping_, analysis, deletions_));
  storage_->set_user_metadata(std::move(blob));
  metadata_staged_ = true;
  return ok();
}

Result<void> IndexWriter::commit() {
  // Memory running out in a step before the container commit fails the
  // commit as any failure of that step does, so that the write is taken
  // back; once the container commit is durable nothing may fail it.
  KEST_TRY(catch_out_of_memory([&] { return refuse_stale_mapping(); }));
  KEST_TRY(catch_out_of_memory([&] { return flush(); }));
  KEST_TRY(catch_out_of_memory([&] { return stage_user_metadata(); }));
  // Linking also rewrites links of committed vectors, so a commit that fails
  // from here on cannot unlink in place: it keeps its vectors pending apart
  // from the committed ones, which the next commit reads back.
  Result<vector::GlobalHnsw::LinkedCounts> linked = catch_out_of_memory(
      [&]() -> Result<vector::GlobalHnsw::LinkedCounts> { return vectors_->linked_counts(); });
  if (!linked) return std::move(linked).error();
  if (Result<void> stored = catch_out_of_memory([&] { return link_and_store_vector_indexes(); });
      !stored) {
    set_aside_uncommitted_vectors(*linked, {});
    return stored;
  }

  const uint64_t generation = storage_->generation();
  Result<void> committed = catch_out_of_memory([&] { return storage_->commit(); });
  // The container installs a commit only once its header is durable; a
  // failure reported after that (giving the lock back) leaves it durable.
  if (!committed && storage_->generation() == generation) {
    // A commit that gave up waiting for another process withdrew everything
    // it staged and gave the lock back: nothing of it is pending any more,
    // neither its documents nor their vectors.
    std::vector<SegmentId> dropped;
    if (storage_->lock_state() < storage::LockState::Reserved) {
      for (SegmentId id : pending_ids_) doc_counts_.erase(id);
      dropped = std::exchange(pending_ids_, {});
      metadata_staged_ = false;
    }
    set_aside_uncommitted_vectors(*linked, dropped);
    return committed;
  }
  metadata_staged_ = false;
  pending_ids_.clear();
  marked_since_commit_.clear();
  committed_field_count_ = mapping_.field_count();
  try {
    note_vector_indexes();
  } catch (const std::bad_alloc&) {
    // What this writer knows of the committed vector chains is lost: the
    // next write reads them back from the file.
    vectors_set_aside_ = true;
    ++vector_epoch_;
  }

  Result<void> maintained = catch_out_of_memory([&] { return maintain_after_commit(); });
  // The container commit gave the lock back. A step that took it again to
  // read what other writers committed and then committed nothing (another
  // writer merged or compacted first) or failed gives it back too, or every
  // other writer of the process waits for it until its write timeout.
  release_unused_lock();
  if (maintained) {
    maintenance_error_.reset();
  } else {
    maintenance_error_ = std::move(maintained).error();
  }
  return ok();
}

Result<uint32_t> IndexWriter::committed_doc_count(SegmentId segment) {
  if (auto it = doc_counts_.find(segment); it != doc_counts_.end()) return it->second;
  KEST_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes,
                        storage_->read_segment_prefix(segment, segment::kSegmentPrefixBytes));
  KEST_ASSIGN_OR_RETURN(const segment::SegmentPrefix prefix, segment::decode_segment_prefix(bytes));
  // Deletions are filed under the listed id: a segment that names itself
  // otherwise would not see them.
  KEST_TRY(storage::check_listed_segment(segment,
                                         {prefix.segment_id, prefix.doc_count, std::nullopt}));
  doc_counts_[segment] = prefix.doc_count;
  return prefix.doc_count;
}

Result<void> IndexWriter::maintain_after_commit() {
  for (const storage::SegmentEntry& entry : storage_->segments()) {
    KEST_TRY(committed_doc_count(entry.id));
  }
  KEST_TRY(run_merge_step());
  return compact_vectors_step();
}

// ---------------------------------------------------------------------------
// Deleting

bool IndexWriter::is_committed(SegmentId segment) const {
  const auto& segments = storage_->segments();
  return std::any_of(segments.begin(), segments.end(),
                     [&](const storage::SegmentEntry& e) { return e.id == segment; });
}

Result<void> IndexWriter::require_committed(SegmentId segment, uint32_t start, uint32_t end) {
  if (is_committed(segment)) return ok();
  // Reader snapshots read the file's current commit; this writer's view of
  // it is as old as its last lock. Reloading under the lock brings it up to
  // date (and keeps it so until this writer commits).
  KEST_TRY(storage_->refresh_committed());
  if (is_committed(segment)) return ok();
  return KestError::invalid_value("cannot delete docs " + std::to_string(start) + ".." +
                                  std::to_string(end) + " of segment " + segment.display() +
                                  ": not a committed segment");
}

Result<void> IndexWriter::mark_deleted(SegmentId segment, uint32_t start, uint32_t end) {
  KEST_TRY(require_committed(segment, start, end));
  deletions_.mark_range(segment, start, end);
  if (start < end) marked_since_commit_.insert(segment);
  mark_vectors_deleted(segment, start, end);
  return ok();
}

// ---------------------------------------------------------------------------
// Seams for the vector index and the merge policy

Result<void> IndexWriter::run_merge_step() { return merge_step_ ? merge_step_(*this) : ok(); }

SegmentId IndexWriter::take_segment_id() {
  const SegmentId id = choose_segment_id(next_segment_id_);
  next_segment_id_ = SegmentId(id.value + 1);
  return id;
}

void IndexWriter::merge_committed(std::span<const SegmentId> sources, SegmentId merged,
                                  uint32_t doc_count, size_t persisted_fields) {
  deletions_.remove_segments(sources);
  for (SegmentId id : sources) doc_counts_.erase(id);
  pending_ids_.clear();
  marked_since_commit_.clear();
  metadata_staged_ = false;
  committed_field_count_ = persisted_fields;
  // The merge is durable: memory running out from here on loses only what
  // the writer can read again from the file.
  try {
    doc_counts_[merged] = doc_count;
    note_vector_indexes();
  } catch (const std::bad_alloc&) {
    vectors_set_aside_ = true;
    ++vector_epoch_;
  }
}

}  // namespace kest::writer
