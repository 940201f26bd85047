"""Sorted search, search_after, collapse, rescore and rank fusion from Python:
a differential test of sorted pages against a brute-force sort, cursor paging
across segments and commits, and the demo corpus end to end."""

import functools
import math
import os
import random
import sys

import pytest

from kest import _kest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

MAPPING = {
    "properties": {
        "kw": {"type": "keyword"},
        "n": {"type": "long"},
        "f": {"type": "double"},
        "tags": {"type": "keyword"},
        "nums": {"type": "long"},
        "body": {"type": "text"},
    }
}

WORDS = ["red", "blue", "green", "fox", "sky", "sea"]


def random_doc(rng, i):
    doc = {"_id": f"d{i:04d}", "body": " ".join(rng.choices(WORDS, k=rng.randint(1, 4)))}
    if rng.random() < 0.8:
        doc["kw"] = rng.choice(["a", "b", "B", "ab", "abc", "z"])
    if rng.random() < 0.8:
        doc["n"] = rng.randint(-5, 5)
    if rng.random() < 0.7:
        doc["f"] = rng.choice([-1.5, 0.0, 0.25, 2.0, 1e10])
    if rng.random() < 0.7:
        doc["tags"] = rng.sample(["x", "y", "yy", "w"], rng.randint(1, 3))
    if rng.random() < 0.7:
        doc["nums"] = [rng.randint(-3, 9) for _ in range(rng.randint(1, 4))]
    return doc


def field_value(doc, field, mode):
    """A document's key under the mode, None when it has no value."""
    v = doc.get(field)
    if v is None:
        return None
    values = sorted(v) if isinstance(v, list) else [v]
    if not values:
        return None
    if mode == "min":
        return values[0]
    if mode == "max":
        return values[-1]
    if mode == "sum":
        return sum(values)
    if mode == "avg":
        return sum(float(x) for x in values) / len(values)
    n = len(values)
    mid = n // 2
    return float(values[mid]) if n % 2 else (values[mid - 1] + values[mid]) * 0.5


def brute_force(docs, spec):
    """The ids of the documents in the order of the sort spec, whose last key
    is always _id so that the order is complete."""

    def key_compare(a, b):
        for field, desc, missing_first, mode in spec:
            va, vb = field_value(a, field, mode), field_value(b, field, mode)
            if va is None and vb is None:
                continue
            if va is None or vb is None:
                a_first = (va is None) == missing_first
                return -1 if a_first else 1
            if isinstance(va, str):
                va, vb = va.encode(), vb.encode()
            if va != vb:
                c = -1 if va < vb else 1
                return -c if desc else c
        return 0

    return [d["_id"] for d in sorted(docs, key=functools.cmp_to_key(key_compare))]


def random_spec(rng):
    keys = []
    for _ in range(rng.randint(1, 2)):
        field = rng.choice(["kw", "n", "f", "tags", "nums"])
        modes = ["min", "max"] if field in ("kw", "tags") else ["min", "max", "sum", "avg", "median"]
        keys.append((field, rng.random() < 0.5, rng.random() < 0.3, rng.choice(modes)))
    keys.append(("_id", rng.random() < 0.5, False, "min"))
    return keys


def request_sort(spec):
    return [
        {field: {"order": "desc" if desc else "asc", "missing": "_first" if first else "_last",
                 **({"mode": mode} if field != "_id" else {})}}
        for field, desc, first, mode in spec
    ]


@pytest.fixture
def segmented(tmp_path):
    rng = random.Random(7)
    path = str(tmp_path / "s.kest")
    index = _kest.Index.create(path, mapping=MAPPING)
    docs = [random_doc(rng, i) for i in range(240)]
    for start in range(0, len(docs), 60):  # one segment per bulk
        index.bulk(docs[start:start + 60])
    return path, index, docs


def test_sorted_pages_equal_a_brute_force_sort(segmented):
    _, index, docs = segmented
    rng = random.Random(11)
    for _ in range(60):
        spec = random_spec(rng)
        size = rng.choice([0, 1, 5, 17, 300])
        frm = rng.choice([0, 0, 3, 50])
        query = rng.choice([None, {"match": {"body": "red"}}])
        matching = docs if query is None else [d for d in docs if "red" in d["body"].split()]
        request = {"sort": request_sort(spec), "size": size, "from": frm}
        if query is not None:
            request["query"] = query
        results = index.search(request)
        want = brute_force(matching, spec)
        assert [hit.id for hit in results.hits] == want[frm:frm + size], spec
        assert results.total_hits["value"] == len(matching)
        for hit in results.hits:
            assert len(hit.sort) == len(spec)
            assert hit.score == 0.0


def test_numeric_scans_over_full_windows_equal_a_brute_force_sort(tmp_path):
    """Segments of several 2048-document windows, with deletions and values
    missing here and there: the paths that read numbers a word at a time."""
    rng = random.Random(3)
    index = _kest.Index.create(str(tmp_path / "w.kest"), mapping=MAPPING)
    docs = []
    for i in range(7000):
        doc = {"_id": f"w{i:05d}", "kw": rng.choice(["keep", "keep", "keep", "drop"]),
               "body": rng.choice(WORDS)}
        if rng.random() < 0.97:
            doc["n"] = rng.randint(-10**12, 10**12) if i % 3 else rng.randint(0, 50)
        if rng.random() < 0.9:
            doc["f"] = rng.choice([-0.0, 0.0, 1.5, -2.25, rng.random() * 1000])
        if rng.random() < 0.9:
            doc["tags"] = "t%03d" % rng.randrange(400)
        docs.append(doc)
    index.bulk(docs[:4500])
    index.bulk(docs[4500:])
    index.delete_by_query({"term": {"kw": "drop"}})
    docs = [d for d in docs if d["kw"] != "drop"]
    for field in ("n", "f", "tags"):
        for desc in (False, True):
            for first in (False, True):
                spec = [(field, desc, first, "min"), ("_id", False, False, "min")]
                want = brute_force(docs, spec)
                results = index.search({"sort": request_sort(spec), "size": 25})
                assert [h.id for h in results.hits] == want[:25], spec
                assert results.total_hits["value"] == len(docs)
                # A cursor in the middle of the order and one among the
                # documents without a value.
                for at in (len(want) // 2, len(want) - 5):
                    cursor = index.search({"sort": request_sort(spec), "size": 1,
                                           "from": at}).hits[0].sort
                    after = index.search({"sort": request_sort(spec), "size": 25,
                                          "search_after": cursor})
                    assert [h.id for h in after.hits] == want[at + 1:at + 26], (spec, at)


def test_search_after_visits_every_document_once(segmented):
    path, index, docs = segmented
    other = _kest.Index.open(path)
    rng = random.Random(5)
    for round_ in range(4):
        spec = random_spec(rng)
        sort = request_sort(spec)
        seen = []
        cursor = None
        page = 0
        while True:
            request = {"sort": sort, "size": 13}
            if cursor is not None:
                request["search_after"] = cursor
            hits = index.search(request).hits
            if not hits:
                break
            seen.extend(hit.id for hit in hits)
            cursor = hits[-1].sort
            page += 1
            if page == 3:
                # A commit on another handle between pages: new documents may
                # show up, but none is visited twice and none is lost.
                other.bulk([{"_id": f"new{round_}-{i}", "n": i} for i in range(5)])
        assert len(seen) == len(set(seen))
        assert {d["_id"] for d in docs} <= set(seen)


def test_cursor_on_doc_and_score_keys(segmented):
    _, index, docs = segmented
    seen = []
    cursor = None
    while True:
        request = {"query": {"match": {"body": "red"}}, "sort": ["_score", "_doc"], "size": 7}
        if cursor is not None:
            request["search_after"] = cursor
        hits = index.search(request).hits
        if not hits:
            break
        assert all(isinstance(hit.sort[1], list) for hit in hits)
        seen.extend(hit.id for hit in hits)
        cursor = hits[-1].sort
    assert sorted(seen) == sorted(d["_id"] for d in docs if "red" in d["body"].split())


def test_collapse_equals_the_first_hit_of_each_group_by_score(segmented):
    """Plain hits rank by score, then segment and document, as collapse does:
    the first plain hit of each group is the group's document, in order."""
    _, index, docs = segmented
    by_id = {d["_id"]: d for d in docs}
    query = {"match": {"body": "red blue"}}
    plain = index.search({"query": query, "size": len(docs)}).hits
    for field in ("kw", "n", "f"):
        want, seen = [], set()
        for hit in plain:
            key = by_id[hit.id].get(field)
            if key not in seen:
                seen.add(key)
                want.append(hit.id)
        for frm in (0, 2):
            got = index.search({"query": query, "collapse": {"field": field},
                                "size": 100, "from": frm}).hits
            assert [h.id for h in got] == want[frm:frm + 100], field
            assert [h.collapse_key for h in got] == [by_id[i].get(field) for i in want[frm:]]


@pytest.mark.parametrize("request_, message", [
    ({"sort": ["n", "_id"], "search_after": [1]},
     "search_after: the cursor has 1 values and the sort has 2 keys; they must match"),
    ({"sort": ["n"], "search_after": ["x"]}, "is not a number"),
    ({"sort": [{"kw": {"mode": "avg"}}]}, "sort mode 'avg' on [kw]"),
    ({"sort": ["n"], "rescore": {"query": {"rescore_query": {"match_all": {}}}}},
     "rescore cannot be combined with sort or collapse"),
    ({"collapse": {"field": "tags"}}, "collapse on 'tags': document"),
])
def test_refusals(segmented, request_, message):
    _, index, _ = segmented
    with pytest.raises(ValueError) as info:
        index.search(request_)
    assert message in str(info.value)


def test_count_and_delete_by_query_refuse_a_fusion(segmented):
    _, index, _ = segmented
    fusion = {"fusion": {"sources": [{"match": {"body": "red"}}, {"term": {"kw": "a"}}]}}
    with pytest.raises(ValueError, match="count: a rank fusion ranks documents and selects none"):
        index.count(fusion)
    with pytest.raises(ValueError, match="delete_by_query: a rank fusion"):
        index.delete_by_query(fusion)


def test_collapse_keys_keep_their_python_types(tmp_path):
    index = _kest.Index.create(str(tmp_path / "c.kest"), mapping={"properties": {
        "ok": {"type": "boolean"}, "n": {"type": "long"}, "f": {"type": "double"}}})
    index.bulk([{"_id": "a", "ok": True, "n": 1, "f": 0.5}, {"_id": "b", "ok": False, "n": 2}])
    fusion = {"fusion": {"sources": [{"match_all": {}}, {"term": {"_id": "b"}}]}}
    for field, kinds in [("ok", {bool}), ("n", {int}), ("f", {float, type(None)})]:
        for query in ({"match_all": {}}, fusion):
            hits = index.search({"query": query, "collapse": {"field": field}}).hits
            assert {type(hit.collapse_key) for hit in hits} == kinds, (field, query)


# ---- The demo corpus ------------------------------------------------------

sys.path.insert(0, os.path.join(ROOT, "examples"))
import demo as demo_example  # noqa: E402
import wordnet_corpus  # noqa: E402

sys.path.pop(0)


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    if not wordnet_corpus.available():
        pytest.skip("WordNet corpus (wordnet-base) not installed")
    docs = list(wordnet_corpus.synsets(limit=4000))
    index = _kest.Index.create(str(tmp_path_factory.mktemp("demo") / "w.kest"),
                               mapping=demo_example.MAPPING)
    for start in range(0, len(docs), 1500):
        index.bulk(docs[start:start + 1500])
    return index, docs


def test_demo_sorted_by_word_count_with_paging(demo):
    index, docs = demo
    query = {"match": {"definition": "water"}}
    sort = [{"word_count": "desc"}, {"headword": "asc"}, "_id"]
    first = index.search({"query": query, "sort": sort, "size": 10})
    second = index.search({"query": query, "sort": sort, "size": 10, "from": 10})
    after = index.search({"query": query, "sort": sort, "size": 10,
                          "search_after": first.hits[-1].sort})
    assert [h.id for h in second.hits] == [h.id for h in after.hits]
    counts = [h.sort[0] for h in first.hits + second.hits]
    assert counts == sorted(counts, reverse=True)
    assert max(d["word_count"] for d in docs if "water" in d["definition"].lower().split()) == \
        counts[0]


def test_demo_collapsed_by_category(demo):
    index, _ = demo
    results = index.search({"query": {"match": {"definition": "animal"}},
                            "collapse": {"field": "category"}, "size": 50})
    keys = [h.collapse_key for h in results.hits]
    assert len(keys) == len(set(keys)) > 1
    assert all(isinstance(k, str) for k in keys)
    scores = [h.score for h in results.hits]
    assert scores == sorted(scores, reverse=True)
    assert results.total_hits["value"] > len(keys)


def test_demo_rescored_by_a_phrase(demo):
    index, _ = demo
    query = {"match": {"definition": "body of water"}}
    plain = index.search({"query": query, "size": 20})

    def rescore(phrase):
        return index.search({"query": query, "size": 20, "rescore": {
            "window_size": 10,
            "query": {"rescore_query": phrase, "rescore_query_weight": 10}}})

    rescored = rescore({"match_phrase": {"definition": "body of water"}})
    assert [h.id for h in rescored.hits][10:] == [h.id for h in plain.hits][10:]
    assert sorted(h.id for h in rescored.hits[:10]) == sorted(h.id for h in plain.hits[:10])
    top = rescored.hits[0]
    assert {"body", "of", "water"} <= set(top.source["definition"].split())


def test_demo_fused_from_a_match_and_a_term_query(demo):
    index, _ = demo
    match = {"match": {"definition": "tree"}}
    term = {"term": {"category": "noun.plant"}}
    fused = index.search({"query": {"fusion": {"sources": [match, term]}}, "size": 10})
    a = [h.id for h in index.search({"query": match, "size": 10}).hits]
    b = [h.id for h in index.search({"query": term, "size": 10}).hits]

    def rrf(doc):
        return sum(1 / (60 + lst.index(doc) + 1) for lst in (a, b) if doc in lst)

    want = sorted(set(a) | set(b), key=lambda d: -rrf(d))
    got = [h.id for h in fused.hits]
    assert [round(rrf(d), 6) for d in got] == [round(rrf(d), 6) for d in want[:10]]
    assert all(math.isclose(h.score, rrf(h.id), rel_tol=1e-5) for h in fused.hits)
    assert fused.total_hits["value"] == len(set(a) | set(b))


@pytest.fixture(scope="module")
def typed(tmp_path_factory):
    mapping = {"properties": {"n": {"type": "long"}, "f": {"type": "double"},
                              "kw": {"type": "keyword"}, "b": {"type": "boolean"},
                              "body": {"type": "text"}}}
    index = _kest.Index.create(str(tmp_path_factory.mktemp("typed") / "t.kest"),
                               mapping=mapping)
    index.bulk([
        {"_id": "big", "n": -2**63, "f": -1e300, "kw": "é ü", "b": False, "body": "red"},
        {"_id": "mid", "n": 7, "f": 0.5, "kw": "", "b": True, "body": "red red"},
        {"_id": "none", "body": "red red red"},
    ])
    return index


@pytest.mark.parametrize("sort, want", [
    # One row per kind of sort value: its Python type and its value.
    ([{"n": "asc"}], [[-2**63], [7], [None]]),
    ([{"f": "asc"}], [[-1e300], [0.5], [None]]),
    ([{"kw": "asc"}], [[""], ["é ü"], [None]]),
    ([{"b": "desc"}], [[True], [False], [None]]),
    (["_score", {"n": "desc"}], None),
    (["_doc"], None),
], ids=["long", "double", "keyword", "boolean", "score", "doc"])
def test_sort_values_keep_their_kind_and_lead_to_the_next_page(typed, sort, want):
    hits = typed.search({"query": {"match": {"body": "red"}}, "sort": sort}).hits
    values = [hit.sort for hit in hits]
    if want is not None:
        assert values == want
        assert [[type(v) for v in row] for row in values] == \
            [[type(v) for v in row] for row in want]
    for row in values:
        assert len(row) == len(sort)
        for key, value in zip(sort, row):
            if key == "_score":
                assert type(value) is float and value > 0
            if key == "_doc":
                assert type(value) is list and len(value) == 2
                assert all(type(part) is int and part >= 0 for part in value)
    # The values, passed back as a cursor, give the page after each hit.
    order = [hit.id for hit in hits]
    for at, hit in enumerate(hits):
        after = typed.search({"query": {"match": {"body": "red"}}, "sort": sort,
                              "search_after": hit.sort})
        assert [h.id for h in after.hits] == order[at + 1:], (sort, at)
    # Read once, then the same list on every access.
    assert hits[0].sort is hits[0].sort
