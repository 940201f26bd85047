"""Search throughput from concurrent Python threads, and the cost of hit.id.

Indexes WordNet's synsets (Debian package wordnet-base) as they come, twice:
once merged into one segment, once committed in several bulk calls (several
segments). On each, top-10 term queries on the definitions run from 1, 2, 4 and 8 Python threads at once
for a fixed time; the figure is queries per second over all threads and the
speed-up over one thread. Then hit.id is read once for every hit of fresh
results, and its cost per hit is reported in microseconds.

Usage: python bench/search_threads.py [--docs N] [--seconds S] [--threads 1,2,4,8]
"""

import argparse
import os
import random
import re
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import wordnet_corpus  # noqa: E402

import kest  # noqa: E402

WORD_RE = re.compile(r"\w+", re.UNICODE)
MAPPING = {"mappings": {"properties": {"definition": {"type": "text"},
                                       "examples": {"type": "text"},
                                       "words": {"type": "text"}}}}


def term_queries(docs, n, seed=7):
    """Definition terms of middling frequency: each query has work to do, none is a stop word."""
    df = {}
    for d in docs:
        for t in set(w.lower() for w in WORD_RE.findall(d["definition"])):
            df[t] = df.get(t, 0) + 1
    lo, hi = 0.0005 * len(docs), 0.05 * len(docs)
    pool = sorted(t for t, c in df.items() if lo <= c <= hi and t.isalpha())
    rng = random.Random(seed)
    return [{"query": {"term": {"definition": rng.choice(pool)}}, "size": 10} for _ in range(n)]


def build(path, docs, parts):
    idx = kest.Index.create(path, MAPPING)
    step = (len(docs) + parts - 1) // parts
    for start in range(0, len(docs), step):
        idx.bulk(docs[start:start + step])
    if parts == 1:
        idx.admin.force_merge(1)
    return idx


def throughput(idx, queries, threads, seconds):
    """Queries per second over all threads, each thread cycling through the queries."""
    stop = threading.Event()
    start_line = threading.Barrier(threads + 1)
    counts = [0] * threads

    def worker(t):
        n = 0
        i = t * 97
        start_line.wait()
        while not stop.is_set():
            idx.search(queries[i % len(queries)])
            i += 1
            n += 1
        counts[t] = n

    pool = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    start_line.wait()
    began = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for th in pool:
        th.join()
    return sum(counts) / (time.perf_counter() - began)


def id_cost(idx, queries, rounds=5):
    """Microseconds per first hit.id read, on fresh results (best of rounds)."""
    best = float("inf")
    hits = 0
    for _ in range(rounds):
        pages = [idx.search(q).hits for q in queries]
        hits = sum(len(p) for p in pages)
        t = time.perf_counter()
        for page in pages:
            for h in page:
                h.id
        best = min(best, time.perf_counter() - t)
    return best / max(hits, 1) * 1e6, hits


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=None, help="synsets to index (default: all)")
    ap.add_argument("--seconds", type=float, default=2.0, help="duration of each run")
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--parts", type=int, default=8, help="bulk calls of the multi-segment index")
    args = ap.parse_args()
    if not wordnet_corpus.available():
        sys.exit("WordNet data not found (Debian package wordnet-base)")
    docs = list(wordnet_corpus.synsets(args.docs))
    queries = term_queries(docs, 500)
    counts = [int(x) for x in args.threads.split(",")]
    print(f"corpus: {len(docs):,} WordNet synsets; {len(queries)} term queries, top 10; "
          f"{os.cpu_count()} CPUs")
    workdir = tempfile.mkdtemp(prefix="kest-threads-")
    try:
        for label, parts in (("one segment", 1), (f"{args.parts} bulk commits", args.parts)):
            idx = build(os.path.join(workdir, f"p{parts}.kest"), docs, parts)
            for q in queries[:50]:  # warm the snapshot and the page cache
                idx.search(q)
            base = None
            print(f"\n{label}:")
            print(f"  {'threads':>7} {'queries/s':>11} {'speed-up':>9}")
            for n in counts:
                qps = throughput(idx, queries, n, args.seconds)
                base = base or qps
                print(f"  {n:>7} {qps:>11,.0f} {qps / base:>8.2f}x")
            cost, hits = id_cost(idx, queries)
            print(f"  hit.id: {cost:.2f} us per hit ({hits} hits)")
            del idx
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
