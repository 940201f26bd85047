"""examples/serve.py's safe resend: `add_new` stores only the ids the index
does not hold, however many copies of the others it holds already."""

import collections
import os
import sys

import pytest

import kest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import serve  # noqa: E402

sys.path.pop(0)


def copies(index, doc_id):
    return index.count({"term": {"_id": doc_id}})


@pytest.mark.parametrize(
    "bulks, batch, chunk",
    [
        # A page of two hits holds only a's copies.
        ([["a", "a", "b", "b"]], ["a", "b"], serve.LOOKUP_CHUNK),
        ([["a", "a", "c"], ["a", "c", "b"]], ["c", "a", "d", "b", "d"], serve.LOOKUP_CHUNK),
        # Lookups of two ids in pages of two hits: copies run over several
        # pages of one lookup (and segments), and a batch over several lookups.
        ([["a", "a", "a", "b"], ["e", "b", "e", "c"], ["e", "e"]],
         ["a", "b", "c", "d", "e", "f"], 2),
        ([["a"] * 5], ["a"], 2),
        ([], ["x", "y", "x"], 2),
    ],
)
def test_add_new_adds_only_absent_ids(tmp_path, monkeypatch, bulks, batch, chunk):
    monkeypatch.setattr(serve, "LOOKUP_CHUNK", chunk)
    index = kest.Index.create(str(tmp_path / "i.kest"), serve.MAPPING)
    for ids in bulks:
        index.bulk([{"_id": i, "title": "old", "n": 0} for i in ids])
    stored = collections.Counter(i for ids in bulks for i in ids)

    new_ids = [i for i in dict.fromkeys(batch) if i not in stored]
    added = serve.add_new(index, [{"_id": i, "title": "new", "n": 1} for i in batch])

    assert added == len(new_ids)
    for doc_id in set(batch) | set(stored):
        assert copies(index, doc_id) == stored.get(doc_id, 1), doc_id
