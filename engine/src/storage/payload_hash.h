#pragma once

// XXH3-64 (seed 0) of file bytes (components, metadata), with the library's AVX2 kernel where
// the machine has it: the shared library is built for plain x86-64 and
// hashes at half the speed, and every block a first query reads is hashed.
// The hash is the same on every path.

#include <cstdint>
#include <span>

namespace kest::storage {

uint64_t payload_hash(std::span<const uint8_t> bytes);

// payload_hash of bytes handed over in pieces, in order.
class PayloadHashStream {
 public:
  PayloadHashStream();
  ~PayloadHashStream();
  PayloadHashStream(const PayloadHashStream&) = delete;
  PayloadHashStream& operator=(const PayloadHashStream&) = delete;
  void update(std::span<const uint8_t> bytes);
  uint64_t digest() const;

 private:
  void* state_;  // the library's XXH3 state, of the vector path or its own
  bool avx2_;
};

namespace detail {
// The library's own function; what payload_hash uses without AVX2.
uint64_t payload_hash_portable(std::span<const uint8_t> bytes);
}  // namespace detail

}  // namespace kest::storage
