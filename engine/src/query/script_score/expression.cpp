/*
 * Compiles a script_score arithmetic expression over _score, numeric literals, named parameters
 * and Math functions into postfix code, then evaluates that code once per document. compile checks
 * the source length, tokenizes the source, and runs a recursive-descent Compiler. The Compiler
 * folds constant subexpressions and fuses a constant right operand into a K-form instruction.
 * compile then measures the stack depth the program needs. eval runs the program with the top of
 * the stack held in a local and the rest in a caller-supplied buffer of at least that depth.
 * Folding calls the same apply functions as eval, so folded and run-time results agree.
 */
#include "query/script_score/expression.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "core/check.h"
#include "query/parser/numbers.h"

namespace kest::query::script_score {

namespace {

enum class TokenKind : uint8_t {
  Number,
  Ident,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  LParen,
  RParen,
  Comma,
  Dot,
  End,
};

struct Token {
  TokenKind kind = TokenKind::End;
  size_t offset = 0;
  std::string_view text;  // the source bytes of the token
  double number = 0.0;    // Number only
};

// Every compile error is InvalidQuery carrying the byte offset into the source, e.g.
// "script_score: expected ')' at offset 7".
KestError script_error(std::string what, size_t offset) {
  return KestError::invalid_query("script_score: " + std::move(what) + " at offset " +
                                  std::to_string(offset));
}

// ASCII only. Any other byte falls through to the unexpected-byte error.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string describe_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  // Printable ASCII other than space is shown as itself. Anything else, including bytes above
  // 0x7F, is shown in hex, e.g. "byte 0x80".
  if (b >= 0x21 && b < 0x7F) return std::string("character '") + c + "'";
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", b);
  return std::string("byte ") + hex;
}

Result<std::vector<Token>> tokenize(std::string_view source) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < source.size()) {
    const char c = source[i];
    // Only these four ASCII white-space bytes separate tokens. Other space-like bytes are
    // rejected.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    const size_t start = i;
    // Emits a one-byte token at start and steps past it. The switch then continues the outer loop.
    auto single = [&](TokenKind kind) {
      tokens.push_back({kind, start, source.substr(start, 1), 0.0});
      ++i;
    };
    switch (c) {
      case '+': single(TokenKind::Plus); continue;
      case '-': single(TokenKind::Minus); continue;
      case '*': single(TokenKind::Star); continue;
      case '/': single(TokenKind::Slash); continue;
      case '%': single(TokenKind::Percent); continue;
      case '(': single(TokenKind::LParen); continue;
      case ')': single(TokenKind::RParen); continue;
      case ',': single(TokenKind::Comma); continue;
      default: break;
    }
    // A dot followed by a letter is member access, as in Math.abs. A dot before a digit starts a
    // number such as .5.
    if (c == '.' && i + 1 < source.size() && is_letter(source[i + 1])) {
      single(TokenKind::Dot);
      continue;
    }
    // The run takes digits and dots greedily, with no sign and no exponent. 1e3 therefore reads as
    // the number 1 followed by the identifier e3, which the compiler rejects.
    if (is_digit(c) || c == '.') {
      size_t dots = 0;
      size_t digits = 0;
      while (i < source.size() && (is_digit(source[i]) || source[i] == '.')) {
        (source[i] == '.' ? dots : digits) += 1;
        ++i;
      }
      const std::string_view text = source.substr(start, i - start);
      double value = 0.0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // Runs such as "1.2.3" or a lone "." fail here, and from_chars must consume the whole run.
      // Negative literals come only from unary minus, which is folded at compile time.
      if (dots > 1 || digits == 0 || ec != std::errc() || end != text.data() + text.size()) {
        return script_error("malformed number '" + std::string(text) + "'", start);
      }
      tokens.push_back({TokenKind::Number, start, text, value});
      continue;
    }
    if (is_letter(c) || c == '_') {
      while (i < source.size() &&
             (is_letter(source[i]) || is_digit(source[i]) || source[i] == '_')) {
        ++i;
      }
      tokens.push_back({TokenKind::Ident, start, source.substr(start, i - start), 0.0});
      continue;
    }
    return script_error("unexpected " + describe_byte(c), start);
  }
  // The End token sits at the source length. It lets the compiler peek without bounds checks and
  // report end-of-input errors at that offset.
  tokens.push_back({TokenKind::End, source.size(), {}, 0.0});
  return tokens;
}

struct Function {
  std::string_view name;
  Op op;
  int arity;
};

// Names are matched exactly, so "Log" is unknown. Math.log compiles to Op::Log, which apply
// evaluates as log1p, while Math.ln is the natural logarithm.
constexpr Function kFunctions[] = {
    {"abs", Op::Abs, 1},   {"sqrt", Op::Sqrt, 1}, {"log10", Op::Log10, 1},
    {"ln", Op::Ln, 1},     {"log", Op::Log, 1},   {"pow", Op::Pow, 2},
    {"max", Op::Max, 2},   {"min", Op::Min, 2},
};

bool is_const(const Instruction& i) { return i.op == Op::Const; }

struct ConstantForm {
  Op binary;
  Op with_constant;
};
// Pairs each binary operator with its form that takes the right operand from the instruction's
// value instead of from the stack.
constexpr ConstantForm kConstantForms[] = {
    {Op::Add, Op::AddK}, {Op::Sub, Op::SubK}, {Op::Mul, Op::MulK}, {Op::Div, Op::DivK},
    {Op::Rem, Op::RemK}, {Op::Pow, Op::PowK}, {Op::Max, Op::MaxK}, {Op::Min, Op::MinK},
};

Op with_constant(Op binary) {
  for (const ConstantForm& f : kConstantForms) {
    if (f.binary == binary) return f.with_constant;
  }
  KEST_CHECK_MSG(false, "not a binary operator");
  return binary;
}

// Recursive descent over the tokens, emitting postfix code. The End token
// closes the list, so the position never runs past it.
class Compiler {
 public:
  Compiler(std::vector<Token> tokens, const ScriptParams& params)
      : tokens_(std::move(tokens)), params_(params) {}

  Result<std::vector<Instruction>> run() && {
    // After the top-level expression the next token must be End. A stray ')' gets its own message.
    KEST_TRY(expression());
    const Token& rest = peek();
    if (rest.kind == TokenKind::RParen) return script_error("unexpected ')'", rest.offset);
    if (rest.kind != TokenKind::End) {
      return script_error("unexpected '" + std::string(rest.text) + "' after the expression",
                          rest.offset);
    }
    return std::move(code_);
  }

 private:
  const Token& peek() const { return tokens_[pos_]; }
  // At End the position stays put, so further peeks and takes keep returning End.
  const Token& take() {
    const Token& t = tokens_[pos_];
    if (t.kind != TokenKind::End) ++pos_;
    return t;
  }
  Result<void> expect(TokenKind kind, std::string_view what) {
    const Token& t = peek();
    if (t.kind != kind) return script_error("expected " + std::string(what), t.offset);
    take();
    return ok();
  }

  // Left-associative: each operand is emitted before its operator, so a - b - c computes (a - b) -
  // c.
  Result<void> expression() {
    KEST_TRY(term());
    while (peek().kind == TokenKind::Plus || peek().kind == TokenKind::Minus) {
      const Op op = take().kind == TokenKind::Plus ? Op::Add : Op::Sub;
      KEST_TRY(term());
      emit_binary(op);
    }
    return ok();
  }

  // This layer sits below expression, so *, / and % bind tighter than + and -.
  Result<void> term() {
    KEST_TRY(unary());
    while (true) {
      const TokenKind k = peek().kind;
      Op op;
      if (k == TokenKind::Star) {
        op = Op::Mul;
      } else if (k == TokenKind::Slash) {
        op = Op::Div;
      } else if (k == TokenKind::Percent) {
        op = Op::Rem;
      } else {
        return ok();
      }
      take();
      KEST_TRY(unary());
      emit_binary(op);
    }
  }

  // A run of minus signs is read without recursion; two negations cancel
  // exactly, so only the parity is kept.
  Result<void> unary() {
    // "--x" emits no Neg and "---x" emits one. The operand is a primary, so -2 * 3 is (-2) * 3 and
    // the constant -2 is folded at once.
    size_t minuses = 0;
    while (peek().kind == TokenKind::Minus) {
      take();
      ++minuses;
    }
    KEST_TRY(primary());
    if (minuses % 2 == 1) emit_unary(Op::Neg);
    return ok();
  }

  Result<void> primary() {
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::Number:
        take();
        // A literal becomes a Const carrying the value from_chars parsed.
        code_.push_back({Op::Const, t.number});
        return ok();
      case TokenKind::LParen: {
        take();
        // Parentheses count one nesting level, reported at the offset of the '('.
        KEST_TRY(nested([&] { return expression(); }, t.offset));
        return expect(TokenKind::RParen, "')'");
      }
      case TokenKind::Ident:
        take();
        // _score compiles to Score, the only value read at run time.
        if (t.text == "_score") {
          code_.push_back({Op::Score, 0.0});
          return ok();
        }
        if (t.text == "Math") return call(t);
        // Parameters are looked up now and baked in as constants, so the program keeps no
        // reference to params. A parameter named _score or Math is shadowed by those checks.
        if (auto it = params_.find(std::string(t.text)); it != params_.end()) {
          code_.push_back({Op::Const, it->second});
          return ok();
        }
        return script_error("unknown identifier '" + std::string(t.text) +
                                "' (parameters are named without a prefix)",
                            t.offset);
      case TokenKind::End: return script_error("expected an expression", t.offset);
      default:
        return script_error("expected an expression, got '" + std::string(t.text) + "'",
                            t.offset);
    }
  }

  // "Math" has been read.
  Result<void> call(const Token& math) {
    KEST_TRY(expect(TokenKind::Dot, "'.' after Math"));
    const Token& name = peek();
    if (name.kind != TokenKind::Ident) return script_error("expected a function name", name.offset);
    take();
    const Function* f = nullptr;
    for (const Function& candidate : kFunctions) {
      if (candidate.name == name.text) f = &candidate;
    }
    if (f == nullptr) {
      return script_error("unknown function 'Math." + std::string(name.text) + "'", name.offset);
    }
    KEST_TRY(expect(TokenKind::LParen, "'(' after Math." + std::string(name.text)));
    // Each argument counts one nesting level, reported at the offset of the Math token.
    KEST_TRY(nested([&] { return expression(); }, math.offset));
    if (f->arity == 2) {
      KEST_TRY(expect(TokenKind::Comma, "',' between the arguments of Math." +
                                             std::string(name.text)));
      KEST_TRY(nested([&] { return expression(); }, math.offset));
    }
    KEST_TRY(expect(TokenKind::RParen, "')'"));
    // Emitted after both arguments, so the postfix order is first argument, second argument,
    // operator.
    if (f->arity == 2) {
      emit_binary(f->op);
    } else {
      emit_unary(f->op);
    }
    return ok();
  }

  template <typename F>
  Result<void> nested(F&& parse, size_t offset) {
    // Recursion in expression, term and primary passes only through nested, so this bound limits
    // the recursion depth. Runs of unary minus are iterative and need no guard.
    if (depth_ >= kMaxNestingDepth) {
      return script_error("expression nested deeper than " + std::to_string(kMaxNestingDepth) +
                              " levels",
                          offset);
    }
    ++depth_;
    Result<void> r = parse();
    --depth_;
    return r;
  }

  // Operands without _score are computed now, exactly as at search time.
  void emit_unary(Op op) {
    // The operand was just emitted, so code_ is not empty. Example: Math.sqrt(16) turns Const 16
    // into Const 4.
    if (is_const(code_.back())) {
      code_.back().value = apply(op, code_.back().value);
      return;
    }
    code_.push_back({op, 0.0});
  }
  void emit_binary(Op op) {
    const size_t n = code_.size();
    // Two constant operands fold into one: 2 * 3 leaves a single Const 6.
    if (n >= 2 && is_const(code_[n - 2]) && is_const(code_[n - 1])) {
      code_[n - 2].value = apply(op, code_[n - 2].value, code_[n - 1].value);
      code_.pop_back();
      return;
    }
    // A constant right operand fuses into a K form, keeping its value: _score * 2 becomes Score,
    // MulK 2. A constant left operand with a non-constant right operand takes the general push.
    if (is_const(code_[n - 1])) {
      code_[n - 1].op = with_constant(op);
      return;
    }
    code_.push_back({op, 0.0});
  }

  std::vector<Token> tokens_;
  const ScriptParams& params_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  std::vector<Instruction> code_;
};

// Simulates the stack height: Score and Const push one, two-operand stack ops pop one net, and
// unary and K ops leave it unchanged. Example: _score * 2 + _score / 3 compiles to Score, MulK,
// Score, DivK, Add, with heights 1, 1, 2, 2, 1, so it needs 2.
size_t stack_needed(std::span<const Instruction> program) {
  size_t depth = 0;
  size_t most = 0;
  for (const Instruction& i : program) {
    switch (i.op) {
      case Op::Score:
      case Op::Const: ++depth; break;
      case Op::Add:
      case Op::Sub:
      case Op::Mul:
      case Op::Div:
      case Op::Rem:
      case Op::Pow:
      case Op::Max:
      case Op::Min: --depth; break;
      case Op::Neg:
      case Op::Log:
      case Op::Log10:
      case Op::Sqrt:
      case Op::Abs:
      case Op::Ln:
      case Op::AddK:
      case Op::SubK:
      case Op::MulK:
      case Op::DivK:
      case Op::RemK:
      case Op::PowK:
      case Op::MaxK:
      case Op::MinK: break;
    }
    most = std::max(most, depth);
  }
  return most;
}

}  // namespace

double apply(Op op, double a) {
  switch (op) {
    case Op::Neg: return -a;
    // Log is log1p, so Math.log(0) is 0. Invalid inputs such as sqrt(-1) give NaN rather than an
    // error, at compile time as at run time.
    case Op::Log: return std::log1p(a);
    case Op::Log10: return std::log10(a);
    case Op::Sqrt: return std::sqrt(a);
    case Op::Abs: return std::fabs(a);
    case Op::Ln: return std::log(a);
    default: break;
  }
  KEST_CHECK_MSG(false, "not a unary operator");
  return 0.0;
}

float narrow_score(double v) noexcept { return to_f32(v); }

std::string invalid_score_message(double v) {
  std::string text;
  // Non-finite values get fixed names. Finite ones use the shortest round-trip form from to_chars,
  // which fits in 32 characters.
  if (std::isnan(v)) {
    text = "NaN";
  } else if (std::isinf(v)) {
    text = v > 0 ? "Infinity" : "-Infinity";
  } else {
    char buf[32];
    text.assign(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  return "script_score: script returned an invalid score [" + text +
         "]; a score must be finite and non-negative";
}

double apply(Op op, double a, double b) {
  switch (op) {
    case Op::Add:
    case Op::AddK: return a + b;
    case Op::Sub:
    case Op::SubK: return a - b;
    case Op::Mul:
    case Op::MulK: return a * b;
    case Op::Div:
    case Op::DivK: return a / b;
    case Op::Rem:
    // fmod keeps the sign of a, so -7 % 3 is -1. fmax and fmin return the other operand when one
    // is NaN.
    case Op::RemK: return std::fmod(a, b);
    case Op::Pow:
    case Op::PowK: return std::pow(a, b);
    case Op::Max:
    case Op::MaxK: return std::fmax(a, b);
    case Op::Min:
    case Op::MinK: return std::fmin(a, b);
    default: break;
  }
  KEST_CHECK_MSG(false, "not a binary operator");
  return 0.0;
}

Result<Expression> Expression::compile(std::string_view source, const ScriptParams& params) {
  // The length limit is checked before any tokenizing work.
  if (source.size() > kMaxSourceBytes) {
    return KestError::invalid_query("script_score: source of " + std::to_string(source.size()) +
                                    " bytes is longer than the limit of " +
                                    std::to_string(kMaxSourceBytes));
  }
  KEST_ASSIGN_OR_RETURN(std::vector<Token> tokens, tokenize(source));
  KEST_ASSIGN_OR_RETURN(std::vector<Instruction> program,
                        Compiler(std::move(tokens), params).run());
  // Measured once here. Callers of the span overload of eval must pass at least this many slots.
  const size_t stack = stack_needed(program);
  return Expression(std::move(program), stack);
}

// The top of the stack is held in acc; a push spills it, so the first push
// spills a value nobody reads and the stack never holds more than the
// program's depth.
double Expression::eval(double score, std::span<double> stack) const noexcept {
  double acc = 0.0;
  double* below = stack.data();
  const Instruction* i = program_.data();
  const Instruction* const end = i + program_.size();
  // Most scripts start from the score: one step less.
  if (i->op == Op::Score) {
    // The shortcut skips the first spill and advances below past the slot it would have written.
    // Later writes still stay below the measured depth.
    acc = score;
    ++below;
    ++i;
  }
  for (; i != end; ++i) {
    switch (i->op) {
      // A push spills the accumulator into the buffer and loads the new value.
      case Op::Score: *below++ = acc; acc = score; break;
      case Op::Const: *below++ = acc; acc = i->value; break;
      // Two-operand ops pop the left operand from the buffer while the accumulator holds the
      // right, so Sub computes left minus right.
      case Op::Add: acc = *--below + acc; break;
      case Op::Sub: acc = *--below - acc; break;
      case Op::Mul: acc = *--below * acc; break;
      case Op::Div:
      case Op::Rem:
      case Op::Pow:
      case Op::Max:
      case Op::Min: --below; acc = apply(i->op, *below, acc); break;
      case Op::Neg: acc = -acc; break;
      case Op::Log:
      case Op::Log10:
      case Op::Sqrt:
      case Op::Abs:
      case Op::Ln: acc = apply(i->op, acc); break;
      // K forms take the right operand from the instruction's constant, with no stack traffic.
      case Op::AddK: acc += i->value; break;
      case Op::SubK: acc -= i->value; break;
      case Op::MulK: acc *= i->value; break;
      case Op::DivK:
      case Op::RemK:
      case Op::PowK:
      case Op::MaxK:
      case Op::MinK: acc = apply(i->op, acc, i->value); break;
    }
  }
  return acc;
}

double Expression::eval(double score) const {
  // Allocates a fresh buffer of the measured depth on every call. Repeated evaluation can reuse
  // one buffer through the span overload.
  std::vector<double> stack(stack_size_);
  return eval(score, stack);
}

}  // namespace kest::query::script_score
