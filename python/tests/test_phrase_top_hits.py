"""match_phrase top hits on an index of several segments with deletions: the
hits of a search that lets the phrase scorer pass over documents unable to
compete (the default) equal the best of the exhaustive search, and every
matching document is one whose text holds the phrase, found by scanning the
live records here."""

import random

import pytest

from kest._kest import Index

# Skewed, so that common words fill many blocks of 128 documents and rare ones
# few: phrases then join lists of similar and of very different lengths.
WORDS = ["a", "b", "c", "d", "e", "f", "g", "h"]
WEIGHTS = [40, 25, 12, 6, 4, 2, 1, 1]
MAPPING = {
    "mappings": {"properties": {"body": {"type": "text", "analyzer": "spaces"}}},
    "settings": {"analysis": {"analyzer": {
        "spaces": {"type": "custom", "tokenizer": "whitespace", "filter": ["lowercase"]}}}},
}
PHRASES = ["a b", "b a", "a a", "c a", "a c", "d e", "a b a", "b c d", "a a a", "g h",
           "h a", "e a b", "a e", "c c"]


def holds(words, phrase):
    n = len(phrase)
    return any(words[i:i + n] == phrase for i in range(len(words) - n + 1))


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    rng = random.Random(20261213)
    index = Index.create(str(tmp_path_factory.mktemp("phrase_top") / "p.kest"), mapping=MAPPING)
    live = {}
    for batch, size in enumerate([2500, 1200, 300]):  # one segment each
        docs = []
        for i in range(size):
            words = rng.choices(WORDS, WEIGHTS, k=rng.randint(1, 12))
            docs.append({"_id": f"{batch}-{i}", "body": " ".join(words)})
        index.bulk(docs)
        live.update((d["_id"], d["body"].split()) for d in docs)
    for doc_id in rng.sample(sorted(live), 400):
        index.delete(doc_id)
        del live[doc_id]
    return index, live


@pytest.mark.parametrize("phrase", PHRASES)
def test_top_hits_are_the_best_of_every_match(corpus, phrase):
    index, live = corpus
    query = {"match_phrase": {"body": phrase}}
    want = {i for i, words in live.items() if holds(words, phrase.split())}
    everything = index.search({"query": query, "size": len(live), "track_total_hits": True})
    assert {h.id for h in everything.hits} == want
    ranked = [(h.id, h.score) for h in everything.hits]
    for size in (1, 5, 10, 50):
        top = index.search({"query": query, "size": size})
        assert [(h.id, h.score) for h in top.hits] == ranked[:size]
