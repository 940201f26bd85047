/*
 * Turns a regexp pattern into the RegexNode tree that the automaton is built from. The UTF-8 text
 * is first decoded into code points. A recursive-descent Parser then reads alternation,
 * concatenation, repetition and atoms, and turns every literal, escape and bracket class into a
 * Class node of code point ranges computed with ICU UnicodeSet. Flags are copied into each group
 * and passed by reference along its branches, so an inline (?i) reaches only the rest of its own
 * group. Groups, classes and stacked repetitions are counted against kMaxNesting, and parser
 * errors report the code point position reached.
 */
#include "query/multi_term/regex_syntax.h"

#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <optional>

namespace kest::query::multi_term {
namespace {

using icu::UnicodeSet;

constexpr char32_t kMaxCodePoint = 0x10FFFF;

// dot_matches_newline starts true, so '.' takes '\n' unless a (?-s) clears it.
struct Flags {
  bool case_insensitive = false;
  bool dot_matches_newline = true;
};

// On an ICU parse failure this yields an empty set rather than an error, so it is only fed the
// fixed patterns written in this file.
UnicodeSet from_pattern(const char* icu_pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UnicodeSet set(icu::UnicodeString(icu_pattern, -1, US_INV), status);
  return U_SUCCESS(status) ? set : UnicodeSet();
}

bool is_hex(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Precondition is is_hex(c). For letters, OR-ing 0x20 maps 'A'..'F' onto 'a'..'f': 'C' (0x43)
// becomes 'c' and gives 12.
uint32_t hex_value(char32_t c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}
bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Surrogates are dropped because they are not scalar values and have no UTF-8 form. The ranges
// come out ascending and non-overlapping, as UnicodeSet keeps them.
CodePointRanges to_ranges(UnicodeSet set) {
  set.remove(0xD800, 0xDFFF);
  CodePointRanges out;
  out.reserve(static_cast<size_t>(set.getRangeCount()));
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    out.emplace_back(static_cast<char32_t>(set.getRangeStart(i)),
                     static_cast<char32_t>(set.getRangeEnd(i)));
  }
  return out;
}

RegexNode class_node(UnicodeSet set) {
  RegexNode n;
  n.kind = RegexNode::Kind::Class;
  n.ranges = to_ranges(std::move(set));
  return n;
}

// closeOver can add multi-character strings to the set. They are removed because a Class node
// matches exactly one code point.
void fold_case(UnicodeSet& set, const Flags& flags) {
  if (!flags.case_insensitive) return;
  set.closeOver(USET_CASE_INSENSITIVE);
  set.removeAllStrings();
}

// A parsed escape: a code point, a set of them, or an anchor.
struct Escape {
  // parse_escape sets exactly one of the three fields; parse_class_atom sets only literal.
  std::optional<char32_t> literal;
  std::optional<UnicodeSet> set;
  std::optional<RegexNode::Kind> anchor;
};

class Parser {
 public:
  explicit Parser(std::vector<char32_t> pattern) : p_(std::move(pattern)) {}

  // parse_alternation stops before a ')' without consuming it, so a stray ')' at the top level
  // leaves input behind and is reported here.
  Result<RegexNode> parse() {
    KEST_ASSIGN_OR_RETURN(RegexNode root, parse_alternation(0, Flags{}));
    if (!at_end()) return error("unopened group");
    return root;
  }

 private:
  bool at_end() const { return pos_ >= p_.size(); }
  // Returns 0 past the end, so callers test at_end() wherever a NUL code point in the pattern
  // would otherwise be mistaken for the end.
  char32_t peek(size_t ahead = 0) const {
    return pos_ + ahead < p_.size() ? p_[pos_ + ahead] : char32_t{0};
  }
  bool looking_at(std::string_view ascii) const {
    for (size_t i = 0; i < ascii.size(); ++i) {
      if (pos_ + i >= p_.size() || p_[pos_ + i] != static_cast<char32_t>(ascii[i])) return false;
    }
    return true;
  }
  KestError error(std::string_view what) const {
    return KestError::invalid_query("invalid regexp: " + std::string(what) + " at position " +
                                    std::to_string(pos_));
  }
  Result<void> check_depth(uint32_t depth) const {
    if (depth > kMaxNesting) {
      return error("nesting deeper than " + std::to_string(kMaxNesting) + " levels");
    }
    return ok();
  }

  // flags is this group's own copy. parse_concat may change it through its reference, so in
  // "(?i)a|b" the 'b' branch is case-insensitive too, while text after the enclosing ')' is not.
  // An empty branch, as in "a|", yields an Empty node.
  Result<RegexNode> parse_alternation(uint32_t depth, Flags flags) {
    std::vector<RegexNode> branches;
    while (true) {
      KEST_ASSIGN_OR_RETURN(RegexNode branch, parse_concat(depth, flags));
      branches.push_back(std::move(branch));
      if (at_end() || peek() != '|') break;
      ++pos_;
    }
    if (branches.size() == 1) return std::move(branches.front());
    RegexNode n;
    n.kind = RegexNode::Kind::Alternate;
    n.children = std::move(branches);
    return n;
  }

  // An atom sits one level below the group. Each repetition stacked on it adds a level: at depth
  // 0, 'a' is 1, "a*" is 2, "a*{2}" is 3.
  Result<RegexNode> parse_concat(uint32_t depth, Flags& flags) {
    std::vector<RegexNode> items;
    std::vector<uint32_t> item_depths;  // each stacked repetition nests one level
    while (!at_end() && peek() != '|' && peek() != ')') {
      const char32_t c = peek();
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        // Refuses patterns such as "*a", "(+)" and "a|?", where nothing precedes the operator.
        if (items.empty()) return error("repetition operator missing expression");
        KEST_ASSIGN_OR_RETURN(auto bounds, parse_repetition());
        KEST_TRY(check_depth(++item_depths.back()));
        RegexNode rep;
        rep.kind = RegexNode::Kind::Repeat;
        rep.min = bounds.first;
        rep.max = bounds.second;
        rep.children.push_back(std::move(items.back()));
        items.back() = std::move(rep);
        continue;
      }
      // A (?flags) atom yields no node and pushes no item.
      KEST_ASSIGN_OR_RETURN(std::optional<RegexNode> atom, parse_atom(depth, flags));
      if (atom) {
        items.push_back(std::move(*atom));
        item_depths.push_back(depth + 1);
      }
    }
    // A single item is returned unwrapped; no items gives an Empty node, so "()" matches only the
    // empty string.
    if (items.size() == 1) return std::move(items.front());
    RegexNode n;
    n.kind = items.empty() ? RegexNode::Kind::Empty : RegexNode::Kind::Concat;
    n.children = std::move(items);
    return n;
  }

  // A leading digit is required, so "{,5}" is refused. The limit is checked after each digit,
  // which keeps v far from overflowing even for a long run of digits.
  Result<uint32_t> parse_count() {
    if (at_end() || peek() < '0' || peek() > '9') return error("invalid repetition count");
    uint64_t v = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + (peek() - '0');
      if (v > kMaxRepetitionCount) {
        return error("repetition count above " + std::to_string(kMaxRepetitionCount));
      }
      ++pos_;
    }
    return static_cast<uint32_t>(v);
  }

  Result<std::pair<uint32_t, uint32_t>> parse_repetition() {
    std::pair<uint32_t, uint32_t> bounds;
    // The caller has already checked that this is one of '*', '+', '?' or '{'.
    const char32_t c = p_[pos_++];
    if (c == '*') {
      bounds = {0, kUnbounded};
    } else if (c == '+') {
      bounds = {1, kUnbounded};
    } else if (c == '?') {
      bounds = {0, 1};
    } else {
      // This handles the forms {n}, {n,} (hi = kUnbounded) and {n,m}; "{3,2}" is refused by the hi
      // < lo check below.
      KEST_ASSIGN_OR_RETURN(uint32_t lo, parse_count());
      uint32_t hi = lo;
      if (!at_end() && peek() == ',') {
        ++pos_;
        if (!at_end() && peek() == '}') {
          hi = kUnbounded;
        } else {
          KEST_ASSIGN_OR_RETURN(hi, parse_count());
        }
      }
      if (at_end() || peek() != '}') return error("unclosed counted repetition");
      ++pos_;
      if (hi < lo) return error("invalid repetition range");
      bounds = {lo, hi};
    }
    if (!at_end() && peek() == '?') ++pos_;  // lazy: the same set of matches
    return bounds;
  }

  // Reads flags up to ":" or ")"; true when they open a scoped group.
  Result<bool> parse_flags(Flags& flags) {
    bool negate = false;
    while (!at_end()) {
      const char32_t c = p_[pos_++];
      if (c == ':' || c == ')') return c == ':';
      if (c == '-') {
        if (negate) return error("repeated flag negation");
        negate = true;
      } else if (c == 'i') {
        flags.case_insensitive = !negate;
      } else if (c == 's') {
        flags.dot_matches_newline = !negate;
      } else if (c == 'U') {
        // Greed changes which match is reported, not which terms match.
      } else if (c == 'm' || c == 'x' || c == 'R' || c == 'u') {
        return error(std::string("flag '") + static_cast<char>(c) + "' is not supported");
      } else {
        return error("unrecognized flag");
      }
    }
    return error("unclosed group");
  }

  // Only a (?flags) group without ':' returns none. parse_concat has already checked that pos_ is
  // not at the end, so p_[pos_] is valid.
  Result<std::optional<RegexNode>> parse_atom(uint32_t depth, Flags& flags) {
    using Out = std::optional<RegexNode>;
    const char32_t c = p_[pos_];
    if (c == '(') {
      KEST_TRY(check_depth(depth + 1));
      ++pos_;
      Flags inner = flags;
      if (!at_end() && peek() == '?') {
        ++pos_;
        // These checks run before the name test so that "(?<=" and "(?<!" are not taken as named
        // groups.
        if (looking_at("=") || looking_at("!") || looking_at("<=") || looking_at("<!")) {
          return error("look-around is not supported");
        }
        if (looking_at("P<") || looking_at("<")) {
          // "P<" is skipped by two code points and "<" by one. Names may use ASCII letters,
          // digits, '_', '.', '[' and ']'. The name is checked and then dropped, because capture
          // groups do not change which terms match.
          pos_ += peek() == 'P' ? size_t{2} : size_t{1};
          const size_t start = pos_;
          while (!at_end() && peek() != '>') {
            if (!is_ascii_alnum(peek()) && peek() != '_' && peek() != '.' && peek() != '[' &&
                peek() != ']') {
              return error("invalid capture group name");
            }
            ++pos_;
          }
          if (at_end()) return error("unclosed capture group name");
          if (pos_ == start) return error("empty capture group name");
          ++pos_;
        } else {
          KEST_ASSIGN_OR_RETURN(bool scoped, parse_flags(inner));
          if (!scoped) {
            flags = inner;  // (?flags) applies to the rest of the enclosing group
            return Out();
          }
        }
      }
      // inner is a copy, so flags set inside the group, scoped or not, end at its ')'.
      KEST_ASSIGN_OR_RETURN(RegexNode group, parse_alternation(depth + 1, inner));
      if (at_end() || peek() != ')') return error("unclosed group");
      ++pos_;
      return Out(std::move(group));
    }
    if (c == '[') {
      KEST_ASSIGN_OR_RETURN(UnicodeSet set, parse_class(depth + 1, flags));
      return Out(class_node(std::move(set)));
    }
    ++pos_;
    if (c == '.') {
      // '.' is never case-folded; it covers every code point (surrogates are removed later by
      // to_ranges), minus '\n' when the s flag is off.
      UnicodeSet any(0, static_cast<UChar32>(kMaxCodePoint));
      if (!flags.dot_matches_newline) any.remove('\n');
      return Out(class_node(std::move(any)));
    }
    if (c == '^' || c == '$') {
      RegexNode n;
      n.kind = c == '^' ? RegexNode::Kind::Start : RegexNode::Kind::End;
      return Out(std::move(n));
    }
    if (c == '\\') {
      KEST_ASSIGN_OR_RETURN(Escape e, parse_escape(false));
      if (e.anchor) {
        RegexNode n;
        n.kind = *e.anchor;
        return Out(std::move(n));
      }
      UnicodeSet set = e.set ? std::move(*e.set) : UnicodeSet(static_cast<UChar32>(*e.literal),
                                                               static_cast<UChar32>(*e.literal));
      fold_case(set, flags);
      return Out(class_node(std::move(set)));
    }
    // Any other code point is a literal, including ']' and '}', which are special only inside a
    // class or a counted repetition.
    UnicodeSet one(static_cast<UChar32>(c), static_cast<UChar32>(c));
    fold_case(one, flags);
    return Out(class_node(std::move(one)));
  }

  Result<char32_t> parse_hex(size_t digits) {
    uint64_t v = 0;
    if (!at_end() && peek() == '{') {
      ++pos_;
      size_t n = 0;
      while (!at_end() && is_hex(peek()) && n < 8) {
        v = v * 16 + hex_value(p_[pos_++]);
        ++n;
      }
      if (n == 0 || at_end() || peek() != '}') return error("invalid hexadecimal escape");
      ++pos_;
    } else {
      for (size_t i = 0; i < digits; ++i) {
        if (at_end() || !is_hex(peek())) return error("invalid hexadecimal escape");
        v = v * 16 + hex_value(p_[pos_++]);
      }
    }
    if (v > kMaxCodePoint || (v >= 0xD800 && v <= 0xDFFF)) {
      return error("hexadecimal escape is not a Unicode scalar value");
    }
    return static_cast<char32_t>(v);
  }

  Result<UnicodeSet> parse_property(bool negated) {
    std::string name;
    // The allowed characters exclude braces and brackets, so the name cannot close the \p{...}
    // pattern built below early. "\p{}" passes this loop and is refused by the empty-name check.
    if (!at_end() && peek() == '{') {
      ++pos_;
      while (!at_end() && peek() != '}') {
        const char32_t c = p_[pos_++];
        if (!is_ascii_alnum(c) && c != '_' && c != ' ' && c != '=' && c != ':' && c != '-' &&
            c != '.' && c != '&') {
          return error("invalid Unicode class name");
        }
        name += static_cast<char>(c);
      }
      if (at_end()) return error("unclosed Unicode class");
      ++pos_;
    } else if (!at_end() && is_ascii_alnum(peek())) {
      // Without braces the name is one character: "\pLu" reads the class L followed by a literal
      // 'u'.
      name += static_cast<char>(p_[pos_++]);
    } else {
      return error("missing Unicode class name");
    }
    if (name.empty()) return error("missing Unicode class name");
    UErrorCode status = U_ZERO_ERROR;
    UnicodeSet set(icu::UnicodeString::fromUTF8("\\p{" + name + "}"), status);
    if (U_FAILURE(status)) return error("unrecognized Unicode class \"" + name + "\"");
    // Negation is done here, which is why the 'p'/'P' case returns early and skips the complement
    // after the switch.
    if (negated) set.complement();
    return set;
  }

  // After a backslash. Inside a class, anchors are refused.
  Result<Escape> parse_escape(bool in_class) {
    if (at_end()) return error("incomplete escape sequence");
    const char32_t c = p_[pos_++];
    Escape e;
    switch (c) {
      case 'd':
      case 'D':
        // \d, \s and \w come from Unicode properties, so \d also matches non-ASCII decimal digits.
        // Their upper-case forms are complemented after the switch.
        e.set = from_pattern("[\\p{Nd}]");
        break;
      case 's':
      case 'S':
        e.set = from_pattern("[\\p{White_Space}]");
        break;
      case 'w':
      case 'W':
        e.set = from_pattern("[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]");
        break;
      case 'p':
      case 'P': {
        KEST_ASSIGN_OR_RETURN(UnicodeSet set, parse_property(c == 'P'));
        e.set = std::move(set);
        return e;
      }
      case 'n': e.literal = '\n'; return e;
      case 't': e.literal = '\t'; return e;
      case 'r': e.literal = '\r'; return e;
      case 'f': e.literal = '\f'; return e;
      case 'v': e.literal = '\v'; return e;
      case 'a': e.literal = 0x07; return e;
      case 'e': e.literal = 0x1B; return e;
      case 'x': {
        KEST_ASSIGN_OR_RETURN(char32_t v, parse_hex(2));
        e.literal = v;
        return e;
      }
      case 'u': {
        KEST_ASSIGN_OR_RETURN(char32_t v, parse_hex(4));
        e.literal = v;
        return e;
      }
      case 'U': {
        KEST_ASSIGN_OR_RETURN(char32_t v, parse_hex(8));
        e.literal = v;
        return e;
      }
      case 'A':
      case 'z':
        if (in_class) return error("anchor escape in a character class");
        e.anchor = c == 'A' ? RegexNode::Kind::Start : RegexNode::Kind::End;
        return e;
      case 'b':
      case 'B':
      case '<':
      case '>':
        return error("word boundary assertions are not supported");
      default:
        if (c >= '0' && c <= '9') return error("backreferences are not supported");
        // Only printable ASCII punctuation and symbols escape to themselves, as in "\." or "\\".
        // Unknown letters, space, controls, DEL and non-ASCII code points are refused.
        if (c < 0x80 && !is_ascii_alnum(c) && c > ' ' && c != 0x7F) {
          e.literal = c;
          return e;
        }
        return error("unrecognized escape sequence");
    }
    if (c == 'D' || c == 'S' || c == 'W') e.set->complement();
    return e;
  }

  Result<std::optional<UnicodeSet>> parse_ascii_class() {
    // At "[:"; none when what follows is not a complete ASCII class name.
    using Out = std::optional<UnicodeSet>;
    constexpr std::pair<std::string_view, const char*> kClasses[] = {
        {"alnum", "[0-9A-Za-z]"},   {"alpha", "[A-Za-z]"},
        {"ascii", "[\\x00-\\x7F]"}, {"blank", "[\\t ]"},
        {"cntrl", "[\\x00-\\x1F\\x7F]"}, {"digit", "[0-9]"},
        {"graph", "[!-~]"},         {"lower", "[a-z]"},
        {"print", "[ -~]"},         {"punct", "[!-/:-@\\[-`{-~]"},
        {"space", "[\\t\\n\\v\\f\\r ]"}, {"upper", "[A-Z]"},
        {"word", "[0-9A-Za-z_]"},   {"xdigit", "[0-9A-Fa-f]"},
    };
    // pos_ moves only when a full "[:name:]" or "[:^name:]" is found. Otherwise it is left at "["
    // so the caller reads a nested class instead.
    size_t at = pos_ + 2;
    bool negated = false;
    if (at < p_.size() && p_[at] == '^') {
      negated = true;
      ++at;
    }
    for (const auto& [name, set] : kClasses) {
      size_t i = 0;
      while (i < name.size() && at + i < p_.size() &&
             p_[at + i] == static_cast<char32_t>(name[i])) {
        ++i;
      }
      if (i == name.size() && at + i + 1 < p_.size() && p_[at + i] == ':' &&
          p_[at + i + 1] == ']') {
        pos_ = at + i + 2;
        UnicodeSet s = from_pattern(set);
        // The named sets are ASCII-only, so "[[:^digit:]]" holds every code point except '0'..'9'.
        if (negated) s.complement();
        return Out(std::move(s));
      }
    }
    return Out();
  }

  // && is intersection, -- is difference and ~~ is symmetric difference.
  bool at_class_operator() const { return looking_at("&&") || looking_at("--") || looking_at("~~"); }

  // At "[".
  Result<UnicodeSet> parse_class(uint32_t depth, const Flags& flags) {
    KEST_TRY(check_depth(depth));
    ++pos_;
    bool negated = false;
    if (!at_end() && peek() == '^') {
      negated = true;
      ++pos_;
    }
    KEST_ASSIGN_OR_RETURN(UnicodeSet set, parse_class_union(depth, flags, true));
    // Operators apply left to right: "[a-z--aeiou&&a-m]" is (a-z minus the vowels) intersected
    // with a-m.
    while (at_class_operator()) {
      const char32_t op = peek();
      pos_ += 2;
      KEST_ASSIGN_OR_RETURN(UnicodeSet rhs, parse_class_union(depth, flags, false));
      if (op == '&') {
        set.retainAll(rhs);
      } else if (op == '-') {
        set.removeAll(rhs);
      } else {
        // The symmetric difference is computed as the union minus the intersection.
        UnicodeSet both(set);
        both.retainAll(rhs);
        set.addAll(rhs);
        set.removeAll(both);
      }
    }
    if (at_end()) return error("unclosed character class");
    ++pos_;  // "]"
    // Folding happens before negation, so under (?i) "[^a]" excludes both 'a' and 'A'.
    fold_case(set, flags);
    if (negated) set.complement();
    return set;
  }

  // first lets a leading ']' be a literal, as in "[]a]" or "[^]]". The right side of an operator
  // is parsed with first false.
  Result<UnicodeSet> parse_class_union(uint32_t depth, const Flags& flags, bool first) {
    UnicodeSet set;
    while (true) {
      if (at_end()) return error("unclosed character class");
      const char32_t c = peek();
      if ((c == ']' && !first) || at_class_operator()) break;
      first = false;
      if (c == '[') {
        // A "[:" that is not a known class falls through to a nested class: "[[:foo]]" holds ':',
        // 'f' and 'o'.
        if (peek(1) == ':') {
          KEST_ASSIGN_OR_RETURN(std::optional<UnicodeSet> ascii, parse_ascii_class());
          if (ascii) {
            set.addAll(*ascii);
            continue;
          }
        }
        KEST_ASSIGN_OR_RETURN(UnicodeSet nested, parse_class(depth + 1, flags));
        set.addAll(nested);
        continue;
      }
      KEST_ASSIGN_OR_RETURN(Escape lo, parse_class_atom());
      if (lo.set) {
        set.addAll(*lo.set);
        continue;
      }
      // '-' makes a range only when the next code point is not ']' and does not begin "--", so
      // "[a-]" holds 'a' and '-'. A set such as \d before '-' was already added, which leaves the
      // '-' as a literal.
      if (peek() == '-' && pos_ + 1 < p_.size() && peek(1) != ']' && !looking_at("--")) {
        ++pos_;
        KEST_ASSIGN_OR_RETURN(Escape hi, parse_class_atom());
        if (hi.set) return error("invalid character class range");
        // A set as the upper end ("[a-\d]") or a reversed range ("[z-a]") is refused.
        if (*hi.literal < *lo.literal) return error("invalid character class range");
        set.add(static_cast<UChar32>(*lo.literal), static_cast<UChar32>(*hi.literal));
      } else {
        set.add(static_cast<UChar32>(*lo.literal));
      }
    }
    return set;
  }

  Result<Escape> parse_class_atom() {
    if (at_end()) return error("unclosed character class");
    const char32_t c = p_[pos_++];
    // Outside escapes, every code point in a class is literal, including '.', '$' and a '^' that
    // is not first.
    if (c == '\\') return parse_escape(true);
    Escape e;
    e.literal = c;
    return e;
  }

  std::vector<char32_t> p_;
  size_t pos_ = 0;
};

}  // namespace

Result<RegexNode> parse_regex(std::string_view pattern) {
  std::vector<char32_t> cps;
  cps.reserve(pattern.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(pattern.data());
  // U8_NEXT works with int32_t offsets, so the size is checked before the cast to int32_t.
  if (pattern.size() > static_cast<size_t>(INT32_MAX)) {
    return KestError::invalid_query("invalid regexp: pattern too long");
  }
  const auto length = static_cast<int32_t>(pattern.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // U8_NEXT gives a negative c for ill-formed UTF-8, including encoded surrogates. Error
    // positions later count code points, not bytes.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return KestError::invalid_query("invalid regexp: pattern is not UTF-8");
    cps.push_back(static_cast<char32_t>(c));
  }
  return Parser(std::move(cps)).parse();
}

}  // namespace kest::query::multi_term
