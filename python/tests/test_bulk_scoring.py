"""The bulk scoring paths against the scorer loop: the same requests over an
index of several segments with deletions give identical hits, scores and
totals whether the bulk paths are tried first or forced off."""

import random

import pytest

from kest import _kest

pytestmark = pytest.mark.skipif(
    not hasattr(_kest, "_test_set_bulk_scoring"), reason="needs a test-hooks build"
)

WORDS = ["alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta"]


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("bulk") / "b.kest")
    ix = _kest.Index.create(path, mapping={"properties": {
        "body": {"type": "text"}, "tag": {"type": "keyword"}, "n": {"type": "integer"},
        "parts": {"type": "nested", "properties": {"w": {"type": "keyword"}}}}})
    rng = random.Random(11)
    n = 0
    # Segments of several windows each, so that windows without postings,
    # partial last windows and pruning across segments all occur.
    for size in (5000, 2600, 700, 4100):
        docs = []
        for _ in range(size):
            # Skewed frequencies, varied lengths and repeated words.
            body = " ".join(rng.choice(WORDS[: rng.randint(1, len(WORDS))])
                            for _ in range(rng.randint(1, 12)))
            doc = {"_id": str(n), "body": body, "tag": rng.choice("abc")}
            # Some documents without a number, for exists; a few with
            # nested parts, for joins.
            if rng.random() < 0.8:
                doc["n"] = rng.randint(0, 999)
            if rng.random() < 0.3:
                doc["parts"] = [{"w": rng.choice(WORDS)} for _ in range(rng.randint(1, 3))]
            docs.append(doc)
            n += 1
        ix.bulk(docs)
    for i in range(0, n, 7):
        ix.delete(str(i))
    yield ix


def term(w):
    return {"term": {"body": w}}


QUERIES = [
    term("alpha"),
    term("theta"),
    {"term": {"tag": "b"}},
    {"bool": {"should": [term("alpha"), term("beta")]}},
    {"bool": {"should": [term("alpha"), term("beta"), term("gamma")]}},
    {"bool": {"should": [term(w) for w in WORDS[:5]]}},
    {"bool": {"should": [term("theta"), term("alpha"), term("nothing")]}},
    {"bool": {"should": [term("alpha"), term("beta")], "minimum_should_match": 1}},
    {"bool": {"must": [term("alpha")], "must_not": [term("beta")]}},
    {"bool": {"must": [term("gamma")], "must_not": [term("beta"), {"term": {"tag": "a"}}]}},
    {"bool": {"filter": [term("alpha")], "must_not": [term("beta")]}},
    {"bool": {"must_not": [term("alpha")]}},
    {"bool": {"must": [term("alpha"), term("beta")]}},
    {"match_all": {}},
    # Filters and counts through window fills: exists, a column range, a
    # conjunction of filters dense and sparse, a match in filter context.
    {"exists": {"field": "n"}},
    {"range": {"n": {"gte": 100, "lt": 700}}},
    {"bool": {"filter": [{"range": {"n": {"gte": 100}}}, {"term": {"tag": "a"}}]}},
    {"bool": {"filter": [term("theta"), {"range": {"n": {"lt": 900}}}, {"exists": {"field": "n"}}]}},
    {"bool": {"filter": [{"match": {"body": "alpha beta"}}, {"range": {"n": {"gte": 300}}}]}},
    {"bool": {"must": [term("alpha")], "filter": [{"range": {"n": {"gte": 100, "lt": 500}}}]}},
    # A rare term whose documents the ranges are checked at: one range, two,
    # a term matching nothing.
    {"bool": {"must": [term("theta")], "filter": [{"range": {"n": {"gte": 100, "lt": 500}}}]}},
    {"bool": {"must": [{"match": {"body": "theta"}}],
              "filter": [{"range": {"n": {"gte": 300}}}, {"range": {"n": {"lt": 320}}}]}},
    {"bool": {"must": [term("nothing")], "filter": [{"range": {"n": {"gte": 0}}}]}},
    {"nested": {"path": "parts", "query": {"term": {"parts.w": "alpha"}}}},
    {"nested": {"path": "parts", "query": {"match_all": {}}}},
    # Multi-term conditions: one term, a few, most of the vocabulary, none.
    {"prefix": {"body": "al"}},
    {"wildcard": {"body": "*eta"}},
    {"regexp": {"body": "[a-g].*"}},
    {"fuzzy": {"body": {"value": "zeta", "fuzziness": 1}}},
    {"prefix": {"body": "nothing"}},
]


def run(index, query, size, track):
    request = {"query": query, "size": size}
    if track is not None:
        request["track_total_hits"] = track
    results = index.search(request)
    return [(h.id, h.score) for h in results.hits], results.total_hits


@pytest.mark.parametrize("query", QUERIES, ids=lambda q: str(q)[:60])
@pytest.mark.parametrize("size", [0, 1, 10, 30000])
@pytest.mark.parametrize("track", [None, True, 50])
def test_bulk_paths_agree_with_the_scorer_loop(index, query, size, track):
    try:
        _kest._test_set_bulk_scoring(False)
        loop_hits, loop_total = run(index, query, size, track)
    finally:
        _kest._test_set_bulk_scoring(True)
    bulk_hits, bulk_total = run(index, query, size, track)
    assert bulk_hits == loop_hits
    if track is True or loop_total["relation"] == "eq" and bulk_total["relation"] == "eq":
        assert bulk_total == loop_total
    else:
        # A pruned count is a lower bound on either path; the exact count
        # is known from an exact request.
        exact = index.search({"query": query, "size": 0, "track_total_hits": True})
        assert bulk_total["value"] <= exact.total_hits["value"]
        if bulk_total["relation"] == "eq":
            assert bulk_total == exact.total_hits


@pytest.mark.parametrize("query", QUERIES, ids=lambda q: str(q)[:60])
def test_count_is_the_exact_total(index, query):
    # Counting collects nothing, so no path may prune: the bulk paths'
    # counts equal the scorer loop's exact total.
    try:
        _kest._test_set_bulk_scoring(False)
        exact = index.search({"query": query, "size": 10, "track_total_hits": True}).total_hits
    finally:
        _kest._test_set_bulk_scoring(True)
    assert exact["relation"] == "eq"
    assert index.count(query) == exact["value"]
