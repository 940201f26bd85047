"""range and date_range aggregations from Python against a plain-Python
reference over the same live documents (three segments with deletions,
single- and multi-valued fields), with open, overlapping, empty and inverted
ranges, the text bounds of date_range, and their rendering: a range's key
leads its bucket."""

import calendar

import bucket_agg_corpus
import pytest

from kest import _kest
from bucket_agg_corpus import MAPPING, values

EPOCH_2020 = bucket_agg_corpus.EPOCH_2020
DAY = bucket_agg_corpus.DAY


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    return bucket_agg_corpus.build(tmp_path_factory.mktemp("range") / "r.kest", 21)


def key_of(i):
    """The key the requests below give the i-th range: every other one has
    none, and its bucket shows none."""
    return f"r{i}" if i % 2 == 0 else None


def reference(records, field, ranges, keyed=True):
    """ranges: (from, to) pairs with None for an open side; keyed: the
    request gave the keys of key_of."""
    out = []
    for i, (lo, hi) in enumerate(ranges):
        count = sum(1 for r in records
                    if any((lo is None or lo <= v) and (hi is None or v < hi)
                           for v in values(r, field)))
        bucket = {}
        if keyed and key_of(i) is not None:
            bucket["key"] = key_of(i)
        if lo is not None:
            bucket["from"] = float(lo)
        if hi is not None:
            bucket["to"] = float(hi)
        bucket["doc_count"] = count
        out.append(bucket)
    return {"buckets": out}


def request_ranges(ranges):
    out = []
    for i, (lo, hi) in enumerate(ranges):
        entry = {} if key_of(i) is None else {"key": key_of(i)}
        if lo is not None:
            entry["from"] = lo
        if hi is not None:
            entry["to"] = hi
        out.append(entry)
    return out


NUMERIC_RANGES = [
    # adjacent, open at both ends
    [(None, 50), (50, 100), (100, None)],
    # overlapping, empty, inverted, fully open
    [(0, 10), (5, 15), (10, 10), (20, 10), (None, None), (-7.5, 7.5)],
    [],
]

QUERIES = [
    (None, 0, lambda r: True),
    (None, 2, lambda r: True),
    ({"match": {"title": "red"}}, 0, lambda r: "red" in r["title"]),
]


@pytest.mark.parametrize("query, size, keep", QUERIES)
def test_ranges_match_reference(corpus, query, size, keep):
    index, records = corpus
    live = [r for r in records.values() if keep(r)]
    aggs = {}
    expected = {}
    for field in ("n", "x", "ok", "m", "missing"):
        for i, ranges in enumerate(NUMERIC_RANGES):
            aggs[f"{field}_{i}"] = {"range": {"field": field, "ranges": request_ranges(ranges)}}
            expected[f"{field}_{i}"] = reference(live, field, ranges)
    day_ranges = [(None, EPOCH_2020), (EPOCH_2020, EPOCH_2020 + 31 * DAY),
                  (EPOCH_2020 - 10 * DAY, EPOCH_2020 + 10 * DAY), (EPOCH_2020 + 400 * DAY, None)]
    aggs["days"] = {"date_range": {"field": "day", "ranges": request_ranges(day_ranges)}}
    expected["days"] = reference(live, "day", day_ranges)
    aggs["days_as_range"] = {"range": {"field": "day", "ranges": request_ranges(day_ranges)}}
    expected["days_as_range"] = expected["days"]
    request = {"size": size, "aggs": aggs}
    if query is not None:
        request["query"] = query
    got = index.search(request).aggregations
    assert list(got) == list(aggs)
    for name in aggs:
        assert got[name] == expected[name], name


@pytest.mark.parametrize("query, size, keep", QUERIES)
def test_ranges_under_terms_match_reference(corpus, query, size, keep):
    index, records = corpus
    live = [r for r in records.values() if keep(r)]
    day_ranges = [(None, EPOCH_2020), (EPOCH_2020 - 10 * DAY, EPOCH_2020 + 10 * DAY)]
    subs = {"m": ("range", "m", NUMERIC_RANGES[1]), "x": ("range", "x", NUMERIC_RANGES[0]),
            "days": ("date_range", "day", day_ranges)}
    request = {"size": size, "aggs": {"t": {"terms": {"field": "tag"}, "aggs": {
        name: {kind: {"field": field, "ranges": request_ranges(ranges)}}
        for name, (kind, field, ranges) in subs.items()}}}}
    if query is not None:
        request["query"] = query
    got = index.search(request).aggregations["t"]["buckets"]
    assert sorted(b["key"] for b in got) == sorted({r["tag"] for r in live})
    for bucket in got:
        members = [r for r in live if r["tag"] == bucket["key"]]
        for name, (_, field, ranges) in subs.items():
            assert bucket[name] == reference(members, field, ranges), (bucket["key"], name)


def test_date_range_text_bounds(corpus):
    index, records = corpus
    live = list(records.values())
    march = calendar.timegm((2020, 3, 1, 0, 0, 0)) * 1000
    cases = [
        ({"from": "2020-01-01"}, (EPOCH_2020, None)),
        ({"to": "2020-01-01T00:00:00+02:00"}, (None, 1577829600000)),
        ({"from": "2020-03"}, (march, None)),
        ({"from": None, "to": "2020-03"}, (None, march)),  # null: open
        ({"from": 1577836800000}, (EPOCH_2020, None)),
        # whole milliseconds written as a float or a text
        ({"from": 1577836800000.0, "to": str(EPOCH_2020 + DAY)}, (EPOCH_2020, EPOCH_2020 + DAY)),
    ]
    got = index.search({"size": 0, "aggs": {"d": {"date_range": {
        "field": "day", "ranges": [body for body, _ in cases]}}}}).aggregations
    assert got["d"] == reference(live, "day", [bounds for _, bounds in cases], keyed=False)
    assert got["d"]["buckets"][0]["from"] == 1577836800000.0


def test_keys_label_their_buckets(tmp_path):
    # A facet list labelled by key: each given key leads its bucket, in
    # request order, duplicates and the empty key included; a range without
    # one has no key member.
    index = _kest.Index.create(str(tmp_path / "k.kest"), mapping=MAPPING)
    index.bulk([{"x": 5}, {"x": 15}, {"x": 25}, {"day": "2020-01-02"}, {"day": "2021-06-01"}])
    got = index.search({"size": 0, "aggs": {
        "price": {"range": {"field": "x", "ranges": [
            {"key": "cheap", "to": 10}, {"from": 10, "to": 20}, {"key": "dear", "from": 20},
            {"key": "", "from": 0}, {"key": "cheap", "from": 100}, {"key": "ünï", "to": 0}]}},
        "when": {"date_range": {"field": "day", "ranges": [
            {"key": "2020", "from": "2020-01-01", "to": "2021-01-01"},
            {"key": "later", "from": "2021-01-01"}]}},
    }}).aggregations
    assert got["price"]["buckets"] == [
        {"key": "cheap", "to": 10.0, "doc_count": 1},
        {"from": 10.0, "to": 20.0, "doc_count": 1},
        {"key": "dear", "from": 20.0, "doc_count": 1},
        {"key": "", "from": 0.0, "doc_count": 3},
        {"key": "cheap", "from": 100.0, "doc_count": 0},
        {"key": "ünï", "to": 0.0, "doc_count": 0}]
    assert got["when"]["buckets"] == [
        {"key": "2020", "from": 1577836800000.0, "to": 1609459200000.0, "doc_count": 1},
        {"key": "later", "from": 1609459200000.0, "doc_count": 1}]
    assert [list(b) for b in got["price"]["buckets"][:2]] == [
        ["key", "to", "doc_count"], ["from", "to", "doc_count"]]


def test_edge_values(tmp_path):
    index = _kest.Index.create(str(tmp_path / "e.kest"), mapping=MAPPING)
    index.bulk([{"x": 49.999}, {"x": 50}, {"x": 100}, {"ok": True}, {"ok": False},
                {"n": 9007199254740992}, {"m": [1, 2, 3]}, {"m": [20, 1]}, {"title": "none"}])
    got = index.search({"size": 0, "aggs": {
        "x": {"range": {"field": "x", "ranges": [{"to": 50}, {"from": 50, "to": 100},
                                                 {"from": 100}]}},
        "ok": {"range": {"field": "ok", "ranges": [{"from": 1}, {"to": 1}]}},
        # 9007199254740993 is 2^53 as an f64 bound
        "big": {"range": {"field": "n", "ranges": [{"from": 9007199254740993}]}},
        "m": {"range": {"field": "m", "ranges": [{"from": 0, "to": 10}, {"from": 10, "to": 30}]}},
        # a number written as text, as the range query reads it
        "text": {"range": {"field": "x", "ranges": [{"from": "10"}]}},
        "text_ms": {"date_range": {"field": "n", "ranges": [{"from": "10"}]}},
    }}).aggregations
    assert got["x"]["buckets"] == [{"to": 50.0, "doc_count": 1},
                                   {"from": 50.0, "to": 100.0, "doc_count": 1},
                                   {"from": 100.0, "doc_count": 1}]
    assert [b["doc_count"] for b in got["ok"]["buckets"]] == [1, 1]
    assert got["big"]["buckets"] == [{"from": 9007199254740992.0, "doc_count": 1}]
    assert [b["doc_count"] for b in got["m"]["buckets"]] == [2, 1]
    assert got["text"]["buckets"] == [{"from": 10.0, "doc_count": 3}]
    assert got["text_ms"]["buckets"] == [{"from": 10.0, "doc_count": 1}]


def test_refusals(corpus):
    index, _ = corpus
    cases = [
        ({"range": {"field": "n", "ranges": [{"to": 1}]}, "aggs": {"b": {"max": {"field": "n"}}}},
         "sub-aggregations under a `range` aggregation are not yet supported"),
        ({"date_range": {"field": "x", "ranges": []}},
         "aggregation 'date_range' does not support field 'x' of type double"),
        ({"range": {"field": "title", "ranges": []}},
         "aggregation 'range' does not support field 'title' of type text"),
        ({"range": {"field": "n"}}, "a.range: missing 'ranges' array"),
        ({"range": {"field": "n", "ranges": {"from": 1}}},
         'a.range: "ranges" must be an array, got {"from":1}'),
        # A key of another type would be dropped without a word.
        ({"date_range": {"field": "day", "ranges": [{"from": 1, "key": 7}]}},
         'a.date_range.ranges[0]: "key" must be a string, got 7'),
        ({"range": {"field": "n", "ranges": [{"from": 1, "upto": 2}]}},
         "a.range.ranges[]: unknown field `upto`, expected one of `key`, `from`, `to`"),
    ]
    for body, message in cases:
        with pytest.raises(ValueError) as err:
            index.search({"aggs": {"a": body}})
        assert message in str(err.value)


DATE_BOUND = "must be a date (strict_date_optional_time) or whole epoch milliseconds, got "
DATE_MATH = "is date math, which is not evaluated: write the instant it names, got "


@pytest.mark.parametrize("keyword, field, bound, message", [
    ("date_range", "day", {"from": "now-1d"}, f'"from" {DATE_MATH}"now-1d"'),
    ("date_range", "day", {"to": "now"}, f'"to" {DATE_MATH}"now"'),
    ("date_range", "day", {"to": "2020-13-45"}, f'"to" {DATE_BOUND}"2020-13-45"'),
    ("date_range", "day", {"from": "garbage"}, f'"from" {DATE_BOUND}"garbage"'),
    ("date_range", "day", {"from": 1.5}, f'"from" {DATE_BOUND}1.5'),
    ("date_range", "day", {"to": True}, f'"to" {DATE_BOUND}true'),
    ("range", "x", {"from": "abc"}, '"from" must be a number, got "abc"'),
    ("range", "x", {"to": True}, '"to" must be a number, got true'),
    ("range", "x", {"from": [1]}, '"from" must be a number, got [1]'),
    ("range", "x", {"to": "-inf"}, '"to" must be a finite number, got "-inf"'),
], ids=["date-math", "now", "no-such-day", "garbage", "fraction", "boolean-date", "text",
        "boolean", "array", "infinite"])
def test_unreadable_bounds_are_refused(corpus, keyword, field, bound, message):
    # The range query refuses these values too; dropping one would open the
    # bucket and count every document on that side.
    index, _ = corpus
    ranges = [{"to": 0}, dict(bound, key="k")]
    with pytest.raises(ValueError) as err:
        index.search({"size": 0, "aggs": {"when": {keyword: {"field": field, "ranges": ranges}}}})
    assert str(err.value) == f"invalid query: when.{keyword}.ranges[1]: {message}"


@pytest.fixture(scope="module")
def bound_index(tmp_path_factory):
    index = _kest.Index.create(str(tmp_path_factory.mktemp("bounds") / "b.kest"), mapping={
        "properties": {"n": {"type": "long"}, "d": {"type": "date"}}})
    values = [-5, 0, 5, 7, 12, 13, 100, 101, EPOCH_2020 - 1, EPOCH_2020, EPOCH_2020 + DAY]
    index.bulk([{"n": v, "d": v} for v in values])
    return index


BOUNDS = ["12.5", "+5", " 7", "1e2", "0.0", "7", "-3", "5.", ".5", "1e400", "inf", "nan", "",
          "abc", "0x10", "1,000", "2020", "2020-01-01", "2020-01-01T00:00:00Z",
          str(EPOCH_2020), "now-1d", "2020-01-01||+1d", 12.5, 7, -3, 1e2, EPOCH_2020 + 0.0,
          True]


def outcome(run):
    try:
        return run()
    except ValueError:
        return "refused"


@pytest.mark.parametrize("field", ["n", "d"])
@pytest.mark.parametrize("keyword", ["range", "date_range"])
@pytest.mark.parametrize("side, op", [("from", "gte"), ("to", "lt")])
def test_bounds_read_as_the_range_query_reads_them(bound_index, field, keyword, side, op):
    # A bucket [from, to) and the range query gte/lt on the same field read
    # each bound alike: both refuse it, or both count the same documents.
    def by_query(bound):
        return bound_index.count({"range": {field: {op: bound}}})

    def by_aggregation(bound):
        got = bound_index.search({"size": 0, "aggs": {"a": {keyword: {
            "field": field, "ranges": [{side: bound}]}}}}).aggregations
        return got["a"]["buckets"][0]["doc_count"]

    read = 0
    for bound in BOUNDS:
        expected = outcome(lambda: by_query(bound))
        assert outcome(lambda: by_aggregation(bound)) == expected, (bound, expected)
        read += expected != "refused"
    assert read >= 8
