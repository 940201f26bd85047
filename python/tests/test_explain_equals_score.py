"""An explanation's value is the score it explains, to the bit: every hit of
term, match, phrase and bool queries over an index of several segments,
with deletions, documents of one length (the uniform-length tables) and of
many."""

import random

import pytest

from kest import _kest

WORDS = [f"w{i}" for i in range(40)]


def text(rng, length):
    # A skewed choice, so that terms have frequencies above one and the
    # common words run long lists.
    return " ".join(WORDS[min(int(rng.expovariate(0.15)), len(WORDS) - 1)]
                    for _ in range(length))


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    rng = random.Random(17)
    index = _kest.Index.create(str(tmp_path_factory.mktemp("explain") / "e.kest"), mapping={
        "properties": {"body": {"type": "text"}, "title": {"type": "text"},
                       "tag": {"type": "keyword"}}})
    for batch in range(4):
        docs = []
        for i in range(300):
            doc = {"_id": f"{batch}-{i}", "body": text(rng, rng.randint(1, 30)),
                   "tag": rng.choice("abc")}
            # Titles of one length in every segment: their scores come from
            # the uniform-length table.
            doc["title"] = text(rng, 3)
            docs.append(doc)
        index.bulk(docs)
    for i in rng.sample(range(300), 40):
        index.delete(f"1-{i}")
    return index


def queries(rng):
    for _ in range(12):
        field = rng.choice(["body", "title"])
        yield {"term": {field: rng.choice(WORDS[:20])}}
        yield {"match": {field: " ".join(rng.sample(WORDS[:25], rng.randint(1, 4)))}}
        yield {"match_phrase": {field: " ".join(rng.choice(WORDS[:8])
                                                 for _ in range(rng.randint(2, 3)))}}
        yield {"bool": {
            "must": [{"match": {"body": rng.choice(WORDS[:10])}}],
            "should": [{"term": {"title": w}} for w in rng.sample(WORDS[:15], 3)],
        }}
        yield {"bool": {
            "should": [{"match": {"body": " ".join(rng.sample(WORDS[:20], 2))}},
                       {"match_phrase": {"body": " ".join(rng.sample(WORDS[:6], 2))}}],
            "filter": [{"term": {"tag": rng.choice("ab")}}],
        }}
        yield {"bool": {"must": [{"term": {"body": w}} for w in rng.sample(WORDS[:6], 2)],
                        "must_not": [{"term": {"tag": "c"}}]}}


def test_explain_value_equals_score_exactly(corpus):
    rng = random.Random(3)
    checked = 0
    mismatches = []
    for query in queries(rng):
        for size in (10, 150):
            for hit in corpus.search({"query": query}, size=size).hits:
                checked += 1
                if hit.explain["value"] != hit.score:
                    mismatches.append((query, hit.id, hit.score, hit.explain["value"]))
    assert checked > 2000
    assert not mismatches, (len(mismatches), mismatches[:5])
