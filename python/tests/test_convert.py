"""Conversion between Python objects and JSON values, and engine errors as
Python exceptions. The private _test hooks run the conversions the public
classes use."""

import collections.abc
import json
import math
import random

import pytest

from kest import _kest

pytestmark = pytest.mark.skipif(
    not hasattr(_kest, "_test_roundtrip"), reason="module built without test hooks"
)


class Pair(collections.abc.Sequence):
    """A sequence that is not a list: converted by index."""

    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError(index)
        return ("first", "second")[index]


class View(collections.abc.Mapping):
    """A mapping that is not a dict: converted in keys() order."""

    def __init__(self, items, keys=None):
        self._items = dict(items)
        self._keys = keys

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._keys if self._keys is not None else self._items)

    def __len__(self):
        return len(self._items)


class FailingKeys(View):
    def keys(self):
        raise KeyError("boom")


class FailingItem(Pair):
    def __getitem__(self, index):
        raise ValueError("bad item")


class FailingLength(Pair):
    def __len__(self):
        raise RuntimeError("no length")


class Unrelated:
    class Inner:
        pass


class IntSubclass(int):
    pass


class StrSubclass(str):
    pass


class FloatSubclass(float):
    pass


class DistinctKey(str):
    """Unequal to every other key: a dict may hold two with one text."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


# Python object -> the engine's compact JSON text, which shows the JSON kind
# chosen (unsigned and signed integers print alike; floats keep ".0").
TO_JSON = [
    (None, "null"),
    (True, "true"),
    (False, "false"),
    (0, "0"),
    (2**64 - 1, "18446744073709551615"),
    (-1, "-1"),
    (-(2**63), "-9223372036854775808"),
    (IntSubclass(7), "7"),
    (1.5, "1.5"),
    (2.0, "2.0"),
    (FloatSubclass(0.5), "0.5"),
    ([0.1, -0.0, FloatSubclass(3.0), 5e-324, 1.7976931348623157e308, 1],
     "[0.1,-0.0,3.0,5e-324,1.7976931348623157e308,1]"),
    ("t\u00e9xt", '"t\u00e9xt"'),
    (StrSubclass("s"), '"s"'),
    ([1, "a", None], '[1,"a",null]'),
    ((1, (2,)), "[1,[2]]"),
    ({}, "{}"),
    ({"b": 1, "a": 2}, '{"b":1,"a":2}'),
    ({StrSubclass("k"): [True]}, '{"k":[true]}'),
    (Pair(), '["first","second"]'),
    (range(3), "[0,1,2]"),
    (View({"z": 1, "a": 2}, keys=["a", "z"]), '{"a":2,"z":1}'),
    ({"doc": {"tags": ("x", "y"), "score": None}}, '{"doc":{"tags":["x","y"],"score":null}}'),
    # One text twice: the first place, the last value (null, not the first's 1).
    ({DistinctKey("k"): 1, "a": 0, DistinctKey("k"): None}, '{"k":null,"a":0}'),
]


@pytest.mark.parametrize(
    "value, text", TO_JSON, ids=[f"{type(v).__name__}-{i}" for i, (v, _) in enumerate(TO_JSON)]
)
def test_python_to_json(value, text):
    assert _kest._test_to_json_text(value) == text


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, True),
        (1, 1),
        (2**64 - 1, 2**64 - 1),
        (-(2**63), -(2**63)),
        (2.0, 2.0),
        ((1, 2), [1, 2]),
        ({"b": 1, "a": {"d": [], "c": {}}}, {"b": 1, "a": {"d": [], "c": {}}}),
    ],
    ids=["bool", "int", "u64-max", "i64-min", "integral-float", "tuple", "nested-dict"],
)
def test_roundtrip_keeps_value_type_and_key_order(value, expected):
    result = _kest._test_roundtrip(value)
    assert result == expected
    assert type(result) is type(expected)
    if isinstance(expected, dict):
        assert list(result) == list(expected)
        assert list(result["a"]) == ["d", "c"]


def self_referencing_list():
    items = []
    items.append(items)
    return items


def self_referencing_dict():
    mapping = {}
    mapping["self"] = mapping
    return mapping


def deep_dict(levels):
    root = current = {}
    for _ in range(levels - 1):
        current["k"] = {}
        current = current["k"]
    return root


def nested_lists(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


TOO_DEEP = "Python to JSON: nesting deeper than 512 levels"
DECODE = ": decode it to str (.decode() for text, base64 for binary data)"
SORTED = ": a set has no order; pass a list, e.g. sorted(x)"
STR_KEY = ": pass str(key)"
OUT_OF_RANGE = "Python to JSON: JSON number out of range at $"
TOO_BIG = "Python to JSON: OverflowError: int too big to convert at $"

TO_JSON_FAILURES = [
    ("u64-max-plus-one", 2**64, OUT_OF_RANGE),
    ("u128-max", 2**128 - 1, OUT_OF_RANGE),
    ("u128-max-plus-one", 2**128, TOO_BIG),
    ("i64-min-minus-one", -(2**63) - 1, OUT_OF_RANGE),
    ("i128-min", -(2**127), OUT_OF_RANGE),
    ("i128-min-minus-one", -(2**127) - 1, TOO_BIG),
    ("2**200", 2**200, TOO_BIG),
    ("bytes", b"x", "Python to JSON: unsupported type bytes at $" + DECODE),
    ("bytearray", bytearray(b"x"), "Python to JSON: unsupported type bytearray at $" + DECODE),
    # A set has no order for an array to keep.
    ("set", {3}, "Python to JSON: unsupported type set at $" + SORTED),
    ("frozenset", frozenset([4]), "Python to JSON: unsupported type frozenset at $" + SORTED),
    ("empty-set-in-a-list", [1, set()], "Python to JSON: unsupported type set at $[1]" + SORTED),
    ("int-key", {1: "a"}, "Python to JSON: member name 1 of type int is not text at $" + STR_KEY),
    ("mapping-int-key", View({1: "a"}),
     "Python to JSON: member name 1 of type int is not text at $" + STR_KEY),
    ("nested-key", {"o": {"a": 1, (2, "b"): 3}},
     "Python to JSON: member name (2, 'b') of type tuple is not text at $.o" + STR_KEY),
    ("none-key-after-text", {"o": {"\u00e9" * 50: 1, None: 2, 10**60: 3}},
     "Python to JSON: member name None of type NoneType is not text at $.o" + STR_KEY),
    # Named in ASCII, cut after 40 characters.
    ("very-long-key", {10**60: 1},
     "Python to JSON: member name " + "1" + "0" * 39 + "... of type int is not text at $" +
     STR_KEY),
    ("object", object(), "Python to JSON: unsupported type object at $"),
    ("unrelated", Unrelated(), "Python to JSON: unsupported type Unrelated at $"),
    ("nested-class", Unrelated.Inner(), "Python to JSON: unsupported type Unrelated.Inner at $"),
    ("first-failure-deep-inside", [1, {"k": [b"x", object()]}],
     "Python to JSON: unsupported type bytes at $[1].k[0]" + DECODE),
    ("keys-raises", FailingKeys({}), "Python to JSON: KeyError: 'boom'"),
    ("item-raises", FailingItem(), "Python to JSON: ValueError: bad item"),
    ("len-raises", FailingLength(), "Python to JSON: RuntimeError: no length"),
    # JSON has no NaN or infinity; the message names the number's place.
    ("nan", math.nan, "Python to JSON: non-finite number nan at $"),
    ("inf", math.inf, "Python to JSON: non-finite number inf at $"),
    ("float-subclass-minus-inf", FloatSubclass("-inf"),
     "Python to JSON: non-finite number -inf at $"),
    ("in-a-float-list", [0.1, 2.5, -math.inf], "Python to JSON: non-finite number -inf at $[2]"),
    ("in-a-tuple", (1, (2, math.nan)), "Python to JSON: non-finite number nan at $[1][1]"),
    ("in-members", {"doc": {"tags": ["x"], "score": math.nan}},
     "Python to JSON: non-finite number nan at $.doc.score"),
    ("in-a-mapping", View({"a b": [math.inf]}),
     'Python to JSON: non-finite number inf at $["a b"][0]'),
    ("member-names-quoted", {"": {"a.b": {"\"": math.nan}}},
     'Python to JSON: non-finite number nan at $[""]["a.b"]["\\""]'),
    ("after-a-shared-list", {"a": [1], "b": [[1], math.nan]},
     "Python to JSON: non-finite number nan at $.b[1]"),
    ("self-referencing-list", self_referencing_list(), TOO_DEEP),
    ("self-referencing-dict", self_referencing_dict(), TOO_DEEP),
    ("dict-100000-deep", deep_dict(100_000), TOO_DEEP),
    ("lists-513-deep", nested_lists(513), TOO_DEEP),
]


@pytest.mark.parametrize(
    "value, message",
    [case[1:] for case in TO_JSON_FAILURES],
    ids=[case[0] for case in TO_JSON_FAILURES],
)
def test_python_to_json_failures(value, message):
    with pytest.raises(ValueError) as info:
        _kest._test_roundtrip(value)
    assert type(info.value) is ValueError
    assert str(info.value) == message


class Resizing(collections.abc.Mapping):
    """A mapping whose keys() changes the list that holds it."""

    def __init__(self, change):
        self._change = change

    def keys(self):
        self._change()
        return []

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0


@pytest.mark.parametrize(
    "change, text",
    [
        (lambda items: items.pop(), "[{},1.5]"),
        (lambda items: items.clear(), "[{}]"),
        (lambda items: items.extend([3.5, "x"]), '[{},1.5,2.5,3.5,"x"]'),
    ],
    ids=["shrinks", "empties", "grows"],
)
def test_a_list_changed_while_converting_is_read_as_it_is_then(change, text):
    items = [None, 1.5, 2.5]
    items[0] = Resizing(lambda: change(items))
    assert _kest._test_to_json_text(items) == text


def random_json(rng, depth=0):
    """Nested objects whose member names repeat and nearly repeat: short and
    long, differing only in the middle or at one end, non-ASCII, empty."""
    names = ["key", "doc_count", "", "k", "ke", "\u00e9t\u00e9", "x" * 31, "x" * 32,
             "a" * 12 + "b" + "a" * 12, "a" * 12 + "c" + "a" * 12, "a" * 25,
             "bucket_%d" % rng.randrange(200), "s%d" % rng.randrange(5000)]
    kind = rng.randrange(8 if depth < 4 else 5)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.randrange(-(2**63), 2**64)
    if kind == 2:
        return rng.choice([rng.random() * 10.0 ** rng.randrange(-300, 300), 0.1, -0.0])
    if kind == 3:
        return rng.choice(names)
    if kind == 4:
        return []
    if kind == 5:
        return [random_json(rng, depth + 1) for _ in range(rng.randrange(6))]
    return {rng.choice(names): random_json(rng, depth + 1) for _ in range(rng.randrange(12))}


def test_conversion_matches_the_json_module_on_random_documents():
    # Member names are made once per conversion and shared: a name must never
    # come back as another one met earlier, whatever slot of the cache it
    # shares. json.loads is the model, key order included.
    rng = random.Random(7)
    for _ in range(300):
        document = random_json(rng)
        expected = json.loads(json.dumps(document))
        from_text = _kest._test_json_to_py(json.dumps(document))
        assert from_text == expected
        assert json.dumps(from_text) == json.dumps(expected)
        assert json.dumps(_kest._test_roundtrip(document)) == json.dumps(expected)


def test_many_distinct_member_names_in_one_object():
    names = ["n%d" % i for i in range(5000)] + ["n%d" % i + "y" * 30 for i in range(200)]
    document = {"outer": [{name: i} for i, name in enumerate(names)],
                "all": dict.fromkeys(names, 1)}
    assert _kest._test_json_to_py(json.dumps(document)) == document
    assert _kest._test_roundtrip(document) == document


def test_lone_surrogate_is_described_by_the_encoding_error():
    with pytest.raises(ValueError, match="^Python to JSON: UnicodeEncodeError: "):
        _kest._test_roundtrip({"k": "a\ud800"})


def test_nesting_up_to_the_limit_converts():
    assert _kest._test_roundtrip(nested_lists(512)) == nested_lists(512)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("null", None),
        ("true", True),
        ("18446744073709551615", 2**64 - 1),
        ("-9223372036854775808", -(2**63)),
        ("2.0", 2.0),
        ("2", 2),
        ('"x"', "x"),
        ('{"b":1,"a":[2,{}]}', {"b": 1, "a": [2, {}]}),
    ],
    ids=["null", "bool", "u64", "i64", "float", "int", "str", "object"],
)
def test_json_to_python(text, expected):
    result = _kest._test_json_to_py(text)
    assert result == expected
    assert type(result) is type(expected)
    if isinstance(expected, dict):
        assert list(result) == ["b", "a"]


def test_json_to_python_refuses_nesting_beyond_the_limit():
    # Deeper than a stored document may be: a result wraps documents.
    assert _kest._test_nested_json_to_py(640) == nested_lists(640)
    with pytest.raises(ValueError, match="^JSON to Python: nesting deeper than 640 levels$"):
        _kest._test_nested_json_to_py(641)


# (variant number, text fields, os error) -> exception type and message.
ERRORS = [
    ("io-text", 0, ["failed to fill whole buffer"], 0, RuntimeError,
     "I/O error: failed to fill whole buffer"),
    ("io-os", 0, [], 2, RuntimeError, "I/O error: No such file or directory (os error 2)"),
    ("index-not-found", 1, ["/tmp/x.kest"], 0, ValueError, "index not found: /tmp/x.kest"),
    ("index-corrupted", 2, ["bad checksum"], 0, ValueError, "index corrupted: bad checksum"),
    ("writer-locked", 3, [], 0, RuntimeError, "another writer holds the lock"),
    ("schema-conflict", 4, ["title", "text", "long"], 0, ValueError,
     "schema conflict on field 'title': expected text, got long"),
    ("unsupported-query", 5, ["script"], 0, ValueError, "unsupported query type: script"),
    ("invalid-query", 6, ["term query must be an object"], 0, ValueError,
     "invalid query: term query must be an object"),
    ("invalid-value", 7, ["not a date"], 0, ValueError, "invalid value: not a date"),
    ("transaction-active", 8, [], 0, RuntimeError,
     "cannot use index.add() while a transaction is active on this thread "
     "\u2014 use txn.add() instead"),
    ("query-behavior-difference", 9, ["collapse", "inner hits are not supported"], 0, ValueError,
     "collapse: inner hits are not supported"),
    ("migration-required", 10, ["version 1"], 0, RuntimeError,
     "segment format requires migration: version 1"),
    ("format-unknown", 11, ["version 99"], 0, RuntimeError, "unknown segment format: version 99"),
]


@pytest.mark.parametrize(
    "variant, texts, os_error, error, message",
    [case[1:] for case in ERRORS],
    ids=[case[0] for case in ERRORS],
)
def test_engine_errors_map_to_python_exceptions(variant, texts, os_error, error, message):
    with pytest.raises(error) as info:
        _kest._test_raise_error(variant, texts, os_error)
    assert type(info.value) is error
    assert info.value.args == (message,)
    assert info.value.__cause__ is None
