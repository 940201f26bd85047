#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kest::random {

// Fills out from the system's entropy source (getrandom). Never fails: a
// transient EINTR is retried; an unavailable source is a broken environment.
void secure_bytes(std::span<uint8_t> out);

uint64_t secure_u64();

// A version-4 UUID in hyphenated lower-case form (36 characters).
std::string uuid_v4();

}  // namespace kest::random
