"""knn inside a bool with a selective filter: how many of the true 10
nearest documents that pass the filter come back, as k grows.

The knn clause finds the k nearest live documents of the whole index; the
bool's filter then keeps those it matches, so a filter that passes a share s
of the documents leaves about k x s of them, and the top 10 of the answer are
the true filtered top 10 only when k x s is well above 10. This measures it:
random unit vectors, a keyword field whose value passes the chosen share of
the documents, and for each k the recall@10 against a brute-force search over
the filtered documents, with the median time per search (Python API, one
thread, JSON request and results included).

Usage: python bench/knn_filter_recall.py [--docs N] [--dims D] [--queries Q]
       [--shares 0.01,0.05] [--ks 10,100,1000,10000]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "build", "release", "python"))
import kest  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--docs", type=int, default=20_000)
    p.add_argument("--dims", type=int, default=64)
    p.add_argument("--queries", type=int, default=200)
    p.add_argument("--shares", default="0.01,0.05")
    p.add_argument("--ks", default="10,100,1000,10000")
    p.add_argument("--seed", type=int, default=7)
    return p.parse_args(argv)


def unit(rows):
    return rows / np.linalg.norm(rows, axis=1, keepdims=True)


def main(argv):
    args = parse_args(argv)
    rng = np.random.default_rng(args.seed)
    shares = [float(s) for s in args.shares.split(",")]
    ks = [int(k) for k in args.ks.split(",")]
    vectors = unit(rng.standard_normal((args.docs, args.dims)).astype(np.float32))
    # One keyword per share: "in" for the first share x docs of a random order.
    order = rng.permutation(args.docs)
    passes = {s: np.zeros(args.docs, dtype=bool) for s in shares}
    for s in shares:
        passes[s][order[: int(round(s * args.docs))]] = True
    queries = unit(rng.standard_normal((args.queries, args.dims)).astype(np.float32))
    with tempfile.TemporaryDirectory() as tmp:
        mapping = {"properties": {"v": {"type": "dense_vector", "dims": args.dims},
                                  **{f"f{i}": {"type": "keyword"} for i in range(len(shares))}}}
        index = kest.Index.create(os.path.join(tmp, "knn.kest"), mapping)
        docs = []
        for d in range(args.docs):
            doc = {"_id": str(d), "v": vectors[d].tolist()}
            for i, s in enumerate(shares):
                doc[f"f{i}"] = "in" if passes[s][d] else "out"
            docs.append(doc)
        started = time.perf_counter()
        index.bulk(docs)
        index.admin.force_merge(1)
        print(f"{args.docs} docs, {args.dims} dims, random unit vectors; "
              f"load + merge {time.perf_counter() - started:.1f} s; {args.queries} queries")
        print("share   k      num_candidates  recall@10  found/10  median ms")
        for i, s in enumerate(shares):
            allowed = np.flatnonzero(passes[s])
            for k in ks:
                recalls, founds, times = [], [], []
                for q in queries:
                    sims = vectors[allowed] @ q
                    truth = set(allowed[np.argsort(-sims)[:10]].tolist())
                    request = {"query": {"bool": {
                        "must": [{"knn": {"field": "v", "query_vector": q.tolist(), "k": k}}],
                        "filter": [{"term": {f"f{i}": "in"}}]}}, "size": 10}
                    t0 = time.perf_counter()
                    hits = index.search(request).hits
                    got = [int(h.id) for h in hits]
                    times.append(time.perf_counter() - t0)
                    recalls.append(len(truth.intersection(got)) / 10)
                    founds.append(len(got))
                candidates = min(k + (k + 1) // 2, 10_000)
                print(f"{s:<7} {k:<6} {candidates:<15} {statistics.mean(recalls):<10.3f} "
                      f"{statistics.mean(founds):<9.1f} {statistics.median(times) * 1000:.2f}")


if __name__ == "__main__":
    main(sys.argv[1:])
