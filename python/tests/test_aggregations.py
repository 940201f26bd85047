"""Metric aggregations from Python against plain-Python references over the
same live documents: several segments, deletions, multi-valued fields, a
column holding one constant, at top level and under a filtering query."""

import math
import random
import statistics

import pytest

from kest import _kest
from percentile_rank import rank_error

MAPPING = {
    "properties": {
        "n": {"type": "long"},
        "x": {"type": "double"},
        "c": {"type": "long"},
        "ok": {"type": "boolean"},
        "tag": {"type": "keyword"},
        "g": {"type": "keyword"},
        "title": {"type": "text"},
    }
}

METRICS = ["avg", "sum", "min", "max", "value_count", "stats", "extended_stats"]


def record(i, batch, rng):
    doc = {"_id": str(i), "g": rng.choice("ab"), "title": "doc"}
    roll = rng.random()
    if roll < 0.6:
        doc["n"] = rng.randint(-1000, 1000)
    elif roll < 0.85:
        # Multi-valued, repeats included.
        doc["n"] = [rng.randint(-50, 50) for _ in range(rng.randint(1, 4))]
    if rng.random() < 0.8:
        doc["x"] = rng.uniform(-1e3, 1e3)
    if batch == 1:
        doc["c"] = 7  # one constant in this segment
    if rng.random() < 0.5:
        doc["ok"] = rng.random() < 0.3
    if rng.random() < 0.9:
        doc["tag"] = rng.sample([f"t{k}" for k in range(300 * (batch + 1))], rng.randint(1, 3))
    return doc


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    rng = random.Random(5)
    index = _kest.Index.create(str(tmp_path_factory.mktemp("aggs") / "a.kest"), mapping=MAPPING)
    records = {}
    for batch in range(3):  # three segments
        docs = [record(batch * 1000 + i, batch, rng) for i in range(1000)]
        index.bulk(docs)
        records.update((d["_id"], d) for d in docs)
    for doc_id in rng.sample(sorted(records), 500):
        index.delete(doc_id)
        del records[doc_id]
    return index, records


def values_of(records, field):
    out = []
    for r in records:
        v = r.get(field)
        if v is None:
            continue
        for item in v if isinstance(v, list) else [v]:
            out.append(float(item) if not isinstance(item, str) else item)
    return out


def expected_metric(kind, values):
    n = len(values)
    if kind == "value_count":
        return {"value": float(n)}
    if kind == "sum":
        return {"value": math.fsum(values)}
    if n == 0:
        if kind in ("avg", "min", "max"):
            return {"value": None}
        out = {"value": None, "count": 0.0, "min": None, "max": None, "sum": 0.0}
        if kind == "extended_stats":
            out.update({k: None for k in ("sum_of_squares", "variance", "std_deviation",
                                          "std_deviation_bounds.upper",
                                          "std_deviation_bounds.lower")})
        return out
    mean = math.fsum(values) / n
    if kind == "avg":
        return {"value": mean}
    if kind == "min":
        return {"value": min(values)}
    if kind == "max":
        return {"value": max(values)}
    out = {"value": mean, "count": float(n), "min": min(values), "max": max(values),
           "sum": math.fsum(values)}
    if kind == "extended_stats":
        variance = statistics.pvariance(values)
        deviation = math.sqrt(variance)
        out.update({"sum_of_squares": math.fsum(v * v for v in values), "variance": variance,
                    "std_deviation": deviation,
                    "std_deviation_bounds.upper": mean + 2 * deviation,
                    "std_deviation_bounds.lower": mean - 2 * deviation})
    return out


def assert_close(got, want, what):
    assert set(got) == set(want), what
    for key, w in want.items():
        g = got[key]
        if w is None:
            assert g is None, (what, key)
        else:
            assert g == pytest.approx(w, rel=1e-9, abs=1e-6), (what, key, g, w)


QUERIES = [
    (None, lambda r: True),
    ({"term": {"g": "a"}}, lambda r: r["g"] == "a"),
    ({"bool": {"filter": {"range": {"x": {"gte": 0}}}}},
     lambda r: r.get("x") is not None and r["x"] >= 0),
]


@pytest.mark.parametrize("size", [0, 7])
@pytest.mark.parametrize("query, keep", QUERIES)
def test_numeric_metrics_match_reference(corpus, query, keep, size):
    index, records = corpus
    live = [r for r in records.values() if keep(r)]
    aggs = {f"{kind}_{field}": {kind: {"field": field}}
            for kind in METRICS for field in ("n", "x", "c", "ok", "missing")}
    request = {"size": size, "aggs": aggs}
    if query is not None:
        request["query"] = query
    results = index.search(request)
    assert results.total_hits == {"value": len(live), "relation": "eq"}
    assert len(results.hits) == min(size, len(live))
    got = results.aggregations
    assert list(got) == list(aggs)
    for kind in METRICS:
        for field in ("n", "x", "c", "ok", "missing"):
            want = expected_metric(kind, values_of(live, field))
            assert_close(got[f"{kind}_{field}"], want, (kind, field, query))
    assert repr(results).endswith(f"aggregations={len(aggs)})")


@pytest.mark.parametrize("query, keep", QUERIES)
def test_value_count_and_cardinality_of_keywords(corpus, query, keep):
    index, records = corpus
    live = [r for r in records.values() if keep(r)]
    request = {"size": 0, "aggs": {
        "count": {"value_count": {"field": "tag"}},
        "distinct": {"cardinality": {"field": "tag"}},
        "distinct_n": {"cardinality": {"field": "n"}},
        "coarse": {"cardinality": {"field": "n", "precision_threshold": 10}},
        "bools": {"cardinality": {"field": "ok"}},
    }}
    if query is not None:
        request["query"] = query
    got = index.search(request).aggregations
    tags = values_of(live, "tag")
    assert got["count"] == {"value": float(len(tags))}

    def within(estimate, exact, precision):
        # 1.2x the sketch's standard error 1.04 / sqrt(m), at three sigma.
        bound = 1.2 * 3 * 1.04 / math.sqrt(2 ** precision) * exact
        return abs(estimate - exact) <= max(bound, 1)

    assert within(got["distinct"]["value"], len(set(tags)), 13)
    assert within(got["distinct_n"]["value"], len(set(values_of(live, "n"))), 13)
    assert within(got["coarse"]["value"], len(set(values_of(live, "n"))), 4)
    assert got["bools"]["value"] == len(set(values_of(live, "ok")))


@pytest.mark.parametrize("query, keep", QUERIES)
def test_percentiles_within_digest_error(corpus, query, keep):
    index, records = corpus
    live = [r for r in records.values() if keep(r)]
    percents = [1, 25, 50, 75, 99]
    request = {"size": 0, "aggs": {"p": {"percentiles": {"field": "x", "percents": percents}},
                                   "none": {"percentiles": {"field": "missing"}}}}
    if query is not None:
        request["query"] = query
    got = index.search(request).aggregations
    assert got["none"] == {"value": None}
    values = sorted(values_of(live, "x"))
    assert got["p"]["count"] == float(len(values))
    for p in percents:
        assert rank_error(values, p, got["p"][str(p)]) <= 0.01, p


def exact_percentile(ordered, p):
    """The percentile interpolated linearly between the two nearest values."""
    h = p / 100 * (len(ordered) - 1)
    lo = int(h)
    if lo + 1 >= len(ordered):
        return ordered[-1]
    return ordered[lo] + (h - lo) * (ordered[lo + 1] - ordered[lo])


PERCENTS = [0, 0.5, 1, 10, 25, 50, 75, 90, 99, 99.5, 100]


@pytest.mark.parametrize("count", [1, 2, 10, 100, 500, 1000, 20_000])
@pytest.mark.parametrize("shape", ["uniform", "skewed"])
@pytest.mark.parametrize("segments", [1, 3])
def test_percentiles_exact_when_small_and_within_one_percent(tmp_path, count, shape, segments):
    rng = random.Random(count)
    if shape == "uniform":
        values = [rng.uniform(-1e3, 1e3) for _ in range(count)]
    else:
        values = [rng.expovariate(0.01) ** 3 for _ in range(count)]
    index = _kest.Index.create(str(tmp_path / "p.kest"), mapping={"properties": {
        "x": {"type": "double"}}})
    per = -(-count // segments)
    for start in range(0, count, per):
        index.bulk([{"x": v} for v in values[start:start + per]])
    got = index.search({"size": 0, "aggs": {"p": {"percentiles": {
        "field": "x", "percents": PERCENTS}}}}).aggregations["p"]
    # Values are stored as doubles, as the exact model sees them.
    ordered = sorted(values)
    assert got["count"] == count
    for p in PERCENTS:
        key = str(p) if p != int(p) else str(int(p))
        if count <= 500:
            assert got[key] == pytest.approx(exact_percentile(ordered, p), rel=1e-9, abs=1e-9)
        assert rank_error(ordered, p, got[key]) <= 0.01, (p, got[key])


def test_percentiles_small_inputs_exact(index):
    index.bulk([{"n": v} for v in range(10)])
    got = index.search({"size": 0, "aggs": {"p": {"percentiles": {
        "field": "n", "percents": [1, 50, 90]}}}}).aggregations["p"]
    assert got == {"count": 10.0, "1": pytest.approx(0.09), "50": 4.5, "90": pytest.approx(8.1)}


def test_percents_are_checked_and_capped(index):
    index.add({"n": 1})
    for bad in ([-1], [101], [50, 100.5]):
        with pytest.raises(ValueError, match="percents\\[\\] entries must be between 0 and 100"):
            index.search({"size": 0, "aggs": {"p": {"percentiles": {"field": "n",
                                                                    "percents": bad}}}})
    with pytest.raises(ValueError, match="at most 10000 percents may be asked, got 10001"):
        index.search({"size": 0, "aggs": {"p": {"percentiles": {
            "field": "n", "percents": [50] * 10_001}}}})
    # The most that may be asked are answered in one pass over the digest.
    many = [i / 100 for i in range(10_000)]
    got = index.search({"size": 0, "aggs": {"p": {"percentiles": {
        "field": "n", "percents": many}}}}).aggregations["p"]
    assert len(got) == 10_001 and got["99.99"] == 1.0


def test_requests_without_aggregations_and_refusals(corpus):
    index, _ = corpus
    results = index.search({"query": {"match_all": {}}, "size": 1})
    assert results.aggregations == {}
    assert results.aggregations is results.aggregations
    assert repr(results).endswith("aggregations=0)")
    with pytest.raises(ValueError, match="aggregation 'avg' does not support field 'tag'"):
        index.search({"aggs": {"a": {"avg": {"field": "tag"}}}})
    with pytest.raises(ValueError, match="aggregation 'terms' does not support field"):
        index.search({"aggs": {"a": {"terms": {"field": "title"}}}})
    with pytest.raises(ValueError, match="cannot have sub-aggregations"):
        index.search({"aggs": {"a": {"avg": {"field": "n"}, "aggs": {"b": {"max": {"field": "n"}}}}}})
