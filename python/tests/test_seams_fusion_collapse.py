"""Where rank fusion, sorting, collapsing and function_score meet: the pages
of a reshaped fusion against a model built from its unpaged list, collapse
under a sort against a brute-force grouping, a weight beside another score
function, and the collapse fields that are refused."""

import functools
import math
import random

import pytest

from kest import _kest

MAPPING = {
    "properties": {
        "body": {"type": "text"},
        "g": {"type": "keyword"},
        "n": {"type": "long"},
        "u": {"type": "double"},
    }
}

WORDS = ["red", "blue", "green", "fox", "sky", "sea"]
BIG = 100_000


def record(rng, i, n_values):
    doc = {"_id": f"d{i:04d}", "body": " ".join(rng.choices(WORDS, k=rng.randint(1, 5))),
           "u": rng.random()}
    if rng.random() < 0.9:
        doc["g"] = "g%02d" % rng.randrange(30)
    if rng.random() < 0.85:
        doc["n"] = n_values[i]
    return doc


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """900 documents in three segments, in insertion order; n is unique where
    present, so documents tie on it only when they all lack it."""
    rng = random.Random(41)
    n_values = rng.sample(range(-5000, 5000), 900)
    docs = [record(rng, i, n_values) for i in range(900)]
    index = _kest.Index.create(str(tmp_path_factory.mktemp("seams") / "s.kest"), mapping=MAPPING)
    for start in range(0, len(docs), 300):
        index.bulk(docs[start:start + 300])
    return index, docs


def compare_under(spec, by_id):
    """A comparator of (id, score) pairs under a sort spec of (key, desc)
    pairs; missing values come last in both directions."""

    def value(item, key):
        doc_id, score = item
        if key == "_score":
            return score
        if key == "_id":
            return doc_id
        return by_id[doc_id].get(key)

    def compare(a, b):
        for key, desc in spec:
            va, vb = value(a, key), value(b, key)
            if va is None or vb is None:
                if (va is None) != (vb is None):
                    return 1 if va is None else -1
                continue
            if va != vb:
                c = -1 if va < vb else 1
                return -c if desc else c
        return 0

    return functools.cmp_to_key(compare)


def request_sort(spec):
    return [{key: "desc" if desc else "asc"} for key, desc in spec]


def expected_sort_values(item, spec, by_id):
    doc_id, score = item
    out = []
    for key, _ in spec:
        out.append(score if key == "_score" else doc_id if key == "_id" else by_id[doc_id].get(key))
    return out


def collapsed(items, field, by_id):
    """The first item of each group of field's value, in list order."""
    seen, out = set(), []
    for item in items:
        key = by_id[item[0]].get(field)
        if key not in seen:
            seen.add(key)
            out.append(item)
    return out


def pages_by_from(index, request, size):
    got, start = [], 0
    while True:
        hits = index.search(dict(request, size=size, **{"from": start})).hits
        got.extend(hits)
        if len(hits) < size:
            return got
        start += size


def pages_by_cursor(index, request, size):
    got, cursor = [], None
    while True:
        paged = dict(request, size=size)
        if cursor is not None:
            paged["search_after"] = cursor
        hits = index.search(paged).hits
        got.extend(hits)
        if len(hits) < size:
            return got
        cursor = hits[-1].sort


FUSION = {"sources": [{"match": {"body": "red fox"}}, {"range": {"n": {"gte": 0}}},
                      {"match": {"body": "sea"}}],
          "rank_window_size": 250}

# (sort spec, collapse field): every sort ends in a key that orders the
# documents completely, so that a cursor names one place in the list.
RESHAPES = [
    ([("u", True)], None),
    ([("n", False), ("_id", False)], None),
    ([("n", True), ("_id", False)], "g"),
    ([("_score", True), ("_id", True)], "g"),
    (None, "g"),
]


@pytest.mark.parametrize("method", ["rrf", "sum"])
@pytest.mark.parametrize("spec, field", RESHAPES, ids=lambda v: repr(v))
def test_fused_pages_are_slices_of_one_reshaped_list(corpus, method, spec, field):
    index, docs = corpus
    by_id = {d["_id"]: d for d in docs}
    fusion = {"fusion": dict(FUSION, method=method)}
    fused = index.search({"query": fusion, "size": BIG}).hits
    assert len(fused) > 300  # well past every page below: the window is what is reshaped
    model = [(h.id, h.score) for h in fused]
    if spec is not None:
        model = sorted(model, key=compare_under(spec, by_id))
    if field is not None:
        model = collapsed(model, field, by_id)

    request = {"query": fusion}
    if spec is not None:
        request["sort"] = request_sort(spec)
    if field is not None:
        request["collapse"] = {"field": field}
    whole = index.search(dict(request, size=BIG)).hits
    assert [h.id for h in whole] == [doc_id for doc_id, _ in model]
    assert all(math.isclose(h.score, s, rel_tol=1e-6) for h, s in zip(whole, (s for _, s in model)))
    if spec is not None:
        assert [h.sort for h in whole] == [expected_sort_values(m, spec, by_id) for m in model]
    if field is not None:
        assert [h.collapse_key for h in whole] == [by_id[i].get(field) for i, _ in model]
    want = [h.id for h in whole]
    for size in (7, 25):
        assert [h.id for h in pages_by_from(index, request, size)] == want, size
        if spec is not None:
            assert [h.id for h in pages_by_cursor(index, request, size)] == want, size
    # The total is the fusion's count of documents, whatever the reshaping.
    assert index.search(dict(request, size=3)).total_hits["value"] == len(fused)


def test_fused_aggregations_see_the_listed_hits_of_the_reshaped_list(corpus):
    index, docs = corpus
    by_id = {d["_id"]: d for d in docs}
    request = {"query": {"fusion": FUSION}, "sort": [{"u": "asc"}]}
    listed = index.search(dict(request, size=40)).hits
    got = index.search(dict(request, size=10, **{"from": 30},
                            aggs={"c": {"value_count": {"field": "u"}},
                                  "lo": {"max": {"field": "u"}}})).aggregations
    assert got["c"]["value"] == 40
    assert got["lo"]["value"] == max(by_id[h.id]["u"] for h in listed)


def brute_force_collapse(docs, spec, field):
    """Documents in insertion order (the index order: one segment per bulk),
    sorted stably, then the first of each group."""
    by_id = {d["_id"]: d for d in docs}
    items = sorted([(d["_id"], 0.0) for d in docs], key=compare_under(spec, by_id))
    return collapsed(items, field, by_id)


@pytest.mark.parametrize("query", [None, {"match": {"body": "red"}}], ids=["all", "red"])
@pytest.mark.parametrize("spec", [
    [("n", True)],
    [("n", False)],
    [("u", False)],
    [("n", True), ("_id", True)],
], ids=repr)
def test_collapse_under_a_sort_keeps_each_groups_first_document(corpus, query, spec):
    index, docs = corpus
    by_id = {d["_id"]: d for d in docs}
    matching = docs if query is None else [d for d in docs if "red" in d["body"].split()]
    want = brute_force_collapse(matching, spec, "g")
    request = {"sort": request_sort(spec), "collapse": {"field": "g"}}
    if query is not None:
        request["query"] = query
    results = index.search(dict(request, size=BIG))
    assert [h.id for h in results.hits] == [i for i, _ in want]
    assert [h.sort for h in results.hits] == [expected_sort_values(m, spec, by_id) for m in want]
    assert [h.collapse_key for h in results.hits] == [by_id[i].get("g") for i, _ in want]
    assert results.total_hits["value"] == len(matching)
    ids = [h.id for h in results.hits]
    assert [h.id for h in pages_by_from(index, request, 6)] == ids
    if spec[-1][0] in ("u", "_id"):  # a complete order: a cursor names one place
        assert [h.id for h in pages_by_cursor(index, request, 6)] == ids


def test_collapse_sorted_by_score_equals_collapse_by_score(corpus):
    index, _ = corpus
    query = {"match": {"body": "red fox"}}
    by_score = index.search({"query": query, "collapse": {"field": "g"}, "size": 50}).hits
    sorted_ = index.search({"query": query, "collapse": {"field": "g"}, "size": 50,
                            "sort": ["_score"]}).hits
    assert [h.id for h in sorted_] == [h.id for h in by_score]
    assert [h.sort for h in sorted_] == [[h.score] for h in by_score]


def test_collapse_under_a_sort_still_feeds_every_match_to_the_aggregations(corpus):
    index, docs = corpus
    red = {"match": {"body": "red"}}
    aggs = {"c": {"value_count": {"field": "u"}}}
    got = index.search({"query": red, "sort": [{"n": "desc"}], "collapse": {"field": "g"},
                        "size": 3, "aggs": aggs}).aggregations
    assert got["c"]["value"] == sum("red" in d["body"].split() for d in docs)


# ---- A weight beside another function -------------------------------------

@pytest.fixture(scope="module")
def scored(tmp_path_factory):
    index = _kest.Index.create(str(tmp_path_factory.mktemp("weights") / "w.kest"),
                               mapping={"properties": {"n": {"type": "long"}}})
    index.bulk([{"_id": str(i), "n": i} for i in range(1, 6)])
    return index


def scores_of(index, function_score):
    body = dict({"boost_mode": "replace"}, **function_score)
    return {h.id: h.score for h in index.search({"function_score": body}).hits}


@pytest.mark.parametrize("functions, score_mode, want", [
    ([{"field_value_factor": {"field": "n"}, "weight": 2}], "multiply", lambda n: 2 * n),
    ([{"field_value_factor": {"field": "n", "factor": 3, "modifier": "square"},
       "weight": 0.5}], "multiply", lambda n: 1.5 * n * n),
    ([{"field_value_factor": {"field": "n"}, "weight": 2}, {"weight": 3}], "sum",
     lambda n: 2 * n + 3),
    ([{"field_value_factor": {"field": "n"}, "weight": -1},
      {"field_value_factor": {"field": "n"}}], "min", lambda n: -n),
    ([{"field_value_factor": {"field": "n"}, "weight": None}], "multiply", lambda n: n),
], ids=["fvf", "modifier", "sum", "negative", "null"])
def test_a_weight_multiplies_its_elements_function(scored, functions, score_mode, want):
    got = scores_of(scored, {"functions": functions, "score_mode": score_mode})
    assert got == {str(n): pytest.approx(want(n), rel=1e-6) for n in range(1, 6)}


def test_a_weight_multiplies_a_random_score(scored):
    plain = scores_of(scored, {"functions": [{"random_score": {"seed": 5}}]})
    weighted = scores_of(scored, {"functions": [{"random_score": {"seed": 5}, "weight": 4}]})
    assert len(set(plain.values())) > 1
    assert weighted == {k: pytest.approx(4 * v, rel=1e-6) for k, v in plain.items()}


def test_a_weight_beside_a_function_must_be_a_number(scored):
    with pytest.raises(ValueError, match='"weight" must be a number'):
        scored.search({"function_score": {"functions": [
            {"field_value_factor": {"field": "n"}, "weight": "2"}]}})


# ---- Collapse fields --------------------------------------------------------

FIELDS_MAPPING = {
    "properties": {
        "body": {"type": "text"},
        "title": {"type": "text", "fields": {"raw": {"type": "keyword"}}},
        "kw": {"type": "keyword"},
        "n": {"type": "long"},
        "f": {"type": "double"},
        "ok": {"type": "boolean"},
        "day": {"type": "date"},
        "v": {"type": "dense_vector", "dims": 2},
        "at": {"type": "geo_point"},
        "area": {"type": "geo_shape"},
        "quiet": {"type": "keyword", "doc_values": False},
        "notes": {"type": "nested", "properties": {"who": {"type": "keyword"}}},
    }
}


@pytest.fixture(scope="module")
def typed(tmp_path_factory):
    index = _kest.Index.create(str(tmp_path_factory.mktemp("fields") / "f.kest"),
                               mapping=FIELDS_MAPPING)
    index.bulk([
        {"_id": str(i), "body": "red" if i % 2 else "red sea", "title": "t%d" % (i % 3),
         "kw": "k%d" % (i % 3), "n": i % 3, "f": i % 3 / 2, "ok": i % 2 == 0,
         "day": "2024-01-0%d" % (1 + i % 3), "v": [i, 1.0],
         "at": {"lat": i, "lon": i}, "area": {"type": "Point", "coordinates": [i, i]},
         "quiet": "q%d" % (i % 3), "notes": [{"who": "w%d" % (i % 3)}]}
        for i in range(9)
    ])
    return index


QUERIES = {
    "plain": {"match": {"body": "red"}},
    "fusion": {"fusion": {"sources": [{"match": {"body": "red"}}, {"match": {"body": "sea"}}]}},
}


@pytest.mark.parametrize("query", QUERIES.values(), ids=QUERIES.keys())
@pytest.mark.parametrize("field", ["body", "title", "v", "at", "area", "nothing", "quiet",
                                   "notes", "notes.who"])
def test_collapse_on_a_field_without_usable_values_is_refused(typed, query, field):
    for extra in ({}, {"sort": [{"n": "asc"}]}):
        with pytest.raises(ValueError, match=f"invalid query: collapse on '{field}': "):
            typed.search(dict({"query": query, "collapse": {"field": field}}, **extra))


@pytest.mark.parametrize("query", QUERIES.values(), ids=QUERIES.keys())
@pytest.mark.parametrize("field, groups", [
    ("kw", 3), ("title.raw", 3), ("n", 3), ("f", 3), ("ok", 2), ("day", 3), ("_id", 9),
])
def test_collapse_on_keyword_numeric_date_and_boolean_fields(typed, query, field, groups):
    hits = typed.search({"query": query, "collapse": {"field": field}}).hits
    assert len(hits) == groups
    assert len({repr(h.collapse_key) for h in hits}) == groups
