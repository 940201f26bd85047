/*
 * Checks the IP text helpers. normalize_ip gives an address in canonical form or an empty string,
 * ip_to_i64 numbers IPv4 addresses, and cidr_to_range turns an IPv4 CIDR into its first and last
 * address. Each one trims surrounding whitespace first.
 */
#include "date/ip.h"

#include <gtest/gtest.h>

namespace kest::ip {
namespace {

// A trailing /prefix is dropped. IPv6 comes out in lower case with the longest zero run of two or
// more groups written as ::. ::ffff: addresses keep dotted IPv4, while other embedded IPv4 becomes
// two hex groups. Octets with leading zeros, zone ids and brackets give an empty string.
TEST(NormalizeIp, GivesCanonicalTextOrEmpty) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case kCases[] = {
      {" 10.0.0.1/24 ", "10.0.0.1"},
      {"\xC2\xA0" "10.0.0.1\xE3\x80\x80", "10.0.0.1"},  // U+00A0 and U+3000 trimmed
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1"},
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},  // equal runs: leftmost
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::FFFF:0a00:0001", "::ffff:10.0.0.1"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"010.0.0.1", ""},
      {"256.0.0.1", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.4::", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1::2::3", ""},
      {"12345::", ""},
      {"1:::2", ""},
      {"::1.2.3.04", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"fe80::1%eth0", ""},
      {"[::1]", ""},
      {"", ""},
      {"   ", ""},
      {"\xff", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_ip(c.text), c.canonical);
  }
}

TEST(IpToI64, NumbersIpv4AndMappedIpv6Only) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  const Case kCases[] = {
      {"0.0.0.0", 0},
      {"255.255.255.255", 4294967295},
      {"::ffff:1.2.3.4", 16909060},
      {" 1.2.3.4/8 ", 16909060},
      {"2001:db8::1", std::nullopt},
      {"::", std::nullopt},
      {"::1", std::nullopt},
      {"::1.2.3.4", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ip_to_i64(c.text), c.value);
  }
}

TEST(CidrToRange, MasksTheAddressByThePrefixLength) {
  struct Case {
    const char* text;
    std::optional<Ipv4Range> range;
  };
  const Case kCases[] = {
      {"10.1.2.3/8", Ipv4Range{167772160, 184549375}},
      {"1.2.3.4/32", Ipv4Range{16909060, 16909060}},
      {"1.2.3.4/0", Ipv4Range{0, 4294967295}},
      {"1.2.3.4/+8", Ipv4Range{16777216, 33554431}},
      {"1.2.3.4/008", Ipv4Range{16777216, 33554431}},
      {" 192.168.1.77/24 ", Ipv4Range{3232235776, 3232236031}},
      {"1.2.3.4/33", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.4/8/8", std::nullopt},
      {"::1/64", std::nullopt},
      {"1.2.3.4/", std::nullopt},
      {"1.2.3.4/-1", std::nullopt},
      {"1.2.3.4 /8", std::nullopt},
      {"1.2.3.4/ 8", std::nullopt},
      {"1.2.3.4/4294967296", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cidr_to_range(c.text), c.range);
  }
}

}  // namespace
}  // namespace kest::ip
