"""A refusal shows a caller's value cut short: over every body of the
mutation corpus (which together reach every request, mapping, settings and
highlight reader), each scalar and each key in turn is given a 1 MB text,
and every refusal that comes back is a short message."""

import copy

import pytest

from kest import _kest
from test_parser_mutations import (BODY, REQUESTS, UNKNOWN, answer, at, created, index,
                                   objects, replaced, scalars)

MB = 1_000_000
LIMIT = 1_000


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
    each key (renamed), and a 1 MB unknown key added to each object."""
    for path, scalar in scalars(body):
        for text in long_texts(scalar):
            yield path, replaced(body, path, text)
    for path, obj in objects(body):
        for key in list(obj):
            yield path + (key,), renamed(body, path, key, key + "k" * MB)
        long_key = UNKNOWN + "u" * MB
        yield path + ("<unknown>",), (replaced(body, path + (long_key,), 1) if path
                                      else dict(body, **{long_key: 1}))


def long_refusals(run, body):
    """(place, message length, message start) for each refusal over LIMIT."""
    found = []
    for path, long_body in long_bodies(body):
        try:
            run(long_body)
        except (ValueError, TypeError) as e:
            message = str(e)
            if len(message.encode()) > LIMIT:
                found.append((path, len(message.encode()), message[:160]))
    return found


@pytest.mark.parametrize("request_body", REQUESTS, ids=range(len(REQUESTS)))
def test_a_request_refusal_cuts_every_long_value(index, request_body):
    assert long_refusals(answer(index), request_body) == []


def test_a_mapping_or_settings_refusal_cuts_every_long_value(tmp_path):
    assert long_refusals(created(tmp_path), BODY) == []


def test_a_highlight_refusal_cuts_every_long_value(index):
    hit = index.search({"query": {"match": {"body": "jumps red"}}, "size": 1}).hits[0]
    config = {"fields": {"body": {"fragment_size": 8, "number_of_fragments": 1}},
              "require_field_match": False, "order": "score"}
    assert long_refusals(lambda c: hit.highlight_with_config(c), config) == []
