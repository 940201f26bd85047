/*
 * Implements deep copy and diagnostic text for span expressions by visiting the node variant with
 * one lambda per alternative. Both walk the owned children of span_not and span_first recursively,
 * so the recursion goes as deep as the expression is nested.
 */
#include "query/parser/span_expression.h"

#include "core/json.h"
#include "query/parser/overloaded.h"

namespace kest::query {

using detail::Overloaded;

// SpanTerm and SpanNear hold only strings, a vector and scalars, so they are copied by value;
// SpanNot and SpanFirst own their children through unique_ptr, which cannot be copied, so each
// child is cloned and newly allocated.
SpanExpression SpanExpression::clone() const {
  return std::visit(
      Overloaded{
          [](const SpanTerm& n) { return SpanExpression{n}; },
          [](const SpanNear& n) { return SpanExpression{n}; },
          [](const SpanNot& n) {
            // Dereferences both children without a check, relying on include and exclude never
            // being null.
            return SpanExpression{SpanNot{std::make_unique<SpanExpression>(n.include->clone()),
                                          std::make_unique<SpanExpression>(n.exclude->clone())}};
          },
          [](const SpanFirst& n) {
            return SpanExpression{
                SpanFirst{std::make_unique<SpanExpression>(n.match->clone()), n.end}};
          },
      },
      node);
}

// Builds one string; term values go through json::write_string, so they appear quoted and escaped
// as JSON, and nested clauses come from their own display().
std::string SpanExpression::display() const {
  std::string out;
  std::visit(Overloaded{
                 [&](const SpanTerm& n) {
                   out += "span_term(" + n.field + ": ";
                   json::write_string(n.value, out);
                   out += ')';
                 },
                 [&](const SpanNear& n) {
                   out += "span_near(" + n.field + ": [";
                   for (size_t i = 0; i < n.terms.size(); ++i) {
                     if (i > 0) out += ", ";
                     json::write_string(n.terms[i], out);
                   }
                   // For example, span_near(body: ["quick", "fox"], slop: 2, in_order: false).
                   out += "], slop: " + std::to_string(n.slop) +
                          ", in_order: " + (n.in_order ? "true" : "false") + ')';
                 },
                 [&](const SpanNot& n) {
                   out += "span_not(include: " + n.include->display() +
                          ", exclude: " + n.exclude->display() + ')';
                 },
                 [&](const SpanFirst& n) {
                   out += "span_first(match: " + n.match->display() +
                          ", end: " + std::to_string(n.end) + ')';
                 },
             },
             node);
  return out;
}

}  // namespace kest::query
