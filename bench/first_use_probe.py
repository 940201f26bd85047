"""Instructions of an open and the first queries, build against build.

The lists a query reads are checked at their first use (documents, bounds,
norms); that check lands on the open and first query of every process.
This probe counts it where time is too noisy to: for each row of the text
rows' shapes (a term, disjunctions of two and five words, a conjunction,
a bool of must and should, phrases, a prefix, an exact count), a fresh
process opens one fixed index and runs the row's queries once, under
callgrind with collection only inside the binding's open and search calls.
Rows give each build's instructions and their ratio to the first build.

    python bench/first_use_probe.py --index DIR [--docs 300000] \\
        --build before=<build>/python --build after=<build>/python

DIR/index.kest is written on the first run (from bench/corpus.py's
documents, title and body as text, merged to one segment) by the first
build, with the queries in DIR/queries.json; later runs reuse both, so
every build reads the same bytes. Needs valgrind.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# Collection runs only inside these (binding entry points of Index.open and
# Index.search): the interpreter's start and the probe's own work stay out.
TOGGLES = ("kest::python::(anonymous namespace)::index_open(*",
           "kest::python::(anonymous namespace)::index_search(*")
PHRASES = [["of", "the"], ["user", "provided"], ["kernel", "module"],
           ["the", "command", "line"], ["from", "the", "cache"], ["replace", "all", "calls"]]


def build_index(directory, docs_limit):
    import corpus
    import kest

    kest.set_num_threads(2)  # a shared machine
    path = os.path.join(directory, "index.kest")
    docs = []
    with open(os.environ.get("KEST_BENCH_CORPUS", corpus.DEFAULT_PATH), encoding="utf-8") as f:
        for i, line in enumerate(f):
            if i >= docs_limit:
                break
            d = json.loads(line)
            docs.append({"_id": d["_id"], "title": d["title"], "body": d["body"]})
    mapping = {"mappings": {"properties": {"title": {"type": "text"}, "body": {"type": "text"}}}}
    idx = kest.Index.create(path, mapping)
    for at in range(0, len(docs), 50_000):
        idx.bulk(docs[at:at + 50_000])
    del idx
    kest.Index.open(path).admin.force_merge(1)
    return docs


def make_queries(docs, n=5, seed=11):
    from run import plain, tokens, word_pools

    rng = random.Random(seed)
    sample, df, mid, frequent = word_pools(docs, rng)
    ns = len(sample)
    body = lambda q: {"query": q, "track_total_hits": False}  # noqa: E731
    match = lambda words: {"match": {"body": " ".join(words)}}  # noqa: E731
    rows = {"term": [], "match2": [], "match3": [], "or5": [], "and2": [], "must_should": [],
            "phrase": [], "prefix": [], "count": []}
    for _ in range(n):
        rows["term"].append(body({"term": {"body": rng.choice(mid)}}))
        rows["match2"].append(body(match(rng.sample(mid, 2))))
        rows["match3"].append(body(match(rng.sample(mid, 2) + rng.sample(frequent, 1))))
        rows["or5"].append(body(match(rng.sample(frequent, 5))))
        a, b, c = rng.sample(mid, 1) + rng.sample(frequent, 2)
        rows["must_should"].append(body({"bool": {"must": [{"term": {"body": a}}],
                                                  "should": [{"term": {"body": b}},
                                                             {"term": {"body": c}}]}}))
        rows["prefix"].append(body({"prefix": {"body": rng.choice(mid)[:3]}}))
        rows["count"].append({"query": match(rng.sample(mid, 2)), "track_total_hits": True})
    while len(rows["and2"]) < n:
        d = rng.choice(sample)
        ts = [t for t in dict.fromkeys(tokens(d["body"])) if t in df and plain(t) and df[t] < 0.2 * ns]
        if len(ts) >= 2:
            rows["and2"].append(body({"bool": {"must": [{"term": {"body": t}}
                                                        for t in rng.sample(ts, 2)]}}))
    rows["phrase"] = [body({"match_phrase": {"body": " ".join(p)}}) for p in PHRASES]
    return rows


def child(directory, row):
    import kest

    with open(os.path.join(directory, "queries.json")) as f:
        queries = json.load(f)[row]
    # Collection is per thread: the calling thread does all of the work.
    kest.set_num_threads(1)
    idx = kest.Index.open(os.path.join(directory, "index.kest"))
    for q in queries:
        idx.search(q, size=10)


def count(pythonpath, directory, row):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        cmd = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
               f"--callgrind-out-file={out}"]
        cmd += [f"--toggle-collect={t}" for t in TOGGLES]
        cmd += [sys.executable, os.path.abspath(__file__), "--index", directory, "--child", row]
        env = dict(os.environ, PYTHONPATH=pythonpath, PYTHONHASHSEED="0")
        subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(out) as f:
            for line in f:
                if line.startswith("totals:") or line.startswith("summary:"):
                    return int(line.split()[1])
    raise RuntimeError("no totals in callgrind's output")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--index", required=True)
    ap.add_argument("--docs", type=int, default=300_000)
    ap.add_argument("--build", action="append", default=[], help="NAME=PYTHONPATH")
    ap.add_argument("--rows", default=None, help="comma-separated rows (default all)")
    ap.add_argument("--child")
    a = ap.parse_args()
    if a.child:
        child(a.index, a.child)
        return
    builds = [b.split("=", 1) for b in a.build]
    os.makedirs(a.index, exist_ok=True)
    qpath = os.path.join(a.index, "queries.json")
    if not os.path.exists(qpath):
        code = ("import sys, json; sys.path[:0] = [%r]; import first_use_probe as p; "
                "docs = p.build_index(%r, %d); json.dump(p.make_queries(docs), open(%r, 'w'))"
                % (HERE, a.index, a.docs, qpath))
        subprocess.run([sys.executable, "-c", code], check=True,
                       env=dict(os.environ, PYTHONPATH=builds[0][1]))
    with open(qpath) as f:
        rows = list(json.load(f))
    if a.rows:
        rows = [r for r in rows if r in a.rows.split(",")]
    print("row".ljust(12) + "".join(n.rjust(14) for n, _ in builds) +
          "".join(f"{n}/{builds[0][0]}".rjust(16) for n, _ in builds[1:]))
    for row in rows:
        counts = [count(p, a.index, row) for _, p in builds]
        print(row.ljust(12) + "".join(f"{c:14,}" for c in counts) +
              "".join(f"{c / counts[0]:16.4f}" for c in counts[1:]), flush=True)


if __name__ == "__main__":
    main()
