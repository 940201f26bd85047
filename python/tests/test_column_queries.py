"""Queries answered from doc values (range, term on a column, exists) through
the Python API, against plain Python filters over the same records."""

import datetime
import ipaddress
import os
import random
import re
import sys

import pytest

from kest import _kest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORDNET = "/usr/share/wordnet/data.noun"

def ids(index, query):
    hits = index.search({"query": query, "size": 1_000_000}).hits
    return {hit.id for hit in hits}


@pytest.mark.skipif(not os.path.exists(WORDNET), reason="WordNet corpus (wordnet-base) not installed")
def test_range_and_exists_filters_on_the_demo_corpus(tmp_path):
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import demo
    import wordnet_corpus

    records = list(wordnet_corpus.synsets(limit=30_000))
    index = _kest.Index.create(str(tmp_path / "demo.kest"), mapping=demo.MAPPING["mappings"])
    index.bulk(records)
    # The match alone decides which records mention water; the filters are
    # checked against the records themselves.
    water = ids(index, {"match": {"definition": "water"}})
    assert len(water) > 100
    by_id = {r["_id"]: r for r in records}

    def has_examples(r):
        return any(re.search(r"\w", e) for e in r["examples"])

    cases = [
        ({"range": {"word_count": {"gte": 2, "lte": 3}}}, lambda r: 2 <= r["word_count"] <= 3),
        ({"range": {"word_count": {"gt": 1.5}}}, lambda r: r["word_count"] >= 2),
        ({"exists": {"field": "examples"}}, has_examples),
        ({"term": {"word_count": "1"}}, lambda r: r["word_count"] == 1),
    ]
    for filter_clause, keep in cases:
        query = {"bool": {"must": {"match": {"definition": "water"}}, "filter": [filter_clause]}}
        want = {i for i in water if keep(by_id[i])}
        assert index.count(query) == len(want), filter_clause
    both = {
        "bool": {
            "must": {"match": {"definition": "water"}},
            "filter": [{"range": {"word_count": {"gte": 2}}}, {"exists": {"field": "examples"}}],
        }
    }
    want = {i for i in water if by_id[i]["word_count"] >= 2 and has_examples(by_id[i])}
    assert ids(index, both) == want
    assert index.count({"exists": {"field": "word_count"}}) == len(records)
    assert index.count({"range": {"word_count": {}}}) == len(records)


MAPPING = {
    "properties": {
        "n": {"type": "long"},
        "x": {"type": "double"},
        "ok": {"type": "boolean"},
        "k": {"type": "keyword", "index": False},
        "day": {"type": "date"},
        "addr": {"type": "ip"},
        "t": {"type": "text"},
    }
}
WORDS = ["ant", "bee", "cat", "dog"]
BASE = datetime.datetime(2024, 3, 1, tzinfo=datetime.timezone.utc)


def random_record(i, rng):
    doc = {"_id": f"d{i}"}

    def maybe(key, make):
        r = rng.random()
        if r < 0.25:
            return
        doc[key] = [make() for _ in range(rng.randint(1, 3))] if r > 0.85 else make()

    maybe("n", lambda: rng.randint(-50, 50))
    maybe("x", lambda: rng.randint(-80, 80) / 4)
    maybe("ok", lambda: rng.random() < 0.5)
    maybe("k", lambda: rng.choice(WORDS))
    maybe("day", lambda: (BASE + datetime.timedelta(hours=rng.randint(0, 95))).isoformat())
    maybe("addr", lambda: f"10.0.{rng.randint(0, 3)}.{rng.randint(0, 255)}")
    if rng.random() < 0.5:
        doc["t"] = rng.choice(WORDS)
    return doc


def values(doc, key):
    v = doc.get(key)
    if v is None:
        return []
    return v if isinstance(v, list) else [v]


def millis(text):
    return int(datetime.datetime.fromisoformat(text).timestamp() * 1000)


def day_start(text):
    return millis(text + "T00:00:00+00:00")


DAY = 86_400_000


def clauses(rng):
    """(query clause, model test of one record) pairs."""
    lo, hi = sorted(rng.sample(range(-55, 56), 2))
    xl = rng.randint(-85, 85) / 4 + 0.125
    d = rng.randint(1, 4)
    day = f"2024-03-0{d}"
    a, b = sorted(rng.sample(range(0, 1100), 2))
    ip_lo, ip_hi = (ipaddress.ip_address("10.0.0.0") + a, ipaddress.ip_address("10.0.0.0") + b)
    word = rng.choice(WORDS)
    return [
        ({"range": {"n": {"gte": lo, "lt": hi}}}, lambda r: any(lo <= v < hi for v in values(r, "n"))),
        ({"range": {"n": {"gt": lo + 0.5}}}, lambda r: any(v > lo + 0.5 for v in values(r, "n"))),
        ({"range": {"x": {"lte": xl}}}, lambda r: any(v <= xl for v in values(r, "x"))),
        ({"range": {"ok": {"gt": False}}}, lambda r: any(values(r, "ok"))),
        (
            {"range": {"day": {"gte": day, "lte": day}}},
            lambda r: any(day_start(day) <= millis(v) < day_start(day) + DAY for v in values(r, "day")),
        ),
        (
            {"range": {"addr": {"gte": str(ip_lo), "lt": str(ip_hi)}}},
            lambda r: any(ip_lo <= ipaddress.ip_address(v) < ip_hi for v in values(r, "addr")),
        ),
        ({"term": {"n": str(lo)}}, lambda r: lo in values(r, "n")),
        ({"term": {"k": word}}, lambda r: word in values(r, "k")),
        ({"terms": {"k": [word, "zzz"]}}, lambda r: word in values(r, "k")),
        ({"term": {"ok": "true"}}, lambda r: True in values(r, "ok")),
        (
            {"term": {"addr": f"10.0.{d % 4}.0/24"}},
            lambda r: any(v.startswith(f"10.0.{d % 4}.") for v in values(r, "addr")),
        ),
        (
            {"term": {"day": day}},
            lambda r: any(day_start(day) <= millis(v) < day_start(day) + DAY for v in values(r, "day")),
        ),
    ] + [({"exists": {"field": f}}, lambda r, f=f: bool(values(r, f))) for f in MAPPING["properties"]]


def test_column_queries_match_python_filters_with_deletions(tmp_path):
    rng = random.Random(7)
    index = _kest.Index.create(str(tmp_path / "c.kest"), mapping=MAPPING)
    records = {}
    for batch in range(3):  # several segments
        docs = [random_record(batch * 700 + i, rng) for i in range(700)]
        index.bulk(docs)
        records.update((d["_id"], d) for d in docs)
    for doc_id in rng.sample(sorted(records), 400):
        index.delete(doc_id)
        del records[doc_id]
    for _ in range(6):
        for query, keep in clauses(rng):
            want = {i for i, r in records.items() if keep(r)}
            assert ids(index, query) == want, query
            # Inside a bool filter, beside a scoring clause.
            wrapped = {"bool": {"must": {"match_all": {}}, "filter": query}}
            assert index.count(wrapped) == len(want), query


@pytest.mark.parametrize(
    "query, message",
    [
        (
            {"range": {"t": {"gte": 1}}},
            "range query on [t]: range queries are not supported on a [text] field",
        ),
        (
            {"range": {"day": {"gte": "now-1d"}}},
            "range query on [day]: [now-1d] is date math, which Kest does not evaluate; "
            "write the instant the bound names",
        ),
        (
            {"range": {"addr": {"gte": "::1"}}},
            "range query on [addr]: [::1] is an IPv6 address; the [ip] column holds IPv4 "
            "addresses only, so a range bound must be IPv4",
        ),
        (
            {"term": {"n": "abc"}},
            "term query on [n]: [abc] is not a number, and [n] is a [long] field",
        ),
    ],
)
def test_bad_bounds_are_refused_with_their_message(tmp_path, query, message):
    index = _kest.Index.create(str(tmp_path / "e.kest"), mapping=MAPPING)
    index.add({"_id": "a", "n": 1})
    with pytest.raises(Exception) as info:
        index.count(query)
    assert message in str(info.value)


def test_range_filtered_top_k_matches_the_match_alone_filtered(tmp_path):
    # A rare term leads and the ranges are checked at its documents, a block
    # of its list at a time; the hits, their order and the totals must equal the term's
    # own ranking with the filter applied afterwards.
    rng = random.Random(11)
    index = _kest.Index.create(str(tmp_path / "r.kest"), mapping=MAPPING)
    records = {}
    for batch in range(3):  # several segments
        docs = []
        for i in range(3000):
            doc = {"_id": f"d{batch * 3000 + i}"}
            r = rng.random()
            if r < 0.1:
                doc["n"] = [rng.randint(0, 999) for _ in range(rng.randint(1, 3))]
            elif r < 0.9:
                doc["n"] = rng.randint(0, 999)  # else no value
            words = [rng.choice(WORDS) for _ in range(rng.randint(1, 6))]
            if rng.random() < 0.09:
                words += ["rare"] * rng.randint(1, 3)
            doc["t"] = " ".join(words)
            docs.append(doc)
        index.bulk(docs)
        records.update((d["_id"], d) for d in docs)
    for doc_id in rng.sample(sorted(records), 900):
        index.delete(doc_id)
        del records[doc_id]
    ranked = [(h.id, h.score)
              for h in index.search({"query": {"match": {"t": "rare"}}, "size": 100_000}).hits]
    cases = []
    for lo, hi in [(0, 1000), (100, 200), (500, 510), (990, 2000), (-5, -1)]:
        one = {"range": {"n": {"gte": lo, "lt": hi}}}
        cases.append((one, [(i, s) for i, s in ranked
                            if any(lo <= v < hi for v in values(records[i], "n"))]))
        # Two checks, each met by any of a document's values.
        two = [{"range": {"n": {"gte": lo}}}, {"range": {"n": {"lt": hi}}}]
        cases.append((two, [(i, s) for i, s in ranked
                            if any(lo <= v for v in values(records[i], "n"))
                            and any(v < hi for v in values(records[i], "n"))]))
    for flt, want in cases:
        query = {"bool": {"must": {"match": {"t": "rare"}}, "filter": flt}}
        for k in [1, 10, len(want) + 5]:
            for track in [True, None, False]:
                body = {"query": query, "size": k}
                if track is not None:
                    body["track_total_hits"] = track
                got = index.search(body)
                assert [(h.id, h.score) for h in got.hits] == want[:k], (flt, k)
                total = got.total_hits
                if track or total["relation"] == "eq":
                    assert total == {"value": len(want), "relation": "eq"}, (flt, k)
                else:
                    assert total["value"] <= len(want), (flt, k)
