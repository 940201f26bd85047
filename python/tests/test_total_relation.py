"""The relation of hits.total: "eq" with the exact count unless a match was
skipped, "gte" with no more than the matches when one may have been.

Each request is checked against a count over the documents themselves. A
full page whose threshold cannot pass a document over (every match scores
alike, or the page holds every match) must say "eq"; the search counts what
it offers, so "gte" must never claim more than there is."""

import random

import pytest

from kest import _kest

MAPPING = {"properties": {
    "title": {"type": "text"},
    "pair": {"type": "text"},
    "wide": {"type": "text"},
    "same": {"type": "text"},
    "tag": {"type": "keyword"},
    "n": {"type": "long"},
    "loc": {"type": "geo_point"},
}}

WIDE = [f"w{j}" for j in range(12)]
VOCABULARY = [f"t{j}" for j in range(30)]


def make_doc(i, rng):
    # pair, wide and same hold words of one length in every document, so
    # the documents a query of them matches all score alike; title varies.
    return {
        "_id": str(i),
        "title": " ".join(rng.choice(VOCABULARY[:rng.randint(1, 30)])
                          for _ in range(rng.randint(1, 8))),
        "pair": "alpha beta" if i % 3 == 0 else "gamma delta",
        "wide": " ".join(WIDE) if i % 4 == 0 else " ".join(f"x{j}" for j in range(12)),
        "same": "alpha" if i % 2 == 0 else "omega",
        "tag": "abc"[i % 3],
        "n": i,
        "loc": {"lat": float(i % 10), "lon": float(i % 7)},
    }


def build(path, segments, deleted, seed=7):
    index = _kest.Index.create(path, mapping=MAPPING)
    rng = random.Random(seed)
    docs = {}
    start = 0
    for size in segments:
        batch = [make_doc(i, rng) for i in range(start, start + size)]
        index.bulk(batch)
        docs.update((d["_id"], d) for d in batch)
        start += size
    for i in deleted:
        index.delete(str(i))
        del docs[str(i)]
    return index, docs


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    # Three segments, deletions in two of them.
    deleted = [41, 42, 50, 77, 81, 82, 83, 90, 101]
    return build(str(tmp_path_factory.mktemp("totals") / "t.kest"), (40, 40, 40), deleted)


def tokens(doc, field):
    return set(doc[field].split())


# A small model of the query kinds used here, over the documents' words.
def matches(query, doc):
    (kind, body), = query.items()
    if kind == "match_all":
        return True
    if kind == "term":
        (field, value), = body.items()
        value = value["value"] if isinstance(value, dict) else value
        if field == "tag":
            return doc["tag"] == value
        return value in tokens(doc, field)
    if kind == "match":
        (field, value), = body.items()
        text = value["query"] if isinstance(value, dict) else value
        return bool(set(text.split()) & tokens(doc, field))
    if kind == "multi_match":
        words = set(body["query"].split())
        return any(words & tokens(doc, field) for field in body["fields"])
    if kind == "dis_max":
        return any(matches(q, doc) for q in body["queries"])
    if kind == "range":
        (field, bounds), = body.items()
        return all({"gte": doc[field] >= v, "lt": doc[field] < v}[op] for op, v in bounds.items())
    if kind == "bool":
        must = body.get("must", []) + body.get("filter", [])
        should = body.get("should", [])
        must_not = body.get("must_not", [])
        if not all(matches(q, doc) for q in must):
            return False
        if any(matches(q, doc) for q in must_not):
            return False
        least = body.get("minimum_should_match", 0 if must else 1)
        return sum(matches(q, doc) for q in should) >= (least if should else 0)
    raise AssertionError(f"no model of {kind}")


def brute(docs, query):
    return sum(1 for d in docs.values() if matches(query, d))


def check(total, want):
    if total["relation"] == "eq":
        assert total["value"] == want
    else:
        assert total["relation"] == "gte"
        assert total["value"] <= want


def tied_pair():
    return {"match": {"pair": "alpha beta"}}


# (name, query, size, extra request keys, whether the total must be "eq").
# "eq" rows: the page is full but every match ties (an equal score never
# enters a full page, so nothing can be passed over on its score), or the
# page has room for every match. The others may skip and say so.
CASES = [
    ("term", {"term": {"same": "alpha"}}, 3, {}, True),
    ("term on a keyword", {"term": {"tag": "b"}}, 2, {}, True),
    ("narrow disjunction", tied_pair(), 3, {}, True),
    ("narrow disjunction of bool clauses",
     {"bool": {"should": [{"term": {"pair": "alpha"}}, {"term": {"pair": "beta"}}]}}, 3, {}, True),
    ("wide disjunction", {"match": {"wide": " ".join(WIDE)}}, 3, {}, True),
    ("nested disjunction",
     {"bool": {"should": [
         {"bool": {"should": [{"term": {"pair": "alpha"}}, {"term": {"wide": "w1"}}],
                   "minimum_should_match": 2}},
         {"bool": {"should": [{"term": {"pair": "beta"}}, {"term": {"wide": "w2"}}],
                   "minimum_should_match": 2}}]}}, 2, {}, True),
    ("conjunction", {"bool": {"must": [{"term": {"pair": "alpha"}},
                                       {"term": {"pair": "beta"}}]}}, 3, {}, True),
    ("filter beside a term", {"bool": {"must": [{"term": {"same": "alpha"}}],
                                       "filter": [{"range": {"n": {"gte": 10}}}]}}, 2, {}, True),
    ("filter beside a disjunction", {"bool": {"must": [tied_pair()],
                                              "filter": [{"term": {"tag": "a"}}]}}, 2, {}, True),
    ("must_not beside a disjunction", {"bool": {"must": [tied_pair()],
                                                "must_not": [{"range": {"n": {"lt": 30}}}]}},
     2, {}, True),
    ("sorted by score", tied_pair(), 3, {"sort": ["_score"]}, True),
    ("page above the matches", {"match": {"title": "t0 t1 t2"}}, 500, {}, True),
    ("varied scores", {"match": {"title": "t0 t1 t2 t3"}}, 1, {}, False),
    ("varied scores beside a filter", {"bool": {"must": [{"match": {"title": "t0 t5"}}],
                                                "filter": [{"range": {"n": {"gte": 5}}}]}},
     1, {}, False),
    ("every document", {"match_all": {}}, 1, {}, True),
    # A field twice: each document's best field scores what the other does.
    ("multi_match of tied fields",
     {"multi_match": {"query": "alpha beta", "fields": ["pair", "pair"]}}, 3, {}, True),
    ("most_fields of tied fields",
     {"multi_match": {"query": "alpha beta", "fields": ["pair", "pair"],
                      "type": "most_fields"}}, 3, {}, True),
    ("multi_match page above the matches",
     {"multi_match": {"query": "t0 t1 alpha", "fields": ["title", "pair"]}}, 500, {}, True),
    ("multi_match of varied scores",
     {"multi_match": {"query": "t0 t1 t2 alpha", "fields": ["title", "pair"]}}, 1, {}, False),
    ("dis_max of varied scores",
     {"dis_max": {"queries": [{"match": {"title": "t0 t3"}}, {"term": {"same": "alpha"}}],
                  "tie_breaker": 0.3}}, 1, {}, False),
]


@pytest.mark.parametrize("bulk", [True, False], ids=["bulk", "loop"])
@pytest.mark.parametrize("name, query, size, extra, exact", CASES, ids=[c[0] for c in CASES])
def test_total_relation_against_the_documents(corpus, name, query, size, extra, exact, bulk):
    index, docs = corpus
    want = brute(docs, query)
    assert want > size or size == 500, "a full page is what the row is about"
    request = {"query": query, "size": size, **extra}
    was = None
    if not bulk:
        if not hasattr(_kest, "_test_set_bulk_scoring"):
            pytest.skip("needs a test-hooks build")
        was = _kest._test_set_bulk_scoring(False)
    try:
        total = index.search(request).total_hits
        tracked = index.search({**request, "track_total_hits": True}).total_hits
        up_to = index.search({**request, "track_total_hits": want + 1}).total_hits
        cut = index.search({**request, "track_total_hits": size}).total_hits
        off = index.search({**request, "track_total_hits": False}).total_hits
    finally:
        if was is not None:
            _kest._test_set_bulk_scoring(was)
    check(total, want)
    if exact:
        assert total == {"value": want, "relation": "eq"}
    assert tracked == {"value": want, "relation": "eq"}
    assert up_to == {"value": want, "relation": "eq"}
    assert cut == ({"value": size, "relation": "gte"} if want > size
                   else {"value": want, "relation": "eq"})
    assert off == {"value": 0, "relation": "gte"}
    assert index.count(query) == want


def in_box(doc):
    return doc["loc"]["lat"] <= 4.0 and doc["loc"]["lon"] <= 3.0


# Queries whose matches all score 1.0: once a page is full no later match
# can enter, and their paths stop reading there.
CONSTANT_SCORE = [
    ("prefix", {"prefix": {"title": "t1"}}, lambda d: any(w.startswith("t1") for w in tokens(d, "title"))),
    ("wildcard", {"wildcard": {"title": "t2*"}}, lambda d: any(w.startswith("t2") for w in tokens(d, "title"))),
    ("geo box", {"geo_bounding_box": {"loc": {"top_left": {"lat": 4.0, "lon": 0.0},
                                              "bottom_right": {"lat": 0.0, "lon": 3.0}}}},
     in_box),
]


@pytest.mark.parametrize("size", [1, 10, 500])
@pytest.mark.parametrize("name, query, predicate", CONSTANT_SCORE, ids=[c[0] for c in CONSTANT_SCORE])
def test_constant_score_pages_report_their_totals_truly(corpus, name, query, predicate, size):
    index, docs = corpus
    want = sum(1 for d in docs.values() if predicate(d))
    assert index.count(query) == want
    total = index.search({"query": query, "size": size}).total_hits
    check(total, want)
    if size >= want:
        assert total == {"value": want, "relation": "eq"}


def test_a_tiny_index_full_page_is_exact(tmp_path):
    # Twelve documents, one segment: every query's full page there.
    index, docs = build(str(tmp_path / "tiny.kest"), (12,), [])
    for query in ({"match_all": {}}, tied_pair(), {"term": {"same": "alpha"}},
                  {"match": {"wide": " ".join(WIDE)}}):
        want = brute(docs, query)
        assert index.search({"query": query, "size": 1}).total_hits == {
            "value": want, "relation": "eq"}


def random_query(rng):
    leaf = rng.choice([
        lambda: {"term": {"title": rng.choice(VOCABULARY)}},
        lambda: {"term": {"tag": rng.choice("abc")}},
        lambda: {"match": {"title": " ".join(rng.sample(VOCABULARY, rng.randint(2, 12)))}},
        lambda: {"match": {"wide": " ".join(rng.sample(WIDE, rng.randint(2, 12)))}},
        tied_pair,
        lambda: {"term": {"same": rng.choice(["alpha", "omega"])}},
    ])
    shape = rng.random()
    if shape < 0.1:
        fields = rng.sample(["title", "wide", "pair"], rng.randint(2, 3))
        return {"multi_match": {"query": " ".join(rng.sample(VOCABULARY + WIDE + ["alpha"], 4)),
                                "fields": fields,
                                "type": rng.choice(["best_fields", "most_fields"])}}
    if shape < 0.15:
        return {"dis_max": {"queries": [leaf() for _ in range(rng.randint(2, 3))],
                            "tie_breaker": rng.choice([0.0, 0.3, 1.0])}}
    if shape < 0.5:
        return leaf()
    if shape < 0.7:
        return {"bool": {"should": [leaf() for _ in range(rng.randint(2, 5))]}}
    if shape < 0.85:
        return {"bool": {"must": [leaf()], "filter": [{"range": {"n": {"gte": rng.randrange(60)}}}]}}
    return {"bool": {"must": [leaf(), leaf()]}}


def term_only(query):
    # A term, or a disjunction of terms of one field: the kinds whose
    # pruning tells a skipped match from a document that matches nothing.
    (kind, body), = query.items()
    return kind in ("term", "match")


@pytest.mark.parametrize("deletions", [True, False], ids=["deletions", "none-deleted"])
def test_random_requests_report_their_totals_truly(tmp_path, deletions):
    # Random queries and page sizes: "eq" is the count of the matches;
    # "gte" no more. With nothing deleted a term or a disjunction of terms
    # says "gte" only when a match really went uncounted.
    deleted = [3, 4, 5, 300, 301, 640, 641, 642, 643, 900] if deletions else []
    index, docs = build(str(tmp_path / "r.kest"), (700, 300, 400), deleted, seed=11)
    rng = random.Random(5 + deletions)
    relations = set()
    for _ in range(150):
        query = random_query(rng)
        size = rng.choice([1, 2, 10, 100, 2000])
        want = brute(docs, query)
        total = index.search({"query": query, "size": size}).total_hits
        check(total, want)
        relations.add(total["relation"])
        if want <= size:
            assert total == {"value": want, "relation": "eq"}, query
        if total["relation"] == "gte" and not deletions and term_only(query):
            assert total["value"] < want, query
        assert index.count(query) == want
    assert relations == {"eq", "gte"}


def test_a_window_whose_matches_all_fall_below_the_page_says_gte(tmp_path):
    # Nine words, every match but a few tied: eight common words in each
    # document of the first 2048 (scoring alike), one word short and
    # repeated in its last ten (the page), long and once in the last
    # documents of the second window, and short again past it. The second
    # window's block bounds for that word reach the page's score while none
    # of its documents there does: its matches are read and passed over,
    # and the total must say so, or count them.
    common = " ".join(f"r{j}" for j in range(8))
    texts = [common] * 2038 + ["f f f f f"] * 10
    texts += ["zzz"] * (3968 - 2048) + [" ".join(["f"] + ["y"] * 40)] * 128
    texts += ["zzz"] * 4 + ["f f f f f"] + ["zzz"] * 200
    for deleted in ([], [5, 3970, 3971]):
        index = _kest.Index.create(str(tmp_path / f"f{len(deleted)}.kest"),
                                   mapping={"properties": {"t": {"type": "text"}}})
        index.bulk([{"_id": str(i), "t": t} for i, t in enumerate(texts)])
        for i in deleted:
            index.delete(str(i))
        query = {"match": {"t": "f " + common}}
        want = sum(1 for i, t in enumerate(texts) if t != "zzz" and i not in deleted)
        assert index.count(query) == want
        total = index.search({"query": query, "size": 10}).total_hits
        check(total, want)
