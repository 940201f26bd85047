"""Every integer argument of the API names itself when its value is out of
range, instead of the interpreter's bare "can't convert negative int to
unsigned", and refuses it before anything is done. The messages a new user
meets first say what was wrong and what to write instead."""

import datetime
import decimal
import os

import pytest

import kest
from kest._kest import Index

from conftest import MAPPING

MAX = "18446744073709551615"


def create(path, value):
    return Index.create(path, mapping=MAPPING, memory_budget=value)


def open_(path, value):
    Index.create(path, mapping=MAPPING)
    return Index.open(path, memory_budget=value)


def search(path, value):
    return Index.create(path, mapping=MAPPING).search({"match_all": {}}, size=value)


def force_merge(path, value):
    return Index.create(path, mapping=MAPPING).admin.force_merge(value)


def set_num_threads(path, value):
    return kest.set_num_threads(value)


CALLS = [
    (create, "memory_budget"),
    (open_, "memory_budget"),
    (search, "size"),
    (force_merge, "max_segments"),
    (set_num_threads, "num_threads"),
]

VALUES = [
    (-1, "-1"),
    (-(2**63), "-9223372036854775808"),
    (-(2**63) - 1, "a negative value"),
    (-(10**5000), "a negative value"),  # too long for the interpreter to print
    (2**64, "a larger value"),
    (10**5000, "a larger value"),
]


@pytest.mark.parametrize("call, name", CALLS, ids=[name for _, name in CALLS])
@pytest.mark.parametrize("value, shown", VALUES, ids=[shown for _, shown in VALUES])
def test_out_of_range_integer_names_the_argument(tmp_path, call, name, value, shown):
    path = str(tmp_path / "t.kest")
    with pytest.raises(OverflowError) as info:
        call(path, value)
    assert str(info.value) == f"argument '{name}': must be an integer from 0 to {MAX}, got {shown}"


def test_refused_budget_creates_no_file(tmp_path):
    path = str(tmp_path / "t.kest")
    with pytest.raises(OverflowError):
        create(path, -1)
    assert not os.path.exists(path)


@pytest.mark.parametrize("call, name", CALLS[:4], ids=[name for _, name in CALLS[:4]])
def test_the_range_ends_are_accepted(tmp_path, call, name):
    for value in (0, 2**64 - 1) if name != "max_segments" else (1, 2**64 - 1):
        path = str(tmp_path / f"{name}-{value}.kest")
        call(path, value)


def test_index_like_objects_convert_and_are_checked_alike(tmp_path):
    class Three:
        def __index__(self):
            return 3

    class Negative:
        def __index__(self):
            return -4

    index = Index.create(str(tmp_path / "t.kest"), mapping=MAPPING)
    assert len(index.search({"match_all": {}}, size=Three())) == 0
    with pytest.raises(OverflowError, match=r"^argument 'size': .* got -4$"):
        index.search({"match_all": {}}, size=Negative())
    with pytest.raises(TypeError, match=r"^argument 'size': 'float' object cannot be interpreted"):
        index.search({"match_all": {}}, size=2.0)



# --- first-use messages: what is wrong, and what to write instead ------------

@pytest.fixture(scope="module")
def first_use(tmp_path_factory):
    folder = tmp_path_factory.mktemp("messages")
    # Dynamic mapping: "title" becomes text with a .keyword sub-field, "v" a
    # double field (an array of numbers is numbers, never a vector).
    dynamic = Index.create(str(folder / "dynamic.kest"))
    dynamic.add({"_id": "1", "title": "red fox", "v": [1.0, 2.0, 3.0]})
    plain = Index.create(str(folder / "plain.kest"),
                         mapping={"properties": {"body": {"type": "text"}, "f": {"type": "float"},
                                                 "i": {"type": "integer"}}})
    plain.add({"_id": "1", "body": "red fox", "f": 1.5, "i": 2})
    return {"dynamic": dynamic, "plain": plain}


KNN_ON_NUMBERS = (
    "knn query targets field 'v', which is not a dense_vector field but a double field; knn "
    "searches only dense_vector fields; if dynamic mapping made it from an array of numbers "
    "(such an array maps as numbers, never as a vector), declare it in the mapping when the "
    'index is created, such as {"v": {"type": "dense_vector", "dims": 3}}')


UNNAMED = ('aggs: `{0}` is an aggregation type, not a name; each aggregation needs a name, as '
           '{{"aggs": {{"my_name": {{"{0}": {{...}}}}}}}}')
FUSION_INSIDE = ('fusion: a rank fusion ranks documents and selects none, so it stands only as '
                 'the whole query of a search, as {"query": {"fusion": ...}}, never inside '
                 'another query')
KNN_FILTER = ('knn takes no "filter": filter it in a bool, as {"bool": {"must": {"knn": ...}, '
              '"filter": ...}}, which keeps those of the k nearest documents that the filter '
              'matches')
# knn refuses "filter", so its unknown-key message does not offer it, and
# an unknown key beside "filter" is named first wherever it stands.
KNN_UNKNOWN = ("knn: unknown field `bogus`, expected one of field, query_vector, k, "
               "num_candidates, threshold, boost")
HIGHLIGHT_IN_QUERY = ("query: `highlight` is not a query clause: highlight a hit after the "
                      "search with hit.highlight(field) or hit.highlight_with_config(config)")


@pytest.mark.parametrize("index_name, request_body, message", [
    ("dynamic", {"query": {"knn": {"field": "v", "query_vector": [1.0, 2.0, 3.0], "k": 1}}},
     KNN_ON_NUMBERS),
    ("dynamic", {"size": 0, "aggs": {"t": {"terms": {"field": "title"}}}},
     "aggregation 'terms' does not support field 'title' of type text; aggregate on "
     "'title.keyword' instead"),
    ("plain", {"size": 0, "aggs": {"t": {"terms": {"field": "body"}}}},
     "aggregation 'terms' does not support field 'body' of type text; it needs a keyword "
     "field, such as a keyword sub-field of 'body' declared under \"fields\" in the mapping"),
    # A numeric field dynamic mapping never makes was declared: no blame.
    ("plain", {"query": {"knn": {"field": "f", "query_vector": [1.0], "k": 1}}},
     "knn query targets field 'f', which is not a dense_vector field but a float field; knn "
     "searches only dense_vector fields"),
    ("plain", {"query": {"knn": {"field": "i", "query_vector": [1.0], "k": 1}}},
     "knn query targets field 'i', which is not a dense_vector field but an integer field; knn "
     "searches only dense_vector fields"),
    ("plain", {"aggs": {"terms": {"field": "body"}}}, UNNAMED.format("terms")),
    ("plain", {"aggs": {"t": {"terms": {"field": "i"}}, "avg": {"field": "f"}}},
     UNNAMED.format("avg")),
    ("plain", {"query": {"bool": {"should": [{"fusion": {"queries": []}}]}}}, FUSION_INSIDE),
    ("plain", {"query": {"constant_score": {"filter": {"fusion": {}}}}}, FUSION_INSIDE),
    ("plain", {"knn": {"field": "v", "query_vector": [1.0], "filter": {"term": {"i": 2}}},
               "size": 3},
     'invalid search request: `knn` is a query clause, not a request key: write it under '
     '"query", as {"query": {"knn": ...}}; ' + KNN_FILTER),
    ("plain", {"query": {"knn": {"field": "v", "query_vector": [1.0], "filter": {}}}},
     KNN_FILTER),
    ("plain", {"query": {"knn": {"field": "v", "query_vector": [1.0], "bogus": 1}}},
     KNN_UNKNOWN),
    ("plain", {"query": {"knn": {"filter": {}, "field": "v", "query_vector": [1.0],
                                 "bogus": 1}}}, KNN_UNKNOWN),
    ("plain", {"query": {"knn": {"bogus": 1, "field": "v", "query_vector": [1.0],
                                 "filter": {}}}}, KNN_UNKNOWN),
    ("plain", {"query": {"match": {"body": "red"}, "highlight": {"fields": {"body": {}}}}},
     HIGHLIGHT_IN_QUERY),
    ("plain", {"query": {"bool": {"must": {"highlight": {}}}}}, HIGHLIGHT_IN_QUERY),
], ids=["knn-on-dynamic-numbers", "terms-on-text-with-keyword", "terms-on-text-alone",
        "knn-on-declared-float", "knn-on-declared-integer", "aggregation-without-name",
        "aggregation-without-name-beside-named", "fusion-in-bool", "fusion-in-filter",
        "top-level-knn-with-filter", "knn-with-filter", "knn-unknown-key",
        "knn-unknown-key-after-filter", "knn-unknown-key-before-filter", "highlight-beside-clause",
        "highlight-as-clause"])
def test_first_use_messages(first_use, index_name, request_body, message):
    with pytest.raises(ValueError) as err:
        first_use[index_name].search(request_body)
    assert str(err.value) == "invalid query: " + message


KNN_HINT = "if dynamic mapping made it from an array of numbers"
KNN_PLAIN = "knn searches only dense_vector fields"


@pytest.fixture(scope="module", params=[True, False], ids=["dynamic", "not-dynamic"])
def knn_fields(request, tmp_path_factory):
    # Fields declared of each kind beside ones dynamic mapping makes from
    # arrays of numbers, in an index that maps dynamically and one that
    # does not (where those arrays make no field).
    dynamic = request.param
    index = Index.create(
        str(tmp_path_factory.mktemp("knn") / "k.kest"),
        mapping={"dynamic": dynamic, "properties": {
            "long": {"type": "long"}, "double": {"type": "double"}, "float": {"type": "float"},
            "keyword": {"type": "keyword"}, "text": {"type": "text"},
            "vector": {"type": "dense_vector", "dims": 2}}})
    index.add({"_id": "1", "long": 1, "double": 0.5, "float": 0.5, "keyword": "k", "text": "t",
               "vector": [0.5, 0.5], "from_ints": [1, 2, 3], "from_floats": [0.5, 1.5]})
    return dynamic, index


# field -> (when dynamic, when not): the fragments the message holds and
# whether it carries the dynamic-mapping hint. A declared long or double
# has what dynamic mapping would give an array of numbers, so under dynamic
# mapping it may have been made that way: the hint says "if".
KNN_MESSAGES = {
    "long": (("but a long field", KNN_PLAIN, KNN_HINT), ("but a long field", KNN_PLAIN)),
    "double": (("but a double field", KNN_PLAIN, KNN_HINT), ("but a double field", KNN_PLAIN)),
    "float": (("but a float field", KNN_PLAIN), ("but a float field", KNN_PLAIN)),
    "keyword": (("but a keyword field", KNN_PLAIN), ("but a keyword field", KNN_PLAIN)),
    "text": (("but a text field", KNN_PLAIN), ("but a text field", KNN_PLAIN)),
    "vector": (("knn query_vector has 3 dimensions, field 'vector' expects 2",),
               ("knn query_vector has 3 dimensions, field 'vector' expects 2",)),
    "from_ints": (("but a long field", KNN_PLAIN, KNN_HINT),
                  ("knn query targets unknown field 'from_ints'",)),
    "from_floats": (("but a double field", KNN_PLAIN, KNN_HINT),
                    ("knn query targets unknown field 'from_floats'",)),
}


@pytest.mark.parametrize("field", list(KNN_MESSAGES))
def test_knn_blames_dynamic_mapping_only_where_it_may_be_to_blame(knn_fields, field):
    dynamic, index = knn_fields
    with pytest.raises(ValueError) as err:
        index.search({"query": {"knn": {"field": field, "query_vector": [1.0, 2.0, 3.0], "k": 1}}})
    message = str(err.value)
    fragments = KNN_MESSAGES[field][0 if dynamic else 1]
    for fragment in fragments:
        assert fragment in message
    if KNN_HINT in fragments:
        assert message.endswith(
            'declare it in the mapping when the index is created, such as {"%s": '
            '{"type": "dense_vector", "dims": 3}}' % field)
    else:
        assert "dynamic mapping" not in message


def test_what_the_messages_point_to_works(first_use):
    found = first_use["dynamic"].search(
        {"size": 0, "aggs": {"t": {"terms": {"field": "title.keyword"}}}}).aggregations
    assert found["t"]["buckets"] == [{"key": "red fox", "doc_count": 1}]


VECTOR_MAPPING = {"properties": {"v": {"type": "dense_vector", "dims": 2}, "t": {"type": "text"}}}
KNN = {"field": "v", "query_vector": [1.0, 2.0], "k": 1}
TOLIST = ": pass a numpy value as a list or number, with .tolist()"


def numpy_array(values):
    np = pytest.importorskip("numpy")
    return np.array(values)


# What a new user meets first names what to write instead.
@pytest.mark.parametrize("call, message", [
    (lambda ix: ix.search({"query": {"match": {"t": "a"}}, "highlight": {"fields": {"t": {}}}}),
     "invalid query: invalid search request: `highlight` is not a request key: highlight a hit "
     "after the search with hit.highlight(field) or hit.highlight_with_config(config)"),
    (lambda ix: ix.search({"highlight": {"fields": {"t": {}}}}),
     "invalid query: invalid search request: `highlight` is not a request key: highlight a hit "
     "after the search with hit.highlight(field) or hit.highlight_with_config(config)"),
    (lambda ix: ix.search({"knn": KNN, "size": 3}),
     "invalid query: invalid search request: `knn` is a query clause, not a request key: write "
     'it under "query", as {"query": {"knn": ...}}'),
    (lambda ix: ix.search({"match": {"t": "a"}, "size": 3}),
     "invalid query: invalid search request: `match` is a query clause, not a request key: "
     'write it under "query", as {"query": {"match": ...}}'),
    (lambda ix: ix.search({"query": {"knn": dict(KNN, query_vector=numpy_array([1.0, 2.0]))}}),
     "Python to JSON: unsupported type ndarray at $.query.knn.query_vector" + TOLIST),
    (lambda ix: ix.add({"_id": "b", "v": numpy_array([1.0, 2.0])}),
     "Python to JSON: unsupported type ndarray at $.v" + TOLIST),
], ids=["highlight-beside-query", "highlight-alone", "knn-beside-size", "match-beside-size",
        "numpy-query-vector", "numpy-document-vector"])
def test_first_use_messages_say_what_to_write(tmp_path, call, message):
    index = Index.create(str(tmp_path / "t.kest"), mapping=VECTOR_MAPPING)
    index.add({"_id": "a", "v": [1.0, 2.0], "t": "a"})
    with pytest.raises(ValueError) as info:
        call(index)
    assert str(info.value) == message
    # The forms the messages point to work.
    assert [h.id for h in index.search({"query": {"knn": KNN}, "size": 3}).hits] == ["a"]
    hit = index.search({"query": {"match": {"t": "a"}}}).hits[0]
    assert [h.text for h in hit.highlight("t")] == ["a"]


PLACE_MAPPING = {"properties": {"n": {"type": "long"}, "i": {"type": "integer"},
                                "when": {"type": "date"}, "t": {"type": "text"}}}
ISOFORMAT = ": pass a date as text, with .isoformat()"
TOBYTES = ": decode it to str (.tobytes().decode() for text, base64 for binary data)"


def numpy_scalar():
    return pytest.importorskip("numpy").int64(3)


# A value Python cannot hand over as JSON is named with its place, as a NaN
# is; in a bulk, after the item's number. Values are made when the case
# runs: numpy may be missing.
@pytest.mark.parametrize("call, value, message", [
    ("add", lambda: {"n": 2**64}, "Python to JSON: JSON number out of range at $.n"),
    ("add", lambda: {"t": "x", "n": [1, -(2**63) - 1]},
     "Python to JSON: JSON number out of range at $.n[1]"),
    ("add", lambda: {"n": 2**200},
     "Python to JSON: OverflowError: int too big to convert at $.n"),
    ("add", lambda: {"when": datetime.datetime(2024, 5, 1, 12)},
     "Python to JSON: unsupported type datetime at $.when" + ISOFORMAT),
    ("add", lambda: {"o": {"days": [datetime.date(2024, 5, 1)]}},
     "Python to JSON: unsupported type date at $.o.days[0]" + ISOFORMAT),
    ("add", lambda: {"price": decimal.Decimal("1.5")},
     "Python to JSON: unsupported type Decimal at $.price: pass float(x) or str(x)"),
    ("add", lambda: {"t": "x", "raw": [b"\x00\x01"]}, "Python to JSON: unsupported type bytes "
     "at $.raw[0]: decode it to str (.decode() for text, base64 for binary data)"),
    ("add", lambda: {"tags": {"b", "a"}}, "Python to JSON: unsupported type set at $.tags: "
     "a set has no order; pass a list, e.g. sorted(x)"),
    ("add", lambda: {"t": "x", "raw": [memoryview(b"\x00\x01")]}, "Python to JSON: unsupported "
     "type memoryview at $.raw[0]" + TOBYTES),
    ("search", lambda: {"query": {"terms": {"t": memoryview(b"ab")}}}, "Python to JSON: "
     "unsupported type memoryview at $.query.terms.t" + TOBYTES),
    ("add", lambda: {"o": {"counts": {2024: 1}}}, "Python to JSON: member name 2024 of type "
     "int is not text at $.o.counts: pass str(key)"),
    ("bulk", lambda: [{"n": 1}, {"n": 2, "tags": frozenset(["a"])}], "bulk item 1: unsupported "
     "type frozenset at $.tags: a set has no order; pass a list, e.g. sorted(x)"),
    ("search", lambda: {"query": {"terms": {"t": {"a", "b"}}}}, "Python to JSON: unsupported "
     "type set at $.query.terms.t: a set has no order; pass a list, e.g. sorted(x)"),
    ("add", lambda: {"a.b": {"n": numpy_scalar()}},
     'Python to JSON: unsupported type int64 at $["a.b"].n' + TOLIST),
    ("add", lambda: {"n": float("nan")}, "Python to JSON: non-finite number nan at $.n"),
    ("bulk", lambda: [{"n": 1}, {"n": 1, "when": datetime.date(2024, 5, 1)}],
     "bulk item 1: unsupported type date at $.when" + ISOFORMAT),
    ("bulk", lambda: [{"n": 2**64}], "bulk item 0: JSON number out of range at $.n"),
    ("search", lambda: {"query": {"range": {"when": {"gte": datetime.date(2024, 5, 1)}}}},
     "Python to JSON: unsupported type date at $.query.range.when.gte" + ISOFORMAT),
    ("search", lambda: {"query": {"term": {"n": 2**64}}},
     "Python to JSON: JSON number out of range at $.query.term.n"),
    # Past 64 bits in the JSON it is given, a long field refuses the value
    # for its size, an integer field for its 32 bits.
    ("add", lambda: {"n": 2**63}, "invalid value: field 'n': 9223372036854775808 is out of range "
     "for a long, [-9223372036854775808, 9223372036854775807] (long field)"),
    ("add", lambda: {"n": "-99999999999999999999"}, "invalid value: field 'n': "
     "\"-99999999999999999999\" is out of range for a long, [-9223372036854775808, "
     "9223372036854775807] (long field)"),
    ("add", lambda: {"i": 2**63}, "invalid value: field 'i': 9223372036854775808 is not an "
     "integer in [-2147483648, 2147483647] (integer field)"),
], ids=["int-past-64-bits", "negative-int-in-a-list", "int-past-128-bits", "datetime", "date",
        "decimal", "bytes", "set", "memoryview", "search-memoryview", "int-key", "bulk-frozenset", "search-set", "numpy-scalar", "nan", "bulk-date", "bulk-int", "search-date",
        "search-int", "long-2**63", "long-text-below", "integer-2**63"])
def test_a_refused_value_names_its_place(tmp_path, call, value, message):
    index = Index.create(str(tmp_path / "t.kest"), mapping=PLACE_MAPPING)
    with pytest.raises(ValueError) as info:
        getattr(index, call)(value())
    assert str(info.value) == message
    assert index.count({"match_all": {}}) == 0


def in_transaction(index, doc):
    with index.transaction() as txn:
        txn.add(doc)


def highlighted(index, config):
    index.add({"_id": "h", "t": "a b"})
    return index.search({"query": {"match": {"t": "a"}}}).hits[0].highlight_with_config(config)


# A memoryview is bytes seen as a sequence of numbers: it is refused as
# bytes are, not stored as a list of byte values, wherever a Python value is
# converted.
@pytest.mark.parametrize("call, place", [
    (lambda ix, path, v: ix.add({"t": "x", "raw": v}), "$.raw"),
    (lambda ix, path, v: ix.bulk([{"raw": v}]), "$.raw"),
    (lambda ix, path, v: ix.update("a", {"raw": [v]}), "$.raw[0]"),
    (lambda ix, path, v: in_transaction(ix, {"raw": v}), "$.raw"),
    (lambda ix, path, v: ix.search({"query": {"term": {"t": v}}}), "$.query.term.t"),
    (lambda ix, path, v: ix.search({"query": {"match_all": {}}, "search_after": [v]}),
     "$.search_after[0]"),
    (lambda ix, path, v: ix.count({"term": {"t": v}}), "$.term.t"),
    (lambda ix, path, v: ix.delete_by_query({"term": {"t": v}}), "$.term.t"),
    (lambda ix, path, v: highlighted(ix, {"fields": {"t": v}}), "$.fields.t"),
    (lambda ix, path, v: Index.create(path + "2", mapping={"properties": {"t": v}}),
     "$.properties.t"),
], ids=["add", "bulk", "update", "transaction", "search", "search-after", "count",
        "delete-by-query", "highlight", "mapping"])
def test_a_memoryview_is_refused_as_bytes_are(tmp_path, call, place):
    path = str(tmp_path / "t.kest")
    index = Index.create(path, mapping=PLACE_MAPPING)
    with pytest.raises(ValueError) as info:
        call(index, path, memoryview(b"ab"))
    assert str(info.value).endswith("unsupported type memoryview at " + place + TOBYTES)
    assert index.get("a") is None and index.count({"exists": {"field": "raw"}}) == 0
    assert not os.path.exists(path + "2")


MB = 1_000_000
SET_HINT = ": a set has no order; pass a list, e.g. sorted(x)"


def deep(value, keys=400):
    for i in reversed(range(keys)):
        value = {f"p{i}": value}
    return value


# A place or value too long to show whole keeps its start and its end (or
# its first 300 bytes) and says how long it was, and what the message says
# to write instead stays in it.
@pytest.mark.parametrize("call, value, start, end", [
    ("add", lambda: {"k" * MB: {"b", "a"}},
     "Python to JSON: unsupported type set at $." + "k" * 98 + " ... (1000002 bytes) ... ",
     "k" * 200 + SET_HINT),
    ("search", lambda: {"query": {"terms": {"k" * MB: {"b", "a"}}}},
     "Python to JSON: unsupported type set at $.query.terms ... (1000014 bytes) ... ",
     "k" * 200 + SET_HINT),
    # Both cuts fall inside a character: the start keeps 48 whole ones, the
    # end 98.
    ("add", lambda: {"é" * (MB // 2) + "x": {"b", "a"}},
     'Python to JSON: unsupported type set at $["' + "é" * 48 + " ... (1000006 bytes) ... ",
     "é" * 98 + 'x"]' + SET_HINT),
    ("add", lambda: deep({"b", "a"}),
     "Python to JSON: unsupported type set at $.p0.p1.p2.p3", ".p397.p398.p399" + SET_HINT),
    ("search", lambda: {"query": {"terms": deep({"b", "a"})}},
     "Python to JSON: unsupported type set at $.query.terms.p0.p1", ".p398.p399" + SET_HINT),
    # A number text for a long field, past its range.
    ("add", lambda: {"n": "1e300" + " " * MB}, "invalid value: field 'n': \"1e300" + " " * 294,
     '... (1000007 bytes) is out of range for a long, [-9223372036854775808, '
     '9223372036854775807] (long field)'),
], ids=["long-key", "search-long-key", "long-key-of-two-byte-characters", "deep", "search-deep",
        "long-number-text"])
def test_a_long_place_or_value_is_cut_and_the_hint_kept(tmp_path, call, value, start, end):
    index = Index.create(str(tmp_path / "t.kest"), mapping=PLACE_MAPPING)
    with pytest.raises(ValueError) as info:
        getattr(index, call)(value())
    message = str(info.value)
    assert message.startswith(start) and message.endswith(end), message
    assert len(message.encode()) <= 700, message


# A query clause that names its field in its refusal quotes the field
# through the same cut as a value: a 1 MB field name is not a 1 MB message
# (nor one that loses its ending at the message's own bound).
@pytest.mark.parametrize("clause, end", [
    ({"match": {"f" * MB: {"query": "x", "bogus": 1}}}, "bogus"),
    ({"match_phrase": {"f" * MB: {"query": "x", "bogus": 1}}}, "bogus"),
    ({"match": {"f" * MB: {"bogus": 1}}}, "query"),
    ({"geo_distance": {"distance": "1km", "f" * MB: "nowhere"}}, ""),
    ({"geo_shape": {"f" * MB: 5}}, "object"),
], ids=["match", "match_phrase", "match-missing-query", "geo_distance", "geo_shape"])
def test_a_long_field_name_in_a_query_is_cut(tmp_path, clause, end):
    index = Index.create(str(tmp_path / "t.kest"), mapping=PLACE_MAPPING)
    with pytest.raises(ValueError) as info:
        index.search({"query": clause})
    message = str(info.value)
    assert "(1000000 bytes)" in message, message
    assert len(message.encode()) <= 1000, message
    assert end in message, message


# A value passed beside one the request gives is used or refused, never
# dropped: both sizes are named.
@pytest.mark.parametrize("request_, size, hits", [
    ({"query": {"match_all": {}}, "size": 3}, 5, None),
    ({"query": {"match_all": {}}, "size": 0}, 10, None),
    ({"query": {"match_all": {}}, "size": 3}, 3, 3),
    ({"query": {"match_all": {}}, "size": None}, 2, 2),
    ({"query": {"match_all": {}}}, 4, 4),
    ({"match_all": {}}, 4, 4),
    ({"query": {"match_all": {}}, "size": 3}, None, 3),
])
def test_size_beside_a_request_size(tmp_path, request_, size, hits):
    index = Index.create(str(tmp_path / "t.kest"), mapping=PLACE_MAPPING)
    index.bulk([{"n": n} for n in range(6)])
    call = (lambda: index.search(request_)) if size is None else (
        lambda: index.search(request_, size=size))
    if hits is not None:
        assert len(call().hits) == hits
        return
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == (f'search: size={size} and the request\'s "size": '
                               f'{request_["size"]} differ: give the size in one place')
