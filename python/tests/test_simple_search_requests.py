"""Simple search requests (match_all, the short forms of match and
match_phrase, or no query; sort by names, size, from, search_after) are read
straight from their dicts; every other request goes
through JSON. The two roads must give the same results and the same errors:
a dict subclass always takes the JSON road, so each request is run both ways
and compared."""

import math
import random

import pytest

from kest import _kest

MAPPING = {
    "properties": {
        "kw": {"type": "keyword"},
        "n": {"type": "long"},
        "f": {"type": "double"},
        "flag": {"type": "boolean"},
        "tags": {"type": "keyword"},
        "day": {"type": "date"},
        "t": {"type": "text"},
    }
}

WORDS = ["red", "fox", "the", "Jumps", "over", "lazy", "dog", "é", "naïve"]


class JsonRoad(dict):
    """The same request, read through JSON."""


def deep_copy(value, cls):
    if isinstance(value, dict):
        return cls({k: deep_copy(v, dict) for k, v in value.items()})
    if isinstance(value, list):
        return [deep_copy(v, dict) for v in value]
    return value


def outcome(index, request):
    try:
        results = index.search(request)
    except Exception as e:  # noqa: BLE001 - the type and text are compared
        return ("error", type(e).__name__, str(e))
    hits = [(h.id, h.score, h.sort and [(type(v).__name__, v) for v in h.sort])
            for h in results.hits]
    return ("ok", hits, results.total_hits)


def assert_same(index, request):
    fast = outcome(index, request)
    slow = outcome(index, deep_copy(request, JsonRoad))
    assert fast == slow, request
    return fast


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    rng = random.Random(17)
    idx = _kest.Index.create(str(tmp_path_factory.mktemp("simple") / "s.kest"), mapping=MAPPING)
    docs = []
    for i in range(300):
        doc = {"_id": f"d{i:03d}"}
        if rng.random() < 0.85:
            doc["kw"] = rng.choice(["a", "b", "ab", "z", "é"])
        if rng.random() < 0.85:
            doc["n"] = rng.randint(-20, 20)
        if rng.random() < 0.8:
            doc["f"] = rng.choice([-1.5, 0.0, 0.25, 2.0, 1e10])
        if rng.random() < 0.8:
            doc["flag"] = rng.random() < 0.5
        if rng.random() < 0.7:
            doc["tags"] = rng.sample(["x", "y", "w"], rng.randint(1, 2))
        if rng.random() < 0.7:
            doc["day"] = "2020-01-%02d" % rng.randint(1, 28)
        if rng.random() < 0.9:
            doc["t"] = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 12)))
        docs.append(doc)
    for start in range(0, len(docs), 75):  # several segments
        idx.bulk(docs[start:start + 75])
    idx.delete_by_query({"term": {"kw": "z"}})
    return idx


FIELDS = ["n", "f", "kw", "flag", "tags", "day", "_score", "_doc", "_id", "absent"]


def random_sort(rng):
    def entry():
        name = rng.choice(FIELDS)
        if rng.random() < 0.5:
            return name
        return {name: rng.choice(["asc", "desc"])}

    if rng.random() < 0.2:
        return entry()
    return [entry() for _ in range(rng.randint(0, 3))]


def random_cursor_value(rng):
    return rng.choice([None, True, False, rng.randint(-25, 25), rng.uniform(-3, 3), 0.0,
                       rng.choice(["a", "ab", "m", "2020-01-10"]), -(2**63), 2**63 - 1])


def test_random_simple_requests_match_the_json_road(index):
    rng = random.Random(5)
    answered = 0
    for _ in range(400):
        request = {}
        keys = ["query", "sort", "size", "from", "search_after"]
        rng.shuffle(keys)
        for key in keys:
            if rng.random() < 0.4:
                continue
            if key == "query":
                request["query"] = {"match_all": {}}
            elif key == "sort":
                request["sort"] = random_sort(rng)
            elif key in ("size", "from"):
                request[key] = rng.choice([0, 1, 7, 40, 1000])
            else:
                request["search_after"] = [random_cursor_value(rng)
                                           for _ in range(rng.randint(0, 3))]
        answered += assert_same(index, request)[0] == "ok"
    assert answered > 100  # the table is not all errors


def random_text_query(rng):
    field = rng.choice(["t", "t", "t", "kw", "absent", "n"])
    text = " ".join(rng.choice(WORDS + ["missing"]) for _ in range(rng.randint(0, 3)))
    return {rng.choice(["match", "match_phrase"]): {field: text}}


def test_text_queries_match_the_json_road(index):
    """Short-form match and match_phrase, alone or with sort and paging,
    answer as the JSON road does: hits, scores, totals and errors."""
    rng = random.Random(11)
    matched = 0
    for _ in range(300):
        request = {"query": random_text_query(rng)}
        if rng.random() < 0.3:
            request["sort"] = random_sort(rng)
        if rng.random() < 0.5:
            request["size"] = rng.choice([0, 1, 5, 40])
        if rng.random() < 0.3:
            request["from"] = rng.choice([0, 3, 50])
        kind, hits, *_ = assert_same(index, request)
        matched += kind == "ok" and len(hits) > 0
    assert matched > 50  # the table is not all errors or empty answers


def test_cursors_from_hits_page_alike(index):
    """Cursors taken from hits (ints, floats, text, booleans, None) on both
    roads page through the same documents."""
    for sort in (["n", "_id"], [{"f": "desc"}, "_id"], ["kw", {"_id": "desc"}],
                 [{"flag": "desc"}, "n", "_id"], ["day", "_id"], ["tags", "_id"]):
        cursor = None
        for _ in range(6):
            request = {"query": {"match_all": {}}, "sort": sort, "size": 40}
            if cursor is not None:
                request["search_after"] = cursor
            kind, hits, _ = assert_same(index, request)
            assert kind == "ok"
            if not hits:
                break
            cursor = [v for _, v in hits[-1][2]]


@pytest.mark.parametrize("request_", [
    # Near misses of the simple form: the JSON road answers or refuses them.
    {"sort": [{"n": "up"}]},
    {"sort": [{"n": "asc", "f": "desc"}]},
    {"sort": [{}]},
    {"sort": None},
    {"sort": 3},
    {"sort": [["n"]]},
    {"size": -1},
    {"size": True},
    {"size": 2.0},
    {"size": None},
    {"from": 2**64},
    {"query": {"match_all": {"boost": 2}}},
    {"query": {"match_all": {}}, "extra": 1},
    {"query": None},
    {"search_after": None},
    {"sort": "n", "search_after": [2**63]},
    {"sort": "n", "search_after": [-(2**63) - 1]},
    {"sort": "f", "search_after": [math.nan]},
    {"sort": "f", "search_after": [math.inf]},
    {"sort": "n", "search_after": ["text"]},
    {"sort": "n", "search_after": [1.5]},
    {"sort": "n", "search_after": [1, 2]},
    {"sort": "_doc", "search_after": [[0, 3]]},
    {"sort": "_score", "search_after": [0.5]},
    {"sort": "day", "search_after": ["2020-01-10"]},
    {"sort": "day", "search_after": ["not a date"]},
    {"sort": "kw", "search_after": ["\ud800"]},
    {"sort": ["\ud800"]},
    {"search_after": [1]},
    {"query": {"match": {"t": 3}}},
    {"query": {"match": {"t": None}}},
    {"query": {"match": {"t": ["red"]}}},
    {"query": {"match": {}}},
    {"query": {"match": {"t": "red", "kw": "a"}}},
    {"query": {"match": {"t": {"query": "red fox"}}}},
    {"query": {"match_phrase": {"t": {"query": "red fox", "analyzer": "keyword"}}}},
    {"query": {"match_phrase": {"t": "\ud800"}}},
    {"query": {"match_phrase": "red"}},
    {"query": {"match_phrase": {"t": "red"}, "match": {"t": "fox"}}},
    {"query": {"match_phrase_prefix": {"t": "red"}}},
    {"query": {"match_bool_prefix": {"t": "red fo"}}},
    {"query": {"match_phrase": {"t": ""}}},
    {"query": {"match_phrase": {"": "red"}}},
    {"query": {"match": {"query": "red"}}},
    {"query": {"query": {"match": {"t": "red"}}}},
    {"match": {"t": "red"}},
    {},
])
def test_near_simple_requests_keep_their_answers(index, request_):
    assert_same(index, request_)


def test_size_argument_and_member(index):
    for request, size in (({"sort": "n"}, 3), ({"sort": "n", "size": 5}, 5),
                          ({"sort": "n", "size": 0}, 0)):
        fast = index.search(request, size)
        slow = index.search(JsonRoad(request), size)
        assert [h.id for h in fast.hits] == [h.id for h in slow.hits]
        assert len(fast.hits) == request.get("size", size)
    # A size passed beside a different one in the request is refused on
    # both roads, rather than one of them going unused.
    for road in (dict, JsonRoad):
        with pytest.raises(ValueError, match='^search: size=3 and the request\'s "size": 5 '):
            index.search(road({"sort": "n", "size": 5}), 3)
