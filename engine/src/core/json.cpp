/*
 * Parses JSON text into Boost.JSON values and writes values back as compact text. parse drives
 * Boost's basic_parser with ExactNumberHandler, which pushes every scalar and closed container
 * onto a value_stack and rereads each double from its literal with from_chars. The whole text must
 * form one complete document in a single write_some call. Writing goes through write_value, which
 * recurses over arrays and objects and hands strings and doubles to write_string and write_double.
 * The quoting helpers write a value or text and then cut it to kMaxQuotedBytes for messages, and
 * depth measures nesting recursively.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value_stack.hpp>

namespace kest::json {

namespace {

// Maps the caller's chosen kind to a KestError; every kind other than the two query-facing ones,
// IndexCorrupted included, becomes a corruption error.
KestError make_error(ErrorKind kind, std::string msg) {
  switch (kind) {
    case ErrorKind::InvalidQuery: return KestError::invalid_query(std::move(msg));
    case ErrorKind::InvalidValue: return KestError::invalid_value(std::move(msg));
    default: return KestError::corrupted(std::move(msg));
  }
}

// 24 bytes hold the 20 digits of the largest uint64, or a sign and 19 digits of an int64, so
// to_chars cannot run out of room and r.ptr ends the digits.
void write_u64(uint64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void write_i64(int64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Recursion goes as deep as the value nests; object members print in their insertion order, and
// keys are escaped like any string.
void write_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: write_i64(v.get_int64(), out); break;
    case boost::json::kind::uint64: write_u64(v.get_uint64(), out); break;
    case boost::json::kind::double_: write_double(v.get_double(), out); break;
    case boost::json::kind::string: write_string(v.get_string(), out); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write_value(e, out);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        write_string(kv.key(), out);
        out += ':';
        write_value(kv.value(), out);
      }
      out += '}';
      break;
    }
  }
}

// Builds values like Boost's own parser, except that a double is read again
// from its text: the library's fast conversion is one unit off for about one
// double in five, and this Boost has no option for exact reading, so stored
// documents would change each time they are read back and written again.
class ExactNumberHandler {
 public:
  // The limits basic_parser reads from its handler: the containers' own maximum sizes, so the
  // parser refuses nothing that Boost's types could hold.
  static constexpr size_t max_object_size = Object::max_size();
  static constexpr size_t max_array_size = Array::max_size();
  static constexpr size_t max_key_size = String::max_size();
  static constexpr size_t max_string_size = String::max_size();

  ExactNumberHandler(boost::json::storage_ptr sp, unsigned char* buffer, size_t size)
      : stack(std::move(sp), buffer, size) {}

  // Public so parse can reset it before parsing and release the finished value afterwards.
  boost::json::value_stack stack;

  using ec_t = boost::json::error_code;
  using sv_t = boost::json::string_view;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  // n is the member count of the object just closed; push_object takes that many key and value
  // pairs off the stack into one new object.
  bool on_object_end(size_t n, ec_t&) {
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(size_t n, ec_t&) {
    stack.push_array(n);
    return true;
  }
  // A key or string may arrive in parts; push_chars keeps each part and the final push_key or
  // push_string joins them with the last piece.
  bool on_key_part(sv_t s, size_t, ec_t&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(sv_t s, size_t, ec_t&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(sv_t s, size_t, ec_t&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(sv_t s, size_t, ec_t&) {
    stack.push_string(s);
    return true;
  }
  // Earlier pieces of a number literal are kept so on_double can reread the whole literal.
  bool on_number_part(sv_t s, ec_t&) {
    number_text_.append(s.data(), s.size());
    return true;
  }
  // Integers are exact from the library, so any saved pieces are dropped unused.
  bool on_int64(int64_t i, sv_t, ec_t&) {
    number_text_.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, sv_t, ec_t&) {
    number_text_.clear();
    stack.push_uint64(u);
    return true;
  }
  // tail is the last piece of the literal; with saved pieces the full text is those pieces
  // followed by tail. from_chars must consume all of it, or the library's value stands, and the
  // saved text is cleared so the next number starts empty.
  bool on_double(double d, sv_t tail, ec_t&) {
    std::string_view text(tail.data(), tail.size());
    if (!number_text_.empty()) {
      number_text_.append(tail.data(), tail.size());
      text = number_text_;
    }
    double exact = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), exact);
    // Out of range keeps the library's reading (an infinity or a zero), which
    // from_chars leaves to the caller.
    if (err == std::errc() && end == text.data() + text.size()) d = exact;
    number_text_.clear();
    stack.push_double(d);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    stack.push_null();
    return true;
  }
  // Comments carry no value, so nothing is pushed.
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

 private:
  std::string number_text_;  // pieces of a number split across input chunks
};

}  // namespace

Result<Value> parse(std::string_view text, ErrorKind kind_on_failure) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  // Temporary storage for the handler's value_stack: building a document uses it first and goes to
  // the heap only when it fills.
  unsigned char scratch[BOOST_JSON_STACK_BUFFER_SIZE];
  boost::json::basic_parser<ExactNumberHandler> parser(opts, boost::json::storage_ptr(), scratch,
                                                       sizeof scratch);
  // The value_stack must be reset before anything is pushed; the default storage_ptr makes the
  // result own memory of its own rather than pointing into scratch.
  parser.handler().stack.reset(boost::json::storage_ptr());
  boost::system::error_code ec;
  // more=false marks the text as the whole document, so an incomplete one fails instead of waiting
  // for input; used tells where the document ended.
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // Text after a complete document, such as "1 2", stops the parser without an error code, so it
  // becomes extra_data here.
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    if (ec == boost::json::error::too_deep) {
      return make_error(kind_on_failure,
                        "JSON nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    return make_error(kind_on_failure, "malformed JSON: " + ec.message());
  }
  // release hands back the root value built on the stack.
  return parser.handler().stack.release();
}

std::string to_string(const Value& value) {
  std::string out;
  write_value(value, out);
  return out;
}

void write(const Value& value, std::string& out) { write_value(value, out); }

// Copies each run of bytes that needs no escape in one append, flushing the run before every
// escaped byte. Bytes from 0x80 up pass through, so UTF-8 text stays as it is; only quote,
// backslash and control bytes below 0x20 are escaped.
void write_string(std::string_view text, std::string& out) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// Shortest round-trip digits from to_chars, laid out like the common
// "ryu" formatting: plain decimals while the decimal exponent is within
// [-5, 16], scientific ("1e21", "1.5e-7") beyond; integral values keep ".0".
void write_double(double v, std::string& out) {
  // NaN and the infinities have no JSON form.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[40];
  // Without a precision, scientific to_chars gives the shortest digits that read back to v, such
  // as "1.5e-07"; the mantissa and exponent are then taken apart.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  size_t epos = s.find('e');
  std::string_view mant = s.substr(0, epos);
  int exp10 = 0;
  // from_chars does not accept a leading '+', so it is skipped; the exponent of "1.5e-07" reads as
  // -7.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  // value = 0.d1d2...dn * 10^kk
  int length = static_cast<int>(digits.size());
  // kk counts the digits before the decimal point: 1234.5 gives digits 12345 and exp10 3, so kk is
  // 4 and k is -1.
  int kk = exp10 + 1;
  int k = kk - length;  // value = digits * 10^k
  if (negative) out += '-';
  // Negative zero also compares equal here, and with its sign already written it prints "-0.0".
  if (v == 0.0) {
    out += "0.0";
    return;
  }
  // An integral value with at most 16 digits before the point: 1e15 (digits 1, kk 16, k 15) gives
  // a 1 and fifteen zeros, then ".0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<size_t>(kk));
    out += '.';
    out.append(digits, static_cast<size_t>(kk), std::string::npos);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void write_quoted_text(std::string_view text, std::string& out) {
  if (text.size() <= kMaxQuotedBytes) {
    out += text;
    return;
  }
  // Back off continuation bytes so the cut keeps whole UTF-8 characters.
  size_t cut = kMaxQuotedBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  out.append(text.data(), cut);
  // The count shown is the full length, not the part kept: a 400-byte text keeps its first 300
  // bytes, or fewer at a character boundary, then "... (400 bytes)".
  out += "... (";
  out += std::to_string(text.size());
  out += " bytes)";
}

// The whole value is written to a temporary first, since where to cut depends on its full length.
void write_quoted(const Value& value, std::string& out) {
  std::string text;
  write_value(value, text);
  write_quoted_text(text, out);
}

std::string quoted(const Value& value) {
  std::string out;
  write_quoted(value, out);
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out;
  write_quoted_text(text, out);
  return out;
}

// Adds one level per container around its deepest element or member: [[1],{}] has depth 3, from 2
// for [1] plus one.
size_t depth(const Value& value) {
  if (value.is_array()) {
    size_t d = 0;
    for (const auto& e : value.get_array()) d = std::max(d, depth(e));
    return d + 1;
  }
  if (value.is_object()) {
    size_t d = 0;
    for (const auto& kv : value.get_object()) d = std::max(d, depth(kv.value()));
    return d + 1;
  }
  return 1;
}

}  // namespace kest::json
