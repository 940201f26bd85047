// Two postings lists with positions as the phrase and span queries walk them:
// each alone (stepping, skipping ahead, reading positions every way the
// scorers read them), then the two together (meeting on common documents,
// listing the documents their blocks share, standing on listed entries in
// any order), with both the SSE2 and the AVX-512 kernels. The walks must
// keep their documents rising and the two standing on one document where
// they say they meet; anything else aborts.
//
// Input: a flags byte, the first list's length (two bytes, little-endian),
// the first list, then the second (the first again when nothing follows).

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"
#include "fuzz_input.h"
#include "inverted/postings_format.h"
#include "query/phrase/positional_postings.h"
#include "query/phrase/slots.h"

namespace {

using kest::DocId;
using kest::kNoMoreDocs;
using kest::query::positional::PositionalPostings;
using kest::query::positional::Slot;

void require(bool ok) {
  if (!ok) std::abort();
}

// d + n, at most kNoMoreDocs (a damaged list may hold documents near it).
DocId ahead(DocId d, uint32_t n) {
  return static_cast<DocId>(std::min<uint64_t>(uint64_t{d} + n, kNoMoreDocs));
}

// Every way the scorers ask for the current document's positions.
void read_positions(const PositionalPostings& walk, uint32_t how,
                    std::vector<uint32_t>& scratch) {
  if (how % 3 == 0 && walk.tf() == 1) {
    uint32_t position = 0;
    (void)walk.only_position(position);
  }
  if (how % 2 == 0) {
    if (walk.read_positions(scratch)) {
      for (size_t i = 1; i < scratch.size(); ++i) require(scratch[i - 1] <= scratch[i]);
    }
  } else {
    kest::inverted::postings::PositionReader reader = walk.positions();
    uint32_t p = 0;
    for (int i = 0; i < 4 && reader.next(p); ++i) {
    }
  }
}

void walk_alone(std::span<const uint8_t> list, uint8_t flags) {
  std::optional<PositionalPostings> walk = PositionalPostings::open(list);
  if (!walk) return;
  std::vector<uint32_t> scratch;
  uint32_t step = 0;
  DocId last = 0;
  bool first = true;
  for (DocId d = walk->doc(); d != kNoMoreDocs; ++step) {
    require(first || d > last);
    first = false;
    last = d;
    read_positions(*walk, step + flags, scratch);
    // Mostly single steps, now and then a skip of a few documents or of a
    // few blocks, as a phrase's common words move to its rare word's.
    const uint32_t kind = (step * 7 + flags) % 8;
    d = kind < 5 ? walk->next() : walk->advance(ahead(d, kind < 7 ? 2 + kind : 300));
  }
}

void walk_together(std::span<const uint8_t> first, std::span<const uint8_t> second,
                   uint8_t flags) {
  std::optional<PositionalPostings> a = PositionalPostings::open(first);
  std::optional<PositionalPostings> b = PositionalPostings::open(second);
  if (!a || !b) return;
  std::array<PositionalPostings::Common, kest::inverted::postings::kBlockSize> out{};
  std::vector<uint32_t> scratch;
  const bool merged = (flags & 2) != 0;
  uint32_t round = 0;
  for (DocId target = 0; target != kNoMoreDocs; ++round) {
    const DocId d = PositionalPostings::meet(*a, *b, target);
    if (d == kNoMoreDocs) break;
    require(d >= target && a->doc() == d && b->doc() == d);
    read_positions(*a, round, scratch);
    read_positions(*b, round + 1, scratch);
    if (!a->blocked() || !b->blocked()) {
      target = d + 1;
      continue;
    }
    DocId resume = 0;
    const uint32_t k = merged ? PositionalPostings::common_merged(*a, *b, out.data(), resume)
                              : PositionalPostings::common_entries(*a, *b, out.data(), resume);
    require(k <= out.size());
    for (uint32_t i = 0; i < k; ++i) {
      require(i == 0 || out[i].doc > out[i - 1].doc);
      require(out[i].doc < resume);
    }
    // The entries in a scrambled order, backwards included, as a span query
    // may ask for them again.
    for (uint32_t n = 0; n < k; ++n) {
      const uint32_t i = (n * 5 + round) % k;
      a->stand_on(out[i].a);
      b->stand_on(out[i].b);
      require(a->doc() == out[i].doc && b->doc() == out[i].doc);
      read_positions(*a, n + flags, scratch);
      read_positions(*b, n + round, scratch);
    }
    if (k > 0) {
      // Standing on the last listed entry, as the scorer leaves the walks.
      a->stand_on(out[k - 1].a);
      b->stand_on(out[k - 1].b);
    }
    target = resume > d ? resume : d + 1;
  }
}

// The places of a phrase over the two lists, one of them held by either
// list (alternatives that analysis stacked at one position), aligned on the
// documents all hold.
void align_places(std::span<const uint8_t> first, std::span<const uint8_t> second) {
  std::vector<std::vector<PositionalPostings>> walks(3);
  const std::span<const uint8_t> lists[3][2] = {{first, {}}, {second, first}, {second, {}}};
  for (size_t i = 0; i < 3; ++i) {
    for (const std::span<const uint8_t> list : lists[i]) {
      if (list.data() != nullptr && !PositionalPostings::open_back(walks[i], list)) return;
    }
  }
  std::vector<Slot> slots;
  for (uint32_t i = 0; i < 3; ++i) slots.emplace_back(std::move(walks[i]), i);
  kest::query::positional::order_by_cost(slots);
  std::vector<uint32_t> positions;
  for (DocId target = 0; target != kNoMoreDocs;) {
    const DocId d = kest::query::positional::align(slots, target);
    if (d == kNoMoreDocs) break;
    require(d >= target);
    for (Slot& slot : slots) {
      require(slot.doc() == d);
      (void)slot.tf_bound();
      if (slot.read_positions(positions)) {
        for (size_t i = 1; i < positions.size(); ++i) require(positions[i - 1] <= positions[i]);
      }
    }
    target = d + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input = kest::fuzz::bytes(data, size);
  if (input.size() < 3) return 0;
  const uint8_t flags = input[0];
  const size_t length = std::min<size_t>(input[1] | (size_t{input[2]} << 8), input.size() - 3);
  const std::span<const uint8_t> first = input.subspan(3, length);
  std::span<const uint8_t> second = input.subspan(3 + length);
  if (second.empty()) second = first;
  for (const bool avx512 : {false, true}) {
    if (!kest::query::positional::test_use_avx512(avx512)) continue;
    walk_alone(first, flags);
    walk_alone(second, flags);
    walk_together(first, second, flags);
    walk_together(second, first, flags);
    align_places(first, second);
  }
  kest::query::positional::test_use_avx512(true);
  return 0;
}
