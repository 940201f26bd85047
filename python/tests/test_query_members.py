"""A query written with more members than its form holds is refused, never
read by its first member alone."""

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
