"""Top-k searches that prune against the exhaustive search: random query trees
over every clause kind, alone and beside filters, on an index of several
segments with deletions. The pruned top k must hold the same ids with the
same scores, in the same order, as the first k of every match collected with
nothing pruned; a total reported exact must be the exhaustive count, and one
reported as a lower bound must not exceed it. Counted up to a limit
(track_total_hits: n), the total must be reported as exact whenever it is: n
at or above the exhaustive count. The pruned searches run three ways: the
scorer loop alone (bulk scoring off), the bulk paths as the planner chooses
them, and the bulk paths with the walk of terms ANDed beside filters wherever
it can run and a term's batches alternating the order of their two tests
(so that every switch between them happens). Agreement alone would also hold
for searches that prune nothing, so every seed must show, for each way and
size, searches that skipped documents (their totals reported as lower
bounds). Disjunctions nested in disjunctions (bools of shoulds, matches of
several words, repeated words, dis_max and multi_match of best_fields and
most_fields, one to three levels deep, with and without
minimum_should_match and boosts) are held the same way on their own.

Agreement also holds trivially for a way of executing a query that no search
takes: the planner's choices (each execution, each clause bound as a list or
as a check, each walk and batch order, each mode of a terms union) are
counted by the engine, and a table of searches built to reach each of them
fails when one was never taken.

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
# Rare keywords, a few documents each: lists of them are sparse enough for a
# terms union's sorted modes, and long ones outnumber a rare term's
# documents.
RARE = 400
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


def document(rng, i, nested=True):
    doc = {"_id": str(i)}
    # Every field is missing from some documents, for exists and for
    # clauses that match a part of the segment only.
    if rng.random() < 0.9:
        doc["t"] = words(rng, 1, 14)
    if rng.random() < 0.6:
        doc["u"] = words(rng, 1, 4)
    if rng.random() < 0.8:
        doc["k"] = rng.choice(KEYS)
    # Missing from few enough documents, without nested ones, for the
    # field's value order to be made, which range checks answer from.
    if rng.random() < 0.96:
        doc["n"] = rng.randint(0, 30)
    if rng.random() < 0.5:
        doc["b"] = rng.random() < 0.5
    if rng.random() < 0.7:
        doc["v"] = [rng.uniform(-1, 1) for _ in range(DIMS)]
    if rng.random() < 0.6:
        doc["r"] = f"r{rng.randrange(RARE)}"
    if rng.random() < 0.7:
        doc["g"] = f"{rng.uniform(-60, 60):.4f},{rng.uniform(-170, 170):.4f}"
    if nested and rng.random() < 0.4:
        doc["parts"] = [{"w": rng.choice(KEYS), "x": rng.randint(0, 9), "s": words(rng, 1, 3)}
                        for _ in range(rng.randint(1, 3))]
    return doc


def make_index(path, nested):
    ix = _kest.Index.create(path, mapping={"properties": {
        "t": {"type": "text"}, "u": {"type": "text"}, "k": {"type": "keyword"},
        "n": {"type": "integer"}, "b": {"type": "boolean"},
        "r": {"type": "keyword"}, "g": {"type": "geo_point"},
        "v": {"type": "dense_vector", "dims": DIMS},
        "parts": {"type": "nested", "properties": {
            "w": {"type": "keyword"}, "x": {"type": "integer"}, "s": {"type": "text"}}}}})
    rng = random.Random(29)
    n = 0
    # A segment of several 2048-document windows, small ones and one of a
    # few documents, so that pruning crosses windows, blocks and segments.
    for size in (4500, 900, 40, 1300):
        ix.bulk([document(rng, n + i, nested) for i in range(size)])
        n += size
    # A commit for many deletions: one each would take longer than the
    # searches.
    deleted = [str(i) for i in rng.sample(range(n), n // 9)]
    for start in range(0, len(deleted), 200):
        ix.delete_by_query({"terms": {"_id": deleted[start:start + 200]}})
    assert ix.count({"match_all": {}}) == n - len(deleted)
    return ix


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    return make_index(str(tmp_path_factory.mktemp("pruning") / "p.kest"), nested=True)


@pytest.fixture(scope="module")
def flat_index(tmp_path_factory):
    # Without nested documents, which hold none of the top-level fields.
    return make_index(str(tmp_path_factory.mktemp("flat") / "f.kest"), nested=False)


def geo_box(rng):
    # From a corner of the points to the whole of them.
    top, left = rng.uniform(0, 70), rng.uniform(-180, 0)
    return {"geo_bounding_box": {"g": {"top_left": f"{top:.3f},{left:.3f}",
                                       "bottom_right": f"{-rng.uniform(0, 70):.3f},"
                                                       f"{rng.uniform(0, 180):.3f}"}}}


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
                 "fuzzy", "match_all", "terms"]
        if not nested:
            kinds += ["term_b", "knn", "terms_r", "geo"]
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
        if kind == "terms":
            # Frequent words or keys: more postings than a rare term's
            # documents, so that beside one the list is checked.
            if rng.random() < 0.5:
                return {"terms": {p + ("w" if nested else "k"): rng.sample(KEYS, rng.randint(2, 4))}}
            return {"terms": {text: rng.sample(WORDS[:8], rng.randint(2, 5))}}
        if kind == "terms_r":
            return {"terms": {"r": [f"r{rng.randrange(RARE + 50)}"
                                    for _ in range(rng.choice([3, 40, 200]))]}}
        if kind == "geo":
            return geo_box(rng)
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
                   {"exists": {"field": rng.choice(["t", "k", "n", "v", "g"])}},
                   {"term": {"k": rng.choice(KEYS)}}, {"term": {"t": rng.choice(WORDS[:6])}},
                   {"terms": {"t": rng.sample(WORDS[:8], rng.randint(2, 5))}},
                   {"terms": {"r": [f"r{rng.randrange(RARE)}" for _ in range(150)]}},
                   geo_box(rng)]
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


# The ways the pruned searches run: bulk scoring on or off; the walk of
# terms ANDed beside checked filters wherever it can run (on an index this
# small the planner mostly leaves them to the scorer loop); a term's batches
# alternating the order of their two tests once scores prune.
WAYS = {"loop": (False, False, False), "planned": (True, False, False),
        "forced": (True, True, True)}


def set_way(way):
    bulk, walk, alternate = WAYS[way]
    _kest._test_set_bulk_scoring(bulk)
    _kest._test_set_walk_checked_terms(walk)
    _kest._test_set_alternate_batch_orders(alternate)


def disagreements(index, query, everything, pruned=None, sizes=SIZES):
    """How the pruned searches of the query differ from the exhaustive one.
    Each search that skipped documents counts in `pruned` under (way, k)."""
    want, total = exhaustive(index, query, everything)
    out = []
    for way in WAYS:
        set_way(way)
        try:
            for k in sizes:
                results = index.search({"query": query, "size": k})
                got = hits(results)
                if got != want[:k]:
                    out.append(f"{way} k={k}: got {got[:5]}, want {want[:min(k, 5)]}")
                t = results.total_hits
                if pruned is not None and t["relation"] == "gte":
                    pruned[(way, k)] += 1
                exact_wrong = t["relation"] == "eq" and t["value"] != total
                if exact_wrong or t["value"] > total:
                    out.append(f"{way} k={k}: total {t}, exhaustive {total}")
            # The planner's own choices differ from the others' in the
            # executions alone, which the sizes above reach.
            if way == "planned":
                continue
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
                        out.append(f"{way} k={k} track_total_hits={limit}: total "
                                   f"{results.total_hits}, want {want_total}")
                    if hits(results) != want[:k]:
                        out.append(f"{way} k={k} track_total_hits={limit}: hits differ")
        finally:
            set_way("planned")
    return out


def assert_pruned_as_exhaustive(index, queries):
    """Every query's pruned answers equal its exhaustive ones, and every way
    and size skipped documents in some search."""
    failures = []
    pruned = collections.Counter()
    for query in queries:
        for problem in disagreements(index, query, EVERYTHING, pruned):
            failures.append((len(json.dumps(query)), json.dumps(query), problem))
    # The smallest failing query first: the easiest to read.
    failures.sort()
    assert not failures, "\n".join(f"{q}\n  {p}" for _, q, p in failures[:4]) + \
        f"\n({len(failures)} disagreements)"
    assert sorted(pruned) == sorted((way, k) for way in WAYS for k in SIZES), pruned


@pytest.mark.spread
@pytest.mark.parametrize("part", range(SEEDS))
def test_pruned_top_k_equals_the_exhaustive_top_k(index, part):
    # The trees are shared out among the parts, each from a seed of its own.
    trees = len(range(part, TOTAL_TREES, SEEDS))
    seed = FIRST_SEED + part
    rng = random.Random(seed)
    make = Trees(rng)
    # In the ordinary run most of a seed's 48 queries skip documents at each
    # size.
    assert_pruned_as_exhaustive(index, (q for _ in range(trees) for q in make.queries()))


def term(word, field="t"):
    return {"term": {field: word}}


def checked(must, *filters, **rest):
    return {"bool": dict({"must": must, "filter": list(filters)}, **rest)}


WORLD = {"geo_bounding_box": {"g": {"top_left": "90,-180", "bottom_right": "-90,180"}}}
CORNER = {"geo_bounding_box": {"g": {"top_left": "10,-20", "bottom_right": "0,-10"}}}

# Searches built so that each of the planner's choices is taken in some
# segment of the index without nested documents, whatever the random trees
# do; what each is for is said beside it. The words' shares of the documents fall from about 70%
# (w0) to 4% (w16).
REACH = [
    # One term: its top-k walk, and its lead where every match is counted.
    term("w3"),
    # Terms ANDed: the walk over the lead's regions, with checks and
    # without; a pair of rare terms lies below the walk's bar.
    {"bool": {"must": [term("w0"), term("w1")]}},
    checked([term("w3"), term("w4")], {"range": {"n": {"gte": 4, "lte": 6}}}),
    checked([term("w14"), term("w15")], {"range": {"n": {"gte": 3}}}),
    # Frequent words beside a rarer one, and hundreds of rare keywords
    # beside a rare word: the lists are checked at the term's documents.
    checked([term("w10")], {"terms": {"t": ["w0", "w1", "w2", "w3"]}}),
    checked([term("w16")], {"terms": {"r": [f"r{i}" for i in range(0, RARE, 2)]}}),
    # A rare term beside a narrow range and a wide one: checked from the
    # value order and from the values; beside a frequent term, listed.
    checked([term("w16")], {"range": {"n": {"gte": 5, "lte": 5}}}),
    checked([term("w16")], {"range": {"n": {"gte": 0, "lte": 20}}}),
    checked([term("w0")], {"range": {"n": {"gte": 2, "lte": 20}}}),
    # Points: checked beside a rare term, listed beside a frequent one.
    checked([term("w16")], WORLD),
    checked([term("w0")], CORNER),
    # A filter that lists its matches: the walk declines.
    checked([term("w10")], term("red", "k")),
    # The scorer loop's required clauses: leaders (a term and a match)
    # beside a check, one alone beside an optional clause, a conjunction
    # without checks.
    checked([term("w16"), {"match": {"u": "w2"}}], {"range": {"n": {"gte": 0, "lte": 20}}}),
    {"bool": {"must": [term("w1")], "should": [term("w2")]}},
    {"bool": {"must": [term("w1"), term("w2")], "should": [term("w5")]}},
    # Lists: ids alone (sorted), words alone (pruned by windows as their
    # bool is; leading where every match is counted), rare
    # keywords leading a conjunction (read whole: into bits where they hold
    # several documents each, sorted where they hold fewer), a scoring list
    # beside a term.
    {"terms": {"_id": [str(i) for i in range(0, 7000, 37)]}},
    {"terms": {"t": WORDS[2:12]}},
    checked([term("w1")], {"terms": {"r": [f"r{i}" for i in range(0, RARE, 4)]}}),
    {"bool": {"must": [{"terms": {"t": ["w2", "w6"]}}, term("w1")]}},
    # A disjunction, window by window; excluded clauses, the bool's own
    # bulk path.
    {"bool": {"should": [term("w0"), term("w1"), term("w2")]}},
    # The commonest words beside rarer ones, as a typed question mixes
    # stopwords with middling words: their candidates checked against the
    # common words, each moved to them or read whole by its own entries.
    {"bool": {"should": [term("w0"), term("w1"), term("w9"), term("w13"), term("w16")]}},
    # Many terms: once it prunes, every term summed where they are all
    # frequent; beside rare keywords, candidates picked from those, a
    # frequent term read whole or walked to them as they are many or few,
    # and the parts of a window before the keywords' next documents left
    # unscored.
    {"bool": {"should": [term(w) for w in WORDS[:12]]}},
    {"bool": {"should": [term("w0")] + [term(f"r{i}", "r") for i in range(8)]}},
    # Rare keywords alone, too sparse for the windows: their top hits
    # collected from the union of their postings.
    {"bool": {"should": [term(f"r{i}", "r") for i in range(12)]}},
    {"bool": {"must": [term("w2")], "must_not": [term("red", "k")]}},
    # A bool of shoulds beside a term: read into the outer one, boosted or
    # not (the boost folded into its terms); with minimum_should_match 2 its
    # terms are read by the group kernels beside the outer ones, counted
    # and scored; with a clause that is no term it stays a clause of its
    # own, told the least score it must give.
    {"bool": {"should": [{"bool": {"should": [term("w3"), term("w5"), term("w7")]}},
                         term("w1")]}},
    {"bool": {"should": [{"bool": {"should": [term("w3"), term("w5"), term("w7")],
                                   "boost": 2.0}}, term("w1")]}},
    {"bool": {"should": [{"bool": {"should": [term("w3"), term("w5"), term("w7")],
                                   "minimum_should_match": 2}}, term("w1")]}},
    {"bool": {"should": [{"bool": {"should": [term("w3"), term("w5"),
                                              {"match_phrase": {"t": "w0 w1"}}],
                                   "minimum_should_match": 2}}, term("w1")]}},
    # Rare words and keywords, too sparse for windows: the group's terms
    # read whole and sorted beside the outer one.
    {"bool": {"should": [{"bool": {"should": [term("w21"), term("w22")] +
                                             [term(f"r{i}", "r") for i in range(10)],
                                   "minimum_should_match": 2}}, term("r5", "r")]}},
    # Past the clauses that keep rows of their own (64 in all), a group's
    # terms are read by the wide group kernel.
    {"bool": {"should": [{"bool": {"should": [term(f"r{i}", "r") for i in range(60)] +
                                             [term(w) for w in WORDS[:10]],
                                   "minimum_should_match": 2}}, term("w1")]}},
    # A multi_match: best_fields, each field's match collecting its own top
    # k (told the minimum in the scorer loop); most_fields, the sum of the
    # fields' matches read into one disjunction. A dis_max whose clause has
    # no execution of its own runs that clause's scorer loop; one whose
    # matches all tie skips none, and counts them again as one union.
    {"multi_match": {"query": "w0 w1 w2 w6", "fields": ["t", "u"]}},
    {"multi_match": {"query": "w0 w1 w2 w6", "fields": ["t", "u"], "type": "most_fields"}},
    {"dis_max": {"queries": [{"match_phrase": {"t": "w0 w1"}}, term("w3")]}},
    {"dis_max": {"queries": [{"constant_score": {"filter": term("w1")}},
                             {"constant_score": {"filter": term("w2")}}]}},
    {"dis_max": {"queries": [{"term": {"b": True}}, {"term": {"b": False}}]}},
    # Past the narrow clauses with a clause that is no term: the wide
    # window kernels, every clause essential while the page fills, then
    # pruned.
    {"bool": {"should": [term(w) for w in WORDS[:20]] + [{"range": {"n": {"gte": 7}}}]}},
]


def layout_document(j):
    """One document of the layout index: three windows of 2048 documents,
    each field laid out for one shape of scores the random index never
    holds.
    t: in the first window every other document holds a word a0..a7 beside
    z, the rest filler; from the second on every document holds z, every
    other one a word a0..a7 too. z is in most documents, so that its weight
    times a boost of 1e-45 is 0: every match of z alone scores 0.
    p: the first window's documents hold a and b in two words; later ones
    hold a among filler or filler alone, so their bounds stay below any
    score of the first window: the later windows are passed whole.
    q: h x (short, the best), h x y w (a dis_max of x, y, w with tie_breaker
    -1 scores it below 0), x y w, x."""
    t = ["z"] if j >= 2048 or j % 2 == 0 else []
    if j % 2 == 0:
        t.append(f"a{(j // 2) % 8}")
    t += ["pad"] * (2 - len(t))
    p = "a b" if j < 2048 else ("a " + "pad " * 6 if j % 3 == 0 else "pad")
    q = ["h x", "h x y w", "x y w", "x"][j % 4]
    return {"_id": str(j), "t": " ".join(t), "p": p, "q": q}


@pytest.fixture(scope="module")
def layout_index(tmp_path_factory):
    ix = _kest.Index.create(str(tmp_path_factory.mktemp("layout") / "l.kest"), mapping={
        "properties": {f: {"type": "text"} for f in ("t", "p", "q")}})
    ix.bulk([layout_document(j) for j in range(3 * 2048)])
    return ix


# Searches of the layout index, each for a choice or a guard the random
# trees cannot reach there.
LAYOUT_REACH = [
    # Nine terms, one of which scores 0 at every match (its weight times
    # the boost rounds to 0): the term kernels, which tell a match by a sum
    # above 0, must not leave its documents out uncounted.
    {"bool": {"should": [{"term": {"t": {"value": "z", "boost": 1e-45}}}] +
                        [term(f"a{i}") for i in range(8)]}},
    # Windows whose bounds stay below the first window's scores: passed
    # whole.
    {"bool": {"should": [term("a", "p"), term("b", "p")]}},
    # A dis_max that scores below 0 where its clauses all match, told the
    # least score it must give: that least score is the threshold less the
    # other clause's bound, so a document it passes over cannot reach the
    # threshold on the other clause alone, whatever the dis_max would have
    # taken from it.
    {"bool": {"should": [term("h", "q"), {"dis_max": {
        "queries": [term("x", "q"), term("y", "q"), term("w", "q")], "tie_breaker": -1.0}}]}},
]


def test_every_planner_choice_is_taken(flat_index, layout_index):
    before = _kest._test_execution_choices()
    failures = []
    for ix, queries, everything in ((flat_index, REACH, EVERYTHING),
                                    (layout_index, LAYOUT_REACH, 3 * 2048 + 1)):
        for query in queries:
            for problem in disagreements(ix, query, everything, sizes=(0, 1, 10)):
                failures.append(f"{json.dumps(query)}\n  {problem}")
    after = _kest._test_execution_choices()
    assert not failures, "\n".join(failures[:4]) + f"\n({len(failures)} disagreements)"
    never = sorted(name for name in after if after[name] == before.get(name, 0))
    assert not never, f"choices never taken: {never}"


# The choice each layout search is for, taken by it alone: the terms
# scoring 0 leave the term kernels for the candidates kernel, which tells
# each match it leaves out.
LAYOUT_CHOICES = ["window.candidates", "window.passed", "window.clause_minimum"]


@pytest.mark.parametrize("query,choice", list(zip(LAYOUT_REACH, LAYOUT_CHOICES)),
                         ids=["zero_scores", "passed", "negative_dis_max"])
def test_layout_searches_equal_the_exhaustive_ones(layout_index, query, choice):
    before = _kest._test_execution_choices().get(choice, 0)
    assert disagreements(layout_index, query, 3 * 2048 + 1, sizes=(1, 3, 10)) == []
    assert _kest._test_execution_choices().get(choice, 0) > before, choice


def typed_words(rng):
    # A typed question: common words repeat (a repeated word is one term
    # boosted by its count).
    text = words(rng, 2, 8)
    if rng.random() < 0.5:
        text += " " + " ".join(rng.choice(WORDS[:4]) for _ in range(rng.randint(1, 3)))
    return text


def multi_match(rng):
    """A multi_match over two or three fields (a field may come twice):
    best_fields (dis_max, tie_breaker 0 unless given) or most_fields
    (tie_breaker 1 unless given)."""
    fields = rng.sample(["t", "u"], 2) + (["t"] if rng.random() < 0.3 else [])
    body = {"query": typed_words(rng), "fields": fields,
            "type": rng.choice(["best_fields", "most_fields"])}
    if rng.random() < 0.3:
        body["tie_breaker"] = rng.choice([0.0, 0.3, 1.0])
    return {"multi_match": body}


def disjunction(rng, depth):
    """A bool of shoulds whose clauses may be such bools in turn (depth
    levels of them), or dis_max of them: terms, boosted terms, matches of
    several words (a bool of terms itself, some with repeated words),
    multi_matches, some bools with minimum_should_match or a boost, a boost
    of 1 among them (no boost at all to the parser)."""
    clauses = []
    # Fewer clauses above the last level keep a tree of three levels within
    # a few dozen terms (a debug build takes a second a search past a few
    # hundred), which reaches every shape as well.
    for _ in range(rng.randint(2, 3 if depth > 0 else 5)):
        roll = rng.random()
        if depth > 0 and roll < 0.3:
            clauses.append(disjunction(rng, depth - 1))
        elif depth > 0 and roll < 0.4:
            clauses.append({"dis_max": {
                "queries": [disjunction(rng, depth - 1) for _ in range(rng.randint(1, 2))],
                "tie_breaker": rng.choice([0.0, 0.3, 1.0])}})
        elif roll < 0.5:
            clauses.append(multi_match(rng))
        elif roll < 0.65:
            body = {"query": typed_words(rng)}
            if rng.random() < 0.2:
                body["boost"] = rng.choice([0.5, 2.0, 3.0])
            clauses.append({"match": {rng.choice(["t", "u"]): body}})
        else:
            body = {"value": rng.choice(WORDS[:18])}
            if rng.random() < 0.3:
                body["boost"] = rng.choice([0.5, 2.0, 3.0])
            clauses.append({"term": {rng.choice(["t", "t", "u"]): body}})
    body = {"should": clauses}
    if rng.random() < 0.3:
        body["minimum_should_match"] = rng.randint(0, min(2, len(clauses)))
    if rng.random() < 0.3:
        body["boost"] = rng.choice([1.0, 0.5, 2.0, 3.7])
    return {"bool": body}


def nested_disjunctions(rng):
    """A nested disjunction alone, beside a term, with an excluded clause
    beside it, as a filter beside a scoring clause, and beside a required
    clause (where it is not read in); a multi_match alone."""
    inner = disjunction(rng, rng.randint(1, 3))
    yield inner
    yield multi_match(rng)
    yield {"bool": {"should": [inner, term(rng.choice(WORDS[:10]))]}}
    yield {"bool": {"should": [inner, term(rng.choice(WORDS[:10]))],
                    "must_not": [term(rng.choice(KEYS), "k")]}}
    yield {"bool": {"should": [term(rng.choice(WORDS[:6]))], "filter": [inner]}}
    yield {"bool": {"must": [term(rng.choice(WORDS[:6]))], "should": [inner]}}


# Rounds of nested_disjunctions per part: as many more in a longer run as it
# builds more trees above.
NESTED_ROUNDS = max(1, 6 * TOTAL_TREES // (SEEDS * TREES_PER_SEED))


@pytest.mark.spread
@pytest.mark.parametrize("part", range(6))
def test_pruned_nested_disjunctions_equal_the_exhaustive_ones(index, part):
    rng = random.Random(FIRST_SEED + 100 + part)
    assert_pruned_as_exhaustive(index, (q for _ in range(NESTED_ROUNDS)
                                        for q in nested_disjunctions(rng)))


# The sizes of the wide groups term_groups builds, one in WIDE_EVERY of its
# groups: past the 64 clauses that keep rows of their own, and a thousand
# (a debug build takes a second or so a search of one).
WIDE_GROUPS = (65, 200, 1000)
WIDE_EVERY = 6


def wide_group(rng, n):
    """n terms: the text's words and rare keywords (a document holds one),
    repeats among them past the pool's size."""
    pool = [term(w) for w in WORDS] + [term(f"r{i}", "r") for i in range(RARE)]
    return rng.sample(pool, n) if n <= len(pool) else [rng.choice(pool) for _ in range(n)]


# Words and keywords rare enough that a group of them beside one is read
# whole and sorted rather than by windows.
SPARSE = [term(w) for w in WORDS[19:]] + [term(f"r{i}", "r") for i in range(40)]


def term_groups(rng, wide=0, sparse=False):
    """A should-only bool of 2 to 12 terms (wide of them, wide_group, when
    given; rare ones, SPARSE, when sparse) needing 2 to all of them, some
    boosted (the boost folded into the term), some listed again (each copy
    counting towards the minimum), nested among one to three terms of the
    outer bool at a random place; now and then a second such bool beside
    it, which stays a clause of its own."""
    n = rng.randint(2, 12)
    group = [term(w) for w in rng.sample(WORDS[:20], n)]
    if wide:
        group = wide_group(rng, wide)
        n = len(group)
    elif sparse:
        group = rng.sample(SPARSE, n)
    for i in range(n):
        if rng.random() < 0.2:
            [(field, value)] = group[i]["term"].items()
            group[i] = {"term": {field: {"value": value, "boost": 2.5}}}
    for _ in range(rng.choice([0, 0, 1, 3])):
        at = rng.randrange(len(group))
        group.insert(rng.choice([at, len(group)]), group[at])
    n = len(group)
    # Wide groups mostly need a few of their terms, which the documents
    # hold.
    most = n if n <= 12 or rng.random() < 0.3 else 6
    nested = {"bool": {"should": group, "minimum_should_match": rng.randint(2, most)}}
    outer = [term(w) for w in rng.sample(WORDS[:20], rng.randint(1, 3))]
    if sparse:
        outer = rng.sample(SPARSE, rng.randint(1, 2))
    outer.insert(rng.randint(0, len(outer)), nested)
    if rng.random() < 0.2:
        outer.append({"bool": {"should": [term(w) for w in rng.sample(WORDS[:20], 3)],
                               "minimum_should_match": 2}})
    return {"bool": {"should": outer}}


@pytest.mark.spread
@pytest.mark.parametrize("part", range(2))
def test_pruned_term_groups_equal_the_exhaustive_ones(index, part):
    # The group kernels must be taken, the wide one too, and leave
    # candidates out between the passive clauses; sparse groups read whole
    # and sorted.
    rng = random.Random(FIRST_SEED + 200 + part)
    before = _kest._test_execution_choices()
    groups = 3 * NESTED_ROUNDS
    sizes = [WIDE_GROUPS[(i // WIDE_EVERY) % len(WIDE_GROUPS)] if i % WIDE_EVERY == 0 else 0
             for i in range(groups)]
    assert_pruned_as_exhaustive(index, (term_groups(rng, wide, i % WIDE_EVERY == 3)
                                        for i, wide in enumerate(sizes)))
    after = _kest._test_execution_choices()
    for choice in ("window.group_terms", "window.group_pruned", "window.group_wide",
                   "group.sorted"):
        assert after[choice] > before.get(choice, 0), choice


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
