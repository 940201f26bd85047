"""A refusal shows a caller's value cut short: over every body of the
mutation corpus (which together reach every request, mapping, settings,
highlight and document reader), each scalar and each key in turn is given a
1 MB text, a path of 400 nested keys, and a value Python cannot hand over
under a 1 MB key or that path, and every refusal that comes back is a short
message: each value and place it quotes is cut to 300 bytes and a note of
its length, and what it says to write instead is kept."""

import copy
import re

import pytest

from kest import _kest
from test_parser_mutations import (BODY, DOCS, MAPPING, REQUESTS, UNKNOWN, answer, at, created,
                                   index, objects, replaced, scalars)

MB = 1_000_000
LIMIT = 1_000
# The most of a caller's value or place a message quotes, before the note
# of its length.
QUOTED = 300
# The characters the long values and keys are made of, each in runs of a
# million bytes: a longer run of one in a message is a value quoted whole.
FILLERS = "x7éz *2k0u"
SET_HINT = ": a set has no order; pass a list, e.g. sorted(x)"


def deep(value, keys=400):
    """value under keys nested keys, p0 outermost: a place the length of a
    path of 400 keys."""
    for i in reversed(range(keys)):
        value = {f"p{i}": value}
    return value


def longest_run(message, fill):
    runs = re.findall("(?:" + re.escape(fill) + ")+", message)
    return max((len(run.encode()) for run in runs), default=0)


def longest_path(message):
    """The longest stretch of the deep keys in message, in bytes, however
    the place is written (p0.p1, $.p0.p1, {"p0":{"p1")."""
    runs = re.findall(r"p\d+(?:\W{1,4}p\d+)*", message)
    return max((len(run.encode()) for run in runs), default=0)


def quotes_too_much(message):
    return (any(longest_run(message, fill) > QUOTED for fill in FILLERS)
            or longest_path(message) > QUOTED)


def long_texts(original):
    # A text of another kind than the slot takes, and texts that start like
    # the slot's own value (a field name, a number, a date, a type name) so
    # that the refusal comes from the reader that checks the value, not from
    # its type check.
    out = ["x" * MB, "7" * MB, "é" * (MB // 2)]
    if isinstance(original, str) and original:
        out.append(original + "z" * MB)
        out.append(original + " " * MB)
        # The syntax of other engines that is refused naming the value: a
        # pattern, a boost written into a name.
        out.append(original + "*" + "z" * MB)
        out.append(original + "^" + "2" * MB)
    if isinstance(original, (int, float)) and not isinstance(original, bool):
        out.append(str(original) + "0" * MB)
        # A number past every integer range, padded: a number text the
        # number readers read, and refuse for its size.
        out.append("1e300" + " " * MB)
    return out


def renamed(body, path, key, new_key):
    out = copy.deepcopy(body)
    obj = at(out, path)
    items = [(new_key if k == key else k, v) for k, v in obj.items()]
    obj.clear()
    obj.update(items)
    return out


def long_bodies(body):
    """body with one place given a 1 MB text: each scalar, each list entry,
    each key (renamed), and a 1 MB unknown key added to each object; and
    each scalar given 400 nested keys around a 1 MB text."""
    for path, scalar in scalars(body):
        for text in long_texts(scalar):
            yield path, replaced(body, path, text)
        yield path + ("<deep>",), replaced(body, path, deep("x" * MB))
    for path, obj in objects(body):
        for key in list(obj):
            yield path + (key,), renamed(body, path, key, key + "k" * MB)
        long_key = UNKNOWN + "u" * MB
        yield path + ("<unknown>",), (replaced(body, path + (long_key,), 1) if path
                                      else dict(body, **{long_key: 1}))


def unconvertible_bodies(body):
    """body with each scalar given a set, alone, under a 1 MB key, and
    under 400 nested keys (where that stays within the nesting limit): each
    is refused before any reader sees it."""
    for path, _ in scalars(body):
        yield path, replaced(body, path, {"b", "a"})
        yield path + ("<long key>",), replaced(body, path, {"k" * MB: {"b", "a"}})
        if len(path) < 100:
            yield path + ("<deep>",), replaced(body, path, deep({"b", "a"}))


def long_refusals(run, body):
    """(place, message length, message start) for each refusal over LIMIT,
    or that quotes more than QUOTED bytes of a long value or place."""
    found = []
    for path, long_body in long_bodies(body):
        try:
            run(long_body)
        except (ValueError, TypeError) as e:
            message = str(e)
            if len(message.encode()) > LIMIT or quotes_too_much(message):
                found.append((path, len(message.encode()), message[:160]))
    return found


def unconvertible_refusals(run, body):
    """(place, message) for each set that is not refused with a short
    message ending in what to pass instead."""
    found = []
    for path, bad_body in unconvertible_bodies(body):
        try:
            run(bad_body)
            found.append((path, "accepted"))
        except ValueError as e:
            message = str(e)
            if (len(message.encode()) > LIMIT or quotes_too_much(message)
                    or not message.endswith(SET_HINT)):
                found.append((path, message[:160] + " ... " + message[-100:]))
    return found


@pytest.mark.parametrize("request_body", REQUESTS, ids=range(len(REQUESTS)))
def test_a_request_refusal_cuts_every_long_value(index, request_body):
    assert long_refusals(answer(index), request_body) == []
    assert unconvertible_refusals(answer(index), request_body) == []


def test_a_mapping_or_settings_refusal_cuts_every_long_value(tmp_path):
    assert long_refusals(created(tmp_path), BODY) == []
    assert unconvertible_refusals(created(tmp_path), BODY) == []


def test_a_highlight_refusal_cuts_every_long_value(index):
    hit = index.search({"query": {"match": {"body": "jumps red"}}, "size": 1}).hits[0]
    config = {"fields": {"body": {"fragment_size": 8, "number_of_fragments": 1}},
              "require_field_match": False, "order": "score"}
    run = lambda c: hit.highlight_with_config(c)  # noqa: E731
    assert long_refusals(run, config) == []
    assert unconvertible_refusals(run, config) == []


# Documents of every field type of the corpus: one with two nested items,
# one with an array value in each field that takes one; and a number 400
# keys deep, whose field's name is that long.
DOCUMENTS = [DOCS[5], dict(DOCS[1], tag=["a", "b"], n=[1, 2], day=["2024-01-02", "2024-03-04"],
                            loc=[{"lat": 44.0, "lon": 5.0}, [5.0, 44.0], "44.0,5.0"]),
             {"_id": "deep", "n": 1, "o": deep(7)}]


@pytest.mark.parametrize("doc", DOCUMENTS, ids=range(len(DOCUMENTS)))
def test_a_document_refusal_cuts_every_long_value(tmp_path, doc):
    # A file of its own: the values it takes stay out of the corpus' index.
    # The document first maps the fields it brings, as they are.
    documents = _kest.Index.create(str(tmp_path / "docs.kest"), mapping=MAPPING)
    documents.add(doc)
    assert long_refusals(documents.add, doc) == []
    assert unconvertible_refusals(documents.add, doc) == []
