// Bound queries against a small index, per segment, compared with a
// brute-force evaluation of the query's formulas over the documents'
// contents.
//
// Scores compare exactly. Every sum the engine forms has at most two operands
// whose order the engine chooses (WAND orders clauses by their bounds, a
// conjunction by cost): generated bools hold at most two scoring clauses and
// dis_max at most two queries, and a multi-term match uses rare terms of
// which no document holds more than two. a + b == b + a in IEEE arithmetic,
// and the model adds nested sums in the tree's own structure.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "analysis/analyzer.h"
#include "core/json.h"
#include "inverted/norms.h"
#include "list_supplier.h"
#include "query/bind/bind.h"
#include "query/bind/segment_plan.h"
#include "query/parser/parser.h"
#include "scoring/bm25_weight.h"
#include "scoring/printers.h"
#include "scoring/top_docs_collector.h"
#include "support/test_support.h"
#include "test_index.h"

namespace kest::query {
namespace {

using testing::best_k;
using testing::collect_top_k;
using testing::Hit;
using testing::ModelDoc;
using testing::TestDoc;
using testing::TestIndex;
using E = ScoringExpression;
using Matches = std::map<DocId, float>;

const std::vector<std::string> kCommon = {"alpha", "beta", "gamma", "delta", "eps", "zeta"};
const std::vector<std::string> kRare = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"};
const std::vector<std::string> kTags = {"New York", "paris", "Oslo", "san jose"};

// ---- The index ----------------------------------------------------------

std::vector<std::string> random_title(std::mt19937_64& rng, size_t fixed_length) {
  std::vector<std::string> title;
  // Skewed towards the first words, so that some lists are long.
  std::geometric_distribution<size_t> word(0.45);
  const size_t length =
      fixed_length > 0 ? fixed_length : std::uniform_int_distribution<size_t>(0, 9)(rng);
  for (size_t i = 0; i < length; ++i) title.push_back(kCommon[word(rng) % kCommon.size()]);
  if (length == 0) return title;
  // At most two distinct rare terms per document.
  std::vector<std::string> rare = kRare;
  std::shuffle(rare.begin(), rare.end(), rng);
  const size_t n_rare = std::uniform_int_distribution<size_t>(0, 2)(rng);
  for (size_t i = 0; i < n_rare && title.size() > i; ++i) title[i] = rare[i];
  return title;
}

std::vector<TestDoc> random_segment(std::mt19937_64& rng, size_t docs, size_t fixed_length,
                                    bool comments) {
  std::vector<TestDoc> out;
  for (size_t i = 0; i < docs; ++i) {
    TestDoc d;
    d.title = random_title(rng, fixed_length);
    if (std::bernoulli_distribution(0.7)(rng)) {
      d.tag = kTags[std::uniform_int_distribution<size_t>(0, kTags.size() - 1)(rng)];
    }
    if (comments) {
      for (int c = std::uniform_int_distribution<int>(0, 3)(rng); c > 0; --c) {
        d.comments.push_back(random_title(rng, 0));
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Variable lengths with lists longer than a posting block; every title of
// length 3 (one norm byte: the uniform-length scorer); nested children; a
// single document.
std::vector<std::vector<TestDoc>> random_index(std::mt19937_64& rng) {
  return {random_segment(rng, 700, 0, false), random_segment(rng, 60, 3, false),
          random_segment(rng, 50, 0, true), random_segment(rng, 1, 0, false)};
}

// ---- The model ----------------------------------------------------------

class Model {
 public:
  explicit Model(const TestIndex& index) : index_(index) {}

  Matches eval(const E& e, size_t seg, Scoring scoring) const {
    return std::visit([&](const auto& n) { return node(n, seg, scoring); }, e.node);
  }

 private:
  // BM25 of one term as the engine scores it: from the tf table when the
  // segment's non-zero norm bytes are all one value (or the field keeps none),
  // else with the document's own norm byte.
  Matches term(const std::string& field, const std::string& value, size_t seg,
               Scoring scoring) const {
    uint32_t n = 0;
    for (size_t s = 0; s < index_.segment_count(); ++s) {
      for (const ModelDoc& d : index_.docs(s)) n += holds(d, field, value) > 0 ? 1u : 0u;
    }
    const scoring::FieldStats stats = index_.store().field_stats(field);
    const scoring::Bm25Weight w =
        scoring::Bm25Weight::for_term(stats.doc_count, n, stats.avg_length);
    const std::vector<ModelDoc>& docs = index_.docs(seg);
    std::set<uint8_t> distinct;
    bool has_norms = false;
    for (DocId d = 0; d < docs.size(); ++d) {
      if (const auto b = index_.norm(seg, field, d)) {
        has_norms = true;
        if (*b != 0) distinct.insert(*b);
      }
    }
    std::optional<scoring::UniformBm25> uniform;
    if (!has_norms) uniform = scoring::UniformBm25::build(w.weight, stats.avg_length, 1);
    if (distinct.size() == 1) {
      uniform = scoring::UniformBm25::build(w.weight, stats.avg_length,
                                           inverted::norms::decode_norm(*distinct.begin()));
    }
    Matches out;
    for (DocId d = 0; d < docs.size(); ++d) {
      const uint32_t tf = holds(docs[d], field, value);
      if (tf == 0) continue;
      if (scoring == Scoring::Filter) {
        out[d] = 1.0f;
      } else {
        out[d] = uniform ? uniform->score(tf) : w.score(tf, index_.norm(seg, field, d).value_or(0));
      }
    }
    return out;
  }

  static uint32_t holds(const ModelDoc& d, const std::string& field, const std::string& value) {
    const auto f = d.fields.find(field);
    if (f == d.fields.end()) return 0;
    const auto t = f->second.find(value);
    return t == f->second.end() ? 0 : t->second;
  }

  // A disjunction of term queries scored by the sum of the matching ones.
  Matches any_of(const std::string& field, const std::vector<std::string>& values, size_t seg,
                 Scoring scoring) const {
    Matches out;
    for (const std::string& v : values) {
      for (const auto& [d, s] : term(field, v, seg, scoring)) {
        auto [it, fresh] = out.emplace(d, s);
        if (!fresh) it->second += s;
      }
    }
    return out;
  }

  Matches all_docs(size_t seg) const {
    Matches out;
    for (DocId d = 0; d < index_.docs(seg).size(); ++d) out[d] = 1.0f;
    return out;
  }

  Matches node(const E::Term& n, size_t seg, Scoring s) const {
    return term(n.field, n.value, seg, s);
  }
  Matches node(const E::Terms& n, size_t seg, Scoring s) const {
    return any_of(n.field, n.values, seg, s);
  }
  Matches node(const E::Match& n, size_t seg, Scoring s) const {
    // Keyword values are indexed whole, so their query text is one term.
    const std::string name = n.analyzer ? *n.analyzer : n.field == "tag" ? "keyword" : "standard";
    std::vector<std::string> tokens;
    for (const auto& t : index_.store().analyzers().get(name).value()->analyze(n.query)) {
      tokens.push_back(t.text);
    }
    return any_of(n.field, tokens, seg, s);
  }
  Matches node(const E::MultiMatch& n, size_t seg, Scoring s) const {
    std::vector<Matches> per_field;
    for (const std::string& f : n.fields)
      per_field.push_back(node(E::Match{f, n.query, n.analyzer}, seg, s));
    return dis_max(per_field, n.tie_breaker);
  }
  Matches node(const E::Bool& n, size_t seg, Scoring s) const {
    std::vector<Matches> must, should, must_not, filter;
    for (const E& c : n.must) must.push_back(eval(c, seg, s));
    for (const E& c : n.should) should.push_back(eval(c, seg, s));
    for (const E& c : n.must_not) must_not.push_back(eval(c, seg, Scoring::Filter));
    for (const E& c : n.filter) filter.push_back(eval(c, seg, Scoring::Filter));
    if (must.empty() && should.empty() && filter.empty()) filter.push_back(all_docs(seg));
    const bool scores = s == Scoring::Scores;
    const uint32_t m = n.minimum_should_match.value_or(0);
    const size_t required = must.size() + filter.size();
    Matches out;
    for (DocId d = 0; d < index_.docs(seg).size(); ++d) {
      auto in = [d](const Matches& x) { return x.count(d) > 0; };
      if (!std::all_of(must.begin(), must.end(), in)) continue;
      if (!std::all_of(filter.begin(), filter.end(), in)) continue;
      if (std::any_of(must_not.begin(), must_not.end(), in)) continue;
      uint32_t matched = 0;
      float should_sum = 0.0f;
      for (const Matches& x : should) {
        if (!in(x)) continue;
        ++matched;
        should_sum += x.at(d);
      }
      if (matched < (required == 0 ? std::max<uint32_t>(m, 1) : m)) continue;
      if (required == 0) {
        out[d] = should_sum;
        continue;
      }
      float req = 0.0f;
      for (const Matches& x : must) req += x.at(d);
      if (required == 1 && filter.size() == 1 && !scores) req = filter[0].at(d);
      out[d] = scores ? req + should_sum : req;
    }
    return out;
  }
  static Matches dis_max(const std::vector<Matches>& queries, float tie) {
    std::map<DocId, std::vector<float>> per_doc;
    for (const Matches& q : queries) {
      for (const auto& [d, s] : q) per_doc[d].push_back(s);
    }
    Matches out;
    for (const auto& [d, scores] : per_doc) {
      const float best = *std::max_element(scores.begin(), scores.end());
      float rest = 0.0f;
      bool skipped = false;
      for (float x : scores) {
        if (x == best && !skipped) {
          skipped = true;
          continue;
        }
        rest += x;
      }
      out[d] = best + tie * rest;
    }
    return out;
  }
  Matches node(const E::DisMax& n, size_t seg, Scoring s) const {
    std::vector<Matches> queries;
    for (const E& q : n.queries) queries.push_back(eval(q, seg, s));
    return dis_max(queries, n.tie_breaker);
  }
  Matches node(const E::ConstantScore& n, size_t seg, Scoring) const {
    Matches out = eval(*n.filter, seg, Scoring::Filter);
    for (auto& [d, score] : out) score = n.boost;
    return out;
  }
  Matches node(const E::Boost& n, size_t seg, Scoring s) const {
    Matches out = eval(*n.query, seg, s);
    for (auto& [d, score] : out) score *= n.boost;
    return out;
  }
  Matches node(const E::Boosting& n, size_t seg, Scoring s) const {
    Matches out = eval(*n.positive, seg, s);
    const Matches negative = eval(*n.negative, seg, Scoring::Filter);
    for (auto& [d, score] : out) {
      if (negative.count(d) > 0) score *= n.negative_boost;
    }
    return out;
  }
  // Integer bounds on the one column, "n".
  Matches node(const E::Range& n, size_t seg, Scoring) const {
    EXPECT_EQ(n.field, "n");
    const auto bound = [](const std::optional<RangeBound>& b) -> std::optional<int64_t> {
      if (!b) return std::nullopt;
      return std::get<int64_t>(b->value);
    };
    const auto gte = bound(n.gte), gt = bound(n.gt), lte = bound(n.lte), lt = bound(n.lt);
    Matches out;
    const std::vector<ModelDoc>& docs = index_.docs(seg);
    for (DocId d = 0; d < docs.size(); ++d) {
      if (!docs[d].n) continue;
      const int64_t v = *docs[d].n;
      if ((gte && v < *gte) || (gt && v <= *gt) || (lte && v > *lte) || (lt && v >= *lt)) continue;
      out[d] = 1.0f;
    }
    return out;
  }
  Matches node(const E::MatchAll&, size_t seg, Scoring) const { return all_docs(seg); }
  Matches node(const E::MatchNone&, size_t, Scoring) const { return {}; }
  template <typename Other>
  Matches node(const Other&, size_t, Scoring) const {
    ADD_FAILURE() << "the generator makes no such node";
    return {};
  }

  const TestIndex& index_;
};

// ---- Random queries -----------------------------------------------------

class QueryGenerator {
 public:
  explicit QueryGenerator(std::mt19937_64& rng) : rng_(rng) {}

  // JSON text of a random query; pruned_exact says whether pruning keeps
  // every score bit for bit (a dis_max that adds a tie_breaker share of a
  // second score computes it from a rounded sum once WAND prunes).
  std::string query(int depth, bool& pruned_exact) {
    if (depth == 0 || pick(3) == 0) return leaf(pruned_exact);
    switch (pick(4)) {
      case 0:
        return bool_query(depth, pruned_exact);
      case 1: {
        const int n = static_cast<int>(pick(3));
        const float tie = std::vector<float>{0.0f, 0.5f, 1.0f}[pick(3)];
        if (n == 2 && tie != 0.0f) pruned_exact = false;
        std::string out = R"({"dis_max": {"tie_breaker": )" + num(tie) + R"(, "queries": [)";
        for (int i = 0; i < n; ++i) out += (i ? ", " : "") + query(depth - 1, pruned_exact);
        return out + "]" + maybe_boost() + "}}";
      }
      case 2:
        return R"({"constant_score": {"filter": )" + query(depth - 1, pruned_exact) +
               R"(, "boost": )" + num(std::vector<float>{0.0f, 1.0f, 2.5f}[pick(3)]) + "}}";
      default:
        return R"({"boosting": {"positive": )" + query(depth - 1, pruned_exact) +
               R"(, "negative": )" + query(depth - 1, pruned_exact) + R"(, "negative_boost": )" +
               num(std::vector<float>{0.0f, 0.5f, 2.0f}[pick(3)]) + "}}";
    }
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  static std::string num(float f) {
    std::ostringstream s;
    s << f;
    return s.str();
  }
  std::string maybe_boost() {
    switch (pick(4)) {
      case 0:
        return R"(, "boost": 2)";
      case 1:
        return R"(, "boost": 0.5)";
      default:
        return "";
    }
  }
  std::string word() { return kCommon[pick(kCommon.size())]; }
  std::string quoted(const std::string& s) { return "\"" + s + "\""; }
  // Up to two common words, or up to four distinct rare ones.
  std::vector<std::string> words() {
    std::vector<std::string> out;
    if (pick(2) == 0) {
      for (size_t i = pick(3); i > 0; --i) out.push_back(word());
    } else {
      std::vector<std::string> rare = kRare;
      std::shuffle(rare.begin(), rare.end(), rng_);
      out.assign(rare.begin(), rare.begin() + static_cast<long>(pick(5)));
    }
    return out;
  }
  std::string leaf(bool& pruned_exact) {
    switch (pick(9)) {
      case 0:
        return R"({"term": {"title": )" + quoted(pick(2) ? word() : kRare[pick(8)]) + "}}";
      case 1:
        return R"({"term": {"tag": )" + quoted(kTags[pick(kTags.size())]) + "}}";
      case 2: {
        std::string list;
        for (const std::string& w : words()) list += (list.empty() ? "" : ", ") + quoted(w);
        return R"({"terms": {"title": [)" + list + "]}}";
      }
      case 3: {
        std::string text;
        for (const std::string& w : words()) text += (text.empty() ? "" : " ") + w;
        // Capitals and punctuation are for the analyzer to drop.
        if (!text.empty() && pick(2) == 0) text[0] = static_cast<char>(text[0] - 'a' + 'A');
        if (pick(4) == 0) text += " ...";
        return R"({"match": {"title": )" + quoted(text) + "}}";
      }
      case 4: {
        // The stored value, a lower-cased one that a keyword never holds, or
        // the value split by an explicit analyzer.
        const std::string tag = kTags[pick(kTags.size())];
        switch (pick(3)) {
          case 0:
            return R"({"match": {"tag": )" + quoted(tag) + "}}";
          case 1:
            return R"({"match": {"tag": "new york"}})";
          default:
            return R"({"match": {"tag": {"query": )" + quoted(tag) +
                   R"(, "analyzer": "standard"}}})";
        }
      }
      case 5: {
        const float tie = pick(2) ? 0.0f : 1.0f;
        if (tie != 0.0f) pruned_exact = false;
        return R"({"multi_match": {"query": )" + quoted(pick(2) ? word() : "paris") +
               R"(, "fields": ["title", "tag"], "tie_breaker": )" + num(tie) + "}}";
      }
      case 6:
        return R"({"match_all": {}})";
      case 7:
        return R"({"match_none": {}})";
      default:
        return R"({"term": {"comments.text": )" + quoted(word()) + "}}";
    }
  }
  std::string bool_query(int depth, bool& pruned_exact) {
    const size_t scoring = pick(3);  // must + should
    const size_t must = pick(scoring + 1);
    std::string out = R"({"bool": {)";
    auto list = [&](const char* key, size_t n) {
      out += std::string(out.back() == '{' ? "" : ", ") + "\"" + key + "\": [";
      for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + query(depth - 1, pruned_exact);
      out += "]";
    };
    list("must", must);
    list("should", scoring - must);
    list("filter", pick(3));
    list("must_not", pick(3));
    if (pick(2) == 0) out += R"(, "minimum_should_match": )" + std::to_string(pick(3));
    return out + maybe_boost() + "}}";
  }

  std::mt19937_64& rng_;
};

std::vector<Hit> as_hits(const Matches& m) {
  std::vector<Hit> out;
  for (const auto& [d, s] : m) out.push_back({d, s});
  return out;
}

std::vector<DocId> docs_of(const std::vector<Hit>& hits) {
  std::vector<DocId> out;
  for (const Hit& h : hits) out.push_back(h.doc);
  return out;
}

// Every document the bound query matches in the segment, with its score.
std::vector<Hit> run(const BoundQuery& q, const segment::SegmentReader& reader) {
  auto supplier = q.scorer_supplier(reader);
  EXPECT_TRUE(supplier.has_value()) << supplier.error().display();
  if (!supplier.has_value() || *supplier == nullptr) return {};
  auto scorer = std::move(**supplier).scorer();
  EXPECT_TRUE(scorer.has_value()) << scorer.error().display();
  return scoring::testing::drain(**scorer);
}

TEST(IndexDifferential, BoundQueriesMatchAndScoreLikeTheModel) {
  for (uint64_t seed : kest::testing::test_seeds(3)) {
    std::mt19937_64 rng(seed);
    TestIndex index(random_index(rng));
    const Model model(index);
    QueryGenerator gen(rng);
    for (int i = 0; i < 150; ++i) {
      bool pruned_exact = true;
      const std::string text = gen.query(3, pruned_exact);
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ": " << text);
      auto tree = parser::parse_query(json::parse(text).value());
      ASSERT_TRUE(tree.has_value()) << tree.error().display();
      auto scored = bind_query(*tree, index.searcher(), Scoring::Scores);
      ASSERT_TRUE(scored.has_value()) << scored.error().display();
      auto filtered = bind_query(*tree, index.searcher(), Scoring::Filter);
      ASSERT_TRUE(filtered.has_value()) << filtered.error().display();
      for (size_t seg = 0; seg < index.segment_count(); ++seg) {
        SCOPED_TRACE(seg);
        const std::vector<Hit> expected = as_hits(model.eval(*tree, seg, Scoring::Scores));
        ASSERT_EQ(run(**scored, index.reader(seg)), expected);
        EXPECT_EQ(docs_of(run(**filtered, index.reader(seg))), docs_of(expected));
        if (!pruned_exact) continue;
        for (uint64_t k : {1u, 3u, 10u}) {
          SCOPED_TRACE(k);
          auto supplier = (*scored)->scorer_supplier(index.reader(seg)).value();
          if (supplier == nullptr) continue;
          auto scorer = std::move(*supplier).scorer().value();
          EXPECT_EQ(collect_top_k(*scorer, k), best_k(expected, k));
          // The execution planned for the segment, where it is a bulk path,
          // collects the same hits.
          scoring::TopDocsCollector collector(k);
          auto bulk = run_segment_plan(**scored, index.reader(seg), collector, SegmentId(1),
                                       PlanRequest{k, false, true});
          ASSERT_TRUE(bulk.has_value()) << bulk.error().display();
          if (!bulk->count) continue;
          std::vector<Hit> hits;
          for (const scoring::ScoredDoc& e : collector.into_sorted())
            hits.push_back({e.doc, e.score});
          EXPECT_EQ(hits, best_k(expected, k));
        }
      }
    }
  }
}

// Restores the planner's choice of the checked conjunction's walk by cost
// when a test ends, however it ends.
struct WalkCheckedTerms {
  explicit WalkCheckedTerms(bool always) : old(test_set_walk_checked_terms(always)) {}
  ~WalkCheckedTerms() { test_set_walk_checked_terms(old); }
  bool old;
};

// Two terms ANDed beside range filters on a column, a bool of the checked
// conjunction's shape: in each segment the planned execution collects the
// model's best hits, through the conjunction's walk with the ranges as checks
// where they check the rarer term's documents, else through the scorer loop;
// both with the walk chosen by its cost (in segments this small, mostly the
// loop) and with the walk taken wherever it can run. Counting every match,
// the walk's count is the model's.
TEST(IndexDifferential, TermsBesideRangeChecksCollectLikeTheModel) {
  const std::vector<std::string> kTerms = {"alpha", "beta", "gamma", "delta", "r0", "r1"};
  // Windows of the column's 0..999: 1%, 10%, half and every value.
  const std::pair<int, int> kWindows[] = {{500, 510}, {100, 200}, {250, 750}, {0, 1000}};
  for (uint64_t seed : kest::testing::test_seeds(3)) {
    std::mt19937_64 rng(seed);
    std::vector<std::vector<TestDoc>> segments = random_index(rng);
    for (std::vector<TestDoc>& segment : segments) {
      for (TestDoc& d : segment) {
        if (rng() % 10 != 0) d.n = static_cast<int64_t>(rng() % 1000);
      }
    }
    TestIndex index(segments);
    const Model model(index);
    size_t walked = 0;
    size_t looped = 0;
    for (int i = 0; i < 40; ++i) {
      const size_t a = rng() % kTerms.size();
      const size_t b = (a + 1 + rng() % (kTerms.size() - 1)) % kTerms.size();
      std::string filters;
      for (size_t f = 0, n = 1 + rng() % 2; f < n; ++f) {
        // One of the windows, its lower end raised by up to half its width.
        const auto [lo, hi] = kWindows[rng() % std::size(kWindows)];
        const int from = lo + static_cast<int>(rng() % ((hi - lo) / 2 + 1));
        filters += std::string(f ? ", " : "") + R"({"range": {"n": {"gte": )" +
                   std::to_string(from) + R"(, "lt": )" + std::to_string(hi) + "}}}";
      }
      const std::string text = R"({"bool": {"must": [{"term": {"title": ")" + kTerms[a] +
                               R"("}}, {"term": {"title": ")" + kTerms[b] +
                               R"("}}], "filter": [)" + filters + "]}}";
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ": " << text);
      auto tree = parser::parse_query(json::parse(text).value());
      ASSERT_TRUE(tree.has_value()) << tree.error().display();
      auto bound = bind_query(*tree, index.searcher(), Scoring::Scores);
      ASSERT_TRUE(bound.has_value()) << bound.error().display();
      const QueryShape shape = (*bound)->shape();
      ASSERT_EQ(shape.kind, ShapeKind::CheckedTerms);
      EXPECT_EQ(shape.terms.size(), 2u);
      for (size_t seg = 0; seg < index.segment_count(); ++seg) {
        SCOPED_TRACE(seg);
        const std::vector<Hit> expected = as_hits(model.eval(*tree, seg, Scoring::Scores));
        for (uint64_t k : {1u, 3u, 10u, 1000u}) {
          for (bool counts_all : {false, true}) {
            for (bool walk_always : {false, true}) {
              SCOPED_TRACE(::testing::Message() << "k " << k << " all " << counts_all
                                                << " walk always " << walk_always);
              const WalkCheckedTerms walk(walk_always);
              scoring::TopDocsCollector collector(k);
              collector.set_counts_all(counts_all);
              auto ran = run_segment_plan(**bound, index.reader(seg), collector, SegmentId(1),
                                          PlanRequest{k, counts_all, true});
              ASSERT_TRUE(ran.has_value()) << ran.error().display();
              if (!ran->count) {
                // The plan left the segment to the scorer loop.
                auto supplier = (*bound)->scorer_supplier(index.reader(seg)).value();
                if (supplier == nullptr) continue;
                looped += expected.empty() ? 0 : 1;
                auto scorer = std::move(*supplier).scorer().value();
                EXPECT_EQ(collect_top_k(*scorer, k), best_k(expected, k));
                continue;
              }
              walked += *ran->count > 0 ? 1 : 0;
              if (counts_all || k >= expected.size()) {
                EXPECT_EQ(*ran->count, expected.size());
              } else {
                EXPECT_LE(*ran->count, expected.size());
              }
              std::vector<Hit> hits;
              for (const scoring::ScoredDoc& e : collector.into_sorted())
                hits.push_back({e.doc, e.score});
              EXPECT_EQ(hits, best_k(expected, k));
            }
          }
        }
      }
    }
    // Guards the fixture: both the walk and the loop ran and found matches.
    EXPECT_GT(walked, 100u);
    EXPECT_GT(looped, 100u);
  }
}

}  // namespace
}  // namespace kest::query
