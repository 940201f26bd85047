"""Aggregations over a rank fusion from Python: they see the fused list
(sorted, collapsed and filtered by the cursor, then cut to size + from,
before paging) and nothing else. References: plain-Python aggregates over the documents of
the same request's hits without aggregations; and, when nothing is cut, the
same aggregations over a bool should of the fused queries. Three segments,
deletions."""

import random
from collections import Counter

import pytest

from kest import _kest

from test_agg_geohash_top_hits import geohash

MAPPING = {
    "properties": {
        "body": {"type": "text"},
        "kw": {"type": "keyword"},
        "n": {"type": "long"},
        "at": {"type": "geo_point"},
    }
}

WORDS = ["red", "blue", "green", "fox", "sky", "sea"]


def record(i, rng):
    doc = {"_id": f"d{i}", "body": " ".join(rng.choices(WORDS, k=rng.randint(1, 5)))}
    if rng.random() < 0.85:
        doc["kw"] = rng.choice(["a", "b", "c", "d"])
    if rng.random() < 0.8:
        doc["n"] = rng.randint(-500, 500)
    if rng.random() < 0.7:
        doc["at"] = {"lat": rng.uniform(40, 60), "lon": rng.uniform(-10, 30)}
    return doc


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    rng = random.Random(23)
    index = _kest.Index.create(str(tmp_path_factory.mktemp("fusion_aggs") / "f.kest"),
                               mapping=MAPPING)
    records = {}
    for batch in range(3):  # three segments
        docs = [record(batch * 300 + i, rng) for i in range(300)]
        index.bulk(docs)
        records.update((d["_id"], d) for d in docs)
    for doc_id in rng.sample(sorted(records), 150):
        index.delete(doc_id)
        del records[doc_id]
    return index, records


AGGS = {
    "s": {"sum": {"field": "n"}},
    "lo": {"min": {"field": "n"}},
    "hi": {"max": {"field": "n"}},
    "c": {"value_count": {"field": "n"}},
    "g": {"geohash_grid": {"field": "at", "precision": 2}},
    "k": {"terms": {"field": "kw"}},
    "t": {"top_hits": {"size": 1000}},
}


def reference(docs):
    values = [d["n"] for d in docs if "n" in d]
    cells = Counter(geohash(d["at"]["lon"], d["at"]["lat"], 2) for d in docs if "at" in d)
    ordered = sorted(cells.items(), key=lambda kv: (-kv[1], kv[0]))
    kws = sorted(Counter(d["kw"] for d in docs if "kw" in d).items(), key=lambda kv: (-kv[1], kv[0]))
    return {
        "s": {"value": float(sum(values))},
        "lo": {"value": float(min(values)) if values else None},
        "hi": {"value": float(max(values)) if values else None},
        "c": {"value": float(len(values))},
        "g": {"buckets": [{"key": k, "doc_count": c} for k, c in ordered]},
        "k": {"buckets": [{"key": k, "doc_count": c} for k, c in kws]},
    }


RED = {"match": {"body": "red"}}
KW_A = {"term": {"kw": "a"}}
LOW = {"range": {"n": {"lt": -300}}}

FUSIONS = [
    {"sources": [RED, KW_A]},
    {"sources": [RED, KW_A, LOW], "method": "sum"},
    {"sources": [KW_A, LOW], "rank_window_size": 7},
    {"sources": [RED, {"fusion": {"sources": [KW_A, LOW]}}], "weights": [2, 1]},
]

SHAPES = [
    {"size": 10},
    {"size": 4, "from": 3},
    {"size": 30, "sort": [{"n": "desc"}]},
    {"size": 20, "sort": [{"n": "asc"}], "search_after": [0]},
    {"size": 25, "collapse": {"field": "kw"}},
    {"size": 0, "from": 6},
]


@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "-".join(sorted(s)))
@pytest.mark.parametrize("fusion", FUSIONS, ids=range(len(FUSIONS)))
def test_aggregations_see_the_fused_list(corpus, fusion, shape):
    index, records = corpus
    request = dict(shape, query={"fusion": fusion})
    with_aggs = index.search(dict(request, aggs=AGGS))
    plain = index.search(request)
    # The aggregations change neither the page nor the total.
    assert [h.id for h in with_aggs.hits] == [h.id for h in plain.hits]
    assert with_aggs.total_hits == plain.total_hits
    # The list before paging: the same request from 0 with a page as long as
    # size + from (the fusion cuts its list there either way).
    end = shape["size"] + shape.get("from", 0)
    listed = index.search(dict(request, size=end, **{"from": 0})).hits
    docs = [records[h.id] for h in listed]
    got = with_aggs.aggregations
    assert {k: v for k, v in got.items() if k != "t"} == reference(docs)
    # top_hits: every listed document once, in index order (not by rank).
    assert sorted(h["_source"]["_id"] for h in got["t"]["hits"]["hits"]) == \
        sorted(h.id for h in listed)


def test_an_uncut_fusion_aggregates_what_its_queries_match(corpus):
    index, records = corpus
    sources = [RED, KW_A, LOW]
    fused = index.search({"query": {"fusion": {"sources": sources, "rank_window_size": 5000}},
                          "size": 5000, "aggs": AGGS})
    union = index.search({"query": {"bool": {"should": sources}}, "size": 0, "aggs": AGGS})
    assert fused.total_hits["value"] == union.total_hits["value"] == len(fused.hits)
    assert fused.aggregations == union.aggregations
    docs = [records[h.id] for h in fused.hits]
    assert {k: v for k, v in fused.aggregations.items() if k != "t"} == reference(docs)


def test_an_empty_fused_list_still_answers_every_aggregation(corpus):
    index, _ = corpus
    nothing = {"fusion": {"sources": [{"match_none": {}}, {"term": {"kw": "zz"}}]}}
    got = index.search({"query": nothing, "aggs": AGGS}).aggregations
    assert got == {**reference([]), "t": {"hits": {"hits": []}}}


def test_aggregation_errors_under_a_fusion(corpus):
    index, _ = corpus
    fusion = {"fusion": {"sources": [RED, KW_A]}}
    with pytest.raises(ValueError, match="aggregation 'sum' does not support field 'body' of type text"):
        index.search({"query": fusion, "aggs": {"x": {"sum": {"field": "body"}}}})
    with pytest.raises(ValueError, match="aggs must be an object"):
        index.search({"query": fusion, "aggs": [1]})
