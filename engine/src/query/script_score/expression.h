#pragma once

// The expression language of script_score: numbers, _score, parameters by
// bare name, + - * / % with the usual precedence, unary minus, parentheses
// and the functions Math.abs, Math.sqrt, Math.log10, Math.ln, Math.log
// (ln(1 + a)), Math.pow, Math.max and Math.min. Values are 64-bit floats
// with IEEE arithmetic; the scorer narrows the result to a 32-bit score and
// refuses one that is NaN, infinite or negative.
//
// A source is compiled once per search into a postfix program over a small
// value stack whose top lives in a register, with parameters and every
// subexpression free of _score folded into constants and constant right
// operands held in their operator's instruction, so that "_score * 2 + 1"
// is three steps and a document costs no call, lookup or allocation. What the language cannot evaluate is refused at
// compile time with InvalidQuery "script_score: ... at offset N" rather than
// scored as 0: a script that silently scores every document 0 (a misspelled
// parameter, "params.x", "doc['f'].value") reads as a working query.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "query/parser/scoring_expression.h"

namespace kest::query::script_score {

// Longest source accepted, in bytes.
inline constexpr size_t kMaxSourceBytes = 16 * 1024;
// Deepest nesting of parentheses and function arguments.
inline constexpr size_t kMaxNestingDepth = 64;

enum class Op : uint8_t {
  Score,  // push the inner score
  Const,  // push value
  Add,
  Sub,
  Mul,
  Div,  // IEEE: a divisor of 0 gives an infinity or NaN, which the scorer refuses
  Rem,  // C fmod: NaN for a divisor of 0
  Neg,
  Log,  // ln(1 + a)
  Log10,
  Sqrt,
  Abs,
  Ln,
  Pow,
  Max,  // IEEE maxNum: a NaN operand is ignored
  Min,
  // The binary operators with a constant right operand held in the
  // instruction, in the same order.
  AddK,
  SubK,
  MulK,
  DivK,
  RemK,
  PowK,
  MaxK,
  MinK,
};

struct Instruction {
  Op op = Op::Const;
  double value = 0.0;  // Const and the operators with a constant operand
};

class Expression {
 public:
  // Compiles the source with the parameters' values. InvalidQuery
  // "script_score: ..." for a source longer than kMaxSourceBytes, and with
  // the byte offset for a character that starts no token, a malformed
  // number, an unknown identifier or function, a missing operand, ")" or
  // ",", tokens left after the expression, and nesting deeper than
  // kMaxNestingDepth.
  static Result<Expression> compile(std::string_view source, const ScriptParams& params);

  // Values the evaluation stack must hold.
  size_t stack_size() const noexcept { return stack_size_; }
  std::span<const Instruction> program() const noexcept { return program_; }

  // The value for an inner score. REQUIRES: stack.size() >= stack_size().
  double eval(double score, std::span<double> stack) const noexcept;

  // The one-off form, for tests and explanations.
  double eval(double score) const;

 private:
  Expression(std::vector<Instruction> program, size_t stack_size)
      : program_(std::move(program)), stack_size_(stack_size) {}

  std::vector<Instruction> program_;
  size_t stack_size_ = 0;
};

// v as a 32-bit score: the nearest float, an infinity beyond the float range.
float narrow_score(double v) noexcept;

// The search failure for a script value that is no score (NaN, infinite or
// negative): "script_score: script returned an invalid score [NaN]; a score
// must be finite and non-negative", the value written as NaN, Infinity,
// -Infinity or its shortest text ("-1", "1e+300").
std::string invalid_score_message(double v);

// The operators applied to 64-bit values, as the program evaluates them (an
// operator with a constant operand as its plain form).
double apply(Op op, double a);
double apply(Op op, double a, double b);

}  // namespace kest::query::script_score
