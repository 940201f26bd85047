"""knn over documents whose vectors repeat (the same text embedded twice):
a run of identical vectors must leave every document reachable, and every
distinct document findable by its own vector. Under cosine a vector and a
scaled copy of it are one vector too."""

import math
import random

import pytest

from kest._kest import Index

DIMS = 8
DISTINCT = 1000
MAPPING = {
    "properties": {
        "v": {"type": "dense_vector", "dims": DIMS},
        "q": {"type": "dense_vector", "dims": DIMS, "quantization": "none"},
    }
}
# A beam of two (k = 1 and the default num_candidates) misses a few
# documents of such data even without copies; copies crowding the graph
# made it miss one in ten or more.
MAX_MISSED = DISTINCT * 3 // 100


def random_vector(rng):
    return [rng.gauss(0.0, 1.0) for _ in range(DIMS)]


def docs_with_run(run, at):
    """DISTINCT random vectors with `run` copies of one more stored together,
    first or halfway through; (documents, id of each distinct vector)."""
    rng = random.Random(run * 7 + (at == "first"))
    vectors = [random_vector(rng) for _ in range(DISTINCT)]
    copy = random_vector(rng)
    where = 0 if at == "first" else DISTINCT // 2
    vectors[where:where] = [copy] * run
    docs = [{"_id": str(i), "v": v, "q": v} for i, v in enumerate(vectors)]
    distinct = [str(i) for i in range(len(vectors)) if i == where or vectors[i] is not copy]
    return docs, distinct


def knn_ids(index, field, vector, k, **extra):
    body = {"field": field, "query_vector": vector, "k": k, **extra}
    return [hit.id for hit in index.search({"query": {"knn": body}, "size": k}).hits]


@pytest.mark.parametrize("run,at", [(1, "middle"), (10, "middle"), (200, "middle"),
                                    (2000, "middle"), (2000, "first")])
def test_runs_of_identical_vectors_keep_every_document_findable(tmp_path, run, at):
    index = Index.create(str(tmp_path / "d.kest"), mapping=MAPPING)
    docs, distinct = docs_with_run(run, at)
    index.bulk(docs)
    by_id = {d["_id"]: d["v"] for d in docs}
    count = len(docs)
    for field in ("v", "q"):
        everything = knn_ids(index, field, docs[0]["v"], count, num_candidates=count)
        assert sorted(everything) == sorted(by_id), field
        missed = [i for i in distinct
                  if not (found := knn_ids(index, field, by_id[i], 1))
                  or by_id[found[0]] != by_id[i]]
        assert len(missed) <= MAX_MISSED, (field, len(missed))


def docs_with_scaled_run(run, others, spread):
    """`others` random vectors and `run` copies of one more direction, each
    scaled differently (every fifth kept as given by normalisation, its
    squared norm within 0.0001 of 1); (documents, the direction, ids of the
    copies)."""
    rng = random.Random(run * 13 + others + spread)
    direction = random_vector(rng)
    norm = math.sqrt(sum(x * x for x in direction))
    vectors = [(False, random_vector(rng)) for _ in range(others)]
    for i in range(run):
        by = (1 + (4e-5 if i % 2 else -4e-5)) / norm if i % 5 == 4 else 10 ** rng.uniform(-3, 3)
        at = rng.randrange(len(vectors) + 1) if spread else others // 2 + i
        vectors.insert(at, (True, [x * by for x in direction]))
    docs = [{"_id": str(i), "v": v, "q": v} for i, (_, v) in enumerate(vectors)]
    copies = {str(i) for i, (copy, _) in enumerate(vectors) if copy}
    return docs, direction, copies


@pytest.mark.parametrize("run,others,spread", [(2, 1000, False), (300, 0, False),
                                               (300, 1000, True), (600, 1500, False),
                                               (2000, 1000, False)])
def test_scaled_copies_under_cosine_keep_every_document_findable(tmp_path, run, others, spread):
    index = Index.create(str(tmp_path / "s.kest"), mapping=MAPPING)
    docs, direction, copies = docs_with_scaled_run(run, others, spread)
    index.bulk(docs)
    count = len(docs)
    for field in ("v", "q"):
        everything = knn_ids(index, field, direction, count, num_candidates=count)
        assert sorted(everything) == sorted(d["_id"] for d in docs), field
        assert set(everything[:run]) == copies, field
        assert set(knn_ids(index, field, direction, run, num_candidates=run)) == copies, field
