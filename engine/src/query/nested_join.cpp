#include "query/nested_join.h"

#include <bit>
#include <optional>

namespace kest::query {
namespace {

// The last document at or before d set in words; none when there is none.
std::optional<DocId> last_at_or_before(std::span<const uint64_t> words, DocId d) {
  size_t w = d / 64;
  if (w >= words.size()) return std::nullopt;
  // Bits 0..d % 64 of the first word.
  const unsigned shift = 63 - d % 64;
  uint64_t bits = (words[w] << shift) >> shift;
  while (true) {
    if (bits != 0) {
      return static_cast<DocId>(w * 64 + 63 - static_cast<size_t>(std::countl_zero(bits)));
    }
    if (w == 0) return std::nullopt;
    bits = words[--w];
  }
}

// The first document after d set in words, or end when there is none below it.
DocId first_after(std::span<const uint64_t> words, DocId d, uint32_t end) {
  const uint64_t from = uint64_t{d} + 1;
  size_t w = static_cast<size_t>(from / 64);
  if (w >= words.size()) return end;
  uint64_t bits = words[w] & (~uint64_t{0} << (from % 64));
  while (true) {
    if (bits != 0) {
      const uint64_t found = w * 64 + static_cast<uint64_t>(std::countr_zero(bits));
      return found < end ? static_cast<DocId>(found) : end;
    }
    if (++w >= words.size()) return end;
    bits = words[w];
  }
}

}  // namespace

void NestedJoinState::join_child(DocId d, float s) {
  if (d < block_end) {
    if (s > joined.back().score) joined.back().score = s;
    return;
  }
  const std::optional<DocId> e = last_at_or_before(parent_docs, d);
  if (!e || d >= doc_count) {
    damaged = true;
    return;
  }
  enclosing = *e;
  block_end = first_after(boundaries, *e, doc_count);
  joined.push_back({*e, s});
}

}  // namespace kest::query
