"""dense_vector fields and the knn query, end to end: vectors follow their
documents through add, update, delete, rollback, merge and reopen."""

import math
import random

import pytest

from kest._kest import Index

DIMS = 8
MAPPING = {
    "properties": {
        "v": {"type": "dense_vector", "dims": DIMS},
        "q": {"type": "dense_vector", "dims": DIMS, "quantization": "none"},
        "tag": {"type": "keyword"},
        "title": {"type": "text"},
    }
}
ZERO_VECTOR = ("zero-length / non-finite vector not supported with cosine metric: every "
               "component must be finite and at least one non-zero")


def vec(seed):
    rng = random.Random(seed)
    return [rng.uniform(-1, 1) for _ in range(DIMS)]


def cosine_distance(a, b):
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(x * x for x in b))
    return 1 - sum(x * y for x, y in zip(a, b)) / (na * nb)


def knn(index, query, k=10, field="v", **extra):
    body = {"field": field, "query_vector": query, "k": k, **extra}
    return [hit.id for hit in index.search({"query": {"knn": body}, "size": 100}).hits]


def exact(docs, query, k):
    ranked = sorted(docs, key=lambda i: cosine_distance(docs[i], query))
    return ranked[:k]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "v.kest")


def fill(index, count, start=0):
    docs = {}
    batch = []
    for i in range(start, start + count):
        docs[str(i)] = vec(i)
        batch.append({"_id": str(i), "v": vec(i), "q": vec(i), "tag": "even" if i % 2 == 0 else "odd"})
    index.bulk(batch)
    return docs


def test_knn_finds_the_nearest_and_scores_by_similarity(path):
    index = Index.create(path, mapping=MAPPING)
    docs = fill(index, 300)
    query = vec(1000)
    for field in ("v", "q"):
        found = knn(index, query, k=10, field=field)
        assert len(found) == 10
        assert len(set(found) & set(exact(docs, query, 10))) >= 9
    hits = index.search({"query": {"knn": {"field": "v", "query_vector": docs["7"], "k": 1,
                                           "num_candidates": 100}}}).hits
    assert hits[0].id == "7" and hits[0].score == pytest.approx(1.0, abs=1e-3)


def test_deleted_and_updated_documents_are_never_returned(path):
    index = Index.create(path, mapping=MAPPING, memory_budget=0)
    docs = fill(index, 120)
    # Every vector a candidate: a merge rebuilds the graph in parallel, so a
    # short walk could differ run to run; this test is about what is gone.
    ALL = 200  # noqa: N806
    query = docs["5"]
    gone = knn(index, query, k=5, num_candidates=ALL)
    for doc_id in gone[:3]:
        index.delete(doc_id)
        del docs[doc_id]
    # An update moves the vector: the old one must not answer for it.
    index.update(gone[3], {"v": vec(9999)})
    docs[gone[3]] = vec(9999)
    found = knn(index, query, k=5, num_candidates=ALL)
    assert not set(found) & set(gone[:3])
    assert gone[3] not in found
    assert found == knn(index, query, k=5, num_candidates=ALL)
    assert set(found) <= set(docs)
    assert knn(index, vec(9999), k=1, num_candidates=ALL) == [gone[3]]

    index.admin.force_merge()
    assert knn(index, query, k=5, num_candidates=ALL) == found
    assert knn(index, vec(9999), k=1, num_candidates=ALL) == [gone[3]]
    del index
    reopened = Index.open(path)
    assert knn(reopened, query, k=5, num_candidates=ALL) == found


def test_knn_inside_bool_filter_returns_at_most_k_passing_hits(path):
    index = Index.create(path, mapping=MAPPING, memory_budget=0)
    fill(index, 200)
    query = {"bool": {"must": {"knn": {"field": "v", "query_vector": vec(77), "k": 10}},
                      "filter": {"term": {"tag": "even"}}}}
    hits = index.search({"query": query, "size": 100}).hits
    assert 0 < len(hits) <= 10
    assert all(int(hit.id) % 2 == 0 for hit in hits)
    # Boosted, the scores scale and the order stays.
    plain = index.search({"query": {"knn": {"field": "v", "query_vector": vec(77), "k": 5}}}).hits
    boosted = index.search(
        {"query": {"knn": {"field": "v", "query_vector": vec(77), "k": 5, "boost": 2.0}}}).hits
    assert [h.id for h in boosted] == [h.id for h in plain]
    assert boosted[0].score == pytest.approx(2 * plain[0].score)


def test_threshold_keeps_hits_at_or_above_the_similarity(path):
    index = Index.create(path, mapping=MAPPING)
    docs = fill(index, 100)
    hits = index.search({"query": {"knn": {"field": "v", "query_vector": docs["3"], "k": 20,
                                           "threshold": 0.75}}, "size": 100}).hits
    assert hits and hits[0].id == "3"
    assert all(hit.score >= 0.75 for hit in hits)


def test_rolled_back_documents_leave_no_vectors(path):
    index = Index.create(path, mapping=MAPPING)
    docs = fill(index, 50)

    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with index.transaction() as txn:
            txn.add({"_id": "ghost", "v": docs["10"]})
            raise Boom
    # A failing bulk item takes the whole bulk back.
    with pytest.raises(ValueError):
        index.bulk([{"_id": "ghost2", "v": docs["11"]}, {"_id": "bad", "v": [1, 2]}])
    index.admin.force_merge()
    assert index.count({"match_all": {}}) == 50
    # Candidates cover the whole index: the graph built by a parallel merge
    # differs run to run, and a one-candidate walk may stop short of the
    # exact match; what is checked here is that no ghost vector remains.
    assert knn(index, docs["10"], k=1, num_candidates=50) == ["10"]
    assert knn(index, docs["11"], k=1, num_candidates=50) == ["11"]
    del index
    reopened = Index.open(path)
    assert "ghost" not in knn(reopened, docs["10"], k=50)
    assert "ghost2" not in knn(reopened, docs["11"], k=50)
    reopened.add({"_id": "late", "v": vec(4242)})
    assert knn(reopened, vec(4242), k=1, num_candidates=51) == ["late"]


# A direction, a vector a little off it, and the powers of ten that scale the
# direction over the whole float range (its components run from 0.05 to 3.3).
BASE = [0.3, -1.7, 2.9, 0.05, -3.3, 1.1, 0.7, -0.2]
NEAR = [0.3, -1.7, 2.9, 0.05, -3.3, 1.1, 0.7, 0.4]
SCALES = range(-38, 39, 4)


def scaled(v, power):
    return [x * 10.0**power for x in v]


@pytest.mark.parametrize("field", ["v", "q"], ids=["int8", "float"])
def test_cosine_scores_a_vector_and_its_multiples_alike(path, field):
    """Stored and query side both: every multiple of BASE is BASE to cosine,
    scores 1 (never above) and ranks above NEAR, which scores the same
    against every multiple of the query."""
    index = Index.create(path, mapping=MAPPING)
    index.bulk([{"_id": "near", field: NEAR}] +
               [{"_id": f"x{p}", field: scaled(BASE, p)} for p in SCALES])
    near = (2 - cosine_distance(BASE, NEAR)) / 2
    for power in SCALES:
        body = {"field": field, "query_vector": scaled(BASE, power), "k": 100,
                "num_candidates": 100}
        hits = index.search({"query": {"knn": body}, "size": 100}).hits
        scores = {hit.id: hit.score for hit in hits}
        assert len(hits) == len(SCALES) + 1, power
        assert hits[-1].id == "near", power
        assert scores.pop("near") == pytest.approx(near, abs=1e-6), power
        assert all(1 - 1e-6 <= s <= 1.0 for s in scores.values()), (power, scores)


def test_cosine_accepts_every_finite_nonzero_vector(path):
    tiny, huge = 1.401298464324817e-45, 3.4028234663852886e38  # the float range's ends
    index = Index.create(path, mapping=MAPPING)
    index.bulk([{"_id": "tiny", "v": [tiny] * DIMS}, {"_id": "huge", "v": [huge] * DIMS},
                {"_id": "mixed", "v": [huge] + [tiny] * (DIMS - 1)}])
    for query in ([1.0] * DIMS, [tiny] * DIMS, [huge] * DIMS):
        hits = index.search({"query": {"knn": {"field": "v", "query_vector": query, "k": 3}}}).hits
        assert {hit.id: hit.score for hit in hits} == pytest.approx(
            {"tiny": 1.0, "huge": 1.0, "mixed": (1 + DIMS**-0.5) / 2}, abs=1e-6)


@pytest.mark.parametrize(
    "doc, message",
    [
        ({"v": [1.0, 2.0]}, "field 'v': vector has 2 dimensions, the dense_vector field has dims 8"),
        ({"v": [0.0] * DIMS}, "field 'v': " + ZERO_VECTOR),
        # Beyond the float range: infinite once a float, and below half its
        # smallest step: zero.
        ({"v": [1e39] + [1.0] * (DIMS - 1)}, "field 'v': " + ZERO_VECTOR),
        ({"v": [1e-46] * DIMS}, "field 'v': " + ZERO_VECTOR),
        ({"v": ["a"] * DIMS}, "is not an array of numbers"),
    ],
    ids=["dims", "zero", "beyond-float", "below-float", "not-numbers"],
)
def test_refused_document_vectors(path, doc, message):
    index = Index.create(path, mapping=MAPPING)
    with pytest.raises(ValueError) as info:
        index.add(doc)
    assert message in str(info.value)
    assert index.count({"match_all": {}}) == 0


@pytest.mark.parametrize(
    "body, message",
    [
        ({"field": "nope", "query_vector": [1.0] * DIMS}, "knn query targets unknown field 'nope'"),
        ({"field": "tag", "query_vector": [1.0] * DIMS},
         "knn query targets field 'tag', which is not a dense_vector field"),
        ({"field": "v", "query_vector": [1.0, 2.0]},
         "knn query_vector has 2 dimensions, field 'v' expects 8"),
        ({"field": "v", "query_vector": [0.0] * DIMS}, ZERO_VECTOR),
        ({"field": "v", "query_vector": [1.0] * DIMS, "k": 10001},
         "knn k 10001 exceeds the limit of 10000"),
    ],
    ids=["unknown", "not-vector", "dims", "zero", "k-limit"],
)
def test_refused_knn_queries(path, body, message):
    index = Index.create(path, mapping=MAPPING)
    fill(index, 5)
    with pytest.raises(ValueError) as info:
        index.search({"query": {"knn": body}})
    assert message in str(info.value)


def test_field_without_vectors_matches_nothing(path):
    index = Index.create(path, mapping=MAPPING)
    index.add({"_id": "a", "title": "no vector"})
    assert knn(index, [1.0] * DIMS) == []


# Two writers of one file: the second writer's commit must not overwrite the
# vectors the first committed since the second loaded them. (A commit waits
# for other processes to close the file, so the two writers are two handles
# of one process.)
def test_two_writers_keep_each_others_vectors(path):
    mine = Index.create(path, mapping=MAPPING)
    mine.add({"_id": "mine-0", "v": vec(1)})
    theirs = Index.open(path)
    for i in range(20):
        theirs.add({"_id": f"theirs-{i}", "v": vec(500 + i)})
    theirs.delete("mine-0")
    mine.add({"_id": "mine-1", "v": vec(2)})
    expected = {f"theirs-{i}" for i in range(20)} | {"mine-1"}
    found = knn(mine, vec(505), k=30)
    assert found[0] == "theirs-5" and set(found) == expected
    theirs.add({"_id": "theirs-late", "v": vec(999)})
    del mine, theirs
    reopened = Index.open(path)
    assert set(knn(reopened, vec(505), k=30)) == expected | {"theirs-late"}
