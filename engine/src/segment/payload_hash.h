#pragma once

// XXH3-64 (seed 0) of component bytes, with the library's AVX2 kernel where
// the machine has it: the shared library is built for plain x86-64 and
// hashes at half the speed, and every block a first query reads is hashed.
// The hash is the same on every path.

#include <cstdint>
#include <span>

namespace kest::segment {

uint64_t payload_hash(std::span<const uint8_t> bytes);

namespace detail {
// The library's own function; what payload_hash uses without AVX2.
uint64_t payload_hash_portable(std::span<const uint8_t> bytes);
}  // namespace detail

}  // namespace kest::segment
