"""The terms aggregation from Python against collections.Counter references
over the same live documents: three segments with deletions, keyword,
integer, float and boolean fields, single and multi-valued, a keyword with
more distinct values per segment than any dense array holds, at top level
and under terms buckets, with and without a filtering query."""

import math
import random
import resource
from collections import Counter, defaultdict

import pytest

from kest import _kest

MAPPING = {
    "properties": {
        "kw": {"type": "keyword"},
        "kwm": {"type": "keyword"},
        "hc": {"type": "keyword"},
        "n": {"type": "long"},
        "big": {"type": "long"},
        "x": {"type": "double"},
        "ok": {"type": "boolean"},
        "title": {"type": "text"},
    }
}

SEGMENT_DOCS = 18000  # above 16384 distinct "hc" values per segment


def record(i, batch, rng):
    doc = {"_id": str(i), "title": rng.choice(["red", "blue", "blue"])}
    if rng.random() < 0.9:
        doc["kw"] = f"k{int(rng.paretovariate(1.2)) % 60:02d}"
    if rng.random() < 0.7:
        doc["kwm"] = [f"m{rng.randrange(30)}" for _ in range(rng.randint(1, 3))]
    doc["hc"] = f"h{rng.randrange(10 ** 7):07d}"
    if batch == 0 and rng.random() < 0.2:
        v = rng.randint(-50, 50)
        doc["n"] = [v, v, rng.randint(-50, 50)]  # repeats inside a document
    elif rng.random() < 0.8:
        doc["n"] = rng.randint(-50, 50)
    if rng.random() < 0.6:
        doc["big"] = rng.choice([-(2 ** 62), 2 ** 61 + 7, 10 ** 15, -3, 12345678901]) + rng.randrange(8)
    if rng.random() < 0.7:
        doc["x"] = round(rng.uniform(0.1, 4.0), 1)
    if batch == 1 and rng.random() < 0.2:
        doc["ok"] = [True, False]
    elif rng.random() < 0.8:
        doc["ok"] = rng.random() < 0.4
    return doc


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    rng = random.Random(7)
    index = _kest.Index.create(str(tmp_path_factory.mktemp("terms") / "t.kest"), mapping=MAPPING)
    records = {}
    for batch in range(3):  # three segments
        docs = [record(batch * SEGMENT_DOCS + i, batch, rng) for i in range(SEGMENT_DOCS)]
        index.bulk(docs)
        records.update((d["_id"], d) for d in docs)
    for doc_id in rng.sample(sorted(records), 3000):
        index.delete(doc_id)
        del records[doc_id]
    return index, list(records.values())


def distinct_values(doc, field):
    v = doc.get(field)
    if v is None:
        return set()
    return set(v) if isinstance(v, list) else {v}


def ranked(counter, size):
    """Count descending, then key ascending (false before true)."""
    return sorted(counter.items(), key=lambda kv: (-kv[1], kv[0]))[:size]


def render_key(field, key):
    if field == "ok":
        return {"key": int(key), "key_as_string": "true" if key else "false"}
    if field == "x":
        return {"key": float(key)}
    return {"key": key}


def expected_terms(docs, levels, max_field=None):
    """levels: [(field, size), ...]; the innermost buckets get "s" = max of
    max_field when given."""
    field, size = levels[0]
    members = defaultdict(list)
    for d in docs:
        for v in distinct_values(d, field):
            members[v].append(d)
    buckets = []
    for key, count in ranked(Counter({k: len(m) for k, m in members.items()}), size):
        b = {**render_key(field, key), "doc_count": count}
        if len(levels) > 1:
            b["s"] = expected_terms(members[key], levels[1:], max_field)
        elif max_field is not None:
            values = [float(v) for d in members[key]
                      for v in (d[max_field] if isinstance(d.get(max_field), list)
                                else [d[max_field]] if max_field in d else [])]
            b["s"] = {"value": max(values) if values else None}
        buckets.append(b)
    return {"buckets": buckets}


def request_of(levels, max_field=None):
    field, size = levels[0]
    body = {"terms": {"field": field, "size": size}}
    if len(levels) > 1:
        body["aggs"] = {"s": request_of(levels[1:], max_field)}
    elif max_field is not None:
        body["aggs"] = {"s": {"max": {"field": max_field}}}
    return body


QUERIES = {
    "match_all": (None, lambda d: True),
    "term": ({"term": {"title": "red"}}, lambda d: d["title"] == "red"),
}


def search_aggs(index, query, aggs, size=0):
    request = {"size": size, "aggs": aggs}
    if query is not None:
        request["query"] = query
    return index.search(request).aggregations


@pytest.mark.parametrize("query", sorted(QUERIES))
@pytest.mark.parametrize("size", [5, 10 ** 6])
@pytest.mark.parametrize("field", ["kw", "kwm", "hc", "n", "big", "x", "ok"])
def test_terms_equal_a_counter(corpus, field, size, query):
    index, records = corpus
    body, keep = QUERIES[query]
    docs = [d for d in records if keep(d)]
    got = search_aggs(index, body, {"t": request_of([(field, size)])})["t"]
    assert got == expected_terms(docs, [(field, size)])
    if size == 5:
        # With hits wanted the collectors are fed document by document.
        assert search_aggs(index, body, {"t": request_of([(field, size)])}, size=3)["t"] == got


@pytest.mark.parametrize("levels,max_field", [
    ([("kw", 10), ("n", 5)], None),
    ([("kw", 4), ("hc", 3)], None),
    ([("hc", 20), ("kw", 3)], None),
    ([("ok", 2), ("kwm", 100)], None),
    ([("n", 7), ("x", 4)], None),
    ([("big", 10), ("ok", 2)], None),
    ([("kw", 8)], "n"),
    ([("kwm", 5)], "big"),
    ([("kw", 3), ("kwm", 4)], "n"),
    ([("ok", 2), ("n", 3)], "x"),
    ([("kw", 2), ("hc", 4)], "n"),
])
@pytest.mark.parametrize("query", sorted(QUERIES))
def test_terms_under_terms_equal_a_reference(corpus, levels, max_field, query):
    index, records = corpus
    body, keep = QUERIES[query]
    docs = [d for d in records if keep(d)]
    got = search_aggs(index, body, {"t": request_of(levels, max_field)})["t"]
    assert got == expected_terms(docs, levels, max_field)


@pytest.mark.skipif(not hasattr(_kest, "_test_set_bucket_budget"), reason="needs a test-hooks build")
def test_hostile_nesting_ends_with_the_budget_error(corpus):
    index, _ = corpus
    hostile = {"terms": {"field": "hc", "size": 10 ** 9}}
    for _ in range(3):
        hostile = {"terms": {"field": "hc", "size": 10 ** 9}, "aggs": {"s": hostile}}
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    old = _kest._test_set_bucket_budget(20000)
    try:
        with pytest.raises(ValueError, match=r"terms on 'hc' would bring the request to \d+ "
                                             r"buckets, more than the limit of 20000"):
            index.search({"size": 0, "aggs": {"t": hostile}})
    finally:
        _kest._test_set_bucket_budget(0)
    assert old == 2 ** 20
    # Per-segment results grow with the documents, never with size: well
    # under a gigabyte for this index (ru_maxrss is in KiB).
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 1 << 20
    # The default limit is back: a small request answers.
    assert search_aggs(index, None, {"t": {"terms": {"field": "kw", "size": 2}}})["t"]["buckets"]


def test_unknown_field_and_refusals(corpus):
    index, _ = corpus
    assert search_aggs(index, None, {"t": {"terms": {"field": "nope"}}}) == {"t": {"buckets": []}}
    with pytest.raises(ValueError, match="aggregation 'terms' does not support field 'title' of type text"):
        search_aggs(index, None, {"t": {"terms": {"field": "title"}}})
    with pytest.raises(ValueError, match="unknown field `min_doc_count`"):
        search_aggs(index, None, {"t": {"terms": {"field": "kw", "min_doc_count": 2}}})
