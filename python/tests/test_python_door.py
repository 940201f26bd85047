"""What the Python door lets into the engine: NaN and the infinities, which
JSON cannot hold, are refused wherever they stand in a request or a document,
naming their place; and a value built from shared sub-objects is held to a
size budget while it is converted, so that a few kilobytes of objects that
stand for gigabytes of JSON are refused at once."""

import math
import os
import subprocess
import sys
import textwrap

import pytest

from kest import _kest

NAN, INF = math.nan, math.inf

MAPPING = {
    "properties": {
        "title": {"type": "text"},
        "tag": {"type": "keyword"},
        "n": {"type": "long"},
        "price": {"type": "double"},
        "v": {"type": "dense_vector", "dims": 3},
        "loc": {"type": "geo_point"},
        "items": {"type": "nested", "properties": {"x": {"type": "double"}}},
    }
}

DOCS = [
    {"_id": "a", "title": "red fox", "tag": "x", "n": 1, "price": 1.5, "v": [1.0, 0.0, 0.0],
     "loc": [0.0, 0.0]},
    {"_id": "b", "title": "brown dog", "tag": "y", "n": 2, "price": 2.5, "v": [0.0, 1.0, 0.0],
     "loc": [1.0, 1.0]},
]


@pytest.fixture
def index(tmp_path):
    index = _kest.Index.create(str(tmp_path / "door.kest"), mapping=MAPPING)
    index.bulk(DOCS)
    return index


def knn(**extra):
    return {"knn": {"field": "v", "query_vector": [1.0, 0.0, 0.0], "k": 2, **extra}}


def search(request):
    return lambda index: index.search(request)


def count(query):
    return lambda index: index.count(query)


def delete_by_query(query):
    return lambda index: index.delete_by_query(query)


def non_finite(value, place):
    word = "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")
    return f"non-finite number {word} at {place}"


# (id, call, the refused number's place). Each entry point, and the clauses
# whose numbers used to turn into null and then be dropped or misread.
REQUESTS = [
    ("knn-boost-inf", search({"query": knn(boost=INF)}), INF, "$.query.knn.boost"),
    ("knn-threshold-nan", search({"query": knn(threshold=NAN)}), NAN, "$.query.knn.threshold"),
    ("knn-vector-item", search({"query": {"knn": {"field": "v", "query_vector": [1.0, -INF, 0.0],
                                                  "k": 2}}}), -INF, "$.query.knn.query_vector[1]"),
    ("match-boost-nan",
     search({"query": {"match": {"title": {"query": "fox", "boost": NAN}}}}), NAN,
     "$.query.match.title.boost"),
    ("search-after-nan", search({"sort": [{"price": "asc"}], "search_after": [NAN]}), NAN,
     "$.search_after[0]"),
    ("search-after-simple-road", search({"sort": "price", "search_after": [INF]}), INF,
     "$.search_after[0]"),
    ("geo-distance-nan",
     search({"query": {"geo_distance": {"distance": NAN, "loc": [0.0, 0.0]}}}), NAN,
     "$.query.geo_distance.distance"),
    ("geo-point-inf",
     search({"query": {"geo_distance": {"distance": "10km", "loc": [INF, 0.0]}}}), INF,
     "$.query.geo_distance.loc[0]"),
    ("range-in-bool",
     search({"query": {"bool": {"filter": [{"term": {"tag": "x"}},
                                            {"range": {"price": {"gte": -INF}}}]}}}), -INF,
     "$.query.bool.filter[1].range.price.gte"),
    ("dotted-field-name",
     search({"query": {"term": {"tag.raw": {"value": "x", "boost": NAN}}}}), NAN,
     '$.query.term["tag.raw"].boost'),
    ("tuple-and-set", search({"query": {"terms": {"n": (1, 2, NAN)}}}), NAN,
     "$.query.terms.n[2]"),
    ("min-score", search({"query": {"match_all": {}}, "min_score": NAN}), NAN, "$.min_score"),
    ("histogram-interval",
     search({"size": 0, "aggs": {"h": {"histogram": {"field": "price", "interval": NAN}}}}), NAN,
     "$.aggs.h.histogram.interval"),
    ("range-agg-bound",
     search({"size": 0, "aggs": {"r": {"range": {"field": "price",
                                                 "ranges": [{"to": 2.0}, {"from": INF}]}}}}),
     INF, "$.aggs.r.range.ranges[1].from"),
    ("count", count({"range": {"price": {"lt": INF}}}), INF, "$.range.price.lt"),
    ("count-knn", count(knn(boost=NAN)), NAN, "$.knn.boost"),
    ("delete-by-query", delete_by_query({"range": {"price": {"lte": INF}}}), INF,
     "$.range.price.lte"),
    ("delete-by-query-geo",
     delete_by_query({"geo_distance": {"distance": INF, "loc": [0.0, 0.0]}}), INF,
     "$.geo_distance.distance"),
]


@pytest.mark.parametrize("call, value, place", [c[1:] for c in REQUESTS],
                         ids=[c[0] for c in REQUESTS])
def test_a_non_finite_number_in_a_request_is_refused_naming_its_place(index, call, value, place):
    with pytest.raises(ValueError) as info:
        call(index)
    assert str(info.value) == "Python to JSON: " + non_finite(value, place)
    assert index.count({"match_all": {}}) == len(DOCS)  # delete_by_query deleted nothing


def add(doc):
    return lambda index: index.add(doc)


def bulk(docs):
    return lambda index: index.bulk(docs)


def update(doc):
    return lambda index: index.update("a", doc)


def in_transaction(doc):
    def call(index):
        with index.transaction() as txn:
            txn.add({"_id": "t", "tag": "t"})
            txn.add(doc)
    return call


# (id, call, the message after its prefix). Numeric fields of every kind, a
# vector, a point and a nested object's field.
DOCUMENTS = [
    ("add-long", add({"_id": "c", "n": NAN}), "Python to JSON: " + non_finite(NAN, "$.n")),
    ("add-double", add({"_id": "c", "price": INF}),
     "Python to JSON: " + non_finite(INF, "$.price")),
    ("add-vector", add({"_id": "c", "v": [0.5, NAN, 0.5]}),
     "Python to JSON: " + non_finite(NAN, "$.v[1]")),
    ("add-geo-point", add({"_id": "c", "loc": {"lat": -INF, "lon": 0.0}}),
     "Python to JSON: " + non_finite(-INF, "$.loc.lat")),
    ("add-nested", add({"_id": "c", "items": [{"x": 1.0}, {"x": NAN}]}),
     "Python to JSON: " + non_finite(NAN, "$.items[1].x")),
    ("add-unmapped-dynamic", add({"_id": "c", "new_number": INF}),
     "Python to JSON: " + non_finite(INF, "$.new_number")),
    ("bulk-second-item", bulk([{"_id": "c", "n": 3}, {"_id": "d", "price": -INF}]),
     "bulk item 1: " + non_finite(-INF, "$.price")),
    ("update", update({"price": NAN}), "Python to JSON: " + non_finite(NAN, "$.price")),
    ("update-vector", update({"v": (0.0, 0.0, INF)}),
     "Python to JSON: " + non_finite(INF, "$.v[2]")),
    ("transaction", in_transaction({"_id": "c", "n": INF}),
     "Python to JSON: " + non_finite(INF, "$.n")),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in DOCUMENTS],
                         ids=[c[0] for c in DOCUMENTS])
def test_a_non_finite_number_in_a_document_is_refused_and_nothing_is_written(index, call,
                                                                              message):
    with pytest.raises(ValueError) as info:
        call(index)
    assert str(info.value) == message
    assert index.count({"match_all": {}}) == len(DOCS)
    assert index.get("a")["_source"] == DOCS[0]  # an update changed nothing
    assert index.buffered_doc_count() == 0


def test_a_float_subclass_that_is_not_finite_is_refused_like_a_float(index):
    class Real(float):
        pass

    with pytest.raises(ValueError, match=r"non-finite number nan at \$\.price$"):
        index.add({"price": Real("nan")})
    index.add({"_id": "c", "price": Real(2.0)})
    assert index.count({"term": {"price": 2.0}}) == 1


def test_finite_extremes_still_convert(index):
    tiny, huge = 5e-324, 1.7976931348623157e308
    index.add({"_id": "c", "price": huge, "items": [{"x": -huge}, {"x": tiny}]})
    assert index.get("c")["_source"]["price"] == huge
    assert index.count({"range": {"price": {"gte": huge}}}) == 1


REQUEST_LIMIT = 16 << 20
DOCUMENT_LIMIT = 64 << 20
TOO_LARGE_REQUEST = (f"Python to JSON: request is larger than the limit of {REQUEST_LIMIT} "
                     "bytes (16 MiB) per request, counted as compact JSON")
TOO_LARGE_DOCUMENT = (f"document is larger than the limit of {DOCUMENT_LIMIT} bytes (64 MiB) "
                      "per document, counted as compact JSON")


def shared_span_near(levels, text="fox"):
    """Each level names the one below twice: 2**levels leaves from a few
    hundred bytes of dicts."""
    node = {"span_term": {"title": text}}
    for _ in range(levels):
        node = {"span_near": {"clauses": [node, node], "slop": 0}}
    return node


def shared_bool(levels, text="x"):
    node = {"term": {"tag": text}}
    for _ in range(levels):
        node = {"bool": {"should": [node, node]}}
    return node


# Requests of every entry point whose JSON is past the budget only through
# repetition: each used to be built whole before anything looked at it. Here
# 512 leaves of long texts stand for twice the budget (the child process
# below takes trees that stand for terabytes).
LONG = "x" * (64 << 10)
LARGE_REQUESTS = [
    ("search-span-near", search({"query": shared_span_near(9, LONG)})),
    ("search-terms-of-a-repeated-text", search({"query": {"terms": {"tag": ["x" * 4096] * 5000}}})),
    ("search-aggregation", search({"size": 0, "aggs": {"f": {"filter": shared_bool(9, LONG)}}})),
    ("count", count(shared_bool(9, LONG))),
    ("delete-by-query", delete_by_query({"bool": {"must_not": shared_bool(9, LONG)}})),
]


@pytest.mark.parametrize("call", [c[1] for c in LARGE_REQUESTS], ids=[c[0] for c in LARGE_REQUESTS])
def test_a_request_past_the_size_budget_is_refused(index, call):
    with pytest.raises(ValueError) as info:
        call(index)
    assert str(info.value) == TOO_LARGE_REQUEST
    assert index.count({"match_all": {}}) == len(DOCS)


def test_a_request_within_the_budget_is_read_whole(index):
    # A terms list of many long identifiers, and a repeated clause that stays
    # small.
    ids = [f"{i:0100d}" for i in range(20_000)] + ["x"]
    assert index.count({"terms": {"tag": ids}}) == 1
    assert index.count(shared_bool(6)) == 1


def test_a_document_past_the_size_budget_is_refused_in_the_writers_words(index):
    chunk = "a" * (1 << 20)
    with pytest.raises(ValueError) as info:
        index.add({"_id": "c", "pages": [chunk] * 100})
    assert str(info.value) == "Python to JSON: " + TOO_LARGE_DOCUMENT
    with pytest.raises(ValueError) as info:
        index.bulk([{"_id": "c"}, {"_id": "d", "pages": [[chunk] * 10] * 10}])
    assert str(info.value) == "bulk item 1: " + TOO_LARGE_DOCUMENT
    assert index.count({"match_all": {}}) == len(DOCS)


# In a child process held to a small address space: before the conversion
# was bounded, these requests and documents (terabytes of JSON) exhausted it.
BOUNDED_CHILD = textwrap.dedent("""
    import resource, sys
    from kest import _kest
    limit = int(sys.argv[2]) << 20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    index = _kest.Index.open(sys.argv[1])
    def shared(leaf):
        for _ in range(40):
            leaf = {"span_near": {"clauses": [leaf, leaf], "slop": 0}}
        return leaf
    small = shared({"span_term": {"title": "fox"}})
    text = "a" * (1 << 20)
    large = shared({"span_term": {"title": text}})
    pages = [[text] * 1024] * 1024
    calls = [
        lambda: index.search({"query": small}),
        lambda: index.count({"bool": {"should": [large] * 2}}),
        lambda: index.delete_by_query(large),
        lambda: index.add({"pages": pages}),
        lambda: index.bulk([{"pages": pages}]),
    ]
    for call in calls:
        try:
            call()
            print("accepted")
        except ValueError as error:
            print(error)
""")


def test_shared_requests_and_documents_are_refused_in_bounded_memory(tmp_path):
    path = str(tmp_path / "bounded.kest")
    _kest.Index.create(path, mapping=MAPPING).add({"title": "fox"})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # The process as imported and opened takes some 500 MiB of address
    # space; a refusal needs at most a few hundred more.
    done = subprocess.run([sys.executable, "-c", BOUNDED_CHILD, path, "2048"], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [TOO_LARGE_REQUEST] * 3 + [
        "Python to JSON: " + TOO_LARGE_DOCUMENT, "bulk item 0: " + TOO_LARGE_DOCUMENT]


@pytest.mark.skipif(not hasattr(_kest, "_test_to_json_text"), reason="built without test hooks")
@pytest.mark.parametrize("make", [
    lambda size: "a" * (size - 2),
    lambda size: {"k": "a" * (size - 8)},
    lambda size: [None] + [1] * ((size - 6) // 2),
    lambda size: [{"k": "\u00e9" * ((size - 22) // 2) + "a"}, False, True],
], ids=["text", "member", "integers", "object-in-list"])
def test_the_budget_is_the_compact_text_of_the_request(make):
    # These count exactly as their compact JSON; one byte more is refused.
    assert len(_kest._test_to_json_text(make(REQUEST_LIMIT)).encode()) == REQUEST_LIMIT
    with pytest.raises(ValueError) as info:
        _kest._test_to_json_text(make(REQUEST_LIMIT + 2))
    assert str(info.value) == TOO_LARGE_REQUEST
