#pragma once

// The parsed form of the span clauses (span_term, span_near, span_not,
// span_first). A span_near holds the terms of one field rather than nested
// expressions; span_not and span_first own theirs, nested to any depth the
// parser admits.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kest::query {

struct SpanExpression {
  struct SpanTerm {
    std::string field;
    std::string value;
  };
  struct SpanNear {
    std::string field;
    std::vector<std::string> terms;  // clause order
    uint32_t slop = 0;
    bool in_order = true;
  };
  struct SpanNot {
    std::unique_ptr<SpanExpression> include;  // never null
    std::unique_ptr<SpanExpression> exclude;  // never null
  };
  struct SpanFirst {
    std::unique_ptr<SpanExpression> match;  // never null
    uint32_t end = 0;
  };

  // Alternatives in their fixed tag order.
  using Node = std::variant<SpanTerm, SpanNear, SpanNot, SpanFirst>;

  Node node;

  // Deep copy: the copy shares nothing with its source.
  SpanExpression clone() const;
  // Compact diagnostic text naming every field, e.g.
  // span_first(match: span_term(title: "fox"), end: 3).
  std::string display() const;
};

}  // namespace kest::query
