"""kest against peer search libraries on one corpus, side by side.

Indexes WordNet's synsets (Debian package wordnet-base) as one text field in
kest, SQLite FTS5 (Python's sqlite3), tantivy (PyPI, bench environment only)
and Xapian (Debian's python3-xapian, when it imports), then measures indexing
throughput, index size, open time and top-10 query latency per query class.
Every engine uses the same analysis as far as it allows: lower-cased Unicode
words, no stemming, no stop words.

A brute-force BM25 over the same tokens checks kest's top 10 (overlap@10).

Usage: python bench/run.py [--smoke] [--docs N] [--queries N] [--json PATH]
"""

import argparse
import json
import math
import os
import platform
import random
import re
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import wordnet_corpus  # noqa: E402

WORD_RE = re.compile(r"\w+", re.UNICODE)


def tokens(text):
    return [t.lower() for t in WORD_RE.findall(text)]


def corpus(limit):
    docs = []
    for d in wordnet_corpus.synsets(limit):
        body = " ".join(d["words"]) + ". " + d["definition"] + ". " + "; ".join(d["examples"])
        docs.append({"_id": d["_id"], "body": body})
    return docs


def make_queries(docs, n, seed=7):
    """Terms of middling frequency, so queries have work to do but are not stop words."""
    df = {}
    for d in docs:
        for t in set(tokens(d["body"])):
            df[t] = df.get(t, 0) + 1
    n_docs = len(docs)
    pool = sorted(t for t, c in df.items() if 0.0005 * n_docs <= c <= 0.05 * n_docs and t.isalpha())
    rng = random.Random(seed)
    out = {"term": [], "or": [], "and": []}
    for _ in range(n):
        out["term"].append([rng.choice(pool)])
        out["or"].append(rng.sample(pool, rng.randint(2, 4)))
    # AND queries from co-occurring words of one document, so they match something.
    while len(out["and"]) < n:
        d = rng.choice(docs)
        ts = [t for t in dict.fromkeys(tokens(d["body"])) if t in df and t.isalpha() and df[t] < 0.2 * n_docs]
        if len(ts) >= 2:
            out["and"].append(rng.sample(ts, min(len(ts), rng.randint(2, 4))))
    return out


def percentile(values, p):
    values = sorted(values)
    k = (len(values) - 1) * p
    f, c = math.floor(k), math.ceil(k)
    return values[f] if f == c else values[f] + (values[c] - values[f]) * (k - f)


def time_queries(run, queries):
    lat = []
    for q in queries:
        t = time.perf_counter()
        run(q)
        lat.append(time.perf_counter() - t)
    return {"p50_ms": 1000 * percentile(lat, 0.5), "p90_ms": 1000 * percentile(lat, 0.9)}


# --- engines -------------------------------------------------------------------------------


class Kest:
    name = "kest"

    def __init__(self, workdir):
        import kest

        self.kest = kest
        self.path = os.path.join(workdir, "bench.kest")

    def build(self, docs):
        # One bulk call commits once, as every peer here commits once.
        mapping = {"mappings": {"properties": {"body": {"type": "text"}}}}
        idx = self.kest.Index.create(self.path, mapping)
        idx.bulk(docs)
        del idx

    def open(self):
        self.idx = self.kest.Index.open(self.path)

    def size(self):
        return os.path.getsize(self.path)

    def _ids(self, query):
        return [h.id for h in self.idx.search({"query": query, "size": 10}).hits]

    def term(self, q):
        return self._ids({"term": {"body": q[0]}})

    def or_(self, q):
        return self._ids({"bool": {"should": [{"term": {"body": t}} for t in q]}})

    def and_(self, q):
        return self._ids({"bool": {"must": [{"term": {"body": t}} for t in q]}})


class Fts5:
    name = "sqlite-fts5"

    def __init__(self, workdir):
        self.path = os.path.join(workdir, "bench.sqlite")

    def build(self, docs):
        db = sqlite3.connect(self.path)
        db.execute(
            "CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, body, "
            "tokenize = 'unicode61 remove_diacritics 0')"
        )
        db.executemany("INSERT INTO docs(id, body) VALUES (?, ?)", ((d["_id"], d["body"]) for d in docs))
        db.commit()
        db.close()

    def open(self):
        self.db = sqlite3.connect(self.path)

    def size(self):
        return os.path.getsize(self.path)

    def _ids(self, match):
        sql = "SELECT id FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 10"
        return [r[0] for r in self.db.execute(sql, (match,))]

    def term(self, q):
        return self._ids(f'"{q[0]}"')

    def or_(self, q):
        return self._ids(" OR ".join(f'"{t}"' for t in q))

    def and_(self, q):
        return self._ids(" AND ".join(f'"{t}"' for t in q))


class Tantivy:
    name = "tantivy"

    def __init__(self, workdir):
        import tantivy

        self.t = tantivy
        self.path = os.path.join(workdir, "tantivy")
        os.makedirs(self.path)
        sb = tantivy.SchemaBuilder()
        sb.add_text_field("id", stored=True, tokenizer_name="raw")
        sb.add_text_field("body", stored=False)
        self.schema = sb.build()

    def build(self, docs):
        idx = self.t.Index(self.schema, path=self.path)
        w = idx.writer()
        for d in docs:
            w.add_document(self.t.Document(id=d["_id"], body=d["body"]))
        w.commit()
        w.wait_merging_threads()

    def open(self):
        self.idx = self.t.Index.open(self.path)
        self.idx.reload()
        self.searcher = self.idx.searcher()

    def size(self):
        return sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(self.path) for f in fs)

    def _ids(self, text):
        q = self.idx.parse_query(text, ["body"])
        res = self.searcher.search(q, 10)
        return [self.searcher.doc(a)["id"][0] for _, a in res.hits]

    def term(self, q):
        return self._ids(q[0])

    def or_(self, q):
        return self._ids(" OR ".join(q))

    def and_(self, q):
        return self._ids(" AND ".join(q))


class Xapian:
    name = "xapian"

    def __init__(self, workdir):
        sys.path.append("/usr/lib/python3/dist-packages")
        import xapian

        self.x = xapian
        self.path = os.path.join(workdir, "xapian")

    def build(self, docs):
        x = self.x
        db = x.WritableDatabase(self.path, x.DB_CREATE_OR_OVERWRITE)
        for d in docs:
            doc = x.Document()
            for pos, t in enumerate(tokens(d["body"]), 1):
                doc.add_posting(t, pos)
            doc.set_data(d["_id"])
            db.add_document(doc)
        db.commit()
        db.close()

    def open(self):
        self.db = self.x.Database(self.path)
        self.enquire = self.x.Enquire(self.db)

    def size(self):
        return sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(self.path) for f in fs)

    def _ids(self, op, terms):
        self.enquire.set_query(self.x.Query(op, terms))
        return [m.document.get_data().decode() for m in self.enquire.get_mset(0, 10)]

    def term(self, q):
        return self._ids(self.x.Query.OP_OR, q)

    def or_(self, q):
        return self._ids(self.x.Query.OP_OR, q)

    def and_(self, q):
        return self._ids(self.x.Query.OP_AND, q)


# --- brute-force BM25 -----------------------------------------------------------------------


class BruteBm25:
    """BM25 (k1 1.2, b 0.75) over the same tokens; the reference for overlap@10."""

    def __init__(self, docs):
        self.ids = [d["_id"] for d in docs]
        self.tf = []
        self.df = {}
        lengths = []
        for d in docs:
            counts = {}
            for t in tokens(d["body"]):
                counts[t] = counts.get(t, 0) + 1
            self.tf.append(counts)
            lengths.append(sum(counts.values()))
            for t in counts:
                self.df[t] = self.df.get(t, 0) + 1
        self.lengths = lengths
        self.avgdl = sum(lengths) / len(lengths)
        self.n = len(docs)

    def top10(self, terms, require_all):
        scores = []
        for i, counts in enumerate(self.tf):
            if require_all and not all(t in counts for t in terms):
                continue
            s = 0.0
            for t in terms:
                f = counts.get(t)
                if not f:
                    continue
                idf = math.log(1 + (self.n - self.df[t] + 0.5) / (self.df[t] + 0.5))
                s += idf * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * self.lengths[i] / self.avgdl))
            if s > 0:
                scores.append((-s, i))
        scores.sort()
        return [self.ids[i] for _, i in scores[:10]]


# --- driver ---------------------------------------------------------------------------------


def memory_bandwidth_gbs():
    """Copy rate between two preallocated 256 MiB buffers (read + write, counted once)."""
    src = bytearray(256 << 20)
    dst = bytearray(len(src))
    view = memoryview(dst)
    best = float("inf")
    for _ in range(5):
        t = time.perf_counter()
        view[:] = src
        best = min(best, time.perf_counter() - t)
    return (len(src) / best) / 1e9


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--smoke", action="store_true", help="tiny corpus: checks the bench still runs")
    ap.add_argument("--docs", type=int, default=None)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--json", default=os.path.join(HERE, "results", "latest.json"))
    args = ap.parse_args()
    if not wordnet_corpus.available():
        sys.exit("WordNet data not found (Debian package wordnet-base)")
    limit = 2000 if args.smoke else args.docs
    nq = 20 if args.smoke else args.queries

    docs = corpus(limit)
    mb = sum(len(json.dumps(d)) for d in docs) / 1e6
    queries = make_queries(docs, nq)
    print(f"corpus: {len(docs):,} WordNet synsets, {mb:.1f} MB of JSON source; {nq} queries per class")
    print(f"machine: {os.cpu_count()} cores, {platform.machine()}, memory copy {memory_bandwidth_gbs():.1f} GB/s")

    engines = (Kest, Fts5, Tantivy, Xapian)

    results = {}
    workdir = tempfile.mkdtemp(prefix="kest-bench-")
    try:
        for cls in engines:
            try:
                eng = cls(workdir)
            except ImportError as e:
                print(f"{cls.name}: skipped ({e})")
                continue
            t = time.perf_counter()
            eng.build(docs)
            build_s = time.perf_counter() - t
            t = time.perf_counter()
            eng.open()
            open_ms = 1000 * (time.perf_counter() - t)
            r = {
                "index_docs_per_s": len(docs) / build_s,
                "index_mb_per_s": mb / build_s,
                "size_mb": eng.size() / 1e6,
                "open_ms": open_ms,
            }
            for cls_name, fn in (("term", eng.term), ("or", eng.or_), ("and", eng.and_)):
                fn(queries[cls_name][0])  # warm
                r[cls_name] = time_queries(fn, queries[cls_name])
            results[eng.name] = r
            print(f"{eng.name}: indexed in {build_s:.2f} s")
            if eng.name == "kest":
                brute = BruteBm25(docs)
                overlap = []
                for cls_name, fn, req in (("term", eng.term, False), ("or", eng.or_, False), ("and", eng.and_, True)):
                    for q in queries[cls_name][: min(50, nq)]:
                        want = brute.top10(q, req)
                        got = fn(q)
                        if want:
                            overlap.append(len(set(want) & set(got)) / len(want))
                r["overlap_at_10"] = statistics.mean(overlap) if overlap else None
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print()
    header = f"{'engine':<13}{'docs/s':>10}{'MB/s':>8}{'size MB':>9}{'open ms':>9}"
    for c in ("term", "or", "and"):
        header += f"{c + ' p50':>10}{c + ' p90':>10}"
    print(header)
    for name, r in results.items():
        line = f"{name:<13}{r['index_docs_per_s']:>10,.0f}{r['index_mb_per_s']:>8.2f}{r['size_mb']:>9.1f}{r['open_ms']:>9.2f}"
        for c in ("term", "or", "and"):
            line += f"{r[c]['p50_ms']:>10.3f}{r[c]['p90_ms']:>10.3f}"
        print(line)
    if "kest" in results:
        k = results["kest"]
        if k.get("overlap_at_10") is not None:
            print(f"\nkest top-10 overlap with brute-force BM25: {100 * k['overlap_at_10']:.1f}%")
        print("\nratios kest/peer (indexing: >1 means kest is faster; latency: <1 means kest is faster)")
        for name, r in results.items():
            if name == "kest":
                continue
            line = f"  vs {name:<12} index {k['index_docs_per_s'] / r['index_docs_per_s']:.2f}x"
            for c in ("term", "or", "and"):
                line += f"   {c} p50 {k[c]['p50_ms'] / r[c]['p50_ms']:.2f}"
            print(line)
    os.makedirs(os.path.dirname(args.json), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump({"docs": len(docs), "mb": mb, "results": results}, f, indent=2)


if __name__ == "__main__":
    main()
