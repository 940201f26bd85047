"""Histogram aggregations from Python against a plain-Python reference over
the same live documents: three segments with deletions, long, double,
boolean and multi-valued long fields, intervals 5 and 0.1, min_doc_count 0,
1 and 2, every way the search pass feeds collectors, and the bucket limits."""

import math
import random

import pytest

from kest import _kest

MAPPING = {
    "properties": {
        "n": {"type": "long"},
        "x": {"type": "double"},
        "ok": {"type": "boolean"},
        "m": {"type": "long"},
        "c": {"type": "long"},
        "tag": {"type": "keyword"},
        "title": {"type": "text"},
    }
}


def record(i, batch, rng):
    doc = {"_id": str(i), "title": rng.choice(["red fox", "blue fox", "red hen"])}
    if rng.random() < 0.8:
        doc["n"] = rng.randint(-300, 300)
    if rng.random() < 0.7:
        doc["x"] = rng.uniform(-40, 40)
    if rng.random() < 0.6:
        doc["ok"] = rng.random() < 0.3
    if batch < 2 and rng.random() < 0.7:
        # Multi-valued, with repeats and values sharing a bucket.
        doc["m"] = [rng.randint(-60, 60) for _ in range(rng.randint(1, 4))]
    if batch == 1:
        doc["c"] = 17  # one constant in this segment
    doc["tag"] = rng.choice(["p", "q"])
    return doc


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    rng = random.Random(12)
    index = _kest.Index.create(str(tmp_path_factory.mktemp("hist") / "h.kest"), mapping=MAPPING)
    records = {}
    for batch in range(3):  # three segments
        docs = [record(batch * 1000 + i, batch, rng) for i in range(600)]
        index.bulk(docs)
        records.update((d["_id"], d) for d in docs)
    for doc_id in rng.sample(sorted(records), 300):
        index.delete(doc_id)
        del records[doc_id]
    return index, records


def key_index(value, interval):
    """floor(value / interval) in f64, as the engine computes it."""
    return math.floor(float(value) / interval)


def reference(records, field, interval, min_doc_count):
    counts = {}
    for r in records:
        v = r.get(field)
        if v is None:
            continue
        # A document counts once per bucket, however many values fall there.
        for k in {key_index(item, interval) for item in (v if isinstance(v, list) else [v])}:
            counts[k] = counts.get(k, 0) + 1
    if min_doc_count == 0 and counts:
        keys = range(min(counts), max(counts) + 1)
    else:
        keys = sorted(k for k, c in counts.items() if c >= min_doc_count)
    return [{"key": float(k) * interval, "doc_count": counts.get(k, 0)} for k in keys]


QUERIES = [
    # size 0 and match_all: whole segments and live sets
    (None, 0, lambda r: True),
    # hits wanted: per matching document
    (None, 3, lambda r: True),
    # a filtering match
    ({"match": {"title": "red"}}, 0, lambda r: "red" in r["title"]),
]


@pytest.mark.parametrize("query, size, keep", QUERIES)
@pytest.mark.parametrize("interval", [5, 0.1])
def test_histograms_match_reference(corpus, query, size, keep, interval):
    index, records = corpus
    live = [r for r in records.values() if keep(r)]
    aggs = {}
    for field in ("n", "x", "ok", "m", "c", "missing"):
        for mdc in (0, 1, 2):
            aggs[f"{field}_{mdc}"] = {"histogram": {"field": field, "interval": interval,
                                                    "min_doc_count": mdc}}
    request = {"size": size, "aggs": aggs}
    if query is not None:
        request["query"] = query
    got = index.search(request).aggregations
    assert list(got) == list(aggs)
    for name, body in aggs.items():
        spec = body["histogram"]
        want = reference(live, spec["field"], interval, spec["min_doc_count"])
        assert got[name] == {"buckets": want}, name


def test_default_min_doc_count_and_boolean_buckets(corpus):
    index, records = corpus
    live = list(records.values())
    got = index.search({"size": 0, "aggs": {
        "n": {"histogram": {"field": "n", "interval": 50}},
        "ok1": {"histogram": {"field": "ok", "interval": 1}},
        "ok2": {"histogram": {"field": "ok", "interval": 2}},
    }}).aggregations
    assert got["n"]["buckets"] == reference(live, "n", 50, 1)
    falses = sum(1 for r in live if r.get("ok") is False)
    trues = sum(1 for r in live if r.get("ok") is True)
    assert got["ok1"] == {"buckets": [{"key": 0.0, "doc_count": falses},
                                      {"key": 1.0, "doc_count": trues}]}
    assert got["ok2"] == {"buckets": [{"key": 0.0, "doc_count": falses + trues}]}


def test_small_interval_keys(tmp_path):
    index = _kest.Index.create(str(tmp_path / "k.kest"), mapping=MAPPING)
    index.bulk([{"x": 0.3}, {"x": 0.35}, {"x": -0.1}, {"x": 4.9}])
    got = index.search({"size": 0, "aggs": {
        "tenth": {"histogram": {"field": "x", "interval": 0.1}},
        "five": {"histogram": {"field": "x", "interval": 5}}}}).aggregations
    # 0.3 / 0.1 is 2.9999999999999996: the bucket of 0.3 is 0.2.
    assert got["tenth"]["buckets"] == [{"key": -0.1, "doc_count": 1},
                                       {"key": 0.2, "doc_count": 1},
                                       {"key": 0.30000000000000004, "doc_count": 1},
                                       {"key": 49 * 0.1, "doc_count": 1}]
    assert got["five"]["buckets"] == [{"key": -5.0, "doc_count": 1},
                                      {"key": 0.0, "doc_count": 3}]


def test_empty_bucket_limit(tmp_path):
    index = _kest.Index.create(str(tmp_path / "l.kest"), mapping=MAPPING)
    index.bulk([{"n": 0}, {"n": 65535}])
    index.bulk([{"n": 65536}])
    at_limit = {"size": 0, "query": {"range": {"n": {"lt": 65536}}},
                "aggs": {"h": {"histogram": {"field": "n", "interval": 1, "min_doc_count": 0}}}}
    buckets = index.search(at_limit).aggregations["h"]["buckets"]
    assert len(buckets) == 65536
    assert sum(b["doc_count"] for b in buckets) == 2
    with pytest.raises(ValueError, match="histogram on 'n' would return 65537 buckets with "
                                         "min_doc_count 0, more than the limit of 65536"):
        index.search({"size": 0, "aggs": {
            "h": {"histogram": {"field": "n", "interval": 1, "min_doc_count": 0}}}})
    # Without filling, far-apart keys are two buckets.
    got = index.search({"size": 0, "aggs": {
        "h": {"histogram": {"field": "n", "interval": 1}}}}).aggregations
    assert [b["key"] for b in got["h"]["buckets"]] == [0.0, 65535.0, 65536.0]


def test_refusals(corpus):
    index, _ = corpus
    cases = [
        ({"histogram": {"field": "title", "interval": 1}},
         "aggregation 'histogram' does not support field 'title' of type text"),
        ({"histogram": {"field": "tag", "interval": 1}},
         "aggregation 'histogram' does not support field 'tag' of type keyword"),
        ({"histogram": {"field": "n", "interval": 0}},
         "a.histogram: histogram 'interval' must be a positive number, got 0"),
        ({"histogram": {"field": "n", "interval": 5}, "aggs": {"b": {"max": {"field": "n"}}}},
         "sub-aggregations under a `histogram` aggregation are not yet supported"),
    ]
    for body, message in cases:
        with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
            index.search({"aggs": {"a": body}})
