"""Queries on a field whose mapping keeps neither what they read nor anything
that stands for it are refused, naming the field and what its mapping leaves
out, instead of answering no documents: exists on a field that keeps neither
an index nor doc values, and any query reading the terms of a text field (or
of a keyword field, past its whole values) mapped with index: false. The
fields that keep some other record go on answering from it."""

import pytest

from kest import _kest

MAPPING = {"properties": {
    "body": {"type": "text", "index": False},
    "title": {"type": "text"},
    "bare_title": {"type": "text", "norms": False},
    "k_bare": {"type": "keyword", "index": False, "doc_values": False},
    "k_values": {"type": "keyword", "index": False},
    "k_terms": {"type": "keyword", "doc_values": False},
    "ip_bare": {"type": "ip", "index": False, "doc_values": False},
    "ip_terms": {"type": "ip", "doc_values": False},
    "n_bare": {"type": "long", "index": False, "doc_values": False},
    "n_terms": {"type": "long", "doc_values": False},
    "b_bare": {"type": "boolean", "index": False, "doc_values": False},
    "d_bare": {"type": "date", "index": False, "doc_values": False},
    "obj.kept": {"type": "keyword"},
    "obj.lost": {"type": "long", "index": False, "doc_values": False},
}}

# Every field in some documents only, so that an exists answer that ignores
# the field (all or none) shows.
DOCS = [
    {"_id": "1", "body": "red fox", "title": "red fox", "bare_title": "red", "k_bare": "a",
     "k_values": "red", "k_terms": "a", "ip_bare": "10.0.0.1", "ip_terms": "::1", "n_bare": 1,
     "n_terms": 1, "b_bare": True, "d_bare": "2020-01-01", "obj": {"kept": "x", "lost": 1}},
    {"_id": "2", "body": "blue fox", "k_values": "blue fox", "n_terms": 2,
     "obj": {"lost": 2}},
    {"_id": "3", "title": "blue", "bare_title": "blue", "k_terms": "b", "ip_terms": "10.0.0.2"},
    {"_id": "4"},
]


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    index = _kest.Index.create(str(tmp_path_factory.mktemp("terms") / "t.kest"),
                               mapping=MAPPING)
    index.bulk(DOCS)
    return index


def refusal(index, query):
    with pytest.raises(ValueError) as err:
        index.search({"query": query})
    return str(err.value)


def exists_refused(field, kind):
    return (f"invalid query: exists query on [{field}]: a [{kind}] field's presence is recorded "
            f"by its index or its doc values and [{field}] has index and doc_values disabled")


def terms_refused(keyword, field, kind="text"):
    return (f"invalid query: {keyword} query on [{field}]: {keyword} queries read a [{kind}] "
            f"field's terms and [{field}] has index disabled")


@pytest.mark.parametrize("field, message", [
    ("body", "invalid query: exists query on [body]: a [text] field's presence is recorded by "
             "its index and [body] has index disabled"),
    ("k_bare", exists_refused("k_bare", "keyword")),
    ("ip_bare", exists_refused("ip_bare", "ip")),
    ("n_bare", exists_refused("n_bare", "long")),
    ("b_bare", exists_refused("b_bare", "boolean")),
    ("d_bare", exists_refused("d_bare", "date")),
    ("obj.lost", exists_refused("obj.lost", "long")),
    # The object's answer would leave out the documents holding only the
    # child that keeps no record.
    ("obj", exists_refused("obj.lost", "long")),
])
def test_exists_on_a_field_that_keeps_no_presence_is_refused(index, field, message):
    assert refusal(index, {"exists": {"field": field}}) == message
    # In a compound query alike, where an empty answer would hide even more.
    assert refusal(index, {"bool": {"should": [{"match_all": {}}],
                                    "must_not": [{"exists": {"field": field}}]}}) == message


def holders(field):
    top, _, child = field.partition(".")
    return sorted(d["_id"] for d in DOCS
                  if top in d and (not child or child in d[top]))


@pytest.mark.parametrize("field", ["title", "bare_title", "k_values", "k_terms", "ip_terms",
                                   "n_terms", "obj.kept"])
def test_exists_on_a_field_with_some_record_of_presence_answers(index, field):
    found = index.search({"query": {"exists": {"field": field}}})
    assert sorted(h.id for h in found.hits) == holders(field)


@pytest.mark.parametrize("query, message", [
    ({"match": {"body": "red"}}, terms_refused("match", "body")),
    ({"match": {"body": {"query": "red fox", "analyzer": "standard"}}},
     terms_refused("match", "body")),
    ({"match_phrase": {"body": "red fox"}}, terms_refused("match_phrase", "body")),
    ({"match_phrase": {"body": "red"}}, terms_refused("match_phrase", "body")),
    ({"match_bool_prefix": {"body": "red f"}}, terms_refused("match_bool_prefix", "body")),
    ({"multi_match": {"query": "red", "fields": ["body"]}}, terms_refused("multi_match", "body")),
    ({"multi_match": {"query": "red", "fields": ["title", "body"]}},
     terms_refused("multi_match", "body")),
    ({"multi_match": {"query": "red f", "fields": ["body", "title"], "type": "bool_prefix"}},
     terms_refused("multi_match", "body")),
    ({"term": {"body": "red"}}, terms_refused("term", "body")),
    ({"terms": {"body": ["red", "blue"]}}, terms_refused("terms", "body")),
    ({"prefix": {"body": "re"}}, terms_refused("prefix", "body")),
    ({"wildcard": {"body": "r*"}}, terms_refused("wildcard", "body")),
    ({"regexp": {"body": "r.*"}}, terms_refused("regexp", "body")),
    ({"fuzzy": {"body": "rad"}}, terms_refused("fuzzy", "body")),
    ({"span_term": {"body": "red"}}, terms_refused("span_term", "body")),
    ({"span_near": {"clauses": [{"span_term": {"body": "red"}}, {"span_term": {"body": "fox"}}],
                    "slop": 0}}, terms_refused("span_near", "body")),
    ({"span_first": {"match": {"span_term": {"body": "red"}}, "end": 1}},
     terms_refused("span_term", "body")),
    ({"bool": {"should": [{"match": {"title": "red"}}, {"match": {"body": "red"}}]}},
     terms_refused("match", "body")),
    # A keyword field without terms is matched by its whole values from its
    # doc values, but not by a part of them.
    ({"prefix": {"k_values": "re"}}, terms_refused("prefix", "k_values", "keyword")),
    ({"wildcard": {"k_values": "r*"}}, terms_refused("wildcard", "k_values", "keyword")),
    ({"regexp": {"k_values": "r.*"}}, terms_refused("regexp", "k_values", "keyword")),
    ({"fuzzy": {"k_values": "rad"}}, terms_refused("fuzzy", "k_values", "keyword")),
    ({"span_term": {"k_values": "red"}}, terms_refused("span_term", "k_values", "keyword")),
    ({"match_bool_prefix": {"k_values": "re"}},
     terms_refused("match_bool_prefix", "k_values", "keyword")),
    ({"multi_match": {"query": "re", "fields": ["title", "k_values"], "type": "bool_prefix"}},
     terms_refused("multi_match", "k_values", "keyword")),
])
def test_queries_reading_terms_a_field_does_not_keep_are_refused(index, query, message):
    assert refusal(index, query) == message


@pytest.mark.parametrize("query, ids", [
    ({"term": {"k_values": "red"}}, ["1"]),
    ({"terms": {"k_values": ["red", "blue fox"]}}, ["1", "2"]),
    ({"match": {"k_values": "blue fox"}}, ["2"]),
    ({"match_phrase": {"k_values": "blue fox"}}, ["2"]),
    ({"multi_match": {"query": "red", "fields": ["title", "k_values"]}}, ["1"]),
    ({"multi_match": {"query": "blue", "fields": ["title", "k_terms"], "type": "bool_prefix"}},
     ["3"]),
])
def test_whole_keyword_values_are_still_matched_from_doc_values(index, query, ids):
    assert sorted(h.id for h in index.search({"query": query}).hits) == ids
