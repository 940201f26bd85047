"""A query written with more members than its form holds is refused, never
read by its first member alone; so is a {"query": ...} wrapper with members
beside its query."""

import pytest


@pytest.mark.parametrize(
    "query, message",
    [
        ({"term": {"boost": 2, "tag": "t1"}},
         "invalid query: term query: expected one field, got `boost` and `tag`"),
        ({"term": {"tag": "t1"}, "match_none": {}},
         "invalid query: query object: expected one clause, got `term` and `match_none`"),
        ({"match": {"title": "alpha", "operator": "and"}},
         "invalid query: match query: expected one field, got `title` and `operator`"),
    ],
    ids=["term-body", "query-object", "match-body"],
)
def test_second_member_is_refused(index, query, message):
    index.add({"_id": "a", "tag": "t1", "title": "alpha"})
    for run in (index.count, lambda q: index.search({"query": q}), index.delete_by_query):
        with pytest.raises(ValueError) as info:
            run(query)
        assert str(info.value) == message
    # The intended one-member forms find the document, and nothing was deleted.
    assert index.count({"term": {"tag": {"value": "t1", "boost": 2}}}) == 1


# {"query": Q} wraps a query only when it stands alone. A member beside it
# (a request key such as "size", or a second clause) would be dropped, and
# count or delete_by_query would act on Q alone: each is refused, naming it.
Q = {"term": {"tag": "t1"}}
BESIDE = [
    ("bogus", 1), ("size", 1), ("from", 1), ("sort", ["n"]), ("collapse", {"field": "tag"}),
    ("rescore", {"query": {"rescore_query": {"match_all": {}}}}),
    ("aggs", {"t": {"terms": {"field": "tag"}}}), ("term", {"tag": "t2"}),
]


def wrapped(key, value):
    return {"query": Q, key: value}


def filter_agg(key, value):
    return {"size": 0, "aggs": {"f": {"filter": wrapped(key, value)}}}


def filters_agg(key, value):
    return {"size": 0, "aggs": {"f": {"filters": {"filters": {"x": wrapped(key, value)}}}}}


def rescore(key, value):
    return {"rescore": {"query": {"rescore_query": wrapped(key, value)}}}


@pytest.mark.parametrize("key, value", BESIDE, ids=[k for k, _ in BESIDE])
def test_members_beside_query_are_refused_everywhere(index, key, value):
    index.bulk([{"_id": str(i), "tag": f"t{i % 3}", "n": i} for i in range(9)])
    runs = [
        ("count", index.count, wrapped(key, value), "query"),
        ("delete_by_query", index.delete_by_query, wrapped(key, value), "query"),
        ("search", index.search, {"query": wrapped(key, value)}, "query"),
        ("filter", index.search, filter_agg(key, value), "f.filter"),
        ("filters", index.search, filters_agg(key, value), "f.filters[x]"),
        ("rescore", index.search, rescore(key, value), "query"),
    ]
    for name, run, argument, label in runs:
        with pytest.raises(ValueError) as info:
            run(argument)
        assert str(info.value) == (f"invalid query: {label}: unknown field `{key}`, "
                                   "expected one of `query`"), name
    # Nothing was deleted, and the wrapper alone is the query it wraps.
    assert index.count({"match_all": {}}) == 9
    assert index.count({"query": Q}) == index.count(Q) == 3
    named = {"size": 0, "aggs": {"f": {"filters": {"filters": {"x": {"query": Q}}}}}}
    assert index.search(named).aggregations["f"]["buckets"] == [{"key": "x", "doc_count": 3}]


def test_a_second_clause_beside_query_is_refused_by_delete_by_query(index):
    index.bulk([{"_id": str(i), "tag": f"t{i % 3}"} for i in range(9)])
    query = {"term": {"tag": "t2"}, "query": {"term": {"tag": "t1"}}}
    for run in (index.delete_by_query, index.count, lambda q: index.search({"query": q})):
        with pytest.raises(ValueError) as info:
            run(query)
        assert str(info.value) == ("invalid query: query: unknown field `term`, "
                                   "expected one of `query`")
    assert index.count({"match_all": {}}) == 9
    assert index.delete_by_query({"query": {"term": {"tag": "t1"}}}) == 3
    assert index.count({"term": {"tag": "t2"}}) == 3
