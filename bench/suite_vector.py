"""Vector search: kest's dense_vector/knn against hnswlib and FAISS (HNSW,
same M = 16 and ef_construction = 100), on real-text vectors.

The vectors are 128-dimension LSA embeddings of the benchmark corpus: TF-IDF
of title and body over the most frequent words, reduced by a truncated SVD
and scaled to unit length (cosine). The last documents serve as queries;
their exact 10 nearest neighbours are found by brute force.

Reported per engine: build time, and for a sweep of ef (kest's
num_candidates) the recall@10 and single-thread queries per second. kest is
measured through its Python API (a JSON query and a results object per
search), hnswlib and FAISS through theirs (one numpy query per call), so
the per-query overhead of the API weighs on kest's figure. kest is measured
with float vectors ("none") and with int8 quantization.

Usage: python bench/suite_vector.py [--smoke] [--docs N] [--queries N]
"""

import argparse
import json
import os
import re
import shutil
import sys
import tempfile
import time
from collections import Counter

import numpy as np
import scipy.sparse as sp
from scipy.sparse.linalg import svds

DIMS = 128
M = 16
EF_CONSTRUCTION = 100
K = 10
EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256]
VOCAB = 20000
TOKEN = re.compile(r"[a-z0-9]{2,}")
DEFAULT_CORPUS = "build/bench-corpus/real.jsonl"


def parse_args(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--smoke", action="store_true", help="20,000 documents")
    p.add_argument("--docs", type=int, default=200_000)
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--threads", type=int, default=os.cpu_count() or 1,
                   help="build threads for every engine")
    p.add_argument("--json", default=os.path.join(os.path.dirname(__file__), "results",
                                                   "vector.json"))
    args = p.parse_args(argv)
    if args.smoke:
        args.docs = 20_000
        args.queries = min(args.queries, 300)
    return args


def read_texts(count):
    path = os.environ.get("KEST_BENCH_CORPUS", DEFAULT_CORPUS)
    texts = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            d = json.loads(line)
            texts.append((d.get("title") or "") + " " + (d.get("body") or ""))
            if len(texts) == count:
                break
    return texts


def lsa_embeddings(texts):
    tokenised = [TOKEN.findall(t.lower()) for t in texts]
    df = Counter()
    for words in tokenised:
        df.update(set(words))
    vocab = {w: i for i, (w, _) in enumerate(df.most_common(VOCAB))}
    rows, cols, vals = [], [], []
    for r, words in enumerate(tokenised):
        for w, c in Counter(w for w in words if w in vocab).items():
            rows.append(r)
            cols.append(vocab[w])
            vals.append(1.0 + np.log(c))
    n = len(texts)
    idf = np.array([np.log(n / df[w]) + 1.0 for w in vocab], dtype=np.float32)
    x = sp.csr_matrix((np.array(vals, dtype=np.float32), (rows, cols)),
                      shape=(n, len(vocab))).multiply(idf).tocsr()
    u, s, _ = svds(x, k=DIMS, random_state=7)
    emb = (u * s).astype(np.float32)
    norms = np.linalg.norm(emb, axis=1, keepdims=True)
    # Documents with no vocabulary word would be zero vectors: cosine refuses
    # them, so they get a fixed direction instead.
    emb[norms[:, 0] == 0, 0] = 1.0
    norms[norms == 0] = 1.0
    return emb / norms


def exact_neighbours(base, queries):
    out = np.empty((len(queries), K), dtype=np.int64)
    for i in range(0, len(queries), 256):
        sims = queries[i:i + 256] @ base.T
        top = np.argpartition(-sims, K, axis=1)[:, :K]
        order = np.argsort(-np.take_along_axis(sims, top, axis=1), axis=1)
        out[i:i + 256] = np.take_along_axis(top, order, axis=1)
    return out


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / K for f, t in zip(found, truth)]))


def sweep(search, queries, truth):
    """(ef, recall, qps) for every ef: one untimed pass, then a timed one."""
    rows = []
    for ef in EFS:
        found = [search(q, ef) for q in queries]
        start = time.perf_counter()
        for q in queries:
            search(q, ef)
        qps = len(queries) / (time.perf_counter() - start)
        rows.append((ef, recall(found, truth), qps))
    return rows


def bench_kest(base, queries, truth, quantization, threads):
    from kest._kest import Index
    import kest._kest as kk
    if threads and hasattr(kk, "set_num_threads"):
        try:
            kk.set_num_threads(threads)
        except Exception:  # noqa: BLE001 - already set by an earlier run
            pass
    tmp = tempfile.mkdtemp()
    try:
        index = Index.create(os.path.join(tmp, "v.kest"), mapping={
            "properties": {"v": {"type": "dense_vector", "dims": DIMS,
                                 "quantization": quantization}}})
        docs = [{"_id": str(i), "v": row.tolist()} for i, row in enumerate(base)]
        start = time.perf_counter()
        for i in range(0, len(docs), 50_000):
            index.bulk(docs[i:i + 50_000])
        build = time.perf_counter() - start
        size = os.path.getsize(os.path.join(tmp, "v.kest"))

        def search(q, ef):
            hits = index.search({"query": {"knn": {"field": "v", "query_vector": q.tolist(),
                                                   "k": K, "num_candidates": ef}},
                                 "size": K, "_source": False}).hits
            return [int(h.id) for h in hits]

        return build, sweep(search, queries, truth), size
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def bench_hnswlib(base, queries, truth, threads):
    import hnswlib
    index = hnswlib.Index(space="cosine", dim=DIMS)
    start = time.perf_counter()
    index.init_index(max_elements=len(base), ef_construction=EF_CONSTRUCTION, M=M)
    index.add_items(base, np.arange(len(base)), num_threads=threads)
    build = time.perf_counter() - start
    index.set_num_threads(1)

    def search(q, ef):
        index.set_ef(max(ef, K))
        labels, _ = index.knn_query(q.reshape(1, -1), k=K, num_threads=1)
        return labels[0].tolist()

    return build, sweep(search, queries, truth)


def bench_faiss(base, queries, truth, threads):
    import faiss
    faiss.omp_set_num_threads(threads)
    index = faiss.IndexHNSWFlat(DIMS, M, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    start = time.perf_counter()
    index.add(base)
    build = time.perf_counter() - start
    faiss.omp_set_num_threads(1)

    def search(q, ef):
        index.hnsw.efSearch = max(ef, K)
        _, labels = index.search(q.reshape(1, -1), K)
        return labels[0].tolist()

    return build, sweep(search, queries, truth)


def qps_at(rows, target):
    """The best queries per second among the ef values reaching the recall."""
    ok = [qps for _, r, qps in rows if r >= target]
    return max(ok) if ok else None


def main():
    args = parse_args(sys.argv[1:])
    texts = read_texts(args.docs + args.queries)
    t0 = time.perf_counter()
    emb = lsa_embeddings(texts)
    base, queries = emb[:-args.queries], emb[-args.queries:]
    truth = exact_neighbours(base, queries)
    print(f"{len(base)} vectors, {len(queries)} queries, {DIMS} dims "
          f"(embedding and exact neighbours: {time.perf_counter() - t0:.1f} s)")

    results = {}
    for name, run in [
        ("kest", lambda: bench_kest(base, queries, truth, "none", args.threads)),
        ("kest-int8", lambda: bench_kest(base, queries, truth, "int8", args.threads)),
        ("hnswlib", lambda: bench_hnswlib(base, queries, truth, args.threads)),
        ("faiss", lambda: bench_faiss(base, queries, truth, args.threads)),
    ]:
        try:
            out = run()
        except ImportError as e:
            print(f"{name}: skipped ({e})")
            continue
        results[name] = {"build_s": out[0], "sweep": out[1]}
        if len(out) > 2:
            results[name]["file_bytes"] = out[2]

    print(f"\n{'engine':<10} {'build s':>8} " +
          " ".join(f"{'qps@' + str(t):>10}" for t in (0.90, 0.95, 0.98)))
    for name, r in results.items():
        cells = []
        for t in (0.90, 0.95, 0.98):
            q = qps_at(r["sweep"], t)
            cells.append(f"{q:>10.0f}" if q else f"{'-':>10}")
        print(f"{name:<10} {r['build_s']:>8.2f} " + " ".join(cells))
    print("\nrecall@10 by ef:")
    print(f"{'ef':>5} " + " ".join(f"{n:>10}" for n in results))
    for i, ef in enumerate(EFS):
        print(f"{ef:>5} " + " ".join(f"{r['sweep'][i][1]:>10.4f}" for r in results.values()))
    os.makedirs(os.path.dirname(args.json), exist_ok=True)
    with open(args.json, "w", encoding="utf-8") as f:
        json.dump({"docs": len(base), "queries": len(queries), "dims": DIMS, "m": M,
                   "ef_construction": EF_CONSTRUCTION, "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
