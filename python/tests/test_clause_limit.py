"""One clause count per request, over every part that carries a query.

The query (or each source of a fusion), the query of every filter and
filters aggregation at any depth and the rescore query count together, every
clause form by one rule, and a request whose count passes max_clause_count
is refused before anything is searched, naming its count and the part at
which it passed. Each form is tried in each place at 1,024 clauses (answered)
and at 1,025 (refused); the memory of a refused request of many aggregations
is measured in a child process."""

import json
import os
import resource
import subprocess
import sys
import textwrap

import pytest

from kest import _kest

MAX_CLAUSE_COUNT = 1024
TERMS_COUNTED_UP_TO = 64


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    index = _kest.Index.create(str(tmp_path_factory.mktemp("limit") / "l.kest"), mapping={
        "properties": {"body": {"type": "text"}, "title": {"type": "text"},
                       "tag": {"type": "keyword"},
                       "items": {"type": "nested", "properties": {"tag": {"type": "keyword"}}}}})
    index.bulk([{"_id": str(i), "body": f"w{i % 7} w{i % 5} common", "title": f"w{i % 3}",
                 "tag": f"t{i % 4}", "items": [{"tag": f"t{i % 2}"}]} for i in range(40)])
    return index


def words(n, prefix="w"):
    return [f"{prefix}{i}" for i in range(n)]


def terms_lists(n):
    """A bool of terms lists counting n: full lists count 64 each."""
    values = words(n, "v")
    lists = [values[i:i + TERMS_COUNTED_UP_TO] for i in range(0, n, TERMS_COUNTED_UP_TO)]
    return {"bool": {"should": [{"terms": {"tag": vs}} for vs in lists]}}


def span_near(n):
    return {"span_near": {"clauses": [{"span_term": {"body": w}} for w in words(n)],
                          "slop": 2}}


def halves(query_of, n):
    """query_of(k) counts 2k: n clauses, a term added when n is odd."""
    q = query_of(n // 2)
    return q if n % 2 == 0 else {"bool": {"must": [q, {"term": {"tag": "odd"}}]}}


# Each form as a query that counts n clauses (n at least 2).
FORMS = {
    "bool of terms": lambda n: {"bool": {"should": [{"term": {"body": w}} for w in words(n)]}},
    "one-value terms": lambda n: {"bool": {"must": [{"terms": {"body": [w]}} for w in words(n)]}},
    # Repeats count once: written, these would count 2n.
    "repeated should terms": lambda n: {"bool": {"should": [
        {"term": {"body": w}} for w in words(n) for _ in range(2)]}},
    "terms of repeated values": lambda n: {"bool": {"must": [
        {"terms": {"body": [w, w]}} for w in words(n)]}},
    "one-word match": lambda n: {"bool": {"should": [{"match": {"body": w}} for w in words(n)]}},
    "one-word match_bool_prefix": lambda n: {"bool": {"should": [
        {"match_bool_prefix": {"body": w}} for w in words(n)]}},
    "one-field multi_match": lambda n: {"bool": {"should": [
        {"multi_match": {"query": w, "fields": ["body"]}} for w in words(n)]}},
    "terms lists": terms_lists,
    "match words": lambda n: {"match": {"body": " ".join(words(n))}},
    "match_bool_prefix words": lambda n: {"match_bool_prefix": {"body": " ".join(words(n))}},
    "multi_match fields": lambda n: halves(lambda k: {"multi_match": {
        "query": " ".join(words(k)), "fields": ["body", "title"]}}, n),
    "match_phrase words": lambda n: {"match_phrase": {"body": " ".join(words(n))}},
    "span_near clauses": span_near,
    "span_not": lambda n: {"span_not": {"include": span_near(n - 1),
                                        "exclude": {"span_term": {"body": "x"}}}},
    "dis_max queries": lambda n: {"dis_max": {"queries": [{"term": {"title": w}}
                                                          for w in words(n)]}},
    "bools in a bool": lambda n: halves(lambda k: {"bool": {"filter": [
        {"bool": {"should": [{"term": {"body": w}} for w in words(k, p)]}}
        for p in ("a", "b")]}}, n),
    "wrapped": lambda n: halves(lambda k: {"constant_score": {"filter": {"boosting": {
        "positive": {"match": {"body": " ".join(words(k))}},
        "negative": {"match": {"title": " ".join(words(k))}}, "negative_boost": 0.5}}}}, n),
}

FILLER = 300  # the clauses a place's request carries besides the form


def filler():
    return {"bool": {"should": [{"term": {"title": w}} for w in words(FILLER, "f")]}}


def rescore(query):
    return {"window_size": 5, "query": {"rescore_query": query}}


# Each place builds a request from the form's query; with the clauses the
# request counts besides the form (the filler, and 1 for a request without a
# query, which runs match_all, or for a term beside the form), and the part
# at which the count passes: the form always counts last.
PLACES = {
    "query": (lambda q: {"query": {"bool": {"must": [filler(), q]}}}, 0, "the query"),
    "filter aggregation at depth 3": (lambda q: {"query": filler(), "aggs": {"n": {
        "nested": {"path": "items"}, "aggs": {"t": {"terms": {"field": "items.tag"}, "aggs": {
            "f": {"filter": q}}}}}}}, 0, "aggregation `n > t > f`"),
    "sibling aggregations": (lambda q: {"size": 0, "aggs": {
        "a": {"filter": filler()}, "b": {"filter": q}}}, 1, "aggregation `b`"),
    "filters aggregation": (lambda q: {"query": filler(), "aggs": {"fs": {"filters": {
        "filters": {"one": {"term": {"tag": "t1"}}, "two": q}}}}}, 1, "aggregation `fs`"),
    "rescore": (lambda q: {"query": filler(), "rescore": rescore(q)}, 0, "the rescore query"),
    "fusion source": (lambda q: {"query": {"fusion": {"sources": [filler(), q]}}}, 0,
                      "the query, fusion source 2"),
    "aggregation of a fusion": (lambda q: {"query": {"fusion": {"sources": [
        filler(), {"term": {"tag": "t1"}}]}}, "aggs": {"f": {"filter": q}}}, 1,
        "aggregation `f`"),
}


def place_cases():
    # Every form in the query, and three forms in every other place.
    for form in FORMS:
        yield "query", form
    for place in PLACES:
        if place != "query":
            for form in ("bool of terms", "match_phrase words", "one-word match",
                         "repeated should terms"):
                yield place, form


def fits(place, form, n):
    """The place's request counting n clauses, and the part it names."""
    build, besides, part = PLACES[place]
    return build(FORMS[form](n - FILLER - besides)), part


@pytest.mark.parametrize("place,form", list(place_cases()),
                         ids=[f"{p}: {f}" for p, f in place_cases()])
def test_each_form_in_each_place_is_refused_just_past_the_limit(index, place, form):
    at_limit, _ = fits(place, form, MAX_CLAUSE_COUNT)
    index.search(at_limit)
    past, part = fits(place, form, MAX_CLAUSE_COUNT + 1)
    with pytest.raises(ValueError, match="max_clause_count") as refused:
        index.search(past)
    message = str(refused.value)
    assert f"request expands to {MAX_CLAUSE_COUNT + 1} clauses" in message, message
    assert f"passed the limit at {part};" in message, message


COUNT_FORMS = ["one-word match", "one-value terms", "match_phrase words", "span_near clauses"]


@pytest.mark.parametrize("form", COUNT_FORMS)
def test_count_and_delete_by_query_share_the_rule(index, form):
    at_limit = {"bool": {"must": [filler(), FORMS[form](MAX_CLAUSE_COUNT - FILLER)]}}
    past = {"bool": {"must": [filler(), FORMS[form](MAX_CLAUSE_COUNT + 1 - FILLER)]}}
    index.count(at_limit)
    before = index.count({"match_all": {}})
    for call in (index.count, index.delete_by_query):
        with pytest.raises(ValueError, match=f"{MAX_CLAUSE_COUNT + 1} clauses"):
            call(past)
    assert index.count({"match_all": {}}) == before


# The child only searches: its peak, read by the parent that waited for it,
# is what opening the index, building the request and its refusal took.
REQUEST_CHILD = textwrap.dedent("""
    import json, sys
    from kest import _kest
    index = _kest.Index.open(sys.argv[1])
    aggs_count, words = int(sys.argv[2]), int(sys.argv[3])
    # Each aggregation's match counts a clause per distinct word.
    text = " ".join(f"w{i}" for i in range(words))
    request = {"size": 0, "aggs": {f"a{i}": {"filter": {"match": {"body": text}}}
                                   for i in range(aggs_count)}}
    try:
        index.search(request)
        print(json.dumps({"error": None}))
    except ValueError as e:
        print(json.dumps({"error": str(e)}))
""")

# Runs the child and reports the peak RSS of its own children: itself a
# fresh process, so nothing else the test process ran counts.
PEAK_OF_CHILD = textwrap.dedent("""
    import json, resource, subprocess, sys
    out = subprocess.run([sys.executable, "-c", sys.argv[1]] + sys.argv[2:],
                         capture_output=True, text=True, timeout=600)
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    print(json.dumps({"returncode": out.returncode, "stdout": out.stdout,
                      "stderr": out.stderr[-2000:], "peak": peak}))
""")


def peak_of(path, aggs_count, words):
    run = subprocess.run([sys.executable, "-c", PEAK_OF_CHILD, REQUEST_CHILD, path,
                          str(aggs_count), str(words)],
                         capture_output=True, text=True, timeout=900, env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    assert report["returncode"] == 0, report["stderr"]
    return report["peak"], json.loads(report["stdout"])["error"]


@pytest.fixture(scope="module")
def memory_index(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("limit-memory") / "m.kest")
    index = _kest.Index.create(path, mapping={"properties": {"body": {"type": "text"}}})
    for start in range(0, 4000, 1000):
        index.bulk([{"_id": str(i), "body": " ".join(f"w{(i * 7 + j) % 1500}" for j in range(20))}
                    for i in range(start, start + 1000)])
    return path


def test_many_aggregations_are_refused_before_they_cost(memory_index):
    # One aggregation of 1,000 clauses is answered; 600 of them are refused
    # at the second, before any is bound: their memory is the request's
    # (3.6 MB of text), not that of 600,000 bound term queries.
    small, error = peak_of(memory_index, 1, 1000)
    assert error is None
    large, error = peak_of(memory_index, 600, 1000)
    assert error is not None and "2001 clauses" in error and "aggregation `a1`" in error, error
    assert large - small < 64 << 20, (small, large)
