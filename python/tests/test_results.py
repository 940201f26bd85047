"""Index.search and the result classes: request handling, lazy cached
accessors, reprs, thread affinity and lifetime."""

import decimal
import gc
import random
import shutil
import struct
import sys
import threading

import pytest

from kest import _kest

import other_process

SEARCH_HIT_ELSEWHERE = "kest::results::SearchHit is unsendable, but sent to another thread"
RESULTS_ELSEWHERE = "kest::results::SearchResults is unsendable, but sent to another thread"


@pytest.fixture
def filled(index):
    index.bulk([
        {"_id": "a", "title": "red fox", "tag": "animal", "n": 3},
        {"_id": "b", "title": "red red car", "tag": "thing", "n": 1},
        {"_id": "c", "title": "blue sky", "tag": "thing", "n": 2},
        {"_id": 'q"uote\\', "title": "red herring", "tag": "fish", "n": 4},
    ])
    return index


class Dumps:
    def __init__(self, body):
        self.body = body

    def model_dump(self):
        return self.body


class NotCallable(dict):
    """A request (a dict) whose model_dump is data, not a method."""

    model_dump = {"query": {"term": {"tag": "animal"}}}


class Raises:
    def model_dump(self):
        raise KeyError("from model_dump")


class BadAttribute:
    def __getattr__(self, name):
        raise RuntimeError("lookup fails")


def ids(results):
    return [hit.id for hit in results.hits]


def test_hits_are_ranked_and_carry_ids_sources_and_scores(filled):
    results = filled.search({"query": {"match": {"title": "red"}}})
    assert type(results) is _kest.SearchResults
    assert ids(results)[0] == "b"  # "red" twice
    assert set(ids(results)) == {"a", "b", 'q"uote\\'}
    assert len(results) == 3
    assert results.total_hits == {"value": 3, "relation": "eq"}
    scores = [hit.score for hit in results.hits]
    assert scores == sorted(scores, reverse=True) and all(type(s) is float for s in scores)
    assert results.hits[0].source == {"_id": "b", "title": "red red car", "tag": "thing", "n": 1}


@pytest.mark.parametrize(
    "query, expected",
    [
        (Dumps({"query": {"term": {"tag": "animal"}}}), ["a"]),
        (NotCallable(query={"term": {"tag": "fish"}}), ['q"uote\\']),
        ({"term": {"tag": "fish"}}, ['q"uote\\']),
        ({"query": {"term": {"tag": "animal"}}, "size": 0}, []),
    ],
    ids=["model-dump", "non-callable-model-dump", "bare-query", "size-zero"],
)
def test_search_request_forms(filled, query, expected):
    assert ids(filled.search(query)) == expected


def test_model_dump_exception_propagates_unchanged(filled):
    with pytest.raises(KeyError, match="from model_dump"):
        filled.search(Raises())
    # A failing attribute lookup is not model_dump: the object itself is converted.
    with pytest.raises(ValueError, match=r"^Python to JSON: unsupported type BadAttribute at \$$"):
        filled.search(BadAttribute())


def test_size_argument_applies_only_without_a_size_key(index):
    index.bulk([{"title": "w"} for _ in range(60)])
    assert len(index.search({"query": {"match_all": {}}, "size": 3}, size=3)) == 3
    assert len(index.search({"query": {"match_all": {}}}, size=50)) == 50
    assert len(index.search({"query": {"match_all": {}}})) == 10
    assert len(index.search({"match_all": {}}, 7)) == 7


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (({},), {"size": None}, TypeError,
         "argument 'size': 'NoneType' object cannot be interpreted as an integer"),
        (({},), {"size": -1}, OverflowError,
         "argument 'size': must be an integer from 0 to 18446744073709551615, got -1"),
        (({"query": {"nonsense": {}}},), {}, ValueError, "invalid query: "),
        (({"query": {"match_all": {}}, "bogus": 1},), {}, ValueError,
         "invalid query: invalid search request: unknown field `bogus`"),
        (({"x": object()},), {}, ValueError, "Python to JSON: unsupported type object at $.x"),
        ((), {}, TypeError, "Index.search() missing 1 required positional argument: 'query'"),
    ],
    ids=["size-none", "size-negative", "unknown-query", "unknown-request-key", "unconvertible",
         "missing"],
)
def test_search_errors(filled, args, kwargs, error, message):
    with pytest.raises(BaseException) as info:
        filled.search(*args, **kwargs)
    assert type(info.value) is error
    assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    "source, expected",
    [
        (None, {"_id": "a", "title": "red fox", "tag": "animal", "n": 3}),
        (False, None),
        ("title", {"title": "red fox"}),
        (["n", "title"], {"title": "red fox", "n": 3}),
        ([], {}),
        ({"excludes": ["title", "_id"]}, {"tag": "animal", "n": 3}),
        ({"includes": []}, {"_id": "a", "title": "red fox", "tag": "animal", "n": 3}),
    ],
    ids=["absent", "false", "one-key", "list-in-source-order", "empty-list", "excludes",
         "empty-includes"],
)
def test_source_filter_of_the_request(filled, source, expected):
    request = {"query": {"term": {"tag": "animal"}}}
    if source is not None:
        request["_source"] = source
    hit = filled.search(request).hits[0]
    assert hit.source == expected


@pytest.mark.parametrize(
    "fields, expected",
    [
        (None, None),
        (["tag", "n", "missing"], {"tag": ["animal"], "n": [3]}),
        ([], None),
    ],
    ids=["absent", "strings-of-the-array", "empty"],
)
def test_fields_of_the_request(filled, fields, expected):
    request = {"query": {"term": {"tag": "animal"}}}
    if fields is not None:
        request["fields"] = fields
    assert filled.search(request).hits[0].fields == expected


def test_sort_values_only_for_sorted_searches(filled):
    by_score = filled.search({"query": {"match": {"title": "red"}}})
    assert all(hit.sort is None for hit in by_score.hits)
    by_n = filled.search({"query": {"match_all": {}}, "sort": [{"n": "desc"}]})
    assert ids(by_n) == ['q"uote\\', "a", "c", "b"]
    assert [hit.sort for hit in by_n.hits] == [[4], [3], [2], [1]]


def test_collapse_key_is_converted_on_every_access(filled):
    plain = filled.search({"query": {"match_all": {}}}).hits[0]
    assert plain.collapse_key is None
    collapsed = filled.search({"query": {"match_all": {}}, "collapse": {"field": "tag"}})
    keys = [hit.collapse_key for hit in collapsed.hits]
    assert sorted(keys) == ["animal", "fish", "thing"]
    # Every access converts the key again and must give the same value.
    hit = collapsed.hits[0]
    assert hit.collapse_key == keys[0]
    assert hit.collapse_key == keys[0]


def test_explain_renders_the_tree(filled):
    hit = filled.search({"query": {"match": {"title": "fox"}}}).hits[0]
    explanation = hit.explain
    assert list(explanation) == ["value", "description", "details"]
    assert explanation["value"] == pytest.approx(hit.score, rel=1e-6)
    assert hit.explain is explanation


def test_no_query_explains_nothing_and_has_no_inner_hits(filled):
    hit = filled.search({"size": 1}).hits[0]
    assert hit.explain is None
    assert hit.inner_hits is None


def test_accessors_are_cached_and_hits_is_the_same_list(filled):
    results = filled.search({"query": {"match": {"title": "red"}}})
    hits = results.hits
    assert results.hits is hits
    hits.append("mine")
    assert results.hits[-1] == "mine"  # the caller's change is visible
    hit = hits[0]
    for name in ("id", "source", "explain"):
        assert getattr(hit, name) is getattr(hit, name)
    assert results.total_hits is results.total_hits


def damage_file(path, markers):
    """Overwrites a byte in every copy of each marker in the index file: the
    blocks holding them then fail their checksums when first read."""
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "r+b") as f:
        for marker in markers:
            at = data.find(marker)
            assert at >= 0, marker
            while at >= 0:
                f.seek(at + 3)
                f.write(b"#")
                at = data.find(marker, at + 1)


# A damaged block is an error of the accessor that reads it, each time it is
# asked, never a missing id, source or field; the hits of an intact segment
# still read. The hits are taken before the damage: the search itself reads
# none of these blocks. The intact document ranks first (its title holds
# the word twice).
@pytest.mark.parametrize("accessor, marker", [
    ("id", b"q7Wd2Xk9"),
    ("source", b"Hy3Bn6Js"),
    ("fields", b"Lm4Tz8Rv"),
])
def test_damaged_stored_data_is_an_error_of_the_hit_accessors(index, path, accessor, marker):
    index.bulk([{"_id": "q7Wd2Xk9", "title": "fox", "tag": "Lm4Tz8Rv", "pad": "Hy3Bn6Js"}])
    index.bulk([{"_id": "intact", "title": "fox fox", "tag": "other", "n": 1}])
    results = index.search({"query": {"match": {"title": "fox"}}, "fields": ["tag", "n"]})
    intact, damaged = results.hits
    damage_file(path, [marker])
    for _ in range(2):
        with pytest.raises(ValueError, match="^index corrupted: "):
            getattr(damaged, accessor)
    assert intact.id == "intact"
    assert intact.source == {"_id": "intact", "title": "fox fox", "tag": "other", "n": 1}
    assert intact.fields == {"tag": ["other"], "n": [1]}


def test_results_have_a_length_but_no_items(filled):
    results = filled.search({"query": {"match_all": {}}, "size": 2})
    assert len(results) == 2 and results.total_hits["value"] == 4
    assert repr(results) == "SearchResults(total_hits=4, hits=2, aggregations=0)"
    for misuse in (lambda: results[0], lambda: results["hits"], lambda: iter(results)):
        with pytest.raises(TypeError):
            misuse()


def shortest_float32(value):
    """The fewest significant digits that read back as the same 32-bit float."""
    packed = struct.pack("f", value)
    for digits in range(1, 10):
        text = f"{value:.{digits}g}"
        if struct.pack("f", float(text)) == packed:
            return text
    raise AssertionError(value)


def test_hit_repr(filled):
    hit = filled.search({"query": {"term": {"tag": "fish"}}}).hits[0]
    assert repr(hit) == f'SearchHit(id="q\\"uote\\\\", score={shortest_float32(hit.score)})'
    plain = filled.search({"query": {"match_all": {}}}).hits[0]
    assert repr(plain) == f'SearchHit(id="{plain.id}", score=1)'


def plain_decimal_model(score):
    return format(decimal.Decimal(shortest_float32(score)), "f")


def test_hit_repr_writes_the_score_in_plain_decimal(filled):
    rng = random.Random(20261212)
    boosts = [1e-7, 3e10, 0.5, 1.0, 1e-45, 3.4e38] + [
        rng.uniform(1, 10) * 10.0 ** rng.randint(-30, 30) for _ in range(40)
    ]
    for boost in boosts:
        request = {"query": {"constant_score": {"filter": {"term": {"tag": "animal"}},
                                                "boost": boost}}}
        hit = filled.search(request).hits[0]
        expected = plain_decimal_model(hit.score)
        assert repr(hit) == f'SearchHit(id="a", score={expected})', boost
    assert plain_decimal_model(struct.unpack("f", struct.pack("f", 3e10))[0]) == "30000000000"


def test_results_outlive_later_commits_and_the_index(path):
    index = _kest.Index.create(path)
    index.add({"_id": "a", "title": "old"})
    results = index.search({"query": {"match_all": {}}})
    index.update("a", {"title": "new"})
    index.add({"_id": "b"})
    del index
    gc.collect()
    assert [(hit.id, hit.source["title"]) for hit in results.hits] == [("a", "old")]


OUTLIVED = ("I/O error: the index changed after these results were read and their handle was "
            "dropped: search again")
OUTLIVING_MAPPING = {"properties": {
    "title": {"type": "text"},
    "tag": {"type": "keyword"},
    "n": {"type": "long"},
    "kids": {"type": "nested", "properties": {"name": {"type": "text"}}},
}}
OUTLIVING_QUERY = {
    "query": {"bool": {"should": [
        {"match": {"title": "red"}},
        {"nested": {"path": "kids", "query": {"match": {"kids.name": "red"}}, "inner_hits": {}}},
    ]}},
    "fields": ["tag", "n"],
}
DAMAGE_MARKER = "Qz7Vw3Kp"


def outliving_docs(prefix, first, count, words):
    return [{"_id": f"{prefix}{i}", "title": f"{words} {i}" + " red" * (i % 3), "n": i,
             "tag": DAMAGE_MARKER if i == 5 else f"{prefix}-{i}",
             "kids": [{"name": f"red {i}"}, {"name": f"k{i}"}]}
            for i in range(first, first + count)]


def spans_of(found):
    return None if found is None else [(h.text, h.start, h.end, h.element) for h in found]


# Every accessor that reads the file lazily.
LAZY_READS = {
    "id": lambda hit: hit.id,
    "source": lambda hit: hit.source,
    "fields": lambda hit: hit.fields,
    "highlight": lambda hit: spans_of(hit.highlight("title")),
    "highlight_with_config": lambda hit: {
        field: spans_of(found) for field, found in
        (hit.highlight_with_config({"fields": {"title": {}, "kids.name": {}}}) or {}).items()},
    "inner_hits": lambda hit: hit.inner_hits,
    "explain": lambda hit: hit.explain,
}


def lazy_answers(hit):
    """Each lazy accessor's answer, or ("raised", message) for its ValueError."""
    answers = {}
    for name, read in LAZY_READS.items():
        try:
            answers[name] = read(hit)
        except ValueError as error:
            answers[name] = ("raised", str(error))
    return answers


def other_process_writes(*lines):
    return lambda path: other_process.run(
        ["import kest", f"index = kest.Index.open({path!r})", *lines])


# Results keep reading the file after their handle went, while this process
# no longer keeps other processes' commits away. Whatever happened to the
# file since, each lazy accessor answers what it would have answered with
# the handle kept (compared with a copy of the file made at the drop), or
# says that the index changed; only damage says "index corrupted". The
# search reads none of the stored sources, ids or columns, and neither the
# results' nor the copy's answers are read before the change.
@pytest.mark.parametrize("change, total, outcomes", [
    # The documents' blocks freed and written again with other documents.
    (other_process_writes(
        'index.delete_by_query({"match_all": {}})',
        "index.admin.force_merge(1)",
        'index.bulk([{"_id": f"e{i}", "title": f"red car {i}", "tag": f"e-{i}", "n": i,'
        ' "kids": [{"name": "red"}]} for i in range(40)])'), 40, {"changed"}),
    # A commit that frees nothing the results read.
    (other_process_writes('index.bulk([{"_id": f"e{i}", "title": "red"} for i in range(40)])'),
     80, set()),
    # No commit since; a block the results have not read is damaged.
    (lambda path: damage_file(path, [DAMAGE_MARKER.encode()]), None, {"corrupted"}),
], ids=["rewritten", "added", "damaged"])
def test_results_that_outlived_their_handle_answer_right_or_say_the_index_changed(
        tmp_path, change, total, outcomes):
    path, kept = str(tmp_path / "o.kest"), str(tmp_path / "kept.kest")
    index = _kest.Index.create(path, mapping=OUTLIVING_MAPPING)
    index.bulk(outliving_docs("d", 0, 20, "red fox"))
    index.bulk(outliving_docs("d", 20, 20, "blue fox"))
    hits = index.search(OUTLIVING_QUERY, size=30).hits
    del index
    gc.collect()
    shutil.copyfile(path, kept)
    change(path)
    seen = [lazy_answers(hit) for hit in hits]
    expected = [lazy_answers(hit) for hit in _kest.Index.open(kept).search(
        OUTLIVING_QUERY, size=30).hits]
    assert len(seen) == len(expected) == 30
    found = set()
    for got, want in zip(seen, expected):
        for name, answer in got.items():
            assert not (isinstance(want[name], tuple) and want[name][0] == "raised"), want[name]
            if answer == ("raised", OUTLIVED):
                found.add("changed")
            elif isinstance(answer, tuple) and answer[0] == "raised":
                assert answer[1].startswith("index corrupted: "), (name, answer)
                found.add("corrupted")
            else:
                assert answer == want[name], name
    assert found == outcomes
    # The file is whole: a new handle reads what the other process left.
    if total is not None:
        assert _kest.Index.open(path).count({"match_all": {}}) == total


def test_use_from_another_thread_is_refused_and_leaves_objects_usable(filled):
    results = filled.search({"query": {"match_all": {}}})
    hit = results.hits[0]
    seen = []

    def other():
        for use in (lambda: hit.score, lambda: hit.source, lambda: repr(hit),
                    lambda: results.hits, lambda: len(results)):
            try:
                use()
                seen.append("no error")
            except RuntimeError as error:
                seen.append(str(error))

    worker = threading.Thread(target=other)
    worker.start()
    worker.join()
    assert seen == [SEARCH_HIT_ELSEWHERE] * 3 + [RESULTS_ELSEWHERE] * 2
    assert hit.score > 0 and hit.source is not None


def test_results_dropped_on_another_thread_are_reported_and_freed(filled):
    results = filled.search({"query": {"match_all": {}}})
    hits = results.hits
    reported = []
    saved_hook = sys.unraisablehook
    sys.unraisablehook = lambda info: reported.append(str(info.exc_value))
    try:
        box = [results, hits]
        del results, hits
        worker = threading.Thread(target=box.clear)
        worker.start()
        worker.join()
    finally:
        sys.unraisablehook = saved_hook
    assert "kest::results::SearchResults is unsendable, but is being dropped on another thread" \
        in reported
    gc.collect()
    assert not [o for o in gc.get_objects() if type(o) is _kest.SearchHit]


def test_cycles_through_caches_are_collected(filled):
    results = filled.search({"query": {"match_all": {}}})
    hit = results.hits[0]
    hit.source["me"] = hit
    results.hits.append(results)
    del results, hit
    gc.collect()
    assert not [o for o in gc.get_objects()
                if type(o) in (_kest.SearchResults, _kest.SearchHit)]


def test_member_docstrings_and_no_constructor():
    for cls in (_kest.SearchResults, _kest.SearchHit):
        assert cls.__doc__
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    for name in ("id", "source", "fields", "sort", "explain", "inner_hits"):
        assert "first access and cached" in getattr(_kest.SearchHit, name).__doc__
    assert "first access" not in _kest.SearchHit.score.__doc__


def test_hit_ids_explicit_and_generated_across_segments_deletes_and_merges(index):
    # Three commits, so three segments; some documents carry no _id.
    index.bulk([{"_id": f"e{i}", "title": f"t e{i}"} for i in range(30)])
    index.bulk([{"title": f"t g{i}"} for i in range(30)])
    index.bulk([{"_id": f"m{i}", "title": f"t m{i}"} for i in range(10)] + [{"title": "t last"}])
    for gone in ("e3", "e17", "m0"):
        assert index.delete(gone) == 1
    index.update("e5", {"title": "t e5 again"})

    def hits_by_id():
        results = index.search({"query": {"match_all": {}}, "size": 1000})
        return {hit.id: hit.source["title"] for hit in results.hits}

    before = hits_by_id()
    explicit = {f"e{i}" for i in range(30)} - {"e3", "e17"} | {f"m{i}" for i in range(1, 10)}
    assert explicit <= before.keys()
    generated = before.keys() - explicit
    assert len(generated) == 31 and all(isinstance(i, str) and i for i in generated)
    assert before["e5"] == "t e5 again"
    # Every id, generated ones too, names its own document.
    for doc_id, title in before.items():
        assert index.get(doc_id)["_source"]["title"] == title

    index.admin.force_merge(1)
    assert hits_by_id() == before


def test_concurrent_searches_give_the_sequential_answers(index):
    words = ["red", "blue", "green", "fox", "sky", "car"]
    rng = random.Random(5)
    for part in range(4):
        index.bulk([{"_id": f"p{part}d{i}",
                     "title": " ".join(rng.choice(words) for _ in range(rng.randint(1, 6)))}
                    for i in range(50)])
    requests = [{"query": {"match": {"title": w}}, "size": 20, "track_total_hits": True}
                for w in words]

    def answer(request):
        results = index.search(request)
        return (results.total_hits["value"],
                [(hit.id, hit.score, hit.source["title"]) for hit in results.hits])

    expected = [answer(r) for r in requests]
    got = [[] for _ in range(8)]
    start = threading.Barrier(8)

    def searcher(t):
        start.wait()
        for k in range(5 * len(requests)):
            got[t].append(answer(requests[(k + t) % len(requests)]))

    threads = [threading.Thread(target=searcher, args=(t,)) for t in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    for t in range(8):
        assert got[t] == [expected[(k + t) % len(requests)] for k in range(5 * len(requests))]


@pytest.fixture
def counted(index):
    # Three segments, and deletions in two of them.
    for start in (0, 12, 24):
        index.bulk([{"_id": str(i), "title": "red fox" if i % 3 else "red", "tag": "abc"[i % 3],
                     "n": i} for i in range(start, start + 12)])
    for i in (13, 25, 26):
        index.delete(str(i))
    return index


def live_matches(predicate):
    return sum(1 for i in range(36) if i not in (13, 25, 26) and predicate(i))


@pytest.mark.parametrize("request_, predicate, want_relation", [
    ({}, lambda i: True, "eq"),
    ({"size": 1}, lambda i: True, "eq"),
    ({"query": {"match_all": {}}, "size": 33}, lambda i: True, "eq"),
    ({"query": {"match": {"title": "red"}}, "size": 2}, lambda i: True, "eq"),
    ({"query": {"range": {"n": {"gte": 0}}}, "size": 2}, lambda i: True, "eq"),
    ({"query": {"term": {"tag": "b"}}, "size": 1, "track_total_hits": True},
     lambda i: i % 3 == 1, "eq"),
    ({"size": 1, "track_total_hits": 10_000}, lambda i: True, "eq"),
    ({"size": 1, "track_total_hits": 33}, lambda i: True, "eq"),
    ({"sort": ["n"], "size": 2}, lambda i: True, "eq"),
    ({"query": {"match": {"title": "fox"}}, "sort": [{"n": "desc"}], "size": 1},
     lambda i: i % 3 != 0, "eq"),
    ({"size": 1, "aggs": {"t": {"terms": {"field": "tag"}}}}, lambda i: True, "eq"),
    ({"collapse": {"field": "tag"}, "size": 1}, lambda i: True, "eq"),
], ids=["empty-request", "size-1", "match-all-full-page", "term-everywhere",
        "range-full-page", "term-tracked", "tracked-above", "tracked-at-count", "sorted",
        "sorted-query", "with-aggs", "collapsed"])
def test_exact_total_is_reported_equal(counted, request_, predicate, want_relation):
    # Only a skipped match makes a total a lower bound: a full page whose
    # count is the number of matches says so.
    want = live_matches(predicate)
    assert counted.search(request_).total_hits == {"value": want, "relation": want_relation}


def test_a_total_cut_short_is_a_lower_bound(counted):
    assert counted.search({"size": 1, "track_total_hits": 5}).total_hits == {
        "value": 5, "relation": "gte"}
    assert counted.search({"size": 1, "track_total_hits": 32}).total_hits == {
        "value": 32, "relation": "gte"}
    assert counted.search({"size": 1, "track_total_hits": False}).total_hits["relation"] == "gte"


def test_a_single_term_total_is_exact_where_nothing_is_deleted(index):
    # One segment per bulk, no deletions: the term's count is its postings'
    # document count, so a pruned full page still knows it counted them all.
    for start in (0, 40):
        index.bulk([{"_id": str(i), "title": "red" if i % 4 else "blue", "n": i}
                    for i in range(start, start + 40)])
    for query, want in (({"term": {"title": "red"}}, 60), ({"match": {"title": "blue"}}, 20)):
        assert index.search({"query": query, "size": 3}).total_hits == {
            "value": want, "relation": "eq"}


@pytest.mark.parametrize("source, want", [
    ({"excludes": ["user.password", "_id"]}, {"user": {"name": "ann"}, "n": 1}),
    (["user.name", "n"], {"user": {"name": "ann"}, "n": 1}),
    ("user.password", {"user": {"password": "pw"}}),
    ({"includes": ["user", "n"], "excludes": "user.name"}, {"user": {"password": "pw"}, "n": 1}),
], ids=["exclude-path", "include-path", "include-one", "include-then-exclude"])
def test_a_dotted_source_name_selects_the_member_at_its_path(tmp_path, source, want):
    index = _kest.Index.create(str(tmp_path / "d.kest"))
    index.add({"_id": "1", "user": {"name": "ann", "password": "pw"}, "n": 1})
    assert index.search({"_source": source}).hits[0].source == want


def nested_document(containers):
    # The document object is the first container; each "a" holds the next.
    inner = 1
    for _ in range(containers - 1):
        inner = {"a": inner}
    return {"_id": "deep", "a": inner} if containers > 1 else {"_id": "deep"}


def deepest_top_hits():
    # top_hits under as many levels of terms aggregations as a request may
    # nest: the deepest wrapping a result puts around a stored document.
    aggs = {"t": {"top_hits": {"size": 1}}}
    for _ in range(32):
        aggs = {"f": {"terms": {"field": "_id"}, "aggs": aggs}}
    return aggs


def test_the_deepest_document_add_accepts_reads_back(tmp_path):
    index = _kest.Index.create(str(tmp_path / "d.kest"))
    deepest = nested_document(512)
    index.add(deepest)
    assert index.get("deep") == {"_id": "deep", "_source": deepest}
    assert index.search({}).hits[0].source == deepest
    found = index.search({"size": 0, "aggs": {"t": {"top_hits": {}}}}).aggregations
    assert found["t"]["hits"]["hits"][0]["_source"] == deepest
    nested = index.search({"size": 0, "aggs": deepest_top_hits()}).aggregations
    level = nested
    while "f" in level:
        level = level["f"]["buckets"][0]
    assert level["t"]["hits"]["hits"][0]["_source"] == deepest


@pytest.mark.parametrize("write", [
    lambda index, doc: index.add(doc),
    lambda index, doc: index.bulk([{"_id": "ok"}, doc]),
], ids=["add", "bulk"])
def test_a_document_one_level_deeper_is_refused_when_written(tmp_path, write):
    index = _kest.Index.create(str(tmp_path / "d.kest"))
    with pytest.raises(ValueError, match="nesting deeper than 512 levels"):
        write(index, nested_document(513))
    assert index.search({}).total_hits["value"] == 0
