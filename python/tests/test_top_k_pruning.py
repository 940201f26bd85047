"""Top-k searches that prune against the exhaustive search: random query trees
over every clause kind, alone and beside filters, on an index of several
segments with deletions. The pruned top k (bulk scoring on, the default, with
the walk of terms ANDed beside filters wherever it can run, and off, the
scorer loop) must hold the same ids with the same scores, in the same
order, as the first k of every match collected with nothing pruned; a total
reported exact must be the exhaustive count, and one reported as a lower bound
must not exceed it. Counted up to a limit (track_total_hits: n), the total
must be reported as exact whenever it is: n at or above the exhaustive count.
Agreement alone would also hold for searches that prune nothing, so every
seed must show, for each scoring path and size, searches that skipped
documents (their totals reported as lower bounds).

The ordinary suite runs a fixed set of seeds; KEST_PRUNING_TREES raises the
number of trees (make test-pruning-long) and KEST_PRUNING_SEED moves the
seeds, so that a longer run explores trees the ordinary one never builds."""

import collections
import json
import os
import random

import pytest

from kest import _kest

pytestmark = pytest.mark.skipif(
    not hasattr(_kest, "_test_set_bulk_scoring"), reason="needs a test-hooks build"
)

WORDS = [f"w{i}" for i in range(24)]
KEYS = ["red", "green", "blue", "cyan", "plum"]
DIMS = 4
SIZES = (1, 3, 10, 100)
# The sizes searched with track_total_hits at the exhaustive count and beside
# it: one that fills the collector at the first match, and the default.
TRACKED_SIZES = (1, 10)
# A size above every document of the index: the exhaustive search's.
EVERYTHING = 10_000
# The ordinary run: this many seeds of TREES_PER_SEED trees each, every tree
# searched alone and beside filters.
SEEDS = 8
TREES_PER_SEED = 24
TOTAL_TREES = int(os.environ.get("KEST_PRUNING_TREES", SEEDS * TREES_PER_SEED))
FIRST_SEED = int(os.environ.get("KEST_PRUNING_SEED", 1))


def words(rng, low, high):
    # Skewed, so that common words run several 128-posting blocks and rare
    # ones a few postings; repeats give term frequencies above one.
    return " ".join(WORDS[min(int(rng.expovariate(0.2)), len(WORDS) - 1)]
                    for _ in range(rng.randint(low, high)))


def document(rng, i):
    doc = {"_id": str(i)}
    # Every field is missing from some documents, for exists and for
    # clauses that match a part of the segment only.
    if rng.random() < 0.9:
        doc["t"] = words(rng, 1, 14)
    if rng.random() < 0.6:
        doc["u"] = words(rng, 1, 4)
    if rng.random() < 0.8:
        doc["k"] = rng.choice(KEYS)
    if rng.random() < 0.75:
        doc["n"] = rng.randint(0, 30)
    if rng.random() < 0.5:
        doc["b"] = rng.random() < 0.5
    if rng.random() < 0.7:
        doc["v"] = [rng.uniform(-1, 1) for _ in range(DIMS)]
    if rng.random() < 0.4:
        doc["parts"] = [{"w": rng.choice(KEYS), "x": rng.randint(0, 9), "s": words(rng, 1, 3)}
                        for _ in range(rng.randint(1, 3))]
    return doc


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("pruning") / "p.kest")
    ix = _kest.Index.create(path, mapping={"properties": {
        "t": {"type": "text"}, "u": {"type": "text"}, "k": {"type": "keyword"},
        "n": {"type": "integer"}, "b": {"type": "boolean"},
        "v": {"type": "dense_vector", "dims": DIMS},
        "parts": {"type": "nested", "properties": {
            "w": {"type": "keyword"}, "x": {"type": "integer"}, "s": {"type": "text"}}}}})
    rng = random.Random(29)
    n = 0
    # A segment of several 2048-document windows, small ones and one of a
    # few documents, so that pruning crosses windows, blocks and segments.
    for size in (4500, 900, 40, 1300):
        ix.bulk([document(rng, n + i) for i in range(size)])
        n += size
    # A commit for many deletions: one each would take longer than the
    # searches.
    deleted = [str(i) for i in rng.sample(range(n), n // 9)]
    for start in range(0, len(deleted), 200):
        ix.delete_by_query({"terms": {"_id": deleted[start:start + 200]}})
    assert ix.count({"match_all": {}}) == n - len(deleted)
    return ix


class Trees:
    """Random query trees; leaves over the top-level fields, or over the
    nested fields inside a nested clause."""

    def __init__(self, rng):
        self.rng = rng

    def boost(self, body):
        if self.rng.random() < 0.25:
            body["boost"] = self.rng.choice([0.5, 2.0, 3.7, 0.0])
        return body

    def leaf(self, nested):
        rng = self.rng
        p = "parts." if nested else ""
        text = p + "s" if nested else rng.choice(["t", "t", "u"])
        kinds = ["term", "term_k", "term_n", "match", "phrase", "range", "exists", "prefix",
                 "fuzzy", "match_all"]
        if not nested:
            kinds += ["term_b", "knn"]
        kind = rng.choice(kinds)
        if kind == "term":
            return {"term": {text: self.boost({"value": rng.choice(WORDS[:14])})}}
        if kind == "term_k":
            return {"term": {p + ("w" if nested else "k"): self.boost({"value": rng.choice(KEYS)})}}
        if kind == "term_n":
            return {"term": {p + ("x" if nested else "n"): rng.randint(0, 12)}}
        if kind == "term_b":
            return {"term": {"b": rng.random() < 0.5}}
        if kind == "match":
            return {"match": {text: self.boost({"query": words(rng, 1, 3)})}}
        if kind == "phrase":
            return {"match_phrase": {text: " ".join(rng.choice(WORDS[:5]) for _ in range(2))}}
        if kind == "range":
            low = rng.randint(0, 25)
            return {"range": {p + ("x" if nested else "n"): self.boost(
                {"gte": low, "lte": low + rng.randint(0, 12)})}}
        if kind == "exists":
            fields = [p + f for f in ("w", "x", "s")] if nested else ["t", "u", "k", "n", "b", "v"]
            return {"exists": {"field": rng.choice(fields)}}
        if kind == "prefix":
            return {"prefix": {text: self.boost({"value": rng.choice(["w1", "w2", "w"])})}}
        if kind == "fuzzy":
            return {"fuzzy": {text: {"value": rng.choice(WORDS[:12]), "fuzziness": 1}}}
        if kind == "knn":
            return {"knn": self.boost({"field": "v", "k": rng.choice([5, 30, 200]),
                                       "query_vector": [rng.uniform(-1, 1) for _ in range(DIMS)]})}
        return {"match_all": self.boost({})}

    def tree(self, depth, nested=False):
        rng = self.rng
        if depth == 0 or rng.random() < 0.3:
            return self.leaf(nested)
        kinds = ["bool", "bool", "dis_max", "dis_max", "constant_score", "boosting",
                 "function_score", "script_score"]
        if not nested:
            kinds.append("nested")
        kind = rng.choice(kinds)
        sub = lambda: self.tree(depth - 1, nested)  # noqa: E731
        if kind == "bool":
            body = {}
            for occur, most in (("must", 3), ("should", 4), ("filter", 2), ("must_not", 2)):
                count = rng.randint(0, most) if rng.random() < 0.6 else 0
                if count:
                    body[occur] = [sub() for _ in range(count)]
            if "should" in body and rng.random() < 0.4:
                body["minimum_should_match"] = rng.randint(1, len(body["should"]))
            if not body:
                body["should"] = [sub(), sub()]
            return {"bool": self.boost(body)}
        if kind == "dis_max":
            return {"dis_max": self.boost({
                "queries": [sub() for _ in range(rng.randint(1, 3))],
                "tie_breaker": rng.choice([0.0, 0.0, 0.3, 1.0, 1.5])})}
        if kind == "constant_score":
            return {"constant_score": self.boost({"filter": sub()})}
        if kind == "boosting":
            return {"boosting": {"positive": sub(), "negative": sub(),
                                 "negative_boost": rng.choice([0.2, 0.5, 2.0])}}
        if kind == "function_score":
            body = {"query": sub(),
                    "score_mode": rng.choice(["multiply", "sum", "max"]),
                    "boost_mode": rng.choice(["multiply", "replace", "sum", "max", "min"])}
            function = rng.choice(["weight", "field", "random"])
            if function == "weight":
                body["weight"] = rng.choice([0.5, 2.0, 3.0])
            elif function == "field":
                body["field_value_factor"] = {"field": "parts.x" if nested else "n",
                                              "modifier": rng.choice(["none", "log1p", "sqrt"]),
                                              "missing": 1.0}
            else:
                body["random_score"] = {"seed": rng.randint(0, 99)}
            return {"function_score": body}
        if kind == "script_score":
            source = rng.choice(["_score * 2 + 1", "Math.log(2 + _score)", "_score / 3",
                                 "Math.max(_score, 1.5)", "a * _score"])
            return {"script_score": {"query": sub(), "script": {"source": source,
                                                                "params": {"a": 0.7}}}}
        return {"nested": {"path": "parts", "query": self.tree(depth - 1, nested=True)}}

    def filters(self):
        rng = self.rng
        choices = [{"match_all": {}}, {"range": {"n": {"gte": rng.randint(0, 20)}}},
                   {"exists": {"field": rng.choice(["t", "k", "n", "v"])}},
                   {"term": {"k": rng.choice(KEYS)}}, {"term": {"t": rng.choice(WORDS[:6])}}]
        return rng.sample(choices, rng.randint(1, 2))

    def queries(self):
        """A tree alone and beside filters (as the one must clause, or with
        a second scoring clause)."""
        q = self.tree(self.rng.randint(1, 4))
        yield q
        body = {"must": [q], "filter": self.filters()}
        if self.rng.random() < 0.25:
            body["should"] = [self.leaf(False)]
        yield {"bool": body}


def hits(results):
    return [(h.id, h.score) for h in results.hits]


def exhaustive(index, query, everything):
    # Every match collected: a collector that never fills never gives a
    # minimum, so nothing is pruned, and the scorer loop reads every match.
    _kest._test_set_bulk_scoring(False)
    try:
        results = index.search({"query": query, "size": everything, "track_total_hits": True})
    finally:
        _kest._test_set_bulk_scoring(True)
    assert results.total_hits["relation"] == "eq"
    return hits(results), results.total_hits["value"]


def disagreements(index, query, everything, pruned=None):
    """How the pruned searches of the query differ from the exhaustive one.
    Each search that skipped documents counts in `pruned` under (bulk, k)."""
    want, total = exhaustive(index, query, everything)
    out = []
    for bulk in (True, False):
        _kest._test_set_bulk_scoring(bulk)
        # With bulk scoring, terms ANDed beside checked filters take the
        # conjunction's walk wherever it can run: on an index this small the
        # planner would mostly leave them to the scorer loop, which the
        # searches without bulk scoring hold against the exhaustive one.
        _kest._test_set_walk_checked_terms(bulk)
        try:
            for k in SIZES:
                results = index.search({"query": query, "size": k})
                got = hits(results)
                if got != want[:k]:
                    out.append(f"bulk={bulk} k={k}: got {got[:5]}, want {want[:min(k, 5)]}")
                t = results.total_hits
                if pruned is not None and t["relation"] == "gte":
                    pruned[(bulk, k)] += 1
                exact_wrong = t["relation"] == "eq" and t["value"] != total
                if exact_wrong or t["value"] > total:
                    out.append(f"bulk={bulk} k={k}: total {t}, exhaustive {total}")
            # Counted up to the true count, one below and one above: the
            # count is exact (so "eq") unless it stops below the matches.
            for k in TRACKED_SIZES:
                for limit in (total - 1, total, total + 1):
                    if limit < 0:
                        continue
                    results = index.search({"query": query, "size": k,
                                            "track_total_hits": limit})
                    want_total = {"value": min(total, limit),
                                  "relation": "gte" if total > limit else "eq"}
                    if results.total_hits != want_total:
                        out.append(f"bulk={bulk} k={k} track_total_hits={limit}: total "
                                   f"{results.total_hits}, want {want_total}")
                    if hits(results) != want[:k]:
                        out.append(f"bulk={bulk} k={k} track_total_hits={limit}: hits differ")
        finally:
            _kest._test_set_bulk_scoring(True)
            _kest._test_set_walk_checked_terms(False)
    return out


@pytest.mark.parametrize("part", range(SEEDS))
def test_pruned_top_k_equals_the_exhaustive_top_k(index, part):
    # The trees are shared out among the parts, each from a seed of its own.
    trees = len(range(part, TOTAL_TREES, SEEDS))
    seed = FIRST_SEED + part
    rng = random.Random(seed)
    make = Trees(rng)
    failures = []
    pruned = collections.Counter()
    for _ in range(trees):
        for query in make.queries():
            for problem in disagreements(index, query, EVERYTHING, pruned):
                failures.append((len(json.dumps(query)), json.dumps(query), problem))
    # The smallest failing query first: the easiest to read.
    failures.sort()
    assert not failures, "\n".join(f"{q}\n  {p}" for _, q, p in failures[:4]) + \
        f"\n({len(failures)} disagreements)"
    # In the ordinary run some forty of a seed's 48 queries skip documents at
    # each size.
    assert sorted(pruned) == [(bulk, k) for bulk in (False, True) for k in SIZES], pruned


# The smallest index that shows a dis_max over clauses whose bounds tell
# nothing, beside a filter: one segment, documents scoring 2.0 (both inner
# clauses match) and 1.0 (one does).
@pytest.mark.parametrize("inner", [
    {"bool": {"should": [{"term": {"n": 7}}, {"exists": {"field": "t"}}]}},
    {"dis_max": {"queries": [{"exists": {"field": "t"}}, {"range": {"n": {"gte": 6}}}],
                 "tie_breaker": 1.0}},
], ids=["bool_should", "dis_max_tie_1"])
@pytest.mark.parametrize("filter_", [
    {"match_all": {}}, {"range": {"n": {"gte": 3}}}, {"exists": {"field": "k"}}],
    ids=["match_all", "range", "exists"])
def test_dis_max_over_a_disjunction_beside_a_filter(tmp_path, inner, filter_):
    ix = _kest.Index.create(str(tmp_path / "d.kest"), mapping={"properties": {
        "t": {"type": "text"}, "n": {"type": "integer"}, "k": {"type": "keyword"}}})
    ix.bulk([{"_id": str(i), "t": "x y", "n": i % 13, "k": "red" if i % 5 == 0 else "blue"}
             for i in range(300)])
    query = {"bool": {"must": [{"dis_max": {"queries": [inner]}}], "filter": [filter_]}}
    assert disagreements(ix, query, 1000) == []
