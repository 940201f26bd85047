"""Index and IndexAdmin: creating and opening, writes and reads, their
argument handling and how each method reports engine errors."""

import gc
import inspect
import math
import os
import pathlib
import sys

import pytest

from kest import _kest
from kest._kest import Index

from conftest import MAPPING


class Unconvertible:
    pass


def docs(n):
    words = ["alpha", "beta", "gamma", "delta"]
    return [
        {"_id": f"d{i}", "title": f"{words[i % 4]} {words[(i // 4) % 4]} item", "tag": words[i % 4],
         "n": i}
        for i in range(n)
    ]


def test_main_road_survives_reopening(path):
    index = Index.create(path, mapping=MAPPING)
    summary = index.bulk(docs(10_000))
    assert list(summary) == ["took", "count"]
    assert summary["count"] == 10_000 and summary["took"] >= 0
    del index

    index = Index.open(path)
    assert index.count({"match_all": {}}) == 10_000
    assert index.count({"term": {"tag": "alpha"}}) == 2_500
    # "alpha" twice in a title scores above "alpha" once.
    results = index.search({"query": {"match": {"title": "alpha"}}, "size": 20})
    hits = results.hits
    assert len(hits) == 20 and index.count({"match": {"title": "alpha"}}) == 4_375
    scores = [hit.score for hit in hits]
    assert scores == sorted(scores, reverse=True)
    for hit in hits:
        n = int(hit.id[1:])
        assert hit.source == docs(n + 1)[n]
        assert "alpha" in hit.source["title"]
    assert {int(hit.id[1:]) % 16 for hit in hits[:4]} == {0}  # "alpha alpha item"
    got = index.get("d7")
    assert list(got) == ["_id", "_source"]
    assert got == {"_id": "d7", "_source": docs(8)[7]}


def test_dynamic_index_maps_fields_as_documents_bring_them(path):
    index = Index.create(path)
    index.add({"_id": "a", "title": "hello world", "stars": 3})
    assert set(index.mapping()["mappings"]["properties"]) >= {"title", "stars"}
    assert index.get("a") == {"_id": "a", "_source": {"_id": "a", "title": "hello world",
                                                      "stars": 3}}


def test_mapping_round_trips_and_settings_appear_only_when_given(path, tmp_path):
    plain = Index.create(path, mapping=MAPPING)
    assert list(plain.mapping()) == ["mappings"]
    assert plain.mapping()["mappings"]["properties"]["tag"]["type"] == "keyword"
    body = {
        "mappings": {"properties": {"t": {"type": "text", "analyzer": "mine"}}},
        "settings": {"analysis": {"analyzer": {"mine": {"type": "custom",
                                                        "tokenizer": "whitespace"}}}},
    }
    analysed = Index.create(str(tmp_path / "a.kest"), mapping=body)
    assert list(analysed.mapping()) == ["mappings", "settings"]
    assert "mine" in analysed.mapping()["settings"]["analysis"]["analyzer"]


SIGNATURES = {
    "create": "(path, mapping=None, memory_budget=None, write_timeout=None)",
    "open": "(path, memory_budget=None, write_timeout=None)",
    "add": "($self, doc, write_timeout=None)",
    "bulk": "($self, docs, write_timeout=None)",
    "search": "($self, query, size=10)",
    "get": "($self, id)",
    "delete": "($self, id)",
    "update": "($self, id, doc)",
    "delete_by_query": "($self, query)",
    "count": "($self, query)",
    "buffered_doc_count": "($self)",
    "mapping": "($self)",
    "set_write_timeout": "($self, timeout_secs=5.0)",
    "transaction": "($self)",
}


@pytest.mark.parametrize("name", list(SIGNATURES), ids=list(SIGNATURES))
def test_signature(index, name):
    method = getattr(Index, name)
    assert method.__text_signature__ == SIGNATURES[name]
    bound = getattr(index, name)
    expected = SIGNATURES[name].replace("$self, ", "").replace("$self", "")
    assert str(inspect.signature(bound)) == expected
    assert method.__doc__.strip()


def test_admin_signature_and_docstrings():
    assert _kest.IndexAdmin.force_merge.__text_signature__ == "($self, max_segments=1)"
    for cls in (Index, _kest.IndexAdmin):
        assert cls.__doc__ and "\n--\n" not in cls.__doc__
    assert "maintenance" in Index.admin.__doc__.lower()


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"path": 3}, TypeError,
         "argument 'path': expected str, bytes or os.PathLike object, not int"),
        ({"mapping": {"properties": {"x": Unconvertible()}}}, ValueError,
         "Python to JSON: unsupported type Unconvertible"),
        ({"mapping": {"properties": {"x": {"type": "nonsense"}}}}, ValueError,
         "invalid mapping: invalid query: "),
        ({"mapping": [1]}, ValueError, "invalid mapping: invalid query: "),
        ({"memory_budget": -1}, OverflowError,
         "argument 'memory_budget': must be an integer from 0 to 18446744073709551615, got -1"),
        ({"memory_budget": 2**64}, OverflowError, None),
        ({"memory_budget": "big"}, TypeError,
         "argument 'memory_budget': 'str' object cannot be interpreted as an integer"),
        ({"write_timeout": "soon"}, TypeError, "argument 'write_timeout': must be real number"),
        ({"write_timeout": -0.5}, ValueError,
         "write_timeout must be a non-negative number of seconds below 2^64, got -0.5"),
        ({"write_timeout": math.nan}, ValueError, "write_timeout must be a non-negative number"),
        ({"write_timeout": math.inf}, ValueError, "write_timeout must be a non-negative number"),
        ({"write_timeout": 2.0**64}, ValueError, "write_timeout must be a non-negative number"),
        ({"bogus": 1}, TypeError, "Index.create() got an unexpected keyword argument 'bogus'"),
    ],
    ids=["path-not-str", "mapping-unconvertible", "mapping-refused", "mapping-not-object",
         "budget-negative", "budget-too-large", "budget-str", "timeout-str", "timeout-negative",
         "timeout-nan", "timeout-inf", "timeout-2-64", "unknown-keyword"],
)
def test_create_refuses_bad_arguments_and_makes_no_file(path, kwargs, error, message):
    kwargs = {"path": path, **kwargs}
    with pytest.raises(BaseException) as info:
        Index.create(**kwargs)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value).startswith(message)
    assert not os.path.exists(path)


def test_create_and_open_take_settings_and_none_means_omitted(path):
    index = Index.create(path, None, None, None)
    index.add({"_id": "a"})
    del index
    index = Index.open(path, memory_budget=None, write_timeout=None)
    assert index.get("a") is not None
    del index
    index = Index.open(path, memory_budget=0, write_timeout=0.25)
    index.add({"_id": "b", "t": "x"})  # a budget of 0 flushes every document
    assert index.buffered_doc_count() == 0
    assert index.count({"match_all": {}}) == 2


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


# A path is taken as the interpreter's own file functions take one.
@pytest.mark.parametrize("as_path", [str, pathlib.Path, PathLike, os.fsencode,
                                     lambda p: PathLike(os.fsencode(p))],
                         ids=["str", "pathlib", "fspath-str", "bytes", "fspath-bytes"])
def test_create_and_open_take_any_path_like(tmp_path, as_path):
    path = str(tmp_path / "é.kest")
    index = Index.create(as_path(path))
    index.add({"_id": "a"})
    del index
    assert os.listdir(tmp_path) == ["é.kest"]
    assert Index.open(as_path(path)).get("a") is not None


def test_a_name_that_is_no_text_is_the_bytes_given(tmp_path):
    folder = os.fsencode(tmp_path)
    Index.create(folder + b"/\xff.kest").add({"_id": "a"})
    assert os.listdir(folder) == [b"\xff.kest"]
    # The str the interpreter gives for that name opens it.
    assert Index.open(os.fsdecode(folder + b"/\xff.kest")).get("a") is not None


@pytest.mark.parametrize("call", [Index.create, Index.open], ids=["create", "open"])
@pytest.mark.parametrize("path_of, error, message", [
    (lambda p: PathLike(3), TypeError,
     "argument 'path': expected PathLike.__fspath__() to return str or bytes, not int"),
    (lambda p: 3.5, TypeError,
     "argument 'path': expected str, bytes or os.PathLike object, not float"),
    # The system would read the path up to the NUL: another file.
    (lambda p: p + "\0.other", ValueError, "argument 'path': embedded null byte"),
    (lambda p: os.fsencode(p) + b"\0.other", ValueError, "argument 'path': embedded null byte"),
    (lambda p: pathlib.Path(p + "\0.other"), ValueError, "argument 'path': embedded null byte"),
], ids=["fspath-int", "float", "nul", "bytes-nul", "pathlib-nul"])
def test_a_path_that_names_no_file_is_refused(tmp_path, call, path_of, error, message):
    with pytest.raises(error) as info:
        call(path_of(str(tmp_path / "t")))
    assert str(info.value) == message
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "call, error, message",
    [
        # The OS text alone would not say which file.
        (lambda p: Index.create(p), RuntimeError,
         lambda p: f"I/O error: cannot create index file '{p}': File exists (os error 17)"),
        (lambda p: Index.open(p + ".missing"), RuntimeError,
         lambda p: f"I/O error: cannot open index file '{p}.missing': No such file or directory "
                   "(os error 2)"),
        (lambda p: Index.create(os.path.join(p + ".d", "i.kest")), RuntimeError,
         lambda p: f"I/O error: cannot create index file '{p}.d/i.kest': No such file or "
                   "directory (os error 2)"),
        (lambda p: Index.open(p, write_timeout=-1), ValueError,
         "write_timeout must be a non-negative number"),
        (lambda p: Index.open(), TypeError,
         "Index.open() missing 1 required positional argument: 'path'"),
    ],
    ids=["create-existing", "open-missing", "create-in-missing-folder", "open-bad-timeout",
         "open-no-path"],
)
def test_create_and_open_errors(index, path, call, error, message):
    with pytest.raises(BaseException) as info:
        call(path)
    assert type(info.value) is error
    if callable(message):
        assert str(info.value) == message(path)
    else:
        assert str(info.value).startswith(message)


def test_open_refuses_a_file_that_is_not_an_index(tmp_path):
    junk = tmp_path / "junk.kest"
    junk.write_bytes(b"not an index" * 1000)
    with pytest.raises(ValueError):
        Index.open(str(junk))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda ix: ix.add(), TypeError,
         "Index.add() missing 1 required positional argument: 'doc'"),
        (lambda ix: ix.add({"x": Unconvertible()}), ValueError,
         "Python to JSON: unsupported type Unconvertible"),
        (lambda ix: ix.add([1, 2]), ValueError, "invalid query: document must be a JSON object"),
        (lambda ix: ix.add({}, write_timeout="x"), TypeError,
         "argument 'write_timeout': must be real number"),
        (lambda ix: ix.add({}, write_timeout=-1), ValueError,
         "write_timeout must be a non-negative number"),
        (lambda ix: ix.bulk(({"a": 1},)), ValueError, "bulk() requires a list of documents"),
        (lambda ix: ix.bulk({"a": 1}), ValueError, "bulk() requires a list of documents"),
        (lambda ix: ix.bulk([{"a": 1}, Unconvertible()]), ValueError,
         "bulk item 1: unsupported type Unconvertible"),
        (lambda ix: ix.bulk([{"a": 1}, b"raw"]), ValueError,
         "bulk item 1: unsupported type bytes at $: decode it to str (.decode() for text, "
         "base64 for binary data)"),
        (lambda ix: ix.bulk([{"a": 1}, 7]), ValueError,
         "invalid query: bulk item 1: invalid query: document must be a JSON object"),
        (lambda ix: ix.get(1), TypeError,
         "argument 'id': 'int' object cannot be converted to 'str'"),
        (lambda ix: ix.set_write_timeout(None), TypeError,
         "argument 'timeout_secs': must be real number, not NoneType"),
        (lambda ix: ix.set_write_timeout(math.nan), ValueError,
         "timeout_secs must be a non-negative number"),
        (lambda ix: ix.mapping(1), TypeError, "takes no arguments (1 given)"),
        (lambda ix: ix.buffered_doc_count(1), TypeError, "takes no arguments (1 given)"),
        (lambda ix: ix.transaction(1), TypeError, "takes no arguments (1 given)"),
        (lambda ix: ix.delete_by_query(), TypeError,
         "Index.delete_by_query() missing 1 required positional argument: 'query'"),
        (lambda ix: ix.get(id="a", key="b"), TypeError,
         "Index.get() got an unexpected keyword argument 'key'"),
        (lambda ix: ix.add({}, None, 3), TypeError,
         "Index.add() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda ix: Index.create(), TypeError,
         "Index.create() missing 1 required positional argument: 'path'"),
    ],
    ids=["add-missing", "add-unconvertible", "add-not-object", "add-timeout-str",
         "add-timeout-negative", "bulk-tuple", "bulk-dict", "bulk-item-unconvertible",
         "bulk-item-bytes", "bulk-item-refused", "get-not-str", "timeout-none", "timeout-nan",
         "mapping-args", "buffered-args", "transaction-args", "delete-by-query-missing",
         "get-unknown-keyword", "add-too-many", "create-no-path"],
)
def test_write_and_read_argument_errors_change_nothing(index, call, error, message):
    with pytest.raises(BaseException) as info:
        call(index)
    assert type(info.value) is error
    assert message in str(info.value)
    assert index.count({"match_all": {}}) == 0


def test_bulk_refusal_leaves_nothing_for_the_next_write(index):
    with pytest.raises(ValueError, match="^invalid query: bulk item 2: "):
        index.bulk([{"_id": "a"}, {"_id": "b"}, {"_id": "c", "n": "not a number"}])
    assert index.buffered_doc_count() == 0
    index.add({"_id": "other"})
    assert index.count({"match_all": {}}) == 1
    # The corrected retry stores each document once.
    index.bulk([{"_id": "a"}, {"_id": "b"}, {"_id": "c", "n": 3}])
    assert index.count({"match_all": {}}) == 4
    assert index.count({"term": {"_id": "a"}}) == 1


def test_bulk_of_nothing_commits_and_counts_zero(index):
    summary = index.bulk([])
    assert summary["count"] == 0 and type(summary["took"]) is int


def test_bulk_reads_a_list_that_changes_while_it_is_converted(index):
    from collections.abc import Mapping

    class Growing(Mapping):
        """A document whose conversion appends another document to the list."""

        def __init__(self, target):
            self.target = target

        def __getitem__(self, key):
            return "grown"

        def __iter__(self):
            return iter(["_id"])

        def __len__(self):
            return 1

        def keys(self):
            self.target.append({"_id": "appended"})
            return ["_id"]

    batch = []
    batch.append(Growing(batch))
    assert index.bulk(batch)["count"] == 2
    assert index.get("appended") is not None


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda ix: ix.count({"nonsense": {}}), ValueError, "invalid query: "),
        (lambda ix: ix.count(["not", "a", "query"]), ValueError, "invalid query: "),
        (lambda ix: ix.count({"x": Unconvertible()}), ValueError,
         "Python to JSON: unsupported type Unconvertible"),
        (lambda ix: ix.delete_by_query({"nonsense": {}}), ValueError, "invalid query: "),
        (lambda ix: ix.delete_by_query(Unconvertible()), ValueError,
         "Python to JSON: unsupported type Unconvertible"),
        (lambda ix: ix.update("x", {"n": "not a number"}), ValueError, "invalid value: "),
        (lambda ix: ix.update("x", Unconvertible()), ValueError,
         "Python to JSON: unsupported type Unconvertible"),
        (lambda ix: ix.update("x"), TypeError,
         "Index.update() missing 1 required positional argument: 'doc'"),
        (lambda ix: ix.delete(None), TypeError,
         "argument 'id': 'NoneType' object cannot be converted to 'str'"),
        (lambda ix: ix.count(), TypeError,
         "Index.count() missing 1 required positional argument: 'query'"),
    ],
    ids=["count-unknown-query", "count-not-object", "count-unconvertible",
         "delete-by-query-unknown-query", "delete-by-query-unconvertible", "update-refused",
         "update-unconvertible", "update-missing-doc", "delete-none", "count-missing"],
)
def test_delete_update_count_errors_change_nothing(index, call, error, message):
    index.add({"_id": "x", "title": "kept", "n": 1})
    with pytest.raises(BaseException) as info:
        call(index)
    assert type(info.value) is error
    assert str(info.value).startswith(message)
    assert index.get("x")["_source"] == {"_id": "x", "title": "kept", "n": 1}
    assert index.count({"match_all": {}}) == 1


def test_delete_update_and_delete_by_query(index):
    index.bulk([{"_id": str(i), "title": "w", "tag": "even" if i % 2 == 0 else "odd", "n": i}
                for i in range(10)])
    assert index.delete("3") is True and index.delete("3") is False
    assert index.update("missing", {"n": 1}) is False
    assert index.update("4", {"n": 40, "extra": "x"}) is True
    assert index.get("4")["_source"] == {"_id": "4", "title": "w", "tag": "even", "n": 40,
                                         "extra": "x"}
    assert index.delete_by_query({"term": {"tag": "odd"}}) == 4
    assert index.delete_by_query({"term": {"tag": "odd"}}) == 0
    assert index.count({"match_all": {}}) == 5
    assert index.count({"term": {"tag": "even"}}) == 5


def test_get_returns_none_or_the_id_as_passed_and_the_source(index):
    index.add({"_id": "x", "title": "t", "n": 1})
    assert index.get("missing") is None
    assert index.get("x") == {"_id": "x", "_source": {"_id": "x", "title": "t", "n": 1}}


def test_buffered_doc_count_is_zero_after_every_commit(index):
    assert index.buffered_doc_count() == 0
    index.add({"title": "a"})
    assert index.buffered_doc_count() == 0


def test_admin_is_a_new_object_each_time_and_keeps_its_index_alive(path):
    index = Index.create(path)
    alone = sys.getrefcount(index)
    first, second = index.admin, index.admin
    assert first is not second and type(first) is _kest.IndexAdmin
    # Each admin holds its index, and lets go of it when it goes.
    assert sys.getrefcount(index) == alone + 2
    del second
    assert sys.getrefcount(index) == alone + 1
    for i in range(3):
        index.add({"_id": str(i), "title": "kept"})
    # With the caller's last reference gone, the admin still works on the
    # open index, whose documents a merge keeps.
    del index
    gc.collect()
    first.force_merge()
    first.force_merge(max_segments=3)
    del first
    reopened = Index.open(path)
    assert reopened.count({"match_all": {}}) == 3
    assert sorted(hit.id for hit in reopened.search({"query": {"term": {"title": "kept"}}}).hits) \
        == ["0", "1", "2"]


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((None,), TypeError, "argument 'max_segments': 'NoneType' object cannot be interpreted"),
        ((-1,), OverflowError,
         "argument 'max_segments': must be an integer from 0 to 18446744073709551615, got -1"),
        ((1, 2), TypeError,
         "IndexAdmin.force_merge() takes from 0 to 1 positional arguments but 2 were given"),
    ],
    ids=["none", "negative", "too-many"],
)
def test_force_merge_argument_errors(index, args, error, message):
    with pytest.raises(BaseException) as info:
        index.admin.force_merge(*args)
    assert type(info.value) is error
    assert str(info.value).startswith(message)


def test_force_merge_leaves_at_most_the_asked_number_of_segments(path):
    index = Index.create(path, memory_budget=0)
    for i in range(5):
        index.add({"_id": str(i), "title": f"doc {i}"})
    index.admin.force_merge()
    index.admin.force_merge(max_segments=0)
    assert index.count({"match_all": {}}) == 5
    assert sorted(hit.id for hit in index.search({"query": {"match_all": {}}}).hits) == \
        [str(i) for i in range(5)]


def test_a_document_past_the_field_limit_leaves_the_mapping_as_it_was(path):
    # Refused once dynamic mapping reaches the limit, before the document is
    # read: no field of it stays, in the handle or the file, and the next
    # document maps its own fields from where the mapping was.
    index = Index.create(path, mapping=MAPPING)
    index.add({"_id": "a", "title": "kept", "seen": 1, "obj": {"x": 1}})
    before = index.mapping()
    wide = {"_id": "w", **{f"f{i}": i for i in range(70_000)}}
    with pytest.raises(ValueError, match="the most a field id can address"):
        index.add(wide)
    with pytest.raises(ValueError, match="^invalid query: bulk item 1: .*the most a field id"):
        index.bulk([{"_id": "b", "fresh": 1}, wide])
    assert index.mapping() == before
    assert Index.open(path).mapping() == before
    assert index.buffered_doc_count() == 0
    index.add({"_id": "c", "later": "text"})
    assert sorted(index.mapping()["mappings"]["properties"]) == sorted(
        [*before["mappings"]["properties"], "later"])
    assert sorted(hit.id for hit in index.search({"size": 10}).hits) == ["a", "c"]
