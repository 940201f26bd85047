#include "exec/sort_scan_doc_order.h"

#include <bit>
#include <cstddef>
#include <cstdint>

#include "core/popcount.h"
#include "exec/sort_scan_kernels.h"

namespace kest::exec {

namespace {

using scoring::WindowWords;

// A window with at most this many documents has its values prefetched.
constexpr size_t kSparseWindow = 256;

template <typename Kernel>
void doc_order(SortScanState& s, const Kernel& k) {
  // Ahead of its window: the window's matches, and the words whose runs the
  // bounds of the moment do not rule out (bounds only tighten, so the body
  // may keep to them). The values of a sparse window lie on as many cache
  // lines as it has documents: asking for all of them a window ahead lets
  // the misses overlap instead of coming one after another.
  struct Note {
    uint64_t matches = 0;
    uint32_t todo = 0;
  };
  const auto ahead = [&](DocId base, const WindowWords& words) {
    Note note{bits::count(words), 0};
    if (s.plain_rejected()) return note;
    note.todo = s.candidate_words(base, words);
    if (note.matches > kSparseWindow) return note;
    for (uint32_t todo = note.todo; todo != 0; todo &= todo - 1) {
      const auto w = static_cast<size_t>(std::countr_zero(todo));
      for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
        const auto bit = static_cast<size_t>(std::countr_zero(bits));
        k.prefetch(base + static_cast<DocId>(w * 64 + bit));
      }
    }
    return note;
  };
  for_each_window(s.scorer, ahead, [&](DocId base, WindowWords& words, const Note& note) {
    if (s.live != nullptr) {
      s.mask_live(base, words);
      s.count += bits::count(words);
    } else {
      s.count += note.matches;
    }
    if (s.error || s.collector.k() == 0 || s.all_rejected()) return;
    const uint32_t todo_words = s.plain_rejected() ? s.candidate_words(base, words) : note.todo;
    for (uint32_t todo = todo_words; todo != 0; todo &= todo - 1) {
      const auto w = static_cast<size_t>(std::countr_zero(todo));
      const uint64_t bits = words[w];
      if (bits == 0) continue;  // every match of the word deleted
      s.run_body(base + static_cast<DocId>(w * 64), bits, k);
      if (s.all_rejected()) return;
    }
  });
}

}  // namespace

void scan_doc_order(SortScanState& s) {
  with_scan_kernel(s, [&](const auto& k) { doc_order(s, k); });
}

}  // namespace kest::exec
