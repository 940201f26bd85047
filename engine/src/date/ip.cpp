#include "date/ip.h"

#include <array>

namespace kest::ip {

namespace {

using Ipv6Groups = std::array<uint16_t, 8>;

// Code points with the Unicode White_Space property.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// Decodes the code point starting at byte i; nullopt when the bytes there are
// not well-formed UTF-8 (trimming then stops, which keeps the text intact).
std::optional<std::pair<uint32_t, size_t>> decode_utf8(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  size_t len = 0;
  uint32_t cp = 0;
  if (b0 < 0x80) return std::pair<uint32_t, size_t>{b0, 1};
  if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    cp = b0 & 0x1fu;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    cp = b0 & 0x0fu;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    cp = b0 & 0x07u;
  } else {
    return std::nullopt;
  }
  if (s.size() - i < len) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3fu);
  }
  return std::pair<uint32_t, size_t>{cp, len};
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto cp = decode_utf8(s, begin);
    if (!cp || !is_white_space(cp->first)) break;
    begin += cp->second;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back over continuation bytes to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xc0) == 0x80) {
      --start;
    }
    auto cp = decode_utf8(s, start);
    if (!cp || start + cp->second != end || !is_white_space(cp->first)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view before_slash(std::string_view s) { return s.substr(0, s.find('/')); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the address grammar from a position; each reader either consumes
// what it recognised or leaves the position unchanged.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}
  bool at_end() const { return pos_ == s_.size(); }

  // One decimal number 0..255 of one to three digits, no leading zero when it
  // has two or more digits.
  std::optional<uint8_t> ipv4_part() {
    size_t p = pos_;
    uint32_t v = 0;
    size_t digits = 0;
    while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
      if (++digits > 3) return std::nullopt;
      v = v * 10 + static_cast<uint32_t>(s_[p] - '0');
      ++p;
    }
    if (digits == 0 || v > 255) return std::nullopt;
    if (digits > 1 && s_[pos_] == '0') return std::nullopt;
    pos_ = p;
    return static_cast<uint8_t>(v);
  }

  std::optional<uint32_t> ipv4() {
    const size_t start = pos_;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (i > 0 && !take('.')) return restore(start);
      auto part = ipv4_part();
      if (!part) return restore(start);
      v = (v << 8) | *part;
    }
    return v;
  }

  // One group of one to four hexadecimal digits.
  std::optional<uint16_t> hex_group() {
    size_t p = pos_;
    uint32_t v = 0;
    size_t digits = 0;
    while (p < s_.size() && hex_value(s_[p]) >= 0) {
      if (++digits > 4) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(hex_value(s_[p]));
      ++p;
    }
    if (digits == 0) return std::nullopt;
    pos_ = p;
    return static_cast<uint16_t>(v);
  }

  // Colon-separated groups into out (at most out_limit of them), with an
  // optional trailing dotted IPv4 address standing for two groups. Returns the
  // number of groups read and whether an IPv4 tail was read.
  std::pair<size_t, bool> groups(Ipv6Groups& out, size_t out_limit) {
    for (size_t i = 0; i < out_limit; ++i) {
      const size_t before = pos_;
      if (i + 1 < out_limit) {
        if (i == 0 || take(':')) {
          if (auto v4 = ipv4()) {
            out[i] = static_cast<uint16_t>(*v4 >> 16);
            out[i + 1] = static_cast<uint16_t>(*v4 & 0xffff);
            return {i + 2, true};
          }
        }
        pos_ = before;
      }
      if (i > 0 && !take(':')) return {i, false};
      auto g = hex_group();
      if (!g) {
        pos_ = before;
        return {i, false};
      }
      out[i] = *g;
    }
    return {out_limit, false};
  }

  std::optional<Ipv6Groups> ipv6() {
    const size_t start = pos_;
    Ipv6Groups head{};
    auto [head_size, head_ipv4] = groups(head, 8);
    if (head_size == 8) return head;
    // An IPv4 tail may not stand before "::".
    if (head_ipv4 || !take(':') || !take(':')) return restore_groups(start);
    // "::" stands for at least one zero group.
    Ipv6Groups tail{};
    auto [tail_size, tail_ipv4] = groups(tail, 8 - (head_size + 1));
    (void)tail_ipv4;
    Ipv6Groups out{};
    for (size_t i = 0; i < head_size; ++i) out[i] = head[i];
    for (size_t i = 0; i < tail_size; ++i) out[8 - tail_size + i] = tail[i];
    return out;
  }

 private:
  bool take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::optional<uint32_t> restore(size_t start) {
    pos_ = start;
    return std::nullopt;
  }
  std::optional<Ipv6Groups> restore_groups(size_t start) {
    pos_ = start;
    return std::nullopt;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::optional<uint32_t> parse_ipv4(std::string_view s) {
  Parser p(s);
  auto v = p.ipv4();
  if (!v || !p.at_end()) return std::nullopt;
  return v;
}

std::optional<Ipv6Groups> parse_ipv6(std::string_view s) {
  Parser p(s);
  auto v = p.ipv6();
  if (!v || !p.at_end()) return std::nullopt;
  return v;
}

// An address is either family; the text decides which.
struct Address {
  bool is_v4 = false;
  uint32_t v4 = 0;
  Ipv6Groups v6{};
};

std::optional<Address> parse_address(std::string_view s) {
  if (auto v4 = parse_ipv4(s)) return Address{true, *v4, {}};
  if (auto v6 = parse_ipv6(s)) return Address{false, 0, *v6};
  return std::nullopt;
}

// First 80 bits zero, next 16 bits ones.
std::optional<uint32_t> mapped_ipv4(const Ipv6Groups& g) {
  for (size_t i = 0; i < 5; ++i) {
    if (g[i] != 0) return std::nullopt;
  }
  if (g[5] != 0xffff) return std::nullopt;
  return (static_cast<uint32_t>(g[6]) << 16) | g[7];
}

std::string ipv4_text(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." +
         std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
}

std::string hex_text(uint16_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned nibble = (v >> shift) & 0xfu;
    if (nibble != 0 || started || shift == 0) {
      out += kHex[nibble];
      started = true;
    }
  }
  return out;
}

// RFC 5952: the longest run of two or more zero groups (the leftmost of equal
// runs) becomes "::".
std::string ipv6_text(const Ipv6Groups& g) {
  if (auto v4 = mapped_ipv4(g)) return "::ffff:" + ipv4_text(*v4);
  size_t best_start = 0;
  size_t best_len = 0;
  for (size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_len = 0;
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (best_len > 0 && i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += hex_text(g[i]);
  }
  return out;
}

// Unsigned decimal with an optional "+", leading zeros allowed, that fits in
// 32 bits.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::string normalize_ip(std::string_view text) {
  auto addr = parse_address(before_slash(trim_white_space(text)));
  if (!addr) return {};
  return addr->is_v4 ? ipv4_text(addr->v4) : ipv6_text(addr->v6);
}

std::optional<int64_t> ip_to_i64(std::string_view text) {
  auto addr = parse_address(before_slash(trim_white_space(text)));
  if (!addr) return std::nullopt;
  if (addr->is_v4) return static_cast<int64_t>(addr->v4);
  if (auto v4 = mapped_ipv4(addr->v6)) return static_cast<int64_t>(*v4);
  return std::nullopt;
}

std::optional<Ipv4Range> cidr_to_range(std::string_view text) {
  const std::string_view s = trim_white_space(text);
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view prefix_text = s.substr(slash + 1);
  if (prefix_text.find('/') != std::string_view::npos) return std::nullopt;
  auto addr = parse_ipv4(s.substr(0, slash));
  auto prefix = parse_u32(prefix_text);
  if (!addr || !prefix || *prefix > 32) return std::nullopt;
  const uint32_t mask = *prefix == 0 ? 0 : ~uint32_t{0} << (32 - *prefix);
  return Ipv4Range{*addr & mask, *addr | ~mask};
}

}  // namespace kest::ip
