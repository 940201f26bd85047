"""Aggregations beside a sort or a collapse: one request answers both, the
aggregations equal to a size-0 request's over the same query, the hits equal
to the request's without aggregations. Three segments with deletions and a
multi-valued field."""

import random

import pytest

from kest import _kest

MAPPING = {
    "properties": {
        "n": {"type": "long"},
        "x": {"type": "double"},
        "tag": {"type": "keyword"},
        "g": {"type": "keyword"},
        "title": {"type": "text"},
    }
}

AGGS = {
    "s": {"stats": {"field": "n"}},
    "e": {"extended_stats": {"field": "x"}},
    "u": {"cardinality": {"field": "tag"}},
    "p": {"percentiles": {"field": "n", "percents": [5, 50, 95]}},
    "c": {"value_count": {"field": "g"}},
}

QUERIES = [None, {"match": {"title": "red"}}, {"range": {"n": {"gte": 100, "lt": 700}}}]

SHAPES = [
    {"size": 7, "sort": [{"n": "asc"}]},
    {"size": 5, "from": 3, "sort": [{"n": "desc"}, "_id"]},
    {"size": 4, "sort": [{"g": "asc"}, {"x": "desc"}]},
    {"size": 6, "sort": [{"tag": "asc"}]},
    {"size": 5, "sort": [{"n": "asc"}], "search_after": [400]},
    {"size": 0, "sort": [{"x": "asc"}]},
    {"size": 3, "sort": ["_score", {"n": "asc"}]},
    {"size": 4, "collapse": {"field": "g"}},
    {"size": 2, "from": 1, "collapse": {"field": "g"}},
]


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    rng = random.Random(11)
    idx = _kest.Index.create(str(tmp_path_factory.mktemp("aggsort") / "a.kest"), mapping=MAPPING)
    ids = []
    for batch in range(3):  # three segments
        docs = []
        for i in range(700):
            doc = {"_id": f"{batch}-{i}", "g": rng.choice("abcde"),
                   "title": rng.choice(["red", "blue", "red green"])}
            if rng.random() < 0.9:
                doc["n"] = rng.randint(0, 999)
            if rng.random() < 0.8:
                doc["x"] = rng.uniform(-10, 10)
            if rng.random() < 0.85:
                doc["tag"] = rng.sample([f"t{k}" for k in range(200)], rng.randint(1, 3))
            docs.append(doc)
        idx.bulk(docs)
        ids.extend(d["_id"] for d in docs)
    for doc_id in rng.sample(ids, 300):
        idx.delete(doc_id)
    return idx


def with_query(request, query):
    request = dict(request)
    if query is not None:
        request["query"] = query
    return request


@pytest.mark.parametrize("query", QUERIES)
def test_sort_and_collapse_answer_hits_and_aggregations(index, query):
    alone = index.search(with_query({"size": 0, "aggs": AGGS}, query))
    assert set(alone.aggregations) == set(AGGS)
    for shape in SHAPES:
        both = index.search(with_query({**shape, "aggs": AGGS}, query))
        hits = index.search(with_query(shape, query))
        assert both.aggregations == alone.aggregations, shape
        assert both.total_hits == hits.total_hits == alone.total_hits, shape
        assert [h.id for h in both.hits] == [h.id for h in hits.hits], shape
        if "sort" in shape:
            assert [h.sort for h in both.hits] == [h.sort for h in hits.hits], shape
        assert len(both.hits) == min(shape["size"], len(hits.hits)), shape


def test_errors_of_the_sort_or_collapse_still_win(index):
    with pytest.raises(ValueError, match="cursor value"):
        index.search({"sort": [{"n": "asc"}], "search_after": ["x"], "aggs": AGGS})
    # Collapsing on a multi-valued field is refused with or without aggregations.
    with pytest.raises(ValueError) as plain:
        index.search({"collapse": {"field": "tag"}})
    with pytest.raises(ValueError) as both:
        index.search({"collapse": {"field": "tag"}, "aggs": AGGS})
    assert str(both.value) == str(plain.value)
