"""Nested queries with inner hits, and function_score / script_score
re-ranking, through Index.search."""

import math

import pytest

from kest import _kest

MAPPING = {
    "properties": {
        "title": {"type": "text"},
        "likes": {"type": "long"},
        "comments": {
            "type": "nested",
            "properties": {
                "author": {"type": "keyword"},
                "text": {"type": "text"},
                "stars": {"type": "double"},
            },
        },
    }
}

POSTS = [
    {"_id": "p1", "title": "fast red fox", "likes": 5, "comments": [
        {"author": "ann", "text": "lovely fox", "stars": 4},
        {"author": "bob", "text": "meh", "stars": 1},
        {"author": "ann", "text": "fox fox fox", "stars": 5},
    ]},
    {"_id": "p2", "title": "red car", "likes": 40, "comments": [
        {"author": "cid", "text": "nice fox", "stars": 2},
    ]},
    {"_id": "p3", "title": "blue fox", "likes": 12},
    {"_id": "p4", "title": "red sky at night", "likes": 100000, "comments": [
        {"author": "ann", "text": "boring", "stars": 3},
    ]},
]


@pytest.fixture
def posts(tmp_path):
    index = _kest.Index.create(str(tmp_path / "n.kest"), mapping=MAPPING)
    index.bulk(POSTS)
    return index


def ranked(results):
    return [(hit.id, hit.score) for hit in results.hits]


def test_nested_bool_with_inner_hits_best_first(posts):
    results = posts.search({"query": {"nested": {
        "path": "comments",
        "query": {"bool": {
            "must": [{"term": {"comments.author": "ann"}}],
            "should": [{"match": {"comments.text": "fox"}}],
        }},
        "inner_hits": {"size": 5},
    }}})
    assert [hit.id for hit in results.hits] == ["p1", "p4"]
    inner = results.hits[0].inner_hits["comments"]["hits"]
    assert inner["total"] == {"value": 2, "relation": "eq"}
    children = inner["hits"]
    # The three-fox comment outscores the one-fox comment; bob's never matched.
    assert [c["_source"]["text"] for c in children] == ["fox fox fox", "lovely fox"]
    assert [c["_nested"] for c in children] == [
        {"field": "comments", "offset": 2}, {"field": "comments", "offset": 0}]
    assert children[0]["_score"] > children[1]["_score"]
    # The root scores its best matching child.
    assert results.hits[0].score == pytest.approx(children[0]["_score"])
    assert results.hits[1].inner_hits["comments"]["hits"]["hits"][0]["_source"]["text"] == "boring"


def test_nested_scores_the_best_child_and_reports_bad_paths(posts):
    results = posts.search({"query": {"nested": {"path": "comments", "query": {
        "function_score": {"field_value_factor": {"field": "comments.stars"},
                           "boost_mode": "replace"}}}}})
    assert ranked(results) == [("p1", 5.0), ("p4", 3.0), ("p2", 2.0)]
    with pytest.raises(ValueError, match='"title" is not a nested field'):
        posts.search({"query": {"nested": {"path": "title", "query": {"match_all": {}}}}})


def test_function_score_reranks_like_python_would(posts):
    query = {"match": {"title": "red"}}
    plain = ranked(posts.search({"query": query}))
    boosted = ranked(posts.search({"query": {"function_score": {
        "query": query,
        "field_value_factor": {"field": "likes", "modifier": "log1p", "missing": 0},
    }}}))
    likes = {post["_id"]: post["likes"] for post in POSTS}
    rescored = [(doc, score * math.log10(likes[doc] + 1)) for doc, score in plain]
    expected = sorted(rescored, key=lambda pair: -pair[1])
    assert [doc for doc, _ in boosted] == [doc for doc, _ in expected]
    assert [doc for doc, _ in boosted] != [doc for doc, _ in plain]
    for (_, got), (_, want) in zip(boosted, expected):
        assert got == pytest.approx(want, rel=1e-6)


def test_script_score_and_its_refusals(posts):
    query = {"match": {"title": "red"}}
    plain = ranked(posts.search({"query": query}))
    scripted = ranked(posts.search({"query": {"script_score": {
        "query": query, "script": {"source": "_score * factor + 1", "params": {"factor": 3}}}}}))
    assert scripted == [(doc, pytest.approx(score * 3 + 1)) for doc, score in plain]
    for source, message in [
        ("params.factor * _score",
         "unknown identifier 'params' \\(parameters are named without a prefix\\) at offset 0"),
        ("doc['likes'].value", "unexpected character '\\[' at offset 3"),
        ("", "expected an expression at offset 0"),
        ("(_score", "expected '\\)' at offset 7"),
    ]:
        with pytest.raises(ValueError, match="script_score: " + message):
            posts.search({"query": {"script_score": {
                "query": query, "script": {"source": source, "params": {"factor": 2}}}}})
