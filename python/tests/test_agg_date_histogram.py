"""date_histogram from Python against a datetime-based UTC reference (weeks
from Monday): several segments with deletions, single- and multi-valued
dates from 1969-12-31 to 2030 given as epoch milliseconds and as ISO texts,
every calendar unit and fixed intervals, min_doc_count 0 and 1, at top level
and under terms buckets."""

import datetime

import bucket_agg_corpus
import pytest

UTC = datetime.timezone.utc
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)
MS = datetime.timedelta(milliseconds=1)
FILL_LIMIT = 65536

MAPPING = {
    "properties": {
        "d": {"type": "date"},
        "g": {"type": "keyword"},
        "batch": {"type": "keyword"},
        "title": {"type": "text"},
        "n": {"type": "double"},
    }
}


def millis(dt):
    return (dt - EPOCH) // MS


def instant(ms):
    return EPOCH + ms * MS


# Instants at the edges the buckets care about.
EDGES = [
    datetime.datetime(1969, 12, 31, tzinfo=UTC),
    EPOCH - MS,
    EPOCH,
    datetime.datetime(1970, 1, 5, tzinfo=UTC),  # the first Monday
    datetime.datetime(2024, 2, 29, 12, tzinfo=UTC),
    datetime.datetime(2024, 3, 1, tzinfo=UTC) - MS,
    datetime.datetime(2024, 3, 1, tzinfo=UTC),
    datetime.datetime(2030, 12, 31, 23, 59, tzinfo=UTC),
]
WIDE = (millis(EDGES[0]), millis(EDGES[-1]))
# Four days around the leap day, where minute buckets can still be filled.
NARROW = (millis(datetime.datetime(2024, 2, 28, tzinfo=UTC)),
          millis(datetime.datetime(2024, 3, 3, tzinfo=UTC)))


def one_date(rng, span):
    if rng.random() < 0.1:
        return millis(rng.choice(EDGES))
    return rng.randint(*span)


def as_request_value(rng, ms):
    # Whole seconds may travel as ISO texts; the rest as epoch milliseconds.
    if ms % 1000 == 0 and rng.random() < 0.5:
        return instant(ms).isoformat()
    return ms


def record(i, batch, rng):
    doc = {"_id": str(i), "g": rng.choice(["a", "b", "c"]), "batch": str(batch),
           "title": rng.choice(["red", "blue"])}
    span = NARROW if batch == 1 else WIDE
    roll = rng.random()
    if roll < 0.55:
        values = [one_date(rng, span)]
    elif roll < 0.9:
        first = one_date(rng, span)
        # Values close together share buckets; a far one adds another.
        values = [first, first + rng.randint(0, 90_000_000), one_date(rng, span)]
        values = values[: rng.randint(2, 3)]
    else:
        values = []
    if values:
        cooked = [as_request_value(rng, v) for v in values]
        doc["d"] = cooked[0] if len(cooked) == 1 else cooked
    doc["_ms"] = values
    return doc


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    return bucket_agg_corpus.build_segments(tmp_path_factory.mktemp("dh") / "d.kest", MAPPING,
                                            record, 13, 700, "_ms")


# (request option, text, bucket start of an instant, step to the next start
# for filling; None: calendar buckets, which refuse min_doc_count 0).
def floor_to(unit):
    def start(dt):
        if unit == "minute":
            return dt.replace(second=0, microsecond=0)
        if unit == "hour":
            return dt.replace(minute=0, second=0, microsecond=0)
        day = dt.replace(hour=0, minute=0, second=0, microsecond=0)
        if unit == "day":
            return day
        if unit == "week":
            return day - datetime.timedelta(days=day.weekday())
        month = day.replace(day=1)
        if unit == "month":
            return month
        if unit == "quarter":
            return month.replace(month=(month.month - 1) // 3 * 3 + 1)
        return month.replace(month=1)
    return start


def fixed(length_ms):
    def start(dt):
        return instant(millis(dt) // length_ms * length_ms)
    return start


INTERVALS = [
    ("calendar_interval", "minute", floor_to("minute"), datetime.timedelta(minutes=1)),
    ("calendar_interval", "1h", floor_to("hour"), datetime.timedelta(hours=1)),
    ("calendar_interval", "day", floor_to("day"), datetime.timedelta(days=1)),
    ("calendar_interval", "1w", floor_to("week"), datetime.timedelta(weeks=1)),
    ("calendar_interval", "month", floor_to("month"), None),
    ("calendar_interval", "1q", floor_to("quarter"), None),
    ("calendar_interval", "year", floor_to("year"), None),
    ("fixed_interval", "90m", fixed(5_400_000), datetime.timedelta(minutes=90)),
    ("fixed_interval", "1d", fixed(86_400_000), datetime.timedelta(days=1)),
    ("interval", "1d", fixed(86_400_000), datetime.timedelta(days=1)),
]

QUERIES = [
    (None, lambda r: True),
    ({"match": {"title": "red"}}, lambda r: r["title"] == "red"),
    # The segment of dates around the leap day, where minutes can be filled.
    ({"term": {"batch": "1"}}, lambda r: r["batch"] == "1"),
]


def reference(records, start, step, min_doc_count):
    """The expected buckets, or the expected refusal's text."""
    counts = {}
    for r in records:
        for s in {start(instant(v)) for v in r["_ms"]}:
            counts[s] = counts.get(s, 0) + 1
    if min_doc_count > 0:
        return [{"key": float(millis(s)), "doc_count": c}
                for s, c in sorted(counts.items()) if c >= min_doc_count]
    if step is None:
        return "min_doc_count 0 (empty buckets) is not yet supported for calendar_interval"
    if not counts:
        return []
    lo, hi = min(counts), max(counts)
    if (hi - lo) // step + 1 > FILL_LIMIT:
        return "more than the limit of 65536; raise min_doc_count or widen the interval"
    out = []
    at = lo
    while at <= hi:
        out.append({"key": float(millis(at)), "doc_count": counts.get(at, 0)})
        at += step
    return out


def check(got_or_error, want):
    if isinstance(want, str):
        assert isinstance(got_or_error, Exception), got_or_error
        assert want in str(got_or_error)
    else:
        assert not isinstance(got_or_error, Exception), got_or_error
        assert got_or_error == {"buckets": want}


def search(index, request):
    try:
        return index.search(request).aggregations
    except ValueError as error:
        return error


@pytest.mark.parametrize("query, keep", QUERIES, ids=["all", "match", "narrow"])
@pytest.mark.parametrize("min_doc_count", [1, 0])
@pytest.mark.parametrize("option, text, start, step", INTERVALS,
                         ids=[f"{o}={t}" for o, t, _, _ in INTERVALS])
def test_top_level_buckets_match_reference(corpus, option, text, start, step, min_doc_count,
                                           query, keep):
    index, records = corpus
    live = [r for r in records.values() if keep(r)]
    body = {"field": "d", option: text, "min_doc_count": min_doc_count}
    for size in (0, 3):  # whole-segment walks, and document by document
        request = {"size": size, "aggs": {"h": {"date_histogram": body}}}
        if query is not None:
            request["query"] = query
        got = search(index, request)
        want = reference(live, start, step, min_doc_count)
        check(got if isinstance(got, Exception) else got["h"], want)


def test_min_doc_count_above_one_filters_merged_sums(corpus):
    index, records = corpus
    got = index.search({"size": 0, "aggs": {"h": {"date_histogram": {
        "field": "d", "calendar_interval": "year", "min_doc_count": 40}}}}).aggregations["h"]
    assert got == {"buckets": reference(records.values(), floor_to("year"), None, 40)}
    assert got["buckets"]


def test_refusals(corpus):
    index, _ = corpus
    cases = [
        ({"field": "d", "fixed_interval": "0s"}, "invalid fixed_interval: 0s"),
        ({"field": "d", "fixed_interval": "-1d"}, "invalid fixed_interval: -1d"),
        ({"field": "d", "fixed_interval": "0.5ms"}, "invalid fixed_interval: 0.5ms"),
        ({"field": "d", "interval": "0.5ms"}, "date_histogram: invalid interval '0.5ms'"),
        ({"field": "d", "calendar_interval": "2d"}, "unknown calendar_interval '2d'"),
        ({"field": "n", "calendar_interval": "day"},
         "aggregation 'date_histogram' does not support field 'n' of type double"),
        ({"field": "d", "calendar_interval": "month", "min_doc_count": 0},
         "date_histogram on 'd': min_doc_count 0 (empty buckets) is not yet supported for "
         "calendar_interval month, quarter or year"),
    ]
    for body, message in cases:
        with pytest.raises(ValueError, match=None) as error:
            index.search({"size": 0, "aggs": {"h": {"date_histogram": body}}})
        assert message in str(error.value), (body, str(error.value))
    with pytest.raises(ValueError, match="sub-aggregations under a `date_histogram` aggregation"):
        index.search({"size": 0, "aggs": {"h": {
            "date_histogram": {"field": "d", "calendar_interval": "day"},
            "aggs": {"m": {"max": {"field": "d"}}}}}})


def test_missing_field_gives_no_buckets(corpus):
    index, _ = corpus
    got = index.search({"size": 0, "aggs": {
        "u": {"date_histogram": {"field": "nope", "calendar_interval": "day", "min_doc_count": 0}},
        "m": {"date_histogram": {"field": "nope", "calendar_interval": "month"}}}}).aggregations
    assert got == {"u": {"buckets": []}, "m": {"buckets": []}}


@pytest.mark.parametrize("min_doc_count", [1, 0])
@pytest.mark.parametrize("option, text, start, step",
                         [INTERVALS[2], INTERVALS[3], INTERVALS[4], INTERVALS[6], INTERVALS[7]],
                         ids=["day", "week", "month", "year", "90m"])
def test_under_terms_buckets_match_reference(corpus, option, text, start, step, min_doc_count):
    index, records = corpus
    request = {"size": 0, "query": {"match": {"title": "red"}}, "aggs": {"g": {
        "terms": {"field": "g"},
        "aggs": {"h": {"date_histogram": {"field": "d", option: text,
                                          "min_doc_count": min_doc_count}}}}}}
    got = search(index, request)
    live = [r for r in records.values() if r["title"] == "red"]
    wants = {g: reference([r for r in live if r["g"] == g], start, step, min_doc_count)
             for g in ("a", "b", "c")}
    refusal = next((w for w in wants.values() if isinstance(w, str)), None)
    if refusal is not None:
        check(got, refusal)
        return
    assert not isinstance(got, Exception), got
    buckets = got["g"]["buckets"]
    assert sorted(b["key"] for b in buckets) == ["a", "b", "c"]
    for b in buckets:
        assert b["doc_count"] == sum(1 for r in live if r["g"] == b["key"])
        assert b["h"] == {"buckets": wants[b["key"]]}
