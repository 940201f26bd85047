"""A hit whose score comes out NaN or infinite fails the search, whichever
clause made it: boosts, weights and sums of finite values can leave the
32-bit float range, and such a score ranks nothing. Every clause kind that
multiplies or sums scores, under every path that ranks hits (plain, from
past the hit, sorted by _score, collapsed, with aggregations, rescored,
fused), and the finite neighbours just inside the range still answer."""

import pytest

from kest import _kest

MAPPING = {"properties": {"t": {"type": "text"}, "n": {"type": "float"},
                          "g": {"type": "keyword"},
                          "v": {"type": "dense_vector", "dims": 2},
                          "kids": {"type": "nested", "properties": {"k": {"type": "keyword"}}}}}
BIG = 3e38  # about 0.9 of the largest float: two of them overflow
MESSAGE = ("invalid query: search: a hit scored [{}], beyond the 32-bit float range of scores "
           "(boosts, weights or sums too large); a score must be finite")


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    index = _kest.Index.create(str(tmp_path_factory.mktemp("overflow") / "o.kest"),
                               mapping=MAPPING)
    index.bulk([{"_id": str(i), "t": "a b" if i < 4 else "c", "n": 3.0, "g": str(i % 2),
                 "v": [1.0, float(i)], "kids": [{"k": "x"}, {"k": "y"}]}
                for i in range(6)])
    return index


def cs(boost, query=None):
    return {"constant_score": {"filter": query or {"match_all": {}}, "boost": boost}}


def match_a(boost=1.0):
    return {"match": {"t": {"query": "a", "boost": boost}}}


def function_score(**body):
    return {"function_score": {"query": match_a(), **body}}


def knn(boost):
    return {"knn": {"field": "v", "query_vector": [1.0, 1.0], "k": 6, "num_candidates": 6,
                    "boost": boost}}


# (clause over the documents, the non-finite value it makes). Each clause
# scores every document or at least the first four.
OVERFLOWING = {
    "function_score-boost": (function_score(functions=[{"weight": 1e30}], boost=1e10),
                             "Infinity"),
    "function_score-weight-boost": (function_score(functions=[{"weight": BIG}],
                                                   boost_mode="replace", boost=10), "Infinity"),
    "function_score-score_mode-sum-boost": (
        function_score(functions=[{"weight": 1.5e38}, {"weight": 1.5e38}], score_mode="sum",
                       boost_mode="replace", boost=2), "Infinity"),
    "function_score-boost_mode-sum-boost": (
        {"function_score": {"query": cs(2e38), "functions": [{"weight": 1e38}],
                            "boost_mode": "sum", "boost": 2}}, "Infinity"),
    "bool-sum": ({"bool": {"should": [cs(BIG), cs(BIG)]}}, "Infinity"),
    "bool-boost": ({"bool": {"must": cs(BIG), "boost": 10}}, "Infinity"),
    "bool-negative": ({"bool": {"should": [cs(-BIG), cs(-BIG)]}}, "-Infinity"),
    "bool-infinity-times-zero": ({"bool": {"should": [cs(BIG), cs(BIG)], "boost": 0}}, "NaN"),
    "dis_max-tie": ({"dis_max": {"queries": [cs(BIG), cs(BIG)], "tie_breaker": 1}}, "Infinity"),
    "dis_max-boost": ({"dis_max": {"queries": [cs(BIG)], "boost": 10}}, "Infinity"),
    "constant_score-beyond-float": (cs(1e39), "Infinity"),
    "boosting": ({"boosting": {"positive": cs(BIG), "negative": match_a(),
                               "negative_boost": 10}}, "Infinity"),
    "script_score-in-sum": ({"bool": {"should": [
        {"script_score": {"query": cs(1), "script": {"source": "_score * big",
                                                     "params": {"big": BIG}}}}, cs(BIG)]}},
        "Infinity"),
    "knn-boost-in-sum": ({"bool": {"should": [knn(BIG), cs(BIG)]}}, "Infinity"),
    "match-boost-in-sum": ({"bool": {"must": [match_a(BIG), cs(BIG)]}}, "Infinity"),
    "nested-boosted-child": ({"nested": {"path": "kids", "query": {"bool": {
        "should": [cs(BIG, {"term": {"kids.k": "x"}}), cs(BIG, {"term": {"kids.k": "x"}})]}}}},
        "Infinity"),
}

# The paths that rank hits: each turns a query into a request.
PATHS = {
    "plain": lambda q: {"query": q, "size": 3},
    "from-past-it": lambda q: {"query": q, "from": 10},
    "sort-score": lambda q: {"query": q, "sort": ["_score"]},
    "sort-score-then-field": lambda q: {"query": q, "sort": ["_score", {"n": "asc"}]},
    "collapse": lambda q: {"query": q, "collapse": {"field": "g"}},
    "collapse-sorted": lambda q: {"query": q, "collapse": {"field": "g"}, "sort": ["_score"]},
    "aggs": lambda q: {"query": q, "aggs": {"g": {"terms": {"field": "g"}}}},
    "fusion-source": lambda q: {"query": {"fusion": {"sources": [q, match_a()],
                                                     "method": "rrf"}}},
}


@pytest.mark.parametrize("path", PATHS.values(), ids=PATHS.keys())
@pytest.mark.parametrize("clause, value", OVERFLOWING.values(), ids=OVERFLOWING.keys())
def test_a_non_finite_score_fails_the_search(index, clause, value, path):
    with pytest.raises(ValueError) as err:
        index.search(path(clause))
    assert str(err.value) == MESSAGE.format(value)


def rescore(query_weight, rescore_weight, mode="total"):
    return {"query": cs(1e38), "rescore": {"window_size": 10, "query": {
        "rescore_query": cs(BIG), "query_weight": query_weight,
        "rescore_query_weight": rescore_weight, "score_mode": mode}}}


def fusion(method, weights):
    return {"query": {"fusion": {"sources": [cs(2e38), cs(2e38)], "method": method,
                                 "weights": weights}}}


# Scores that overflow only where the ranked lists are combined.
COMBINING = {
    "rescore-total": (rescore(1, 1), "Infinity"),
    "rescore-weight": (rescore(1, 10, "max"), "Infinity"),
    "rescore-multiply": (rescore(1, 1, "multiply"), "Infinity"),
    "fusion-sum": (fusion("sum", [1, 1]), "Infinity"),
    "fusion-avg-weights": (fusion("avg", [BIG, 1]), "Infinity"),
    "fusion-rrf-weights": ({"query": {"fusion": {"sources": [cs(1), cs(1)], "method": "rrf",
                                                 "rank_constant": 0, "weights": [BIG, BIG]}}},
                           "Infinity"),
}


@pytest.mark.parametrize("request_body, value", COMBINING.values(), ids=COMBINING.keys())
def test_combined_scores_that_overflow_fail_the_search(index, request_body, value):
    with pytest.raises(ValueError) as err:
        index.search(request_body)
    assert str(err.value) == MESSAGE.format(value)


def test_the_scores_own_check_names_its_clause_first(index):
    # function_score's and script_score's own failures keep their messages,
    # under every path, the sorted collapse included.
    inner = {"function_score": {"query": match_a(), "functions": [{"weight": 1e308},
                                                                   {"weight": 1e308}]}}
    for path in PATHS.values():
        with pytest.raises(ValueError, match=r"^invalid query: function_score: functions "
                                             r"returned an invalid score \[Infinity\]"):
            index.search(path(inner))


def test_inner_hits_refuse_a_non_finite_child(index):
    # In filter context the parents score 0; their children still score.
    x = {"term": {"kids.k": "x"}}
    nested = {"nested": {"path": "kids", "inner_hits": {}, "query": {"bool": {
        "should": [cs(BIG, x), cs(BIG, x)]}}}}
    hits = index.search({"query": {"bool": {"filter": nested}}}).hits
    assert hits and hits[0].score == 0
    with pytest.raises(ValueError) as err:
        hits[0].inner_hits
    assert str(err.value) == MESSAGE.format("Infinity")


FINITE = {
    "bool-sum": ({"bool": {"should": [cs(1.7e38), cs(1.7e38)]}}, 3.4e38),
    "dis_max": ({"dis_max": {"queries": [cs(1.7e38), cs(1.7e38)], "tie_breaker": 1}}, 3.4e38),
    "boost": ({"bool": {"must": cs(3.4e37), "boost": 10}}, 3.4e38),
    "tiny": (cs(1e-38), 1e-38),
    "negative": ({"bool": {"should": [cs(-1.7e38), cs(-1.7e38)]}}, -3.4e38),
}


@pytest.mark.parametrize("clause, score", FINITE.values(), ids=FINITE.keys())
@pytest.mark.parametrize("path", PATHS.values(), ids=PATHS.keys())
def test_finite_neighbours_still_answer(index, clause, score, path):
    request = path(clause)
    hits = index.search(request).hits
    if request.get("from") or "fusion" in request["query"]:
        return  # past the hits, or scored by rank
    assert hits and all(hit.score == pytest.approx(score, rel=1e-6) for hit in hits)
