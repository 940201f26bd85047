"""Space under steady churn: adds, updates and deletes over a fixed set of
live documents, each committing on its own, reuse the blocks that earlier
commits freed, so the index file levels off instead of growing with the
number of operations.

The live documents are few but large (about 7 KB of text each), so that the
merged segment holding most of them spans several blocks and is rewritten
every few dozen operations as deletions pile up in it: that is when freed
space must be found again in one piece.
"""

import os
import random

import pytest

from kest import _kest

LIVE = 100
WORDS_PER_DOC = 1000
VOCABULARY = [f"w{k}" for k in range(5000)]
DIMS = 16
# Operations after which the file is measured, and again after twice as many.
# When freed blocks were handed out first fit, this churn grew the file by
# 16% (without vectors) and 13% (with them) from the one to the other.
N = 100


def _document(rng, key, vectors):
    doc = {
        "_id": str(key),
        "title": " ".join(rng.choice(VOCABULARY) for _ in range(WORDS_PER_DOC)),
        "tag": rng.choice(VOCABULARY),
        "n": rng.randrange(1000),
    }
    if vectors:
        doc["v"] = [rng.random() for _ in range(DIMS)]
    return doc


def _churn(index, rng, vectors, operations, live, gone):
    """Random adds (of an id not live), deletes and updates, keeping between
    90% and 100% of the ids live."""
    for _ in range(operations):
        r = rng.random()
        if gone and (r < 0.33 or len(live) < LIVE * 0.9):
            key = gone.pop(rng.randrange(len(gone)))
            index.add(_document(rng, key, vectors))
            live.add(key)
        elif r < 0.66 and len(live) > LIVE * 0.9:
            key = rng.choice(sorted(live))
            assert index.delete(str(key))
            live.discard(key)
            gone.append(key)
        else:
            key = rng.choice(sorted(live))
            doc = _document(rng, key, vectors)
            del doc["_id"]
            index.update(str(key), doc)


@pytest.mark.parametrize("vectors", [False, True], ids=["text", "dense_vector"])
def test_file_levels_off_under_steady_churn(tmp_path, vectors):
    properties = {
        "title": {"type": "text"},
        "tag": {"type": "keyword"},
        "n": {"type": "integer"},
    }
    if vectors:
        properties["v"] = {"type": "dense_vector", "dims": DIMS}
    path = str(tmp_path / "churn.kest")
    index = _kest.Index.create(path, {"mappings": {"properties": properties}})
    rng = random.Random(1)
    index.bulk([_document(rng, key, vectors) for key in range(LIVE)])
    live, gone = set(range(LIVE)), []

    _churn(index, rng, vectors, N, live, gone)
    after_n = os.path.getsize(path)
    _churn(index, rng, vectors, N, live, gone)
    after_2n = os.path.getsize(path)

    assert after_2n <= after_n * 1.10, (after_n, after_2n)
    # The churn kept its documents: every live id reads back, no gone one.
    assert index.count({"match_all": {}}) == len(live)
    assert index.get(str(min(live))) is not None
    assert not gone or index.get(str(gone[0])) is None


def copy_index(old, path):
    """The README's way to a compact file: the live documents, in index
    order, into a new index with the old one's mapping and settings."""
    new = _kest.Index.create(path, old.mapping())
    after = None
    while True:
        request = {"sort": ["_doc"], "size": 500}
        if after is not None:
            request["search_after"] = after
        hits = old.search(request).hits
        if not hits:
            return new
        new.bulk([hit.source for hit in hits])
        after = hits[-1].sort


def test_force_merge_keeps_the_file_size_and_a_copy_is_compact(tmp_path):
    settings = {"analysis": {"analyzer": {"plain": {"tokenizer": "whitespace"}}}}
    properties = {"title": {"type": "text", "analyzer": "plain"}, "tag": {"type": "keyword"},
                  "n": {"type": "integer"},
                  "parts": {"type": "nested", "properties": {"p": {"type": "keyword"}}}}
    path = str(tmp_path / "old.kest")
    old = _kest.Index.create(path, {"settings": settings, "mappings": {"properties": properties}})
    rng = random.Random(2)
    docs = []
    for key in range(1000):
        doc = _document(rng, key, False)
        doc["title"] = " ".join(doc["title"].split()[:100])
        doc["parts"] = [{"p": f"p{key}-{i}"} for i in range(key % 3)]
        docs.append(doc)
    for start in range(0, len(docs), 100):
        old.bulk(docs[start:start + 100])
    loaded = os.path.getsize(path)
    assert old.delete_by_query({"range": {"n": {"lt": 700}}}) > 0
    old.admin.force_merge(1)
    merged = os.path.getsize(path)
    # The file keeps its high-water mark: a merge frees space inside it only.
    assert merged >= loaded

    new = copy_index(old, str(tmp_path / "new.kest"))
    live = {hit.id: hit.source for hit in old.search({"size": 1000}).hits}
    assert {hit.id: hit.source for hit in new.search({"size": 1000}).hits} == live
    assert new.mapping() == old.mapping()
    assert new.count({"match_all": {}}) == len(live) > 0
    assert new.count({"nested": {"path": "parts", "query": {"exists": {"field": "parts.p"}}}}) == \
        old.count({"nested": {"path": "parts", "query": {"exists": {"field": "parts.p"}}}})
    assert os.path.getsize(str(tmp_path / "new.kest")) < merged / 2
