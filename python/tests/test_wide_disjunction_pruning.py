"""Disjunctions of 9 to 64 should clauses, and flat bools of about a thousand
middling words, top k pruned against every match collected: random flat
bools and matches of frequent and rare words, some boosted, some beside a
clause that is no term, on indexes of several segments with deletions. The pruned top k must hold the same ids with the
same scores, in the same order, as the first k of the exhaustive search,
and a total that says "eq" must be the count of the matches;
the searches must skip documents, and every way a pruned window goes must
be taken: every clause summed where the essential clauses are dense; else
candidates picked, and checked against a non-essential clause by reading
the clause's window whole or walking it to them; and parts of a window left
unscored where the clauses' blocks there cannot reach the threshold."""

import json
import random

import pytest

from kest import _kest

pytestmark = pytest.mark.skipif(
    not hasattr(_kest, "_test_set_bulk_scoring"), reason="needs a test-hooks build"
)

VOCABULARY = 120
SEEDS = 4
QUERIES_PER_SEED = 12
SIZES = (1, 10, 100, 1000)
EVERYTHING = 20_000


def words(rng, low, high):
    # Zipf-like: the first words sit in most documents, in several
    # 128-posting blocks per 2048-document window, with frequencies above
    # one; the tail in a few documents each.
    return " ".join(f"w{min(int(rng.paretovariate(0.8)) - 1, VOCABULARY - 1)}"
                    for _ in range(rng.randint(low, high)))


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    ix = _kest.Index.create(str(tmp_path_factory.mktemp("wide") / "w.kest"),
                            mapping={"properties": {"t": {"type": "text"},
                                                    "n": {"type": "integer"}}})
    rng = random.Random(88)
    n = 0
    # Segments of several windows, of one and of a few documents.
    for size in (5000, 700, 3, 2600):
        ix.bulk([{"_id": str(n + i), "t": words(rng, 3, 60), "n": rng.randint(0, 9)}
                 for i in range(size)])
        n += size
    deleted = [str(i) for i in rng.sample(range(n), n // 8)]
    for start in range(0, len(deleted), 300):
        ix.delete_by_query({"terms": {"_id": deleted[start:start + 300]}})
    return ix


def query(rng):
    n = rng.randint(9, 64)
    # Frequent words mostly, as a long question has them, some rare ones;
    # a word may come twice.
    chosen = [f"w{rng.randrange(12) if rng.random() < 0.7 else rng.randrange(VOCABULARY)}"
              for _ in range(n)]
    shape = rng.random()
    if shape < 0.25:
        return {"match": {"t": " ".join(chosen)}}
    clauses = []
    for w in chosen:
        if rng.random() < 0.15:
            clauses.append({"term": {"t": {"value": w, "boost": rng.choice([0.5, 2.0, 3.5])}}})
        else:
            clauses.append({"term": {"t": w}})
    if shape > 0.85:
        # A clause that is no term keeps the disjunction on its general path.
        clauses.insert(rng.randrange(len(clauses)), {"range": {"n": {"gte": 7}}})
    return {"bool": {"should": clauses}}


def hits(results):
    return [(h.id, h.score) for h in results.hits]


def compare_with_exhaustive(index, q, label, failures):
    """Searches q at every size in SIZES against the exhaustive search (bulk
    scoring off, every hit, exact total), adding each disagreement in hits or
    total to failures under label; answers how many of the searches said
    their total only as a lower bound (pruned)."""
    _kest._test_set_bulk_scoring(False)
    try:
        exhaustive = index.search({"query": q, "size": EVERYTHING, "track_total_hits": True})
    finally:
        _kest._test_set_bulk_scoring(True)
    want = hits(exhaustive)
    exact = exhaustive.total_hits["value"]
    pruned = 0
    for k in SIZES:
        results = index.search({"query": q, "size": k})
        if hits(results) != want[:k]:
            failures.append(f"k={k} {label}: got {hits(results)[:3]}, want {want[:3]}")
        total = results.total_hits
        if total["value"] > exact or (total["relation"] == "eq" and total["value"] != exact):
            failures.append(f"k={k} {label}: total {total}, {exact} match")
        pruned += total["relation"] == "gte"
    return pruned


def test_pruned_top_k_of_wide_disjunctions_equals_the_exhaustive_one(index):
    before = _kest._test_execution_choices()
    failures = []
    pruned = 0
    rng = random.Random(1)
    # The most frequent words alone: candidates many enough that the
    # non-essential terms are read whole; the commonest word beside rare
    # ones: candidates few enough that it is walked to them.
    common = [{"bool": {"should": [{"term": {"t": f"w{i}"}} for i in range(n)]}}
              for n in (9, 12, 20)]
    common += [{"bool": {"should": [{"term": {"t": "w0"}}] +
                         [{"term": {"t": f"w{i}"}} for i in range(rare, rare + n)]}}
               for n, rare in ((8, 60), (30, 80))]
    # A rare word beside nine frequent ones: at k = 1 the parts of a window
    # before its next document cannot reach the threshold.
    common += [{"bool": {"should": [{"term": {"t": f"w{i}"}} for i in range(9)] +
                         [{"term": {"t": w}}]}}
               for w in ("w60", "w90", "w100")]
    for q in common + [query(rng) for _ in range(SEEDS * QUERIES_PER_SEED)]:
        pruned += compare_with_exhaustive(index, q, json.dumps(q), failures)
    assert not failures, "\n".join(failures[:3]) + f"\n({len(failures)} disagreements)"
    assert pruned >= QUERIES_PER_SEED, "too few searches skipped documents"
    after = _kest._test_execution_choices()
    for choice in ("max_score.terms_summed", "max_score.terms_whole",
                   "max_score.terms_walked", "max_score.terms_pruned",
                   "max_score.parts_skipped",
                   "window.all_essential", "window.candidates", "window.term_candidates",
                   "window.wide_all_essential", "window.wide"):
        assert after[choice] > before.get(choice, 0), f"{choice} never taken"


# A vocabulary in which each word is held by a few documents of a window,
# as middling words are by some hundreds of a million: a flat bool of a
# thousand of them leaves most clauses non-essential in every window, each
# with a document or two there.
MIDDLING = 12_000


def middling_words(rng, low, high):
    return " ".join(f"m{rng.randrange(MIDDLING)}" for _ in range(rng.randint(low, high)))


@pytest.fixture(scope="module")
def middling_index(tmp_path_factory):
    ix = _kest.Index.create(str(tmp_path_factory.mktemp("middling") / "m.kest"),
                            mapping={"properties": {"t": {"type": "text"}}})
    rng = random.Random(7)
    n = 0
    for size in (6000, 400, 2, 2300):
        # Long documents here and there hold many of a list's words: their
        # scores set a threshold that most clauses' bounds stay far below.
        ix.bulk([{"_id": str(n + i),
                  "t": middling_words(rng, *((150, 400) if rng.random() < 0.03 else (2, 40)))}
                 for i in range(size)])
        n += size
    deleted = [str(i) for i in rng.sample(range(n), n // 10)]
    for start in range(0, len(deleted), 300):
        ix.delete_by_query({"terms": {"_id": deleted[start:start + 300]}})
    return ix


def middling_query(rng):
    n = rng.choice([65, 300, 1000, 1000])
    chosen = [f"m{w}" for w in rng.sample(range(MIDDLING), n)]
    if rng.random() < 0.3:
        # A word may come twice.
        chosen += rng.sample(chosen, 20)
    clauses = [{"term": {"t": {"value": w, "boost": rng.choice([0.5, 2.0])}}}
               if rng.random() < 0.1 else {"term": {"t": w}} for w in chosen]
    return {"bool": {"should": clauses}}


def test_pruned_top_k_of_flat_bools_of_middling_words_equals_the_exhaustive_one(middling_index):
    before = _kest._test_execution_choices()
    failures = []
    pruned = 0
    rng = random.Random(3)
    for q in [middling_query(rng) for _ in range(10)]:
        label = f"{len(q['bool']['should'])} clauses"
        pruned += compare_with_exhaustive(middling_index, q, label, failures)
    assert not failures, "\n".join(failures[:3]) + f"\n({len(failures)} disagreements)"
    assert pruned >= 10, "too few searches skipped documents"
    after = _kest._test_execution_choices()
    for choice in ("window.term_candidates", "max_score.terms_whole"):
        assert after[choice] > before.get(choice, 0), f"{choice} never taken"
