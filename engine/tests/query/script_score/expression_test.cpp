/*
 * Tests the script_score expression compiler. Each value case compiles a source string against one
 * fixed parameter set, evaluates it for a given _score, and compares the result exactly, with NaN
 * matching NaN and -0 kept apart from +0. Refused sources must fail with ErrorKind::InvalidQuery
 * and a message that is the "script_score: " prefix followed by the case's text. The nesting and
 * length limits are probed exactly at the limit and one step past it. A last test reads the
 * compiled program to show that constant subexpressions collapse into single constant-operand
 * instructions that give the same results as the unfolded forms.
 */
#include "query/script_score/expression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kest::query::script_score {
namespace {

// kNaN serves two roles: it is the expected value meaning "any NaN", and it is what eval returns
// when compilation fails.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every compile sees these parameters. "params" is itself a parameter name, which is why
// "params.factor" is refused rather than looked up. "zero" gives a division by a named zero
// instead of a literal one.
ScriptParams params() { return ScriptParams{{"factor", 2.0}, {"params", 5.0}, {"zero", 0.0}}; }

// Compiles and evaluates in one step. On a compile failure it records a failure with the error's
// display text and returns NaN, so the caller's comparison fails too unless the case expected NaN.
double eval(std::string_view source, double score) {
  Result<Expression> e = Expression::compile(source, params());
  EXPECT_TRUE(e.has_value()) << source << ": " << e.error().display();
  return e ? e->eval(score) : kNaN;
}

// Same value, NaN matching NaN and -0 told apart from +0.
void expect_same(double got, double want, std::string_view source) {
  // NaN never compares equal to itself, so a NaN expectation is only checked with isnan.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << source << " gave " << got;
    return;
  }
  EXPECT_EQ(got, want) << source;
  // EXPECT_EQ treats -0 and +0 as equal, so the sign bit is compared on its own. This is what
  // separates "_score / 0" (+inf) from "_score / -0" (-inf).
  EXPECT_EQ(std::signbit(got), std::signbit(want)) << source;
}

TEST(ScriptExpression, Values) {
  struct Case {
    const char* source;
    double score;
    double value;
  };
  // Cases with score 0 do not read _score. Math.log is ln(1 + a), so at 1 it gives ln 2, while
  // Math.ln(0) gives -inf. % keeps the sign of the left operand: -7 % 3 is -1 and 7.5 % -2 is 1.5.
  // Math.max and Math.min return the other argument when one is NaN, but + propagates NaN. The
  // repeats that build the NaN from _score check the same outcomes when nothing can be folded at
  // compile time.
  const Case cases[] = {
      {"_score", 1.5, 1.5},
      {"_score * 2", 1.5, 3.0},
      {"factor * _score", 1.5, 3.0},
      {"1 + 2 * 3", 0, 7},
      {"(1 + 2) * 3", 0, 9},
      {"10 - 4 - 3", 0, 3},          // left to right
      {"24 / 4 / 3", 0, 2},
      {"2.5 + .5 + 2.", 0, 5},
      {"_score / 0", 3, kInf},
      {"_score / -0", 3, -kInf},
      {"_score % 0", 3, kNaN},
      {"_score / zero", 3, kInf},
      {"-7 % 3", 0, -1},
      {"7.5 % -2", 0, 1.5},
      {"--5", 0, 5},                 // negations cancel
      {"-_score", 2, -2},
      {"- - -_score", 2, -2},
      {"Math.log(_score)", 1, std::log(2.0)},  // ln(1 + a)
      {"Math.ln(_score)", 0, -kInf},
      {"Math.ln(_score)", std::exp(1.0), 1},
      {"Math.log10(1000)", 0, 3},
      {"Math.sqrt(_score)", 9, 3},
      {"Math.abs(-_score)", 4, 4},
      {"Math.pow(_score, 3)", 2, 8},
      {"Math.max(Math.sqrt(-1), 2)", 0, 2},
      {"Math.min(2, Math.sqrt(-1))", 0, 2},
      {"Math.sqrt(-1) + 2", 0, kNaN},
      // The same with the NaN made while scoring, on either side.
      {"Math.max(Math.sqrt(_score - 2), 2)", 1, 2},
      {"Math.min(2, Math.sqrt(_score - 2))", 1, 2},
      {"Math.sqrt(_score - 2) + 2", 1, kNaN},
      {"_score / (_score - 1)", 1, kInf},
      {"_score % (_score - 1)", 1, kNaN},
      {"Math.max(_score, factor) * params", 1, 10},
      {" \t_score\n*\r2 ", 4, 8},
      {"0 / 0", 0, kNaN},
      {"_score / (1 - 1)", 5, kInf},
  };
  // Each case compiles its source again from scratch; no compiled expression is shared between
  // cases.
  for (const Case& c : cases) expect_same(eval(c.source, c.score), c.value, c.source);
}

TEST(ScriptExpression, RefusesWhatItCannotEvaluate) {
  struct Case {
    const char* source;
    const char* message;
  };
  // Offsets are byte positions where the error is detected. "_score +" fails at 8, its end. "1e3"
  // shows that exponents are not number syntax: the number ends at offset 1 and "e3" is trailing
  // text. A leading '+' is refused even though a leading '-' is accepted.
  const Case cases[] = {
      {"", "expected an expression at offset 0"},
      {"   ", "expected an expression at offset 3"},
      {"_score +", "expected an expression at offset 8"},
      {"unknown * _score",
       "unknown identifier 'unknown' (parameters are named without a prefix) at offset 0"},
      {"params.factor * _score", "unexpected '.' after the expression at offset 6"},
      {"doc['price'].value", "unexpected character '[' at offset 3"},
      {"doc.price", "unknown identifier 'doc' (parameters are named without a prefix) at offset 0"},
      {"_score[0]", "unexpected character '[' at offset 6"},
      {"_score \xC3\xA9", "unexpected byte 0xC3 at offset 7"},
      {"Math.foo(2) + 3", "unknown function 'Math.foo' at offset 5"},
      {"Math.sqrt", "expected '(' after Math.sqrt at offset 9"},
      {"Math(2)", "expected '.' after Math at offset 4"},
      {"Math.pow(2)", "expected ',' between the arguments of Math.pow at offset 10"},
      {"Math.abs(1, 2)", "expected ')' at offset 10"},
      {"(1 + 2", "expected ')' at offset 6"},
      {"1 + 2)", "unexpected ')' at offset 5"},
      {"2 3", "unexpected '3' after the expression at offset 2"},
      {"1e3", "unexpected 'e3' after the expression at offset 1"},
      {"1.2.3", "malformed number '1.2.3' at offset 0"},
      {".", "malformed number '.' at offset 0"},
      {"* 2", "expected an expression, got '*' at offset 0"},
      {"+2", "expected an expression, got '+' at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Result<Expression> e = Expression::compile(c.source, params());
    // ASSERT ends the whole test at the first source that compiles, so error() is only ever read
    // from a failed result.
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(e.error().message(), std::string("script_score: ") + c.message);
  }
}

TEST(ScriptExpression, NestingAndLengthLimits) {
  // kMaxNestingDepth parentheses around _score still compile and evaluate. One more fails at
  // offset kMaxNestingDepth, the index of the extra '('. The message names 64 levels, which ties
  // kMaxNestingDepth to 64.
  const std::string at_limit = std::string(kMaxNestingDepth, '(') + "_score" +
                               std::string(kMaxNestingDepth, ')');
  EXPECT_EQ(eval(at_limit, 4), 4);
  const std::string deeper = "(" + at_limit + ")";
  Result<Expression> e = Expression::compile(deeper, params());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "script_score: expression nested deeper than 64 levels at offset " +
                                     std::to_string(kMaxNestingDepth));
  // Function arguments count as nesting too.
  std::string calls = "_score";
  // The loop runs kMaxNestingDepth + 1 times, so the calls nest one level past the limit.
  for (size_t i = 0; i <= kMaxNestingDepth; ++i) calls = "Math.abs(" + calls + ")";
  EXPECT_FALSE(Expression::compile(calls, params()).has_value());
  // A long run of minus signs needs no depth at all.
  EXPECT_EQ(eval(std::string(10000, '-') + "_score", 3), 3);

  // The source is exactly kMaxSourceBytes long: a '1' followed by spaces, so it parses as the
  // constant 1. One extra trailing space makes it 16385 bytes and triggers the length message,
  // which ties kMaxSourceBytes to 16384.
  std::string longest(kMaxSourceBytes, ' ');
  longest[0] = '1';
  EXPECT_EQ(eval(longest, 0), 1);
  e = Expression::compile(longest + " ", params());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "script_score: source of 16385 bytes is longer than the limit of "
                                 "16384");
}

TEST(ScriptExpression, ConstantsAreFoldedAtCompileTime) {
  // With factor 2, (factor + 1) folds to 3 and Math.log10(100) folds to 2. That leaves three
  // instructions: load the score, MulK 3, AddK 2. eval(2) is 2 * 3 + 2 = 8.
  const Expression e = Expression::compile("_score * (factor + 1) + Math.log10(100)", params())
                           .value();
  ASSERT_EQ(e.program().size(), 3u);  // score, times 3, plus 2
  EXPECT_EQ(e.program()[1].op, Op::MulK);
  EXPECT_EQ(e.program()[1].value, 3.0);
  EXPECT_EQ(e.program()[2].op, Op::AddK);
  EXPECT_EQ(e.program()[2].value, 2.0);
  EXPECT_EQ(e.eval(2.0), 8.0);
  // Every operator with a constant right operand, against the general form.
  for (const char* op : {"+", "-", "*", "/", "%"}) {
    for (double k : {0.0, 2.5, -3.0}) {
      const std::string with_k = "_score " + std::string(op) + " " + std::to_string(k);
      const std::string general = "_score " + std::string(op) + " (_score * 0 + " +
                                  std::to_string(k) + ")";
      for (double q : {7.0, -7.0, 0.0}) {
        expect_same(eval(with_k, q), eval(general, q), with_k);
      }
    }
  }
  // The two-argument functions are checked the same way, with a literal second argument against
  // one built from _score.
  for (const char* f : {"pow", "max", "min"}) {
    const std::string with_k = "Math." + std::string(f) + "(_score, 2)";
    const std::string general = "Math." + std::string(f) + "(_score, _score * 0 + 2)";
    expect_same(eval(with_k, 3.0), eval(general, 3.0), with_k);
  }
  // 2^10 - 24 folds to 1000 as a single instruction. eval ignores its score argument, and one
  // stack slot is enough.
  const Expression constant = Expression::compile("Math.pow(2, 10) - 24", params()).value();
  ASSERT_EQ(constant.program().size(), 1u);
  EXPECT_EQ(constant.eval(123.0), 1000.0);
  EXPECT_EQ(constant.stack_size(), 1u);
}

}  // namespace
}  // namespace kest::query::script_score
