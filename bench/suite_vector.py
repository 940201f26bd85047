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

The embeddings and exact neighbours are cached under build/bench-vector/
(they take a minute to compute), together with a raw copy that the engine's
own vector bench reads (engine/bench/vector_bench.cpp), so that the walk can
be timed without the Python API in between.

Usage: python bench/suite_vector.py [--smoke] [--docs N] [--queries N]
"""

import argparse
import gc
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter

import numpy as np

DIMS = 128
M = 16
EF_CONSTRUCTION = 100
K = 10
EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256]
VOCAB = 20000
TOKEN = re.compile(r"[a-z0-9]{2,}")
DEFAULT_CORPUS = "build/bench-corpus/real.jsonl"
CACHE_DIR = os.environ.get("KEST_BENCH_VECTOR_DIR", "build/bench-vector")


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
    # Only computing the embeddings needs scipy: cached ones are read without.
    import scipy.sparse as sp
    from scipy.sparse.linalg import svds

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


def write_raw(path, base, queries, truth):
    """The raw file of engine/bench/vector_bench.cpp: four little-endian u32
    (base count, query count, dims, k), then the base and query vectors as
    f32 rows and the exact neighbours as u32 rows."""
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        np.array([len(base), len(queries), DIMS, K], dtype="<u4").tofile(f)
        base.astype("<f4").tofile(f)
        queries.astype("<f4").tofile(f)
        truth.astype("<u4").tofile(f)
    os.replace(tmp, path)


def load_vectors(docs, queries):
    """(base, queries, truth), computed once per size and cached."""
    os.makedirs(CACHE_DIR, exist_ok=True)
    stem = os.path.join(CACHE_DIR, f"lsa-{docs}-{queries}")
    if os.path.exists(stem + ".npz") and os.path.exists(stem + ".raw"):
        z = np.load(stem + ".npz")
        return z["base"], z["queries"], z["truth"], stem + ".raw"
    texts = read_texts(docs + queries)
    emb = lsa_embeddings(texts)
    base, qs = emb[:-queries], emb[-queries:]
    truth = exact_neighbours(base, qs)
    np.savez(stem + ".npz", base=base, queries=qs, truth=truth)
    write_raw(stem + ".raw", base, qs, truth)
    return base, qs, truth, stem + ".raw"


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / K for f, t in zip(found, truth)]))


def sweep(search, queries, truth, batch=None, repeats=2):
    """(ef, recall, qps, batch qps) for every ef: one untimed pass, then
    timed ones (the best of repeats). search(q, ef) answers one query from
    Python; batch(queries, ef), when the engine has one, answers them all in
    one call on one thread, which leaves out the per-call cost of Python."""
    rows = []
    for ef in EFS:
        found = [search(q, ef) for q in queries]
        best = float("inf")
        for _ in range(repeats):
            start = time.perf_counter()
            for q in queries:
                search(q, ef)
            best = min(best, time.perf_counter() - start)
        batch_qps = None
        if batch is not None:
            batch_best = float("inf")
            for _ in range(repeats):
                start = time.perf_counter()
                batch(queries, ef)
                batch_best = min(batch_best, time.perf_counter() - start)
            batch_qps = len(queries) / batch_best
        rows.append((ef, recall(found, truth), len(queries) / best, batch_qps))
    return rows


class Timer:
    """Wall and CPU seconds (every thread of the process) of a block."""

    def __enter__(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self.wall
        self.cpu = time.process_time() - self.cpu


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
        with Timer() as build:
            for i in range(0, len(docs), 50_000):
                index.bulk(docs[i:i + 50_000])
        size = os.path.getsize(os.path.join(tmp, "v.kest"))
        # The documents are millions of Python objects: kept alive, every
        # full collection of the cyclic garbage collector during the timed
        # searches would walk them all, a cost of the harness, not of kest.
        del docs
        gc.collect()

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
    with Timer() as build:
        index.init_index(max_elements=len(base), ef_construction=EF_CONSTRUCTION, M=M)
        index.add_items(base, np.arange(len(base)), num_threads=threads)
    index.set_num_threads(1)

    def search(q, ef):
        index.set_ef(max(ef, K))
        labels, _ = index.knn_query(q.reshape(1, -1), k=K, num_threads=1)
        return labels[0].tolist()

    def batch(qs, ef):
        index.set_ef(max(ef, K))
        index.knn_query(qs, k=K, num_threads=1)

    return build, sweep(search, queries, truth, batch)


def bench_faiss(base, queries, truth, threads):
    import faiss
    faiss.omp_set_num_threads(threads)
    index = faiss.IndexHNSWFlat(DIMS, M, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    with Timer() as build:
        index.add(base)
    faiss.omp_set_num_threads(1)

    def search(q, ef):
        index.hnsw.efSearch = max(ef, K)
        _, labels = index.search(q.reshape(1, -1), K)
        return labels[0].tolist()

    def batch(qs, ef):
        index.hnsw.efSearch = max(ef, K)
        index.search(qs, K)

    return build, sweep(search, queries, truth, batch)


ENGINE_ROW = re.compile(r"^(float|int8)\s+(\d+)\s+([\d.]+)\s+(\d+)")
ENGINE_BUILD = re.compile(r"^build parallel: ([\d.]+) s, ([\d.]+) cpu s")


def bench_kest_engine(raw, threads):
    """kest's graph alone, timed by engine/bench/vector_bench on the same
    vectors: the build without documents around the vectors, and the walk
    without the Python API. Results {"kest-engine": ..., "kest-engine-int8":
    ...}, or none when the bench binary is not built."""
    binary = os.environ.get("KEST_VECTOR_BENCH", "build/release/engine/bench/vector_bench")
    if not os.path.exists(binary):
        print(f"kest-engine: skipped (no {binary})")
        return {}
    out = subprocess.run([binary, raw, "--threads", str(threads), "--repeats", "2"],
                         check=True, capture_output=True, text=True).stdout
    build = next((m for m in map(ENGINE_BUILD.match, out.splitlines()) if m), None)
    rows = {"float": [], "int8": []}
    for m in filter(None, map(ENGINE_ROW.match, out.splitlines())):
        rows[m.group(1)].append((int(m.group(2)), float(m.group(3)), None, float(m.group(4))))
    results = {}
    for kind, name in (("float", "kest-engine"), ("int8", "kest-engine-int8")):
        if rows[kind]:
            results[name] = {"sweep": rows[kind]}
    if build and "kest-engine" in results:
        results["kest-engine"]["build_s"] = float(build.group(1))
        results["kest-engine"]["build_cpu_s"] = float(build.group(2))
    return results


def qps_at(rows, target, column=2):
    """The best queries per second among the ef values reaching the recall
    (column 2: one query per call from Python; 3: a batch, or the engine)."""
    ok = [row[column] for row in rows if row[1] >= target and row[column]]
    return max(ok) if ok else None


def main():
    args = parse_args(sys.argv[1:])
    t0 = time.perf_counter()
    base, queries, truth, raw = load_vectors(args.docs, args.queries)
    print(f"{len(base)} vectors, {len(queries)} queries, {DIMS} dims "
          f"(embedding and exact neighbours: {time.perf_counter() - t0:.1f} s; raw copy {raw})")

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
        results[name] = {"build_s": out[0].wall, "build_cpu_s": out[0].cpu, "sweep": out[1]}
        if len(out) > 2:
            results[name]["file_bytes"] = out[2]
    results.update(bench_kest_engine(raw, args.threads))

    print("\nqps: one query per call from Python; batch/engine: hnswlib's and FAISS's batch "
          "call on one thread, kest's walk timed in the engine")
    print(f"{'engine':<17} {'build s':>8} {'cpu s':>8} " +
          " ".join(f"{'qps@' + str(t):>9} {'batch':>7}" for t in (0.90, 0.95, 0.98)) +
          f" {'file MB':>8}")
    for name, r in results.items():
        cells = []
        for t in (0.90, 0.95, 0.98):
            q, b = qps_at(r["sweep"], t), qps_at(r["sweep"], t, 3)
            cells.append((f"{q:>9.0f}" if q else f"{'-':>9}") + " " +
                          (f"{b:>7.0f}" if b else f"{'-':>7}"))
        build = f"{r['build_s']:>8.2f}" if "build_s" in r else f"{'-':>8}"
        cpu = f"{r['build_cpu_s']:>8.2f}" if "build_cpu_s" in r else f"{'-':>8}"
        size = f"{r['file_bytes'] / 1e6:>8.1f}" if "file_bytes" in r else f"{'-':>8}"
        print(f"{name:<17} {build} {cpu} " + " ".join(cells) + f" {size}")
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
