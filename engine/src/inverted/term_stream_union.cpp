/*
 * Merges several TermWalks into one ascending stream of distinct terms, using a binary heap of
 * stream positions keyed on each stream's current term. The first next() advances every stream
 * once and pushes the ones that hold a term. Each call then pops the smallest term and every
 * stream sharing it, records their outputs, and only afterwards advances those streams and pushes
 * back the ones that continue. A stream error sets failed_, and every later call answers false.
 */
#include "inverted/term_stream_union.h"

#include <algorithm>

namespace kest::inverted::term_dict {

TermStreamUnion::TermStreamUnion(std::vector<TermWalk> streams) : streams_(std::move(streams)) {
  heap_.reserve(streams_.size());
}

bool TermStreamUnion::after(uint32_t a, uint32_t b) const {
  const auto ta = streams_[a].term();
  const auto tb = streams_[b].term();
  const auto order =
      std::lexicographical_compare_three_way(ta.begin(), ta.end(), tb.begin(), tb.end());
  // A positive order means a's term sorts after b's, so a ranks lower in the heap.
  if (order != 0) return order > 0;
  if (streams_[a].output() != streams_[b].output()) {
    return streams_[a].output() > streams_[b].output();
  }
  // Equal term and output fall back to the stream position, so no two entries tie.
  return a > b;
}

void TermStreamUnion::push(uint32_t stream) {
  heap_.push_back(stream);
  // The std heap functions keep the greatest element by the comparator at the front; with after as
  // that comparator, the front is the smallest (term, output, stream).
  std::push_heap(heap_.begin(), heap_.end(),
                 [this](uint32_t a, uint32_t b) { return after(a, b); });
}

uint32_t TermStreamUnion::pop() {
  std::pop_heap(heap_.begin(), heap_.end(),
                [this](uint32_t a, uint32_t b) { return after(a, b); });
  const uint32_t stream = heap_.back();
  heap_.pop_back();
  return stream;
}

Result<bool> TermStreamUnion::next() {
  if (failed_) return false;
  if (!started_) {
    started_ = true;
    for (uint32_t s = 0; s < streams_.size(); ++s) {
      auto more = streams_[s].next();
      if (!more) {
        failed_ = true;
        return std::move(more).error();
      }
      if (*more) push(s);
    }
  }
  if (heap_.empty()) return false;
  outputs_.clear();
  const uint32_t first = pop();
  term_.assign(streams_[first].term().begin(), streams_[first].term().end());
  outputs_.push_back({first, streams_[first].output()});
  while (!heap_.empty()) {
    const auto top = streams_[heap_.front()].term();
    // The front is the smallest remaining term, so once it differs no other stream in the heap can
    // hold this term.
    if (!std::equal(top.begin(), top.end(), term_.begin(), term_.end())) break;
    const uint32_t s = pop();
    outputs_.push_back({s, streams_[s].output()});
  }
  // Refilled only now: the streams' terms stay valid while they sit in the heap.
  for (const StreamOutput& taken : outputs_) {
    auto more = streams_[taken.stream].next();
    if (!more) {
      failed_ = true;
      return std::move(more).error();
    }
    if (*more) push(taken.stream);
  }
  return true;
}

}  // namespace kest::inverted::term_dict
