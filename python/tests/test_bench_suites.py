"""Every query-feature suite of `make bench` (bench/suite_*.py) runs to its end
on a tiny corpus, against the build under test.

Speed is not judged here: a suite that no longer runs (an API it calls has
changed, a request it sends is now refused) fails this test instead of
stopping `make bench` halfway. The peers that only the bench's own
environment holds (tantivy, DuckDB, hnswlib, FAISS) are left out; SQLite,
shapely and numpy come along where a suite compares with them.
"""

import glob
import json
import os
import random
import subprocess
import sys

import pytest

import kest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCH = os.path.join(ROOT, "bench")
DOCS = 400

# The words and phrases the suites ask for, so that their queries match.
ASKED = ("system file time kernel module parameter user provided command line cache replace "
         "all calls data name type value support using code example default version list "
         "return used also new set add has you not are can use this that with for and the of "
         "from").split()
FILLER = ("river stone garden winter letter silver forest island mountain window paper music "
          "yellow orange purple engine signal channel network server client socket thread "
          "memory buffer vector matrix object method class string integer boolean pointer "
          "record schema column table index search query result answer").split()
PHRASES = ("of the", "user provided", "kernel module", "the command line", "from the cache",
           "replace all calls")


def tiny_corpus(path):
    """DOCS records shaped as bench/corpus.py writes them, from a fixed seed,
    with the metadata that marks the file as a finished corpus."""
    sys.path.insert(0, BENCH)
    try:
        import corpus
    finally:
        sys.path.pop(0)
    rng = random.Random(5)
    words = ASKED + FILLER
    weights = [1.0 / (rank + 1) for rank in range(len(words))]
    # A long tail of rare words: the suites draw their middling terms, their
    # two-word ANDs and the widest OR's 1,024 distinct words from it.
    syllables = ("ka", "lo", "mi", "ren", "tas", "vu", "dor", "pel", "qui", "sta", "ne", "bro")
    rare = set()
    while len(rare) < 4000:
        rare.add("".join(rng.choices(syllables, k=rng.randint(2, 4))))
    rare = sorted(rare)
    with open(path, "w", encoding="utf-8") as f:
        for i in range(DOCS):
            body = rng.choices(words, weights, k=rng.randint(20, 80))
            body += rng.choices(rare, k=rng.randint(40, 60))
            rng.shuffle(body)
            for _ in range(rng.randint(0, 3)):
                body.insert(rng.randrange(len(body) + 1), rng.choice(PHRASES))
            doc = {"_id": f"d{i}", "title": " ".join(rng.sample(FILLER, 3)),
                   "body": " ".join(body), "source": rng.choice(("doc", "man", "packages"))}
            f.write(json.dumps(doc) + "\n")
    with open(path + ".meta.json", "w") as f:
        json.dump({"format": corpus.FORMAT, "docs": DOCS, "bytes": os.path.getsize(path)}, f)


@pytest.fixture(scope="module")
def bench_env(tmp_path_factory):
    """The environment the suites run in: the tiny corpus, caches of their
    own, and the build's engine vector bench where it was built."""
    root = tmp_path_factory.mktemp("bench")
    corpus_path = str(root / "corpus.jsonl")
    tiny_corpus(corpus_path)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["KEST_BENCH_CORPUS"] = corpus_path
    env["KEST_BENCH_FEATURES_DIR"] = str(root / "features")
    env["KEST_BENCH_VECTOR_DIR"] = str(root / "vectors")
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(kest.__file__))))
    env["KEST_VECTOR_BENCH"] = os.path.join(build, "engine", "bench", "vector_bench")
    return root, env


def run_suite(name, args, bench_env):
    root, env = bench_env
    out = root / f"{name}.json"
    proc = subprocess.run(
        [sys.executable, os.path.join(BENCH, f"suite_{name}.py"), *args, "--json", str(out)],
        cwd=root, env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return proc, json.loads(out.read_text())


FEATURE_SUITES = ("aggs", "bulk", "columns", "date_histogram", "filter_aggs", "highlight",
                  "histogram", "multi_term", "phrase", "score_functions", "sort", "terms",
                  "wide_or")
# Suites with a harness of their own: geo, vector, terms_query, long_or,
# request_reading, new_fields and dotted_names below, vector_cost and
# typed_or in test_bench_smoke.py.
OWN_HARNESS = ("geo", "vector", "vector_cost", "terms_query", "request_reading", "long_or",
               "new_fields", "dotted_names", "typed_or")


def test_every_suite_has_a_smoke_run():
    # A suite added to bench/ must be added here too.
    found = {os.path.basename(p)[len("suite_"):-len(".py")]
             for p in glob.glob(os.path.join(BENCH, "suite_*.py"))}
    assert found == set(FEATURE_SUITES) | set(OWN_HARNESS)


@pytest.mark.parametrize("name", FEATURE_SUITES)
def test_feature_suite_runs(name, bench_env):
    _, report = run_suite(name, ["--docs", str(DOCS), "--repeats", "1",
                                 "--engines", "kest,sqlite-fts5"], bench_env)
    assert report["docs"] == DOCS
    assert report["rows"] and all("kest" in r["ms"] for r in report["rows"])
    if name == "wide_or":
        # The corpus has words enough for the widest OR the suite sends.
        assert any(r["label"].startswith("or of 1024 terms") for r in report["rows"])


def test_new_fields_suite_runs(bench_env):
    _, report = run_suite("new_fields", ["--smoke"], bench_env)
    assert [r["fields"] for r in report["rows"]] == [1000, 4000, 16000, 70535]


def test_dotted_names_suite_runs(bench_env):
    # Its add rows are refusals, its open rows the files an earlier version
    # wrote: the suite stops when an add is accepted or a file fails to open.
    _, report = run_suite("dotted_names", ["--smoke"], bench_env)
    assert [(r["step"], r["parts"]) for r in report["rows"]] == [
        ("add", 1000), ("add", 8000), ("add", 64000),
        ("open", 1000), ("open", 8000), ("open", 32000)]


def test_geo_suite_runs_and_kest_agrees_with_shapely(bench_env):
    pytest.importorskip("shapely")
    proc, report = run_suite("geo", ["--docs", "3000", "--repeats", "1"], bench_env)
    assert report["rows"]
    # SQLite's counts are box candidates; kest's and shapely's are exact.
    assert not [r for r in report["rows"] if "note" in r], proc.stdout


def test_vector_suite_runs_on_cached_vectors(bench_env):
    np = pytest.importorskip("numpy")
    root, env = bench_env
    # Embeddings computed from the corpus need scipy, which only the bench's
    # environment has: random unit vectors stand in for them in the cache.
    docs, queries, dims, k = 300, 20, 128, 10
    rng = np.random.default_rng(3)
    vectors = rng.standard_normal((docs + queries, dims)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    base, qs = vectors[:docs], vectors[docs:]
    truth = np.argsort(-(qs @ base.T), axis=1)[:, :k]
    stem = os.path.join(env["KEST_BENCH_VECTOR_DIR"], f"lsa-{docs}-{queries}")
    os.makedirs(os.path.dirname(stem), exist_ok=True)
    np.savez(stem + ".npz", base=base, queries=qs, truth=truth)
    with open(stem + ".raw", "wb") as f:
        np.array([docs, queries, dims, k], dtype="<u4").tofile(f)
        base.astype("<f4").tofile(f)
        qs.astype("<f4").tofile(f)
        truth.astype("<u4").tofile(f)
    proc, report = run_suite("vector", ["--docs", str(docs), "--queries", str(queries),
                                        "--threads", "2"], bench_env)
    results = report["results"]
    for name in ("kest", "kest-int8"):
        recalls = [row[1] for row in results[name]["sweep"]]
        assert max(recalls) >= 0.9, (name, recalls)
    if os.path.exists(env["KEST_VECTOR_BENCH"]):
        assert "kest-engine" in results, proc.stdout


def test_terms_query_suite_runs_and_its_forms_agree(bench_env, tmp_path):
    # The suite builds its own corpus; a disagreement between the terms
    # query and the bool of its terms fails it.
    _, env = bench_env
    proc = subprocess.run(
        [sys.executable, os.path.join(BENCH, "suite_terms_query.py"), "--docs", "3000",
         "--passes", "1", "--cache", str(tmp_path / "cache")],
        env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert "DISAGREE" not in proc.stdout
    assert "filter beside must [middling 65]" in proc.stdout


def test_long_or_suite_runs_against_another_build(bench_env, tmp_path):
    # This build stands in for the other one; a row whose forms or builds
    # answer differently fails the suite.
    _, env = bench_env
    out = tmp_path / "long_or.json"
    proc = subprocess.run(
        [sys.executable, os.path.join(BENCH, "suite_long_or.py"), "--docs", "3000",
         "--passes", "1", "--before", env["PYTHONPATH"], "--no-tantivy",
         "--cache", str(tmp_path / "cache"), "--json", str(out)],
        env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert "DISAGREE" not in proc.stdout
    rows = json.loads(out.read_text())["rows"]
    labels = {r["label"] for r in rows}
    assert {"nested [frequent 1000]", "match beside term [frequent 64]", "flat [frequent 9]",
            "question 30"} <= labels
    assert all(r["after"] > 0 and r["before"] > 0 for r in rows)


def test_request_reading_suite_runs_against_another_build(bench_env, tmp_path):
    # This build stands in for the other one: both sides run, taking turns.
    _, env = bench_env
    out = tmp_path / "reading.json"
    proc = subprocess.run(
        [sys.executable, os.path.join(BENCH, "suite_request_reading.py"), "--docs", "2000",
         "--passes", "2", "--calls", "3", "--before", env["PYTHONPATH"],
         "--cache", str(tmp_path / "cache"), "--json", str(out)],
        env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    rows = json.loads(out.read_text())["rows"]
    assert [r["label"] for r in rows] == [
        "bool of 3 absent words", "bool of 100 absent words", "bool of 1000 absent words",
        "terms of 100 absent words"]
    assert all(r["us"]["after"] > 0 and r["ratio"] > 0 for r in rows)
