"""Single-thread top-10 latency of one engine on the large corpus, for tuning.

bench/run.py measures everything against every peer and takes half an hour;
this probe keeps one index merged to one segment under build/ between runs
and times only the top-10 rows (no fetch, no totals), with run.py's mapping,
queries (same seed) and query objects, so a change to the search path is
measured in a minute. --loop runs one class for a while, to sample with perf.

Usage:
  PYTHONPATH=build/release/python python3 bench/latency_probe.py [--classes term,and2]
  <bench-venv>/bin/python bench/latency_probe.py --engine tantivy
  ... --loop and2 --seconds 20   (then: perf record -p <pid>)
"""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402

BUILD = os.path.join(HERE, "..", "build", "latency-probe")


def queries_for(corpus, docs_limit, n):
    path = os.path.join(BUILD, f"queries-{docs_limit or 'all'}-{n}.json")
    if os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    docs = run.load_docs(corpus, docs_limit)
    q = run.make_queries(docs, n)
    with open(path, "w") as f:
        json.dump(q, f)
    return q


def engine_for(name, corpus, docs_limit):
    eng = run.ENGINES[name](os.path.join(BUILD, f"index-{docs_limit or 'all'}"))
    if not os.path.exists(eng.path):
        t0 = time.perf_counter()
        docs = run.load_docs(corpus, docs_limit)
        if name == "tantivy":
            eng.create(1, heap=min(4_000_000_000, 8 * sum(len(d["body"]) for d in docs)))
        else:
            eng.create(0)
        eng.add(docs)
        eng.close_writer()
        del docs
        if hasattr(eng, "one_segment"):
            eng.one_segment()
        print(f"built {eng.path} in {time.perf_counter() - t0:.0f} s", file=sys.stderr)
    eng.open()
    return eng


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=os.path.join(HERE, "..", "build", "bench-corpus", "real.jsonl"))
    ap.add_argument("--docs", type=int, default=None)
    ap.add_argument("--engine", default="kest", choices=("kest", "tantivy"))
    ap.add_argument("--classes", default=",".join(run.TOP10))
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--one-thread", action="store_true",
                    help="search on one thread (kest's default may split a segment)")
    ap.add_argument("--loop", help="run this class repeatedly (for a profiler) and exit")
    ap.add_argument("--seconds", type=float, default=20.0)
    a = ap.parse_args()
    os.makedirs(BUILD, exist_ok=True)
    queries = queries_for(a.corpus, a.docs, a.queries)
    eng = engine_for(a.engine, a.corpus, a.docs)
    if a.one_thread and a.engine == "kest":
        eng.kest.set_num_threads(1)
    h = eng.handle()
    if a.loop:
        prepared = [eng.query(a.loop, q) for q in queries[a.loop]]
        print(f"pid {os.getpid()} looping {a.loop}", file=sys.stderr, flush=True)
        end = time.perf_counter() + a.seconds
        n = 0
        while time.perf_counter() < end:
            for q in prepared:
                eng.top10(h, q, False)
            n += len(prepared)
        print(f"{n} queries", file=sys.stderr)
        return
    out = {}
    for c in a.classes.split(","):
        prepared = [eng.query(c, q) for q in queries[c]]
        for q in prepared:  # warm the pages and caches once
            eng.top10(h, q, False)
        runs = []
        for _ in range(a.repeats):
            t0 = time.perf_counter()
            for q in prepared:
                eng.top10(h, q, False)
            runs.append(1000 * (time.perf_counter() - t0) / len(prepared))
        out[c] = {"median": statistics.median(runs), "min": min(runs)}
        print(f"{a.engine:<8} {c:<5} median {out[c]['median']:.4f} ms  min {out[c]['min']:.4f} ms", flush=True)


if __name__ == "__main__":
    main()
