#pragma once

// Decoding a column's values for a range of documents: the one place that
// knows how every encoding (dense with its absent bitmap, sparse with its
// 256-document presence blocks, multi-valued with its value offsets;
// plain, constant, bit-packed, boolean and keyword slots) turns into
// (document, values). Queries, sort keys, collapse keys, score functions and
// aggregations read columns through it instead of decoding on their own.
//
// Two ways in:
//
// - ColumnWalker<T>: walks the documents of [begin, end) that hold a value,
//   in ascending order, and hands their values to a callback in batches of
//   at most kMaxWalkBatch documents. Batches keep per-value work out of the
//   encoding switch: one switch per batch, then plain arrays, so a caller's
//   loop over a batch is a tight loop the compiler can vectorise. A walker
//   keeps its buffers between walks; make one per segment and thread and
//   walk window after window with it.
//
//     ColumnWalker<int64_t> walker(column);
//     walker.walk(0, column.num_docs(), [&](const ValueBatch<int64_t>& b) {
//       for (uint32_t i = 0; i < b.size; ++i) use(b.doc(i), b.values_of(i));
//     });
//
// - doc_values / doc_value: the values of one document, for random access
//   (a sort key of one hit, a score function of one match). A rank lookup
//   and one slot decode; no allocation for single-valued columns.
//
// Value types: int64_t reads integer encodings as stored and booleans as 0
// or 1; double reads every numeric and boolean encoding (integers converted
// to the nearest double); uint32_t reads keyword ordinals (an ordinal that
// names no term of the dictionary, the "none" ordinal included, is no value).
// A column whose encoding has no values of the type (a keyword column read
// as double, a float column read as int64_t, Empty) yields no documents.
//
// Documents beyond the column's document count have no value. A dense column
// honours its absent bitmap. A multi-valued document's values come in
// ascending slot order, which the writer makes ascending value order. The
// column was checked when it was opened (column_reader.h), so a walk cannot
// fail; keyword dictionaries, which are checked lazily, are not read here.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "columnar/column_reader.h"
#include "columnar/column_type.h"
#include "core/bytes.h"
#include "core/ids.h"

namespace kest::columnar {

// Documents per batch when nothing is skipped. Sparse walks add whole
// 64-document presence words, so a batch holds at most kMaxWalkBatch.
inline constexpr uint32_t kWalkBatch = 256;
inline constexpr uint32_t kMaxWalkBatch = kWalkBatch + 63;

// Documents of one batch and their values. The arrays belong to the walker
// and are valid during the callback only.
template <typename T>
struct ValueBatch {
  // Without a document list the batch is a contiguous run: entry i is
  // document first + i (dense columns where no document of the run is
  // absent). With one, entry i is docs[i].
  DocId first = 0;
  const DocId* docs = nullptr;
  // Single-valued columns (starts == nullptr): entry i's value is values[i].
  // Multi-valued columns: entry i's values are values[starts[i]] to
  // values[starts[i + 1]] (exclusive), never empty.
  const T* values = nullptr;
  const uint32_t* starts = nullptr;
  uint32_t size = 0;

  bool contiguous() const noexcept { return docs == nullptr; }
  bool multi_valued() const noexcept { return starts != nullptr; }
  DocId doc(uint32_t i) const noexcept { return docs == nullptr ? first + i : docs[i]; }
  std::span<const T> values_of(uint32_t i) const noexcept {
    if (starts == nullptr) return {values + i, 1};
    return {values + starts[i], starts[i + 1] - starts[i]};
  }
};

// Whether a column's encoding holds values readable as T (see above).
template <typename T>
bool walkable_as(ColumnType type);

// The one value of a constant encoding (ConstantI64, ConstantF64 and their
// sparse forms) read as T: every document holding a value holds it. None for
// other encodings and when T does not apply. Lets a scan decide the whole
// column with one comparison.
template <typename T>
std::optional<T> constant_value(const ColumnReader& column);

namespace walk_detail {

// Decodes n consecutive value slots from `slot` as T. REQUIRES: walkable_as<T>
// of the column's type and the slots inside the column. Keyword slots whose
// ordinal names no term read as kNoOrdinal.
void decode_slots(const ColumnReader& column, uint64_t slot, uint32_t n, int64_t* out);
void decode_slots(const ColumnReader& column, uint64_t slot, uint32_t n, double* out);
void decode_slots(const ColumnReader& column, uint64_t slot, uint32_t n, uint32_t* out);

// Whether entry i of a decoded batch is no value (only keyword ordinals can be).
template <typename T>
inline bool is_no_value(T v) {
  if constexpr (std::is_same_v<T, uint32_t>) {
    return v == kNoOrdinal;
  } else {
    (void)v;
    return false;
  }
}

}  // namespace walk_detail

template <typename T>
class ColumnWalker {
  static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, double> ||
                std::is_same_v<T, uint32_t>);

 public:
  // Borrows the column, which must outlive the walker.
  explicit ColumnWalker(const ColumnReader& column)
      : column_(column), applies_(walkable_as<T>(column.kind())) {}

  // Whether the column has values of type T at all.
  bool applies() const noexcept { return applies_; }

  // Calls f(const ValueBatch<T>&) for the documents of [begin, end) holding a
  // value, in ascending order; nothing when !applies().
  template <typename F>
  void walk(DocId begin, DocId end, F&& f);

 private:
  template <typename F>
  void walk_dense(DocId begin, DocId end, F& f);
  template <typename F>
  void walk_present(DocId begin, DocId end, F& f);
  // Hands the present documents gathered in docs_ (ranks from `rank`) over.
  template <typename F>
  void flush_present(uint32_t rank, uint32_t n, F& f);

  const ColumnReader& column_;
  const bool applies_;
  std::vector<T> values_;
  std::vector<DocId> docs_;
  std::vector<uint32_t> starts_;
};

// The documents of [begin, end) whose value lies in [lo, hi], appended to
// out, for the dense integer encodings (I64, BitpackedI64) when no document
// of the range is absent: values are decoded and tested in one pass, without
// the batch buffers. Answers false, appending nothing, for any other column,
// which callers then walk.
bool select_dense_i64_interval(const ColumnReader& column, DocId begin, DocId end, int64_t lo,
                               int64_t hi, std::vector<DocId>& out);

// Appends the values of document d to out (ascending for multi-valued
// columns; at most one otherwise) and answers how many were appended.
template <typename T>
size_t doc_values(const ColumnReader& column, DocId d, std::vector<T>& out);

// The value of d in a single-valued column; for a multi-valued column its
// first (smallest) value. None when d holds no value of type T.
template <typename T>
std::optional<T> doc_value(const ColumnReader& column, DocId d);

// ---- The value scan of bucket collectors.
//
// A bucket collector (terms, histograms, ranges) reads one column of one
// segment in three ways, all handing (document, value) pairs to its own
// per-value step, in ascending document order and, within a multi-valued
// document, in stored (ascending) order:
//
//   ColumnScan<OrdinalValues> scan(column);
//   scan.read_one(d, step);              // one document, through the cursor
//   scan.walk_all(step);                 // every document of the column
//   scan.walk_live(live_words, step);    // every live document
//   scan.read_range(first, end, step);   // walk_all when [first, end) covers
//                                        // the column, else read_one each
//   scan.read_sorted(docs, step_at);     // listed documents, ascending:
//                                        // step_at(index in docs, Value)
//
// step(DocId, Value) is inlined into each encoding's loop; the encoding is
// chosen once per call. Counting a value once per document is the
// collector's rule: equal values of one document come together.
//
// Value policies (which encodings a collector reads, and as what):
struct IntegerValues {  // integer encodings as stored, booleans 0 or 1
  using Value = int64_t;
  static bool applies(ColumnType type) { return walkable_as<int64_t>(type); }
};
struct FloatValues {  // floats; integers to the nearest double; booleans 0.0, 1.0
  using Value = double;
  static bool applies(ColumnType type) { return walkable_as<double>(type); }
};
struct DateMsValues {  // integer encodings only (dates are stored as epoch ms)
  using Value = int64_t;
  static bool applies(ColumnType type) { return value_kind_of(type) == ValueKind::I64; }
};
struct OrdinalValues {  // keyword ordinals that name a term of the dictionary
  using Value = uint32_t;
  static bool applies(ColumnType type) { return walkable_as<uint32_t>(type); }
};
// A column of an encoding the policy does not read yields nothing.

// read_sorted walks the span of its documents when they fill at least one
// document in kSortedWalkSpread of it: a batch decode per document of the
// span then costs less than a single-document read per listed one.
inline constexpr uint64_t kSortedWalkSpread = 4;

// The running presence cursor of a sparse or multi-valued column: reading
// documents 0, 1, 2, ... one at a time costs one bit test each instead of a
// rank lookup. Any other document takes the lookup and leaves the cursor
// where it was, so a reader that skips pays the lookup until it reads the
// document the cursor expects again.
class PresenceCursor {
 public:
  // The rank of d, or none when d is absent.
  std::optional<uint32_t> rank(const PresenceSet& presence, DocId d) {
    if (d != doc_) return presence.rank(d);
    if (d % 64 == 0) {
      const uint32_t b = d / kPresenceBlockDocs;
      word_ = b < presence.block_count() ? presence.word(b, (d / 64) % 4) : 0;
    }
    const bool present = (word_ >> (d % 64)) & 1u;
    const uint32_t r = rank_;
    doc_ = d + 1;
    rank_ += present ? 1 : 0;
    if (!present) return std::nullopt;
    return r;
  }
  // The next document the cursor expects.
  DocId expected() const noexcept { return doc_; }

 private:
  uint64_t word_ = 0;
  DocId doc_ = 0;
  uint32_t rank_ = 0;
};

template <typename Policy>
class ColumnScan {
 public:
  using Value = typename Policy::Value;

  // Borrows the column, which must outlive the scan.
  explicit ColumnScan(const ColumnReader& column)
      : column_(column), applies_(Policy::applies(column.kind())), walker_(column) {}

  bool applies() const noexcept { return applies_; }

  // The values of d; documents at or past the column's end have none.
  template <typename F>
  void read_one(DocId d, F&& step);
  // Every document holding a value.
  template <typename F>
  void walk_all(F&& step) {
    if (!applies_) return;
    walker_.walk(0, column_.num_docs(), [&](const ValueBatch<Value>& b) {
      if (b.multi_valued()) {
        for (uint32_t i = 0; i < b.size; ++i) {
          const DocId d = b.doc(i);
          for (uint32_t s = b.starts[i]; s < b.starts[i + 1]; ++s) step(d, b.values[s]);
        }
      } else if (b.contiguous()) {
        for (uint32_t i = 0; i < b.size; ++i) step(b.first + i, b.values[i]);
      } else {
        for (uint32_t i = 0; i < b.size; ++i) step(b.docs[i], b.values[i]);
      }
    });
  }
  // Every live document holding a value: bit d % 64 of live[d / 64]; a
  // document past the words is not live.
  template <typename F>
  void walk_live(std::span<const uint64_t> live, F&& step) {
    if (!applies_) return;
    walker_.walk(0, column_.num_docs(), [&](const ValueBatch<Value>& b) {
      for (uint32_t i = 0; i < b.size; ++i) {
        const DocId d = b.doc(i);
        const size_t w = d / 64;
        if (w >= live.size() || ((live[w] >> (d % 64)) & 1u) == 0) continue;
        if (b.multi_valued()) {
          for (uint32_t s = b.starts[i]; s < b.starts[i + 1]; ++s) step(d, b.values[s]);
        } else {
          step(d, b.values[i]);
        }
      }
    });
  }
  // Documents [first, end): the whole-column walk when they cover the
  // column, one read_one per document otherwise.
  template <typename F>
  void read_range(DocId first, DocId end, F&& step) {
    if (!applies_) return;
    if (first == 0 && end >= column_.num_docs()) return walk_all(step);
    for (DocId d = first; d < end; ++d) read_one(d, step);
  }
  // The values of each document of docs (a document may repeat: each
  // occurrence gets the values), as step(i, value) with i the index in docs.
  // Ascending documents are read together; in any other order each is read
  // alone.
  template <typename F>
  void read_sorted(std::span<const DocId> docs, F&& step);

 private:
  const ColumnReader& column_;
  const bool applies_;
  ColumnWalker<Value> walker_;
  PresenceCursor cursor_;
};

// ---- Implementation.

template <typename T>
bool walkable_as(ColumnType type) {
  const std::optional<ValueKind> kind = value_kind_of(type);
  if (!kind) return false;
  if constexpr (std::is_same_v<T, uint32_t>) {
    return *kind == ValueKind::Keyword;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return *kind == ValueKind::I64 || *kind == ValueKind::Bool;
  } else {
    return *kind == ValueKind::I64 || *kind == ValueKind::F64 || *kind == ValueKind::Bool;
  }
}

template <typename T>
std::optional<T> constant_value(const ColumnReader& column) {
  switch (column.kind()) {
    case ColumnType::ConstantI64:
    case ColumnType::SparseConstantI64:
    case ColumnType::ConstantF64:
    case ColumnType::SparseConstantF64:
      break;
    default:
      return std::nullopt;
  }
  if (!walkable_as<T>(column.kind()) || column.fixed_values().empty()) return std::nullopt;
  T v{};
  walk_detail::decode_slots(column, 0, 1, &v);
  return v;
}

template <typename T>
template <typename F>
void ColumnWalker<T>::walk(DocId begin, DocId end, F&& f) {
  if (!applies_) return;
  end = std::min(end, column_.num_docs());
  if (begin >= end) return;
  if (has_presence_set(column_.kind())) {
    walk_present(begin, end, f);
  } else {
    walk_dense(begin, end, f);
  }
}

template <typename T>
template <typename F>
void ColumnWalker<T>::walk_dense(DocId begin, DocId end, F& f) {
  values_.resize(kWalkBatch);
  docs_.resize(kWalkBatch);
  const std::span<const uint8_t> absent = column_.absent_bitmap();
  // A plain keyword list may hold fewer ordinals than documents.
  if constexpr (std::is_same_v<T, uint32_t>) {
    end = static_cast<DocId>(std::min<uint64_t>(end, column_.ordinals().size()));
  }
  for (DocId first = begin; first < end;) {
    const uint32_t n = std::min<uint32_t>(kWalkBatch, end - first);
    walk_detail::decode_slots(column_, first, n, values_.data());
    // The writer's dense columns have no absent document, so the bitmap is
    // only tested (a word at a time where aligned) and entries are compacted
    // only when a bit is set.
    bool gaps = false;
    DocId at = first;
    if (at % 64 == 0) {
      // Whole bytes eight at a time; the tail below.
      for (; at + 64 <= first + n; at += 64) {
        if (load_le64(absent.data() + at / 8) != 0) {
          gaps = true;
          break;
        }
      }
    }
    for (; at < first + n && !gaps;) {
      const uint32_t byte = absent[at / 8];
      const uint32_t bits = byte >> (at % 8);
      const uint32_t span = std::min<uint32_t>(8 - at % 8, first + n - at);
      if ((bits & ((1u << span) - 1u)) != 0) {
        gaps = true;
        break;
      }
      at += span;
    }
    if constexpr (std::is_same_v<T, uint32_t>) {
      for (uint32_t i = 0; i < n && !gaps; ++i) gaps = values_[i] == kNoOrdinal;
    }
    ValueBatch<T> batch;
    batch.values = values_.data();
    if (!gaps) {
      batch.first = first;
      batch.size = n;
    } else {
      uint32_t k = 0;
      for (uint32_t i = 0; i < n; ++i) {
        const DocId d = first + i;
        if ((absent[d / 8] >> (d % 8)) & 1u) continue;
        if (walk_detail::is_no_value(values_[i])) continue;
        docs_[k] = d;
        values_[k] = values_[i];
        ++k;
      }
      batch.docs = docs_.data();
      batch.size = k;
    }
    if (batch.size > 0) f(static_cast<const ValueBatch<T>&>(batch));
    first += n;
  }
}

template <typename T>
template <typename F>
void ColumnWalker<T>::walk_present(DocId begin, DocId end, F& f) {
  const PresenceSet& presence = column_.presence();
  docs_.resize(kMaxWalkBatch);
  const uint32_t first_block = begin / kPresenceBlockDocs;
  const uint32_t last_block =
      std::min<uint32_t>(presence.block_count(), (end - 1) / kPresenceBlockDocs + 1);
  if (first_block >= last_block) return;
  // The rank of the first present document at or after `begin`.
  uint32_t rank = presence.rank_base(first_block);
  for (uint32_t w = 0; w < 4; ++w) {
    const DocId word_first = first_block * kPresenceBlockDocs + w * 64;
    if (word_first >= begin) break;
    uint64_t bits = presence.word(first_block, w);
    if (begin - word_first < 64) bits &= (uint64_t{1} << (begin - word_first)) - 1;
    rank += static_cast<uint32_t>(std::popcount(bits));
  }
  uint32_t n = 0;
  uint32_t batch_rank = rank;
  for (uint32_t b = first_block; b < last_block; ++b) {
    for (uint32_t w = 0; w < 4; ++w) {
      const DocId word_first = b * kPresenceBlockDocs + w * 64;
      if (word_first >= end) break;
      uint64_t bits = presence.word(b, w);
      if (word_first < begin) {
        const uint32_t skip = begin - word_first;
        bits = skip >= 64 ? 0 : bits & ~((uint64_t{1} << skip) - 1);
      }
      if (end - word_first < 64) bits &= (uint64_t{1} << (end - word_first)) - 1;
      while (bits != 0) {
        docs_[n++] = word_first + static_cast<DocId>(std::countr_zero(bits));
        bits &= bits - 1;
      }
      if (n >= kWalkBatch) {
        flush_present(batch_rank, n, f);
        batch_rank += n;
        n = 0;
      }
    }
  }
  if (n > 0) flush_present(batch_rank, n, f);
}

template <typename T>
template <typename F>
void ColumnWalker<T>::flush_present(uint32_t rank, uint32_t n, F& f) {
  ValueBatch<T> batch;
  batch.docs = docs_.data();
  if (!is_multi_valued(column_.kind())) {
    values_.resize(kMaxWalkBatch);
    walk_detail::decode_slots(column_, rank, n, values_.data());
    uint32_t k = n;
    if constexpr (std::is_same_v<T, uint32_t>) {
      k = 0;
      for (uint32_t i = 0; i < n; ++i) {
        if (values_[i] == kNoOrdinal) continue;
        docs_[k] = docs_[i];
        values_[k] = values_[i];
        ++k;
      }
    }
    batch.values = values_.data();
    batch.size = k;
    if (k > 0) f(static_cast<const ValueBatch<T>&>(batch));
    return;
  }
  const U32Array offsets = column_.value_offsets();
  const uint32_t base = offsets[rank];
  const uint32_t count = offsets[size_t{rank} + n] - base;
  values_.resize(std::max<size_t>(count, 1));
  starts_.resize(size_t{n} + 1);
  walk_detail::decode_slots(column_, base, count, values_.data());
  // Documents left without a value (an empty run, or only ordinals that name
  // no term) are dropped, compacting entries and values in place.
  uint32_t k = 0;
  uint32_t out = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t from = offsets[size_t{rank} + i] - base;
    const uint32_t to = offsets[size_t{rank} + i + 1] - base;
    const uint32_t start = out;
    for (uint32_t s = from; s < to; ++s) {
      if (walk_detail::is_no_value(values_[s])) continue;
      values_[out++] = values_[s];
    }
    if (out == start) continue;
    docs_[k] = docs_[i];
    starts_[k] = start;
    ++k;
  }
  starts_[k] = out;
  batch.values = values_.data();
  batch.starts = starts_.data();
  batch.size = k;
  if (k > 0) f(static_cast<const ValueBatch<T>&>(batch));
}

template <typename T>
size_t doc_values(const ColumnReader& column, DocId d, std::vector<T>& out) {
  const ColumnType type = column.kind();
  if (!walkable_as<T>(type) || d >= column.num_docs()) return 0;
  uint64_t slot = 0;
  uint32_t n = 1;
  if (is_multi_valued(type)) {
    const SlotRange slots = column.doc_slots(d);
    slot = slots.begin;
    n = slots.size();
  } else if (is_sparse(type)) {
    const std::optional<uint32_t> rank = column.presence().rank(d);
    if (!rank) return 0;
    slot = *rank;
  } else {
    if (column.absent_bit(d)) return 0;
    if constexpr (std::is_same_v<T, uint32_t>) {
      if (d >= column.ordinals().size()) return 0;
    }
    slot = d;
  }
  const size_t at = out.size();
  out.resize(at + n);
  walk_detail::decode_slots(column, slot, n, out.data() + at);
  if constexpr (std::is_same_v<T, uint32_t>) {
    out.erase(std::remove(out.begin() + static_cast<ptrdiff_t>(at), out.end(), kNoOrdinal),
              out.end());
  }
  return out.size() - at;
}

template <typename T>
std::optional<T> doc_value(const ColumnReader& column, DocId d) {
  const ColumnType type = column.kind();
  if (!walkable_as<T>(type) || d >= column.num_docs()) return std::nullopt;
  if (is_multi_valued(type)) {
    const SlotRange slots = column.doc_slots(d);
    // Ordinals that name no term are skipped, so the first value may lie
    // further into the run.
    for (uint32_t s = slots.begin; s < slots.end; ++s) {
      T v{};
      walk_detail::decode_slots(column, s, 1, &v);
      if (!walk_detail::is_no_value(v)) return v;
    }
    return std::nullopt;
  }
  uint64_t slot = d;
  if (is_sparse(type)) {
    const std::optional<uint32_t> rank = column.presence().rank(d);
    if (!rank) return std::nullopt;
    slot = *rank;
  } else {
    if (column.absent_bit(d)) return std::nullopt;
    if constexpr (std::is_same_v<T, uint32_t>) {
      if (d >= column.ordinals().size()) return std::nullopt;
    }
  }
  T v{};
  walk_detail::decode_slots(column, slot, 1, &v);
  if (walk_detail::is_no_value(v)) return std::nullopt;
  return v;
}


template <typename Policy>
template <typename F>
void ColumnScan<Policy>::read_one(DocId d, F&& step) {
  if (!applies_ || d >= column_.num_docs()) return;
  const ColumnType type = column_.kind();
  Value v{};
  if (!has_presence_set(type)) {
    if (column_.absent_bit(d)) return;
    if constexpr (std::is_same_v<Value, uint32_t>) {
      if (d >= column_.ordinals().size()) return;
    }
    walk_detail::decode_slots(column_, d, 1, &v);
    if (!walk_detail::is_no_value(v)) step(d, v);
    return;
  }
  const std::optional<uint32_t> rank = cursor_.rank(column_.presence(), d);
  if (!rank) return;
  if (!is_multi_valued(type)) {
    walk_detail::decode_slots(column_, *rank, 1, &v);
    if (!walk_detail::is_no_value(v)) step(d, v);
    return;
  }
  const SlotRange slots = column_.slots_of_rank(*rank);
  for (uint32_t s = slots.begin; s < slots.end; ++s) {
    walk_detail::decode_slots(column_, s, 1, &v);
    if (!walk_detail::is_no_value(v)) step(d, v);
  }
}

template <typename Policy>
template <typename F>
void ColumnScan<Policy>::read_sorted(std::span<const DocId> docs, F&& step) {
  if (!applies_ || docs.empty()) return;
  const size_t n = docs.size();
  bool repeats = false;
  bool descents = false;
  for (size_t i = 1; i < n; ++i) {
    repeats |= docs[i] == docs[i - 1];
    descents |= docs[i] < docs[i - 1];
  }
  const DocId lo = docs.front();
  if (descents || uint64_t{docs.back()} - lo + 1 > n * kSortedWalkSpread) {
    for (size_t i = 0; i < n; ++i) read_one(docs[i], [&](DocId, Value v) { step(i, v); });
    return;
  }
  const uint64_t spread = uint64_t{docs.back()} - lo + 1;
  if (spread == n && !repeats) {
    // Every document of the span once: entry d is docs[d - lo].
    walker_.walk(lo, docs.back() + 1, [&](const ValueBatch<Value>& b) {
      for (uint32_t e = 0; e < b.size; ++e) {
        const size_t k = b.doc(e) - lo;
        if (b.multi_valued()) {
          for (uint32_t s = b.starts[e]; s < b.starts[e + 1]; ++s) step(k, b.values[s]);
        } else {
          step(k, b.values[e]);
        }
      }
    });
    return;
  }
  size_t j = 0;
  walker_.walk(lo, docs.back() + 1, [&](const ValueBatch<Value>& b) {
    for (uint32_t e = 0; e < b.size; ++e) {
      const DocId d = b.doc(e);
      while (j < n && docs[j] < d) ++j;
      if (j == n) return;
      for (size_t k = j; k < n && docs[k] == d; ++k) {
        if (b.multi_valued()) {
          for (uint32_t s = b.starts[e]; s < b.starts[e + 1]; ++s) step(k, b.values[s]);
        } else {
          step(k, b.values[e]);
        }
      }
    }
  });
}

}  // namespace kest::columnar
