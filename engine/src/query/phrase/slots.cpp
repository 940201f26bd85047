#include "query/phrase/slots.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "inverted/norms.h"
#include "segment/segment_reader.h"

namespace kest::query::positional {

Slot::Slot(std::vector<PositionalPostings> terms, uint32_t offset)
    : terms_(std::move(terms)), offset_(offset) {
  KEST_CHECK(!terms_.empty());
  doc_ = kNoMoreDocs;
  for (const PositionalPostings& t : terms_) {
    cost_ += t.doc_freq();
    doc_ = std::min(doc_, t.doc());
  }
}

DocId Slot::advance_alternatives(DocId target) noexcept {
  if (doc_ >= target) return doc_;
  DocId smallest = kNoMoreDocs;
  for (PositionalPostings& t : terms_) smallest = std::min(smallest, t.advance(target));
  return doc_ = smallest;
}

bool Slot::read_positions(std::vector<uint32_t>& out) {
  if (terms_.size() == 1) return terms_.front().read_positions(out);
  out.clear();
  for (const PositionalPostings& t : terms_) {
    if (t.doc() != doc_) continue;
    if (!t.read_positions(scratch_)) return false;
    out.insert(out.end(), scratch_.begin(), scratch_.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

namespace {
std::atomic<SharedDocuments> g_shared_documents{SharedDocuments::Adaptive};
}  // namespace

SharedDocuments shared_documents() noexcept {
  return g_shared_documents.load(std::memory_order_relaxed);
}

void test_shared_documents(SharedDocuments mode) noexcept {
  g_shared_documents.store(mode, std::memory_order_relaxed);
}

void order_by_cost(std::vector<Slot>& slots) {
  // A phrase has a handful of places: sorting them by insertion runs a few
  // lines of code, where std::stable_sort allocates a buffer and runs
  // several hundred bytes of merging code that a search has left cold.
  constexpr size_t kInsertionSort = 16;
  if (slots.size() > kInsertionSort) {
    std::stable_sort(slots.begin(), slots.end(),
                     [](const Slot& a, const Slot& b) { return a.cost() < b.cost(); });
    return;
  }
  for (size_t i = 1; i < slots.size(); ++i) {
    for (size_t j = i; j > 0 && slots[j].cost() < slots[j - 1].cost(); --j) {
      std::swap(slots[j], slots[j - 1]);
    }
  }
}

DocId Slot::meet(Slot& a, Slot& b, DocId target) noexcept {
  if (a.terms_.size() == 1 && b.terms_.size() == 1) {
    const DocId d = PositionalPostings::meet(a.terms_.front(), b.terms_.front(), target);
    a.doc_ = a.terms_.front().doc();
    b.doc_ = b.terms_.front().doc();
    return d;
  }
  DocId d = a.advance(target);
  while (d != kNoMoreDocs) {
    const DocId e = b.advance(d);
    if (e == d) return d;
    d = a.advance(e);
  }
  return kNoMoreDocs;
}

DocId align(std::span<Slot> slots, DocId target) noexcept {
  if (slots.size() == 1) return slots.front().advance(target);
  // The two cheapest slots meet first: where they agree is rare enough that
  // the others are only asked about it.
  DocId d = Slot::meet(slots[0], slots[1], target);
  while (d != kNoMoreDocs) {
    size_t i = 2;
    DocId beyond = d;
    for (; i < slots.size(); ++i) {
      beyond = slots[i].advance(d);
      if (beyond != d) break;
    }
    if (i == slots.size()) return d;
    if (beyond == kNoMoreDocs) return kNoMoreDocs;
    d = Slot::meet(slots[0], slots[1], beyond);
  }
  return kNoMoreDocs;
}

Result<FrequencyScoring> FrequencyScoring::open(const segment::SegmentReader& segment,
                                                FieldId field, float weight, float avgdl) {
  KEST_ASSIGN_OR_RETURN(std::optional<inverted::norms::FieldNormsReader> reader,
                        segment.field_norms(field));
  std::optional<std::span<const uint8_t>> norms;
  if (reader) norms = reader->bytes();
  return FrequencyScoring(norms, weight, avgdl);
}

namespace {

// The decoded length of every norm byte (all below 2^24, so exact as floats).
constexpr std::array<float, 256> kNormLengths = [] {
  std::array<float, 256> out{};
  for (uint32_t b = 0; b < out.size(); ++b) {
    out[b] = static_cast<float>(inverted::norms::decode_norm(static_cast<uint8_t>(b)));
  }
  return out;
}();

}  // namespace

FrequencyScoring::FrequencyScoring(std::optional<std::span<const uint8_t>> norms, float weight,
                                   float avgdl)
    : norms_(norms), weight_(weight) {
  no_norms_k_ = scoring::bm25_length_term(1.0f, avgdl);
  if (!norms_) return;
  // Every positional query builds this table: the lengths come from a table
  // of their own and the loop has no branch, so that it computes four or
  // more entries at a time instead of a conversion and a division after
  // another.
  cache_.resize(kNormLengths.size());
  for (size_t b = 0; b < kNormLengths.size(); ++b) {
    cache_[b] = scoring::bm25_length_term(kNormLengths[b], avgdl);
  }
}

}  // namespace kest::query::positional
