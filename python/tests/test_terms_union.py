"""A terms query answers as the bool of its term clauses: the same hits with
the same scores in the same order, and the same counts, alone and beside
other clauses, in scoring and in filter context, whichever form it binds as.

Lists are drawn at random over a text field (frequent, middling and rare
words, absent ones, repeats), a keyword field, and _id; the index has
several segments and deleted documents. Scores are compared exactly: both
add the same per-value scores in the same order."""

import json
import random

import pytest

from kest import _kest

DOCS = 3000
WORDS = 400


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    rng = random.Random(75)
    index = _kest.Index.create(str(tmp_path_factory.mktemp("terms") / "t.kest"), mapping={
        "properties": {"body": {"type": "text"}, "tag": {"type": "keyword"},
                       "n": {"type": "integer"}}})
    for start in range(0, DOCS, 750):
        index.bulk([{"_id": f"d{i}", "tag": f"t{rng.randrange(600)}", "n": i % 97,
                     "body": " ".join(f"w{min(int(rng.paretovariate(0.9)) - 1, WORDS)}"
                                      for _ in range(rng.randint(1, 30)))}
                    for i in range(start, start + 750)])
    for i in rng.sample(range(DOCS), 150):
        index.delete(f"d{i}")
    return index


def random_list(rng):
    field = rng.choice(["body", "body", "tag", "_id"])
    # A scoring list of up to 8 values is the bool itself; past it, and in
    # a filter from two values on, the union.
    n = rng.choice([rng.randint(2, 8), rng.randint(9, 64), rng.randint(65, 300)])
    if field == "body":
        pool = rng.choice([range(0, 120), range(40, WORDS + 20), range(200, WORDS + 60)])
        values = [f"w{rng.choice(pool)}" for _ in range(n)]
    elif field == "tag":
        values = [f"t{rng.randrange(700)}" for _ in range(n)]
    else:
        values = [f"d{rng.randrange(DOCS + 100)}" for _ in range(n)]
    return field, values


def both(field, values):
    return ({"terms": {field: values}},
            {"bool": {"should": [{"term": {field: v}} for v in values]}})


# Each context wraps the list's query; none of them may add a clause the
# list would take for its own.
CONTEXTS = {
    "alone": lambda q: q,
    "filter beside a must": lambda q: {"bool": {"must": [{"term": {"body": "w1"}}],
                                                "filter": [q]}},
    "filter beside a rare must": lambda q: {"bool": {"must": [{"term": {"body": "w150"}}],
                                                     "filter": [q]}},
    "must beside a must": lambda q: {"bool": {"must": [q, {"term": {"body": "w2"}}]}},
    "should beside a must": lambda q: {"bool": {"must": [{"term": {"body": "w0"}}],
                                                "should": [q]}},
    "excluded": lambda q: {"bool": {"must": [{"match": {"body": "w3 w4"}}], "must_not": [q]}},
    "constant_score": lambda q: {"constant_score": {"filter": q, "boost": 2}},
    "filter beside a range": lambda q: {"bool": {"filter": [q, {"range": {"n": {"lt": 40}}}]}},
}


def hits(index, query, size):
    r = index.search({"query": query, "size": size, "track_total_hits": True})
    return r.total_hits["value"], [(h.id, h.score) for h in r.hits]


@pytest.mark.parametrize("context", list(CONTEXTS))
def test_terms_answers_as_the_bool_of_its_terms(index, context):
    rng = random.Random(context)
    wrap = CONTEXTS[context]
    for _ in range(12):
        field, values = random_list(rng)
        terms, bool_query = (wrap(q) for q in both(field, values))
        for size in (0, 1, 10, DOCS):
            assert hits(index, terms, size) == hits(index, bool_query, size), (field, size)
        assert index.count(terms) == index.count(bool_query)


def test_terms_in_sorted_searches_and_aggregations(index):
    rng = random.Random(3)
    for _ in range(10):
        field, values = random_list(rng)
        terms, bool_query = both(field, values)
        for request in (
                {"sort": [{"n": "desc"}], "size": 20},
                {"size": 5, "aggs": {"f": {"filter": terms}, "t": {"terms": {"field": "tag"}}}},
                {"size": 5, "collapse": {"field": "tag"}}):
            got = index.search(dict(request, query=terms))
            want = index.search(dict(request, query=bool_query))
            assert [(h.id, h.score) for h in got.hits] == [(h.id, h.score) for h in want.hits]
            assert got.total_hits == want.total_hits
            if "aggs" in request:
                assert got.aggregations["t"] == want.aggregations["t"]


def test_rare_words_and_ids_beyond_the_bools_limit(index):
    # 5,000 values, beyond what a bool of term clauses may hold: the hits are
    # those of the values present, each id scoring as its term alone.
    ids = [f"d{i}" for i in range(0, DOCS, 2)] + [f"absent{i}" for i in range(3500)]
    present = index.count({"terms": {"_id": ids}})
    assert present == sum(index.count({"term": {"_id": f"d{i}"}}) for i in range(0, DOCS, 2))
    best = index.search({"query": {"terms": {"_id": ids}}, "size": 3})
    for h in best.hits:
        alone = index.search({"query": {"term": {"_id": h.id}}, "size": 1}).hits[0]
        assert h.score == alone.score


# Lists with more postings than the must clause has documents: each is then
# checked at the must's candidates. The must word runs many blocks in a
# merged segment, so that a term's walk reads it a batch at a time and, once
# its scores prune, may test a batch's scores or its checks first.
CHECKED_DOCS = 9000
MUST = {"term": {"body": "m"}}
COMMON = [f"c{i}" for i in range(8)]
TAGS = 3000


@pytest.fixture(scope="module")
def checked_index(tmp_path_factory):
    rng = random.Random(12)
    index = _kest.Index.create(str(tmp_path_factory.mktemp("checked") / "c.kest"), mapping={
        "properties": {"body": {"type": "text"}, "tag": {"type": "keyword"},
                       "n": {"type": "integer"}, "loc": {"type": "geo_point"},
                       "note": {"type": "keyword"}}})
    docs = []
    for i in range(CHECKED_DOCS):
        words = [f"c{min(int(rng.expovariate(0.5)), 7)}" for _ in range(rng.randint(1, 6))]
        if rng.random() < 0.1:
            words += ["m"] * rng.choice([1, 1, 1, 2, 3, 5])
        words += [f"z{rng.randrange(500)}" for _ in range(rng.randint(0, 25))]
        rng.shuffle(words)
        doc = {"_id": str(i), "body": " ".join(words), "tag": f"t{rng.randrange(TAGS)}",
               "n": rng.randrange(100)}
        if rng.random() < 0.9:
            doc["loc"] = f"{rng.uniform(-50, 50):.4f},{rng.uniform(-100, 100):.4f}"
        if rng.random() < 0.5:
            doc["note"] = rng.choice(["a", "b", "ab"])
        docs.append(doc)
    for start in range(0, CHECKED_DOCS, 3000):
        index.bulk(docs[start:start + 3000])
    index.admin.force_merge(1)
    for i in rng.sample(range(CHECKED_DOCS), 300):
        index.delete(str(i))
    return index


def with_list(*others, must=(MUST,), must_not=()):
    def make(terms):
        body = {"must": list(must), "filter": [terms, *others]}
        if must_not:
            body["must_not"] = list(must_not)
        return {"bool": body}
    return make


BOX = {"geo_bounding_box": {"loc": {"top_left": "60,-120", "bottom_right": "-60,120"}}}
# Each context puts the list beside the must word, where it is checked.
CHECKED_CONTEXTS = {
    "must": with_list(),
    "must, a range": with_list({"range": {"n": {"gte": 10, "lt": 90}}}),
    "must, exists": with_list({"exists": {"field": "note"}}),
    "must, a term": with_list({"term": {"note": "a"}}),
    "must, a prefix": with_list({"prefix": {"note": "a"}}),
    "must, geo_bounding_box": with_list(BOX),
    "must, a second list": with_list({"terms": {"body": COMMON[2:6]}}),
    "must, must_not": with_list(must_not=[{"term": {"note": "b"}}]),
    "one-word match": with_list(must=[{"match": {"body": "m"}}]),
    "nested in a must": lambda terms: {"bool": {"must": [with_list()(terms)]}},
    "nested beside a should": lambda terms: {"bool": {"must": [with_list()(terms)],
                                                      "should": [{"term": {"body": "c1"}}]}},
}
LISTS = {
    "common words": {"terms": {"body": COMMON[:4]}},
    "two common words": {"terms": {"body": COMMON[1:3]}},
    "rare keywords": {"terms": {"tag": [f"t{i}" for i in range(0, TAGS, 2)]}},
}


@pytest.mark.skipif(not hasattr(_kest, "_test_set_alternate_batch_orders"),
                    reason="needs a test-hooks build")
@pytest.mark.parametrize("context", list(CHECKED_CONTEXTS))
def test_checked_lists_prune_to_the_exhaustive_top_k(checked_index, context):
    for name, terms in LISTS.items():
        query = CHECKED_CONTEXTS[context](terms)
        _kest._test_set_bulk_scoring(False)
        try:
            every = checked_index.search({"query": query, "size": CHECKED_DOCS,
                                          "track_total_hits": True})
        finally:
            _kest._test_set_bulk_scoring(True)
        want = [(h.id, h.score) for h in every.hits]
        assert want, name
        before = _kest._test_execution_choices()["terms.checked"]
        # As the planner chooses, and with a term's batches alternating the
        # order of their two tests, so that every switch between them comes.
        for alternate in (False, True):
            _kest._test_set_alternate_batch_orders(alternate)
            try:
                for size in (1, 3, 10):
                    for track in ({}, {"track_total_hits": False}):
                        got = checked_index.search(dict({"query": query, "size": size}, **track))
                        assert [(h.id, h.score) for h in got.hits] == want[:size], \
                            (name, size, track, alternate)
            finally:
                _kest._test_set_alternate_batch_orders(False)
        assert _kest._test_execution_choices()["terms.checked"] > before, name


# Every field kind a terms list accepts, multi-valued so that a document
# holds several values of a list, beside text the other clauses score. A
# value answered from a doc-value column scores 1.0: many documents tie
# within the list, and only the other clauses' scores, added in the
# disjunction's order, part them.
KINDS_DOCS = 4000
# kind: (field, mapped type, a value drawn from many, one drawn from a few
# frequent ones)
KINDS = {
    "text": ("body", "text", lambda rng: f"w{min(int(rng.paretovariate(0.8)), 300)}",
             lambda rng: f"w{rng.randrange(6)}"),
    "keyword": ("kw", "keyword", lambda rng: f"k{rng.randrange(300)}",
                lambda rng: f"k{rng.randrange(7)}"),
    "keyword index:false": ("kw_dv", "keyword", lambda rng: f"k{rng.randrange(300)}",
                            lambda rng: f"k{rng.randrange(7)}"),
    "long": ("lng", "long", lambda rng: rng.randrange(300) - 150, lambda rng: rng.randrange(7)),
    "integer": ("int", "integer", lambda rng: rng.randrange(300), lambda rng: rng.randrange(7)),
    "double": ("dbl", "double", lambda rng: rng.randrange(300) / 4,
               lambda rng: rng.randrange(7) / 4),
    "float": ("flt", "float", lambda rng: rng.randrange(300) / 2,
              lambda rng: rng.randrange(7) / 2),
    "date": ("day", "date",
             lambda rng: f"2024-01-{1 + rng.randrange(28):02d}T{rng.randrange(12):02d}:00:00Z",
             lambda rng: f"2024-01-0{1 + rng.randrange(3)}T00:00:00Z"),
    "ip": ("ip", "ip", lambda rng: f"10.0.{rng.randrange(3)}.{rng.randrange(100)}",
           lambda rng: f"10.0.0.{rng.randrange(7)}"),
    "ip index:false": ("ip_dv", "ip", lambda rng: f"10.0.{rng.randrange(3)}.{rng.randrange(100)}",
                       lambda rng: f"10.0.0.{rng.randrange(7)}"),
    "boolean": ("flag", "boolean", lambda rng: rng.random() < 0.3, None),
}


@pytest.fixture(scope="module")
def kinds_index(tmp_path_factory):
    rng = random.Random(89)
    properties = {}
    for kind, (field, mapped, _, _) in KINDS.items():
        properties[field] = {"type": mapped}
        if kind.endswith("index:false"):
            properties[field]["index"] = False
    properties["other"] = {"type": "text"}
    index = _kest.Index.create(str(tmp_path_factory.mktemp("kinds") / "k.kest"),
                               mapping={"properties": properties})
    docs = []
    for i in range(KINDS_DOCS):
        doc = {"_id": f"d{i}",
               "other": " ".join(f"o{min(int(rng.paretovariate(1.2)), 40)}"
                                 for _ in range(rng.randint(1, 12)))}
        for kind, (field, _, draw, few) in KINDS.items():
            if rng.random() < 0.9:
                if few is not None and rng.random() < 0.4:
                    draw = few
                n = 1 if kind == "boolean" else rng.choice([1, 1, 2, 3])
                doc[field] = [draw(rng) for _ in range(n)] if n > 1 else draw(rng)
        docs.append(doc)
    for start in range(0, KINDS_DOCS, 1000):
        index.bulk(docs[start:start + 1000])
    for i in rng.sample(range(KINDS_DOCS), 200):
        index.delete(f"d{i}")
    return index


def kind_list(rng, kind):
    field, _, draw, few = KINDS[kind]
    if kind == "boolean":
        return field, rng.choice([[True, False], [False], [True, True, False]])
    # Past 8 distinct values a scoring list binds as a union, read at once
    # when its values are sparse and followed when they are not.
    n = rng.choice([rng.randint(2, 8), rng.randint(9, 40), rng.randint(41, 200)])
    pick = few if rng.random() < 0.4 else draw
    values = [pick(rng) for _ in range(n)]
    if kind in ("ip", "ip index:false") and rng.random() < 0.3:
        values.append(f"10.0.{rng.randrange(3)}.0/26")
    return field, values


A = {"term": {"other": "o1"}}
B = {"match": {"other": "o2 o3"}}
M = {"term": {"other": "o1"}}
# A scoring list of 1,010 values, elsewhere in the request than the list
# placed: whether a parent reads a list in is its own choice, which such a
# list (read into another parent, or into none) has no part in.
LONG = {"terms": {"kw": [f"k{i}" for i in range(300)] + [f"x{i}" for i in range(710)]}}
# Each placement puts the list (q) where the disjunction that sums it orders
# its clauses by their bounds, so that the list's bound decides where its
# sum is added; or where a should-only parent reads the bool form's terms
# in among its own clauses (any depth of such parents, with or without
# must_not, under a dis_max), where the list must be read in alike; or
# where a boost or minimum_should_match keeps both forms one clause.
PLACEMENTS = {
    "alone": lambda q: q,
    "should beside a should": lambda q: {"bool": {"should": [q, A]}},
    "should beside two shoulds": lambda q: {"bool": {"should": [q, A, B]}},
    "should beside two shoulds, first last": lambda q: {"bool": {"should": [A, B, q]}},
    "should beside a must": lambda q: {"bool": {"must": [M], "should": [q]}},
    "should beside a must and a should": lambda q: {"bool": {"must": [M], "should": [B, q]}},
    "filter beside a must": lambda q: {"bool": {"must": [B], "filter": [q], "should": [A]}},
    "must beside shoulds": lambda q: {"bool": {"must": [q], "should": [A, B]}},
    "nested in a should of a should": lambda q: {"bool": {"should": [
        {"bool": {"should": [q, A]}}, B]}},
    "nested three deep in shoulds": lambda q: {"bool": {"should": [
        {"bool": {"should": [{"bool": {"should": [A, q]}}, B]}}, {"term": {"other": "o4"}}]}},
    "nested in a should beside a must": lambda q: {"bool": {"must": [M], "should": [
        {"bool": {"should": [q, B]}}]}},
    "should beside a should and a must_not": lambda q: {"bool": {
        "should": [q, A], "must_not": [{"term": {"other": "o5"}}]}},
    "nested in a dis_max": lambda q: {"dis_max": {"queries": [{"bool": {"should": [q, A]}}, B],
                                                  "tie_breaker": 0.5}},
    "nested in a should beside a long must list": lambda q: {"bool": {
        "must": [LONG], "should": [{"bool": {"should": [q, A]}}]}},
    "nested in a must beside a long filter list": lambda q: {"bool": {
        "filter": [LONG], "must": [{"bool": {"should": [q, A]}}]}},
    "beside a long list read into another parent": lambda q: {"dis_max": {"queries": [
        {"bool": {"should": [LONG, B]}}, {"bool": {"should": [q, A]}}], "tie_breaker": 0.3}},
    "minimum_should_match": lambda q: {"bool": {"should": [q, A, B],
                                                "minimum_should_match": 2}},
    "boosts": lambda q: {"bool": {"should": [{"bool": {"should": [q], "boost": 2.5}},
                                             {"term": {"other": {"value": "o1", "boost": 3}}},
                                             {"match": {"other": {"query": "o2 o4",
                                                                  "boost": 0.3}}}]}},
}


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("placement", list(PLACEMENTS))
def test_lists_of_every_kind_score_as_their_bool_in_every_placement(kinds_index, kind,
                                                                     placement):
    rng = random.Random(f"{kind}/{placement}")
    wrap = PLACEMENTS[placement]
    for _ in range(6):
        field, values = kind_list(rng, kind)
        terms, bool_query = (wrap(q) for q in both(field, values))
        # Every hit, and a pruned top 10 that must keep the tie order.
        for size in (10, KINDS_DOCS):
            got, want = hits(kinds_index, terms, size), hits(kinds_index, bool_query, size)
            assert got == want, (field, len(values), size)


# Which way a scoring list runs in a placement: read into its parent value
# by value, or as one union (read through alone, a scorer beside other
# clauses). Past the clause limit no bool of the values can be written, and
# a list whose values would take what its parent reads in from lists past
# it stays the union it is counted as; lists elsewhere take nothing from
# the parent.
SECOND_LIST = {"terms": {"kw": [f"k{i}" for i in range(300)] + [f"x{i}" for i in range(300)]}}
READ_WAYS = [
    ("alone", lambda q: q, 20, "terms.windowed"),
    ("alone, more values than the windows take", lambda q: q, 100, "terms.collected"),
    ("should beside a should", lambda q: {"bool": {"should": [q, A]}}, 20,
     "bool.should_read_in"),
    ("nested in a should of a should",
     lambda q: {"bool": {"should": [{"bool": {"should": [q, A]}}, B]}}, 20,
     "bool.should_read_in"),
    ("should beside a must", lambda q: {"bool": {"must": [M], "should": [q]}}, 20,
     "terms.scorer"),
    ("minimum_should_match",
     lambda q: {"bool": {"should": [q, A, B], "minimum_should_match": 2}}, 20, "terms.scorer"),
    # The boost folded into each value, as into its bool's terms: read in.
    ("boosted", lambda q: {"bool": {"should": [{"bool": {"should": [q], "boost": 2.5}}, A]}},
     20, "bool.should_read_in"),
    ("should beside a should, values at the clause limit",
     lambda q: {"bool": {"should": [q, A]}}, 1024, "bool.should_read_in"),
    ("should beside a should, values past the clause limit",
     lambda q: {"bool": {"should": [q, A]}}, 1025, "terms.scorer"),
    ("two lists past the clause limit together",
     lambda q: {"bool": {"should": [q, SECOND_LIST]}}, 600,
     {"bool.should_read_in", "terms.scorer"}),
    ("nested in a should beside a long must list",
     lambda q: {"bool": {"must": [LONG], "should": [{"bool": {"should": [q, A]}}]}}, 20,
     {"bool.should_read_in", "terms.scorer"}),
    ("beside a long list read into another parent",
     lambda q: {"dis_max": {"queries": [{"bool": {"should": [LONG, B]}},
                                        {"bool": {"should": [q, A]}}]}}, 20,
     "bool.should_read_in"),
    ("a long list and a list in one parent",
     lambda q: {"bool": {"should": [LONG, q]}}, 20, {"bool.should_read_in", "terms.scorer"}),
]


@pytest.mark.skipif(not hasattr(_kest, "_test_execution_choices"),
                    reason="needs a test-hooks build")
@pytest.mark.parametrize("placement,wrap,values,way", READ_WAYS, ids=[w[0] for w in READ_WAYS])
def test_a_list_is_read_in_exactly_where_its_bool_would_be(kinds_index, placement, wrap,
                                                           values, way):
    ways = ("terms.collected", "terms.windowed", "terms.scorer", "bool.should_read_in")
    query = wrap({"terms": {"kw": [f"k{i}" for i in range(values)]}})
    before = _kest._test_execution_choices()
    kinds_index.search({"query": query, "size": 10})
    after = _kest._test_execution_choices()
    taken = {w for w in ways if after.get(w, 0) > before.get(w, 0)}
    assert taken == ({way} if isinstance(way, str) else way), placement


# A list of rare values beside a rare word, read into the bool they stand in:
# a disjunction of term clauses too sparse for the windows, whose top hits
# are collected from the union of every clause's postings rather than
# through a WAND heap of all of them; and a short list alone, pruned by the
# windows as its bool is. Either way the same hits with the same scores as
# the bool of the same terms, and as every match scored with nothing pruned.
SHORT_WAYS = [
    ("rare values beside a rare word",
     lambda values: {"bool": {"should": [{"terms": {"kw": values}},
                                         {"term": {"other": "o39"}}]}},
     [f"k{i}" for i in range(100, 120)], "plan.terms_union"),
    ("rare values beside a rare word, nested",
     lambda values: {"bool": {"should": [{"bool": {"should": [{"terms": {"kw": values}},
                                                              {"term": {"other": "o38"}}]}},
                                         {"term": {"other": "o39"}}]}},
     [f"k{i}" for i in range(150, 170)], "plan.terms_union"),
    ("a short list alone", lambda values: {"terms": {"kw": values}},
     [f"k{i}" for i in range(0, 40, 2)], "terms.windowed"),
]


@pytest.mark.skipif(not hasattr(_kest, "_test_execution_choices"),
                    reason="needs a test-hooks build")
@pytest.mark.parametrize("name,wrap,values,choice", SHORT_WAYS, ids=[w[0] for w in SHORT_WAYS])
def test_lists_run_as_their_bool_would(kinds_index, name, wrap, values, choice):
    terms = wrap(values)
    bool_query = json.loads(json.dumps(terms).replace(
        json.dumps({"terms": {"kw": values}}),
        json.dumps({"bool": {"should": [{"term": {"kw": v}} for v in values]}})))
    _kest._test_set_bulk_scoring(False)
    try:
        every = hits(kinds_index, terms, KINDS_DOCS)
    finally:
        _kest._test_set_bulk_scoring(True)
    assert every[1], name
    for query in (terms, bool_query):
        before = _kest._test_execution_choices().get(choice, 0)
        for size in (1, 10, 100):
            r = kinds_index.search({"query": query, "size": size, "track_total_hits": False})
            assert [(h.id, h.score) for h in r.hits] == every[1][:size], (name, size)
        if query is terms or choice != "terms.windowed":
            assert _kest._test_execution_choices()[choice] > before, name
