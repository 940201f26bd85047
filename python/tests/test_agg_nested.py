"""nested and reverse_nested aggregations from Python against a plain-Python
reference over the same live posts: three segments, deleted posts (their
comments go with them), comments with and without replies, posts without
comments, whole-segment and per-match feeds."""

import random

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
                "stars": {"type": "long"},
                "replies": {"type": "nested", "properties": {"who": {"type": "keyword"}}},
            },
        },
    }
}

AUTHORS = ["ann", "bob", "cid", "dee"]


def post(i, rng):
    doc = {"_id": str(i), "title": rng.choice(["red fox", "blue dog", "red dog"])}
    if rng.random() < 0.9:
        doc["likes"] = rng.randint(0, 500)
    if rng.random() < 0.8:
        doc["comments"] = []
        for _ in range(rng.randint(1, 4)):
            c = {"author": rng.choice(AUTHORS)}
            if rng.random() < 0.8:
                c["stars"] = rng.randint(1, 5)
            if rng.random() < 0.4:
                c["replies"] = [{"who": rng.choice(AUTHORS)} for _ in range(rng.randint(1, 3))]
            doc["comments"].append(c)
    return doc


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    rng = random.Random(3)
    index = _kest.Index.create(str(tmp_path_factory.mktemp("nested") / "n.kest"), mapping=MAPPING)
    posts = {}
    for batch in range(3):  # three segments
        docs = [post(batch * 1000 + i, rng) for i in range(200)]
        index.bulk(docs)
        posts.update((d["_id"], d) for d in docs)
    for doc_id in rng.sample(sorted(posts), 60):
        index.delete(doc_id)
        del posts[doc_id]
    return index, list(posts.values())


QUERIES = [
    (None, lambda p: True),
    ({"match": {"title": "red"}}, lambda p: "red" in p["title"]),
    ({"range": {"likes": {"gte": 250}}}, lambda p: p.get("likes", -1) >= 250),
]


def comments(posts):
    return [c for p in posts for c in p.get("comments", [])]


def total(values):
    return float(sum(values))


def run(index, query, size, aggs):
    request = {"size": size, "aggs": aggs}
    if query is not None:
        request["query"] = query
    return index.search(request).aggregations


@pytest.mark.parametrize("size", [0, 5])
@pytest.mark.parametrize("query, keep", QUERIES)
def test_nested_counts_the_children_of_one_path(corpus, query, keep, size):
    index, posts = corpus
    live = [p for p in posts if keep(p)]
    got = run(index, query, size, {
        "c": {"nested": {"path": "comments"}, "aggs": {
            "stars": {"sum": {"field": "comments.stars"}},
            "replies": {"nested": {"path": "comments.replies"}},
        }},
        "r": {"nested": {"path": "comments.replies"}},
    })
    cs = comments(live)
    replies = sum(len(c.get("replies", [])) for c in cs)
    assert got["c"] == {"buckets": [{
        "key": "nested", "doc_count": len(cs),
        "stars": {"value": total(c["stars"] for c in cs if "stars" in c)},
        "replies": {"buckets": [{"key": "nested", "doc_count": replies}]},
    }]}
    assert got["r"] == {"buckets": [{"key": "nested", "doc_count": replies}]}


@pytest.mark.parametrize("size", [0, 5])
@pytest.mark.parametrize("query, keep", QUERIES)
def test_reverse_nested_counts_each_root_once(corpus, query, keep, size):
    index, posts = corpus
    live = [p for p in posts if keep(p)]
    got = run(index, query, size, {
        "c": {"nested": {"path": "comments"}, "aggs": {
            "ann": {"filter": {"term": {"comments.author": "ann"}}, "aggs": {
                "posts": {"reverse_nested": {}, "aggs": {
                    "likes": {"sum": {"field": "likes"}},
                    "again": {"nested": {"path": "comments"}},
                }},
            }},
            "all": {"reverse_nested": {}},
        }},
    })
    by_ann = [p for p in live if any(c["author"] == "ann" for c in p.get("comments", []))]
    with_comments = [p for p in live if p.get("comments")]
    assert got["c"] == {"buckets": [{
        "key": "nested", "doc_count": len(comments(live)),
        "ann": {"buckets": [{
            "key": "filter",
            "doc_count": sum(1 for c in comments(live) if c["author"] == "ann"),
            "posts": {"buckets": [{
                "key": "reverse_nested", "doc_count": len(by_ann),
                "likes": {"value": total(p["likes"] for p in by_ann if "likes" in p)},
                "again": {"buckets": [{"key": "nested", "doc_count": len(comments(by_ann))}]},
            }]},
        }]},
        "all": {"buckets": [{"key": "reverse_nested", "doc_count": len(with_comments)}]},
    }]}


@pytest.mark.parametrize("aggs, message", [
    ({"r": {"reverse_nested": {}}}, "reverse_nested: not inside a nested aggregation"),
    ({"c": {"nested": {"path": "title"}}}, 'nested aggregation: "title" is not a nested field'),
    ({"c": {"nested": {"path": "comments.replies"},
            "aggs": {"d": {"nested": {"path": "comments"}}}}},
     'nested aggregation: "comments" is not under the enclosing nested path "comments.replies"'),
    ({"c": {"nested": {"path": "comments"},
            "aggs": {"r": {"reverse_nested": {"path": "x"}}}}},
     "r.reverse_nested: unknown field `path`"),
])
def test_refusals(corpus, aggs, message):
    index, _ = corpus
    with pytest.raises(ValueError, match=message):
        index.search({"size": 0, "aggs": aggs})
