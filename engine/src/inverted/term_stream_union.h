#pragma once

// Walks several dictionaries side by side, as the inverted merge does: each
// step answers the next distinct term over all streams with the output of
// every stream that holds it.

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "inverted/term_dict.h"

namespace kest::inverted::term_dict {

class TermStreamUnion {
 public:
  struct StreamOutput {
    uint32_t stream = 0;  // position of the stream in the list given
    uint64_t output = 0;
    bool operator==(const StreamOutput&) const = default;
  };

  explicit TermStreamUnion(std::vector<TermWalk> streams);

  // Moves to the next distinct term: true when there is one, false when every
  // stream is used up. A stream's damage error passes up and ends the union.
  Result<bool> next();

  // Valid after next() answered true, until the next call. The outputs come
  // in no fixed order.
  std::span<const uint8_t> term() const noexcept { return term_; }
  std::span<const StreamOutput> outputs() const noexcept { return outputs_; }

 private:
  // Min-heap order on (term, output, stream).
  bool after(uint32_t a, uint32_t b) const;
  void push(uint32_t stream);
  uint32_t pop();

  std::vector<TermWalk> streams_;
  std::vector<uint32_t> heap_;
  std::vector<uint8_t> term_;
  std::vector<StreamOutput> outputs_;
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace kest::inverted::term_dict
