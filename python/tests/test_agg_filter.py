"""filter and filters aggregations from Python against a plain-Python
reference over the same live documents: three segments, deletions,
multi-valued keywords, whole-segment and per-match feeds, and the errors
that must reach the caller."""

import random
import re

import pytest

from kest import _kest

MAPPING = {
    "properties": {
        "tag": {"type": "keyword"},
        "n": {"type": "long"},
        "title": {"type": "text"},
    }
}

WORDS = ["red", "blue", "green", "fox", "dog"]


def record(i, rng):
    doc = {"_id": str(i), "title": " ".join(rng.sample(WORDS, rng.randint(1, 3)))}
    if rng.random() < 0.85:
        doc["n"] = rng.randint(0, 999)
    if rng.random() < 0.9:
        doc["tag"] = rng.sample(["a", "b", "c", "d"], rng.randint(1, 2))
    return doc


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    rng = random.Random(11)
    index = _kest.Index.create(str(tmp_path_factory.mktemp("filter") / "f.kest"), mapping=MAPPING)
    records = {}
    for batch in range(3):  # three segments
        docs = [record(batch * 1000 + i, rng) for i in range(700)]
        index.bulk(docs)
        records.update((d["_id"], d) for d in docs)
    for doc_id in rng.sample(sorted(records), 300):
        index.delete(doc_id)
        del records[doc_id]
    return index, list(records.values())


def tags(r):
    return r.get("tag", [])


# Query DSL and the same predicate in Python.
FILTERS = {
    "tag_a": ({"term": {"tag": "a"}}, lambda r: "a" in tags(r)),
    "low_n": ({"range": {"n": {"lt": 300}}}, lambda r: r.get("n", 10**9) < 300),
    "fox": ({"match": {"title": "fox"}}, lambda r: "fox" in r["title"].split()),
    "not_b": ({"bool": {"must_not": {"term": {"tag": "b"}}}}, lambda r: "b" not in tags(r)),
    "none": ({"term": {"tag": "zzz"}}, lambda r: False),
}

QUERIES = [
    (None, lambda r: True),
    ({"match": {"title": "red"}}, lambda r: "red" in r["title"].split()),
    ({"bool": {"filter": {"range": {"n": {"gte": 500}}}}}, lambda r: r.get("n", -1) >= 500),
    # Few matches per segment: filters tests them one by one, without sets.
    ({"range": {"n": {"gte": 970}}}, lambda r: r.get("n", -1) >= 970),
]


def request_with(query, size, aggs):
    request = {"size": size, "aggs": aggs}
    if query is not None:
        request["query"] = query
    return request


@pytest.mark.parametrize("size", [0, 5])
@pytest.mark.parametrize("query, keep", QUERIES)
def test_filters_count_each_named_query_in_request_order(corpus, query, keep, size):
    index, records = corpus
    live = [r for r in records if keep(r)]
    order = ["none", "not_b", "fox", "tag_a", "low_n"]
    got = index.search(request_with(query, size, {
        "fs": {"filters": {"filters": {name: FILTERS[name][0] for name in order}}}})).aggregations
    assert got["fs"] == {"buckets": [
        {"key": name, "doc_count": sum(1 for r in live if FILTERS[name][1](r))}
        for name in order]}


@pytest.mark.parametrize("size", [0, 5])
@pytest.mark.parametrize("query, keep", QUERIES)
def test_filter_runs_its_sub_aggregations_over_its_bucket(corpus, query, keep, size):
    index, records = corpus
    live = [r for r in records if keep(r)]
    got = index.search(request_with(query, size, {
        "f": {"filter": FILTERS["tag_a"][0], "aggs": {
            "sum": {"sum": {"field": "n"}},
            "count": {"value_count": {"field": "n"}},
            "inner": {"filter": FILTERS["fox"][0], "aggs": {"max": {"max": {"field": "n"}}}},
            "split": {"filters": {"filters": {"low": FILTERS["low_n"][0]}}},
        }}})).aggregations
    bucket = [r for r in live if FILTERS["tag_a"][1](r)]
    inner = [r for r in bucket if FILTERS["fox"][1](r)]
    values = [r["n"] for r in bucket if "n" in r]
    inner_values = [r["n"] for r in inner if "n" in r]
    assert got["f"] == {"buckets": [{
        "key": "filter", "doc_count": len(bucket),
        "sum": {"value": float(sum(values))},
        "count": {"value": float(len(values))},
        "inner": {"buckets": [{"key": "filter", "doc_count": len(inner),
                               "max": {"value": float(max(inner_values)) if inner_values
                                       else None}}]},
        "split": {"buckets": [{"key": "low",
                               "doc_count": sum(1 for r in bucket if FILTERS["low_n"][1](r))}]},
    }]}


def test_filter_body_holds_its_query_alone(corpus):
    # {"query": Q} wraps a filter's query only when it stands alone: a member
    # beside it would be dropped, so it is refused, naming the member.
    index, records = corpus
    want = sum(1 for r in records if FILTERS["fox"][1](r))
    got = index.search({"size": 0, "aggs": {
        "plain": {"filter": FILTERS["fox"][0]},
        "wrapped": {"filter": {"query": FILTERS["fox"][0]}},
        "named": {"filters": {"filters": {"x": {"query": FILTERS["fox"][0]}}}},
    }}).aggregations
    assert got["plain"]["buckets"][0]["doc_count"] == want
    assert got["wrapped"]["buckets"][0]["doc_count"] == want
    assert got["named"] == {"buckets": [{"key": "x", "doc_count": want}]}
    for aggs, message in [
        ({"wrapped": {"filter": {"query": FILTERS["fox"][0], "comment": "kept aside"}}},
         "wrapped.filter: unknown field `comment`, expected one of `query`"),
        ({"named": {"filters": {"filters": {"x": {"query": FILTERS["fox"][0], "meta": 1}}}}},
         "named.filters[x]: unknown field `meta`, expected one of `query`"),
    ]:
        with pytest.raises(ValueError) as info:
            index.search({"size": 0, "aggs": aggs})
        assert str(info.value) == "invalid query: " + message


@pytest.mark.parametrize("aggs, message", [
    ({"f": {"filter": {"nested": {"path": "tag", "query": {"match_all": {}}}}}},
     '"tag" is not a nested field'),
    ({"f": {"filters": {"filters": {"ok": {"match_all": {}},
                                    "bad": {"nested": {"path": "n", "query": {"match_all": {}}}}}}}},
     '"n" is not a nested field'),
    ({"f": {"filter": {"no_such_query": {}}}}, "no_such_query"),
    ({"f": {"filters": {"filters": {}, "other_bucket": True}}},
     "f.filters: unknown field `other_bucket`, expected one of `filters`"),
    ({"f": {"filters": {"filters": {"a": {"match_all": {}}}},
            "aggs": {"s": {"sum": {"field": "n"}}}}},
     "sub-aggregations under a `filters` aggregation are not yet supported"),
])
def test_query_errors_reach_the_caller(corpus, aggs, message):
    index, _ = corpus
    with pytest.raises(ValueError, match=re.escape(message)):
        index.search({"size": 0, "aggs": aggs})


@pytest.mark.parametrize("size", [0, 5])
@pytest.mark.parametrize("query, keep", QUERIES)
def test_filter_and_filters_under_terms_buckets(corpus, query, keep, size):
    index, records = corpus
    live = [r for r in records if keep(r)]
    got = index.search(request_with(query, size, {
        "t": {"terms": {"field": "tag"}, "aggs": {
            "fox": {"filter": FILTERS["fox"][0], "aggs": {"sum": {"sum": {"field": "n"}}}},
            "split": {"filters": {"filters": {"low_n": FILTERS["low_n"][0],
                                              "not_b": FILTERS["not_b"][0]}}},
        }}})).aggregations
    counts = {}
    for r in live:
        for t in tags(r):
            counts[t] = counts.get(t, 0) + 1
    buckets = []
    for tag, n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])):
        members = [r for r in live if tag in tags(r)]
        fox = [r for r in members if FILTERS["fox"][1](r)]
        buckets.append({"key": tag, "doc_count": n,
                        "fox": {"buckets": [{"key": "filter", "doc_count": len(fox),
                                             "sum": {"value": float(sum(r["n"] for r in fox
                                                                        if "n" in r))}}]},
                        "split": {"buckets": [
                            {"key": name, "doc_count": sum(1 for r in members
                                                           if FILTERS[name][1](r))}
                            for name in ("low_n", "not_b")]}})
    assert got["t"] == {"buckets": buckets}
