#pragma once

// IP address texts in the three forms the engine needs: a canonical text (the
// indexed term, so that equal addresses written differently match), a number
// (the column value that range queries compare; IPv4 only) and the range of
// an IPv4 CIDR block. Every function first trims leading and trailing
// characters with the Unicode White_Space property from the whole text. All
// functions are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kest::ip {

// First and last address of an IPv4 block, both inclusive.
struct Ipv4Range {
  uint32_t first = 0;
  uint32_t last = 0;
  bool operator==(const Ipv4Range&) const = default;
};

// The canonical text of the address before the first "/": IPv4 in dotted
// decimal; IPv6 in RFC 5952 form, except that an IPv4-mapped address is
// "::ffff:" plus dotted decimal. The empty text when it is no address.
std::string normalize_ip(std::string_view text);

// The number of the IPv4 address before the first "/" (a.b.c.d gives
// a*2^24 + b*2^16 + c*2^8 + d), also for an IPv4-mapped IPv6 address; nullopt
// for every other IPv6 address and for text that is no address.
std::optional<int64_t> ip_to_i64(std::string_view text);

// "a.b.c.d/n" with 0 <= n <= 32: the block's first and last address (host
// bits of the address need not be zero). Exactly one "/", no blanks around
// it, IPv4 only; nullopt otherwise.
std::optional<Ipv4Range> cidr_to_range(std::string_view text);

}  // namespace kest::ip
