"""What a query costs grows with what it asks, not with how often it says it.

A term repeated in a match text, among a bool's should clauses or in a terms
list is scored once with its count, and scores as the repeats summed; terms
with many values reads their postings once, without a scorer per value; the
clauses a request expands to are bounded by max_clause_count. The scores are
checked against a model made of each clause's own scores, the memory in a
child process."""

import json
import os
import random
import subprocess
import sys
import textwrap

import pytest

from kest import _kest
from conftest import needs_test_hooks

WORDS = [f"w{i}" for i in range(30)]
MAX_CLAUSE_COUNT = 1024


def text(rng, length):
    # Skewed, so that documents hold several query words, some of them twice.
    return " ".join(WORDS[min(int(rng.expovariate(0.2)), len(WORDS) - 1)]
                    for _ in range(length))


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    rng = random.Random(29)
    index = _kest.Index.create(str(tmp_path_factory.mktemp("expansion") / "x.kest"), mapping={
        "properties": {"body": {"type": "text"}, "title": {"type": "text"},
                       "tag": {"type": "keyword"}, "code": {"type": "keyword"}}})
    n = 0
    for _ in range(3):
        docs = []
        for _ in range(250):
            docs.append({"_id": str(n), "body": text(rng, rng.randint(1, 25)),
                         "title": text(rng, 3), "tag": rng.choice("abc"), "code": f"c{n}"})
            n += 1
        index.bulk(docs)
    for i in rng.sample(range(n), 30):
        index.delete(str(i))
    return index


EVERYTHING = 10_000


def scores(index, query):
    """Every match of the query and its score, nothing pruned."""
    _kest._test_set_bulk_scoring(False)
    try:
        results = index.search({"query": query, "size": EVERYTHING, "track_total_hits": True})
    finally:
        _kest._test_set_bulk_scoring(True)
    return {h.id: h.score for h in results.hits}


def model(index, should, must=(), minimum=None):
    """The bool of the clauses as written, each repeat a clause of its own:
    a document's score is the sum of the scores of the clauses it matches,
    taken from each clause searched alone. should: (query, repeats) pairs."""
    required = [scores(index, q) for q in must]
    optional = [(scores(index, q), repeats) for q, repeats in should]
    docs = set.intersection(*(set(r) for r in required)) if required else set()
    if not required:
        docs = set().union(*(set(o) for o, _ in optional))
    # Without required clauses at least one should clause must match.
    needed = minimum if minimum is not None else (0 if required else 1)
    out = {}
    for doc in docs:
        matched = sum(repeats for o, repeats in optional if doc in o)
        if matched < needed:
            continue
        out[doc] = (sum(r[doc] for r in required)
                    + sum(o[doc] * repeats for o, repeats in optional if doc in o))
    return out


def term(field, word):
    return {"term": {field: word}}


# (name, query, should as (query, repeats), must, minimum_should_match)
CASES = [
    ("match, one word twice", {"match": {"body": "w1 w1 w2"}},
     [(term("body", "w1"), 2), (term("body", "w2"), 1)], [], None),
    ("match, one word five times", {"match": {"body": "w3 w3 W3 w3 w3"}},
     [(term("body", "w3"), 5)], [], None),
    ("match, repeats interleaved", {"match": {"body": "w1 w2 w1 w5 w2 w1 w0"}},
     [(term("body", "w1"), 3), (term("body", "w2"), 2), (term("body", "w5"), 1),
      (term("body", "w0"), 1)], [], None),
    ("match, a word repeated twenty times", {"match": {"title": " ".join(["w2"] * 20)}},
     [(term("title", "w2"), 20)], [], None),
    ("match with boost", {"match": {"body": {"query": "w4 w4 w0", "boost": 2}}},
     [(term("body", "w4"), 4), (term("body", "w0"), 2)], [], None),
    ("match_bool_prefix, repeats before the prefix", {"match_bool_prefix": {"body": "w1 w1 w2"}},
     [(term("body", "w1"), 2), ({"prefix": {"body": "w2"}}, 1)], [], None),
    ("bool, should terms repeated",
     {"bool": {"should": [term("body", "w1"), term("body", "w2"), term("body", "w1")]}},
     [(term("body", "w1"), 2), (term("body", "w2"), 1)], [], None),
    ("bool, should terms repeated, minimum 1",
     {"bool": {"should": [term("body", "w6")] * 3 + [term("body", "w7")],
               "minimum_should_match": 1}},
     [(term("body", "w6"), 3), (term("body", "w7"), 1)], [], 1),
    ("bool, repeats counted by minimum 2",
     {"bool": {"should": [term("body", "w1"), term("body", "w1"), term("body", "w2")],
               "minimum_should_match": 2}},
     [(term("body", "w1"), 2), (term("body", "w2"), 1)], [], 2),
    ("bool, must beside repeated should terms",
     {"bool": {"must": [term("tag", "a")],
               "should": [term("body", "w2")] * 4 + [term("title", "w1")]}},
     [(term("body", "w2"), 4), (term("title", "w1"), 1)], [term("tag", "a")], None),
    ("bool, must beside a repeating match",
     {"bool": {"must": [{"match": {"body": "w0 w0"}}], "should": [{"match": {"title": "w1 w1"}}]}},
     [(term("title", "w1"), 2)], [term("body", "w0"), term("body", "w0")], None),
    ("terms, values repeated", {"terms": {"body": ["w1", "w2", "w1", "w1"]}},
     [(term("body", "w1"), 3), (term("body", "w2"), 1)], [], None),
    ("terms, many values, most absent",
     {"terms": {"body": [f"x{i}" for i in range(1500)] + ["w1", "w2", "w3", "w2"]}},
     [(term("body", "w1"), 1), (term("body", "w2"), 2), (term("body", "w3"), 1)], [], None),
    ("terms, many values present",
     {"terms": {"code": [f"c{i}" for i in range(0, 750)] + [f"c{i}" for i in range(0, 1500)]}},
     [(term("code", f"c{i}"), 2) for i in range(750)], [], None),
]


@needs_test_hooks
@pytest.mark.parametrize("name,query,should,must,minimum", CASES, ids=[c[0] for c in CASES])
def test_repeats_score_as_the_clauses_written(index, name, query, should, must, minimum):
    want = model(index, should, must, minimum)
    got = scores(index, query)
    assert want, name
    assert set(got) == set(want)
    wrong = {d: (got[d], want[d]) for d in want if got[d] != pytest.approx(want[d], rel=1e-6)}
    assert not wrong, list(wrong.items())[:5]


@needs_test_hooks
@pytest.mark.parametrize("name,query", [(c[0], c[1]) for c in CASES], ids=[c[0] for c in CASES])
def test_pruned_pages_and_explanations_agree(index, name, query):
    everything = scores(index, query)
    best = sorted(everything.values(), reverse=True)
    for size in (1, 10, 100):
        results = index.search({"query": query, "size": size, "track_total_hits": True})
        assert results.total_hits["value"] == len(everything), name
        assert [h.score for h in results.hits] == best[:size]
        for h in results.hits:
            assert h.score == everything[h.id]
            assert h.explain["value"] == h.score


@needs_test_hooks
def test_terms_with_many_values_in_filter_context(index):
    # 1,000 values, every third code: the filter decides, the match scores.
    values = [f"c{i}" for i in range(0, 3000, 3)]
    query = {"bool": {"filter": [{"terms": {"code": values}}],
                      "must": [{"match": {"body": "w0"}}]}}
    for more in ([], [f"y{i}" for i in range(2000)]):
        query["bool"]["filter"][0]["terms"]["code"] = values + more
        want = {d: s for d, s in scores(index, term("body", "w0")).items() if int(d) % 3 == 0}
        assert scores(index, query) == want


def many(n, word=None):
    return [word or f"v{i}" for i in range(n)]


def expanded_clauses(n):
    return {"bool": {"should": [term("body", w) for w in many(n)]}}


# Requests expanding to more clauses than max_clause_count, and the count
# the message names.
REFUSED = [
    ("match of distinct words", {"match": {"body": " ".join(many(20_000))}}, 20_000),
    ("match just past the limit", {"match": {"body": " ".join(many(MAX_CLAUSE_COUNT + 1))}},
     MAX_CLAUSE_COUNT + 1),
    ("match_bool_prefix of distinct words",
     {"match_bool_prefix": {"body": " ".join(many(3000))}}, 3000),
    ("bool should terms", expanded_clauses(MAX_CLAUSE_COUNT + 1), MAX_CLAUSE_COUNT + 1),
    ("bool must terms", {"bool": {"must": [term("body", w) for w in many(2000)]}}, 2000),
    ("dis_max queries", {"dis_max": {"queries": [term("body", w) for w in many(1500)]}}, 1500),
    # 30 bools of 40 clauses: no bool is large, the request is.
    ("nested bools summed",
     {"bool": {"should": [{"bool": {"should": [term("body", f"{j}-{w}") for w in many(40)]}}
                          for j in range(30)]}}, None),
    ("multi_match over two fields",
     {"multi_match": {"query": " ".join(many(600)), "fields": ["body", "title"]}}, None),
]


@pytest.mark.parametrize("name,query,count", REFUSED, ids=[r[0] for r in REFUSED])
def test_expansion_past_the_clause_limit_is_refused(index, name, query, count):
    with pytest.raises(ValueError, match=r"max_clause_count") as refused:
        index.search({"query": query})
    message = str(refused.value)
    assert str(MAX_CLAUSE_COUNT) in message
    if count is not None:
        assert f"{count} clauses" in message, message
    with pytest.raises(ValueError, match=r"max_clause_count"):
        index.count(query)


ACCEPTED = [
    ("match of one word 20,000 times", {"match": {"body": " ".join(["w1"] * 20_000)}}),
    ("match at the limit", {"match": {"body": " ".join(many(MAX_CLAUSE_COUNT))}}),
    ("bool of one should term 20,000 times", {"bool": {"should": [term("body", "w1")] * 20_000}}),
    ("terms of 20,000 values", {"terms": {"code": [f"c{i}" for i in range(20_000)]}}),
]


@pytest.mark.parametrize("name,query", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_repeats_and_terms_lists_pass_the_limit(index, name, query):
    assert index.search({"query": query, "size": 3}).hits is not None


# Each case in a child of its own, which only opens the index: its peak
# before the search is what opening and one small search take.
MEMORY_CHILD = textwrap.dedent("""
    import json, resource, sys, time
    from kest import _kest
    index = _kest.Index.open(sys.argv[1])
    query = json.loads(sys.stdin.read())
    def peak():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    index.search({"query": {"match": {"body": "w1 w2 w3"}}, "size": 10})
    index.search({"query": {"terms": {"code": ["c1", "c2"]}}, "size": 10})
    before = peak()
    started = time.monotonic()
    try:
        total, error = index.search({"query": query, "size": 10,
                                     "track_total_hits": True}).total_hits["value"], None
    except ValueError as e:
        total, error = None, str(e)
    print(json.dumps({"extra": peak() - before, "seconds": time.monotonic() - started,
                      "total": total, "error": error}))
""")

MEMORY_CASES = [
    ("a match of one word 20,000 times", {"match": {"body": " ".join(["w1"] * 20000)}}, None),
    ("a match of 20,000 distinct words",
     {"match": {"body": " ".join(f"x{i}" for i in range(20000))}}, "20000 clauses"),
    ("a bool of one should term 20,000 times",
     {"bool": {"should": [{"term": {"body": "w2"}}] * 20000}}, None),
    ("terms of 20,000 values", {"terms": {"code": [f"c{i}" for i in range(0, 40000, 2)]}}, None),
]


@pytest.fixture(scope="module")
def memory_index(tmp_path_factory):
    rng = random.Random(5)
    words = [f"w{i}" for i in range(200)]
    path = str(tmp_path_factory.mktemp("memory") / "m.kest")
    index = _kest.Index.create(path, mapping={"properties": {
        "body": {"type": "text"}, "code": {"type": "keyword"}}})
    docs = [{"_id": str(i), "code": f"c{i}",
             "body": " ".join(rng.choice(words) for _ in range(rng.randint(5, 40)))}
            for i in range(5000)]
    for start in range(0, 5000, 1250):
        index.bulk(docs[start:start + 1250])
    totals = {"w1": index.count({"term": {"body": "w1"}}),
              "w2": index.count({"term": {"body": "w2"}})}
    return path, totals


@pytest.mark.parametrize("name,query,refusal", MEMORY_CASES, ids=[m[0] for m in MEMORY_CASES])
def test_peak_memory_of_large_expansions(memory_index, name, query, refusal):
    path, totals = memory_index
    child = subprocess.run([sys.executable, "-c", MEMORY_CHILD, path], input=json.dumps(query),
                           capture_output=True, text=True, timeout=600, env=dict(os.environ))
    assert child.returncode == 0, child.stderr
    out = json.loads(child.stdout)
    assert out["extra"] < 64 << 20, out
    if refusal:
        assert out["error"] is not None and "max_clause_count" in out["error"], out
        assert refusal in out["error"]
        return
    assert out["error"] is None, out
    want = {"match": totals["w1"], "bool": totals["w2"], "terms": 2500}[next(iter(query))]
    assert out["total"] == want
