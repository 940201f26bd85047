"""kest against peer search libraries on one corpus, side by side.

Engines: kest, tantivy (PyPI, bench environment only), SQLite FTS5 (Python's
sqlite3) and Xapian (Debian's python3-xapian, when it imports). Each indexes
the documents' title and body as text and stores the id; queries run on the
body. Analysis is as close as the engines allow: lower-cased Unicode words, no
stemming, no stop words, and the query terms are plain lower-case words that
every tokenizer keeps whole.

Corpora: "real" (default) is bench/corpus.py's >= 1M documents of text
installed on this machine (Debian documentation, man pages, Python docstrings,
package records, WordNet), shuffled with a fixed seed and cached under build/;
"wordnet" is WordNet's 117,000 synsets, the quick one.

Fairness rules: every engine fetches the same thing per hit (the stored id:
"fetch" rows) or nothing ("no fetch" rows); top-10 rows count no totals
anywhere, the count row counts exactly everywhere; indexing runs with each
engine's default threads and with one thread; the query rows run on indexes
merged to one segment in kest, tantivy and FTS5; open time includes the first
query; every phase runs in a subprocess of its own (peak RSS is that
process's, over the corpus it loaded), engines take turns within each repeat,
and rows give the minimum and the median over the repeats.

With --before PATH, another kest build (its PYTHONPATH, say the previous
version's build/release/python) runs as engine "kest-before" beside this one:
every phase of it in processes of its own, the two builds' latency children
alternating a repeat at a time, and the table's kest/kest-be column is the
ratio of this build to that one.

Usage: python bench/run.py [--corpus real|wordnet] [--docs N] [--smoke]
                           [--engines kest,tantivy,...] [--before PATH] ...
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
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import corpus as real_corpus  # noqa: E402
import wordnet_corpus  # noqa: E402

WORD_RE = re.compile(r"\w+", re.UNICODE)
FIELDS = ("title", "body")
CLASSES = ("term", "or2", "and2", "or5", "count")
TOP10 = ("term", "or2", "and2", "or5")


def tokens(text):
    return [t.lower() for t in WORD_RE.findall(text)]


# --- corpus and queries ------------------------------------------------------------------------


def wordnet_jsonl(path, limit):
    with open(path, "w", encoding="utf-8") as f:
        for d in wordnet_corpus.synsets(limit):
            body = " ".join(d["words"]) + ". " + d["definition"] + ". " + "; ".join(d["examples"])
            doc = {"_id": d["_id"], "title": d["headword"], "body": body, "source": "wordnet"}
            f.write(json.dumps(doc, ensure_ascii=False) + "\n")


def load_docs(path, limit):
    """The engines' documents: id, title and body (the source tag stays out)."""
    return [{"_id": d["_id"], "title": d["title"], "body": d["body"]}
            for d in real_corpus.load(path, limit)]


def plain(t):
    """A word a query may use: lower-case letters, 3 to 19 of them."""
    return t.isascii() and t.isalpha() and t.islower() and 2 < len(t) < 20


def word_pools(docs, rng):
    """The body words' document frequencies on a sample of at most 100,000
    documents: (sample, frequencies, middling words, frequent words)."""
    sample = docs if len(docs) <= 100_000 else rng.sample(docs, 100_000)
    df = {}
    for d in sample:
        for t in set(tokens(d["body"])):
            df[t] = df.get(t, 0) + 1
    ns = len(sample)
    mid = sorted(t for t, c in df.items() if 0.0005 * ns <= c <= 0.05 * ns and plain(t))
    frequent = sorted(t for t, c in df.items() if 0.02 * ns <= c <= 0.3 * ns and plain(t))
    return sample, df, mid, frequent


def make_queries(docs, n, seed=7):
    """Query terms by document frequency (counted on a sample of the documents).

    term, or2: terms of middling frequency, so a query has work to do without
    being a stop word; and2: two words of one document, so it matches; or5:
    five frequent words (the heavy disjunction); count: the or2 queries,
    counted exhaustively.
    """
    rng = random.Random(seed)
    sample, df, mid, frequent = word_pools(docs, rng)
    ns = len(sample)
    out = {"term": [], "or2": [], "and2": [], "or5": []}
    for _ in range(n):
        out["term"].append([rng.choice(mid)])
        out["or2"].append(rng.sample(mid, 2))
        out["or5"].append(rng.sample(frequent, min(5, len(frequent))))
    while len(out["and2"]) < n:
        d = rng.choice(sample)
        ts = [t for t in dict.fromkeys(tokens(d["body"])) if t in df and plain(t) and df[t] < 0.2 * ns]
        if len(ts) >= 2:
            out["and2"].append(rng.sample(ts, 2))
    out["count"] = out["or2"]
    return out


# --- process measurements ----------------------------------------------------------------------


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak_rss():
    """Makes VmHWM restart from the current RSS (Linux clear_refs 5)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return _status("VmRSS")


def peak_rss():
    return _status("VmHWM")


def dir_size(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(path) for f in fs)


def kest_query(kind, terms):
    """kest's query for one of the classes: a term, an AND of two, else an OR."""
    clauses = [{"term": {"body": t}} for t in terms]
    if kind == "term":
        return clauses[0]
    if kind == "and2":
        return {"bool": {"must": clauses}}
    return {"bool": {"should": clauses}}


# --- engines -------------------------------------------------------------------------------
# Each engine: create(threads), add(docs) committing once, close_writer(),
# open(), queries(q) -> prebuilt query objects, top10(query, fetch), count(query),
# size() -> (file bytes, live bytes or None, segments or None).


class Kest:
    name = "kest"
    threaded = True

    def __init__(self, path):
        import kest

        self.kest = kest
        self.path = path + ".kest"

    def create(self, threads):
        if threads == 1:
            self.kest.set_num_threads(1)
        mapping = {"mappings": {"properties": {f: {"type": "text"} for f in FIELDS}}}
        self.w = self.kest.Index.create(self.path, mapping)

    def add(self, docs):
        self.w.bulk(docs)

    def close_writer(self):
        del self.w

    def one_segment(self):
        idx = self.kest.Index.open(self.path)
        idx.admin.force_merge(1)

    def open(self):
        self.idx = self.kest.Index.open(self.path)

    def handle(self):
        return self.idx

    def query(self, kind, terms):
        q = kest_query(kind, terms)
        return q, {"query": q, "track_total_hits": False}

    def top10(self, h, query, fetch):
        res = h.search(query[1], size=10)
        if fetch:
            return [x.id for x in res.hits]
        return res

    def count(self, h, query):
        return h.count(query[0])

    def size(self):
        live, segments = kest_file_stats(self.path)
        return os.path.getsize(self.path), live, segments


def kest_file_stats(path):
    """(live bytes, segments) of the last commit, read from the file's header
    and metadata block; (None, None) for a layout this reader does not know."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if head[:8] != b"KEST\0\0\0\1" or struct.unpack_from("<I", head, 8)[0] != 8:
                return None, None
            block_size = struct.unpack_from("<I", head, 12)[0]
            active = head[48]
            block = struct.unpack_from("<Q", head, 16 + 16 * active)[0]

            def read_block(b, n=None):
                f.seek(4096 + b * block_size)
                return f.read(n or block_size)

            meta = read_block(block)
            if struct.unpack_from("<Q", meta, 0)[0] == 2**64 - 1:  # a chain of blocks
                length, = struct.unpack_from("<Q", meta, 12)
                runs, = struct.unpack_from("<I", meta, 28)
                payload = b""
                for i in range(runs):
                    start, count = struct.unpack_from("<QI", meta, 32 + 12 * i)
                    payload += read_block(start, count * block_size)
                meta = payload[:length]
            segments, = struct.unpack_from("<I", meta, 8)
            live = sum(struct.unpack_from("<Q", meta, 20 + 36 * i + 28)[0] for i in range(segments))
            return live, segments
    except (OSError, struct.error, IndexError):
        return None, None


class Tantivy:
    name = "tantivy"
    threaded = True

    def __init__(self, path):
        import tantivy

        self.t = tantivy
        self.path = path + ".tantivy"
        sb = tantivy.SchemaBuilder()
        sb.add_text_field("id", stored=True, tokenizer_name="raw")
        for f in FIELDS:
            sb.add_text_field(f, stored=False)
        self.schema = sb.build()

    def create(self, threads, heap=None):
        os.makedirs(self.path, exist_ok=True)
        self.index = self.t.Index(self.schema, path=self.path)
        kw = {"num_threads": 1 if threads == 1 else 0}
        if heap:
            kw["heap_size"] = heap
        self.w = self.index.writer(**kw)

    def add(self, docs):
        Document = self.t.Document
        for d in docs:
            self.w.add_document(Document(id=d["_id"], title=d["title"], body=d["body"]))
        self.w.commit()

    def close_writer(self):
        self.w.wait_merging_threads()
        del self.w

    def open(self):
        self.index = self.t.Index.open(self.path)
        self.searcher = self.index.searcher()

    def handle(self):
        return self.searcher

    def query(self, kind, terms):
        Q = self.t.Query
        qs = [Q.term_query(self.schema, "body", t) for t in terms]
        if kind == "term":
            return qs[0]
        occur = self.t.Occur.Must if kind == "and2" else self.t.Occur.Should
        return Q.boolean_query([(occur, q) for q in qs])

    def top10(self, s, query, fetch):
        hits = s.search(query, 10, count=False).hits
        if fetch:
            return [s.doc(a)["id"][0] for _, a in hits]
        return hits

    def count(self, s, query):
        # A limit of 0 is refused; the top-1 it keeps costs one heap slot.
        return s.search(query, 1, count=True).count

    def size(self):
        live = None
        try:
            with open(os.path.join(self.path, "meta.json")) as f:
                meta = json.load(f)
            ids = {s["segment_id"].replace("-", "") for s in meta["segments"]}
            live = sum(os.path.getsize(os.path.join(self.path, n)) for n in os.listdir(self.path)
                       if n.split(".")[0] in ids)
            segments = len(ids)
        except (OSError, KeyError, ValueError):
            segments = None
        return dir_size(self.path), live, segments


class Fts5:
    name = "sqlite-fts5"
    threaded = False

    def __init__(self, path):
        self.path = path + ".sqlite"

    def create(self, threads):
        self.db = sqlite3.connect(self.path)
        self.db.execute(
            "CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, title, body, "
            "tokenize = 'unicode61 remove_diacritics 0')"
        )

    def add(self, docs):
        self.db.executemany("INSERT INTO docs(id, title, body) VALUES (?, ?, ?)",
                            ((d["_id"], d["title"], d["body"]) for d in docs))
        self.db.commit()

    def close_writer(self):
        self.db.close()

    def one_segment(self):
        db = sqlite3.connect(self.path)
        db.execute("INSERT INTO docs(docs) VALUES('optimize')")
        db.commit()
        db.execute("VACUUM")
        db.close()

    def open(self):
        self.local = threading.local()

    def handle(self):
        # A connection serialises its statements: one per thread.
        if not hasattr(self.local, "db"):
            self.local.db = sqlite3.connect(self.path, check_same_thread=False)
        return self.local.db

    def query(self, kind, terms):
        op = " AND " if kind == "and2" else " OR "
        return "body: (" + op.join(f'"{t}"' for t in terms) + ")"

    def top10(self, db, match, fetch):
        col = "id" if fetch else "rowid"
        sql = f"SELECT {col} FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 10"
        return [r[0] for r in db.execute(sql, (match,))]

    def count(self, db, match):
        return db.execute("SELECT count(*) FROM docs WHERE docs MATCH ?", (match,)).fetchone()[0]

    def size(self):
        db = sqlite3.connect(self.path)
        page, pages, free = (db.execute(f"PRAGMA {p}").fetchone()[0]
                             for p in ("page_size", "page_count", "freelist_count"))
        db.close()
        return os.path.getsize(self.path), page * (pages - free), None


class Xapian:
    name = "xapian"
    threaded = False

    def __init__(self, path):
        if "/usr/lib/python3/dist-packages" not in sys.path:
            sys.path.append("/usr/lib/python3/dist-packages")
        import xapian

        self.x = xapian
        self.path = path + ".xapian"

    def create(self, threads):
        self.db = self.x.WritableDatabase(self.path, self.x.DB_CREATE_OR_OVERWRITE)

    def add(self, docs):
        x = self.x
        for d in docs:
            doc = x.Document()
            pos = 1
            for prefix, field in (("S", "title"), ("", "body")):
                for t in tokens(d[field]):
                    if len(t) < 200:
                        doc.add_posting(prefix + t, pos)
                    pos += 1
                pos += 100
            doc.set_data(d["_id"])
            self.db.add_document(doc)
        self.db.commit()

    def close_writer(self):
        self.db.close()

    def one_segment(self):
        pass

    def open(self):
        self.local = threading.local()

    def handle(self):
        # A Database is not safe to share between threads: one per thread.
        if not hasattr(self.local, "enq"):
            db = self.x.Database(self.path)
            self.local.db, self.local.enq = db, self.x.Enquire(db)
        return self.local

    def query(self, kind, terms):
        op = self.x.Query.OP_AND if kind == "and2" else self.x.Query.OP_OR
        return self.x.Query(op, terms)

    def top10(self, h, query, fetch):
        h.enq.set_query(query)
        mset = h.enq.get_mset(0, 10)
        if fetch:
            return [m.document.get_data().decode() for m in mset]
        return [m.docid for m in mset]

    def count(self, h, query):
        h.enq.set_query(query)
        n = h.db.get_doccount()
        return h.enq.get_mset(0, 0, n).get_matches_estimated()

    def size(self):
        return dir_size(self.path), None, None


class KestBefore(Kest):
    """Another kest build (--before): its children import kest from that
    build's PYTHONPATH, so the two builds never share a process."""

    name = "kest-before"


ENGINES = {c.name: c for c in (Kest, KestBefore, Tantivy, Fts5, Xapian)}


def available_engines(names):
    out = []
    for name in names:
        try:
            ENGINES[name](os.path.join(tempfile.gettempdir(), "probe"))
            out.append(name)
        except ImportError as e:
            print(f"{name}: skipped ({e})")
    return out


# --- child phases (each in a process of its own) -----------------------------------------------


def child_load(a):
    """Loads the corpus in commits of a.batch documents (0: one commit) and
    reports docs/s over the window ending at 10%, 50% and 100% of the load."""
    docs = load_docs(a.corpus_file, a.docs)
    if a.load_docs:
        docs = docs[: a.load_docs]
    mb = sum(len(d["title"]) + len(d["body"]) for d in docs) / 1e6
    base = reset_peak_rss()
    eng = ENGINES[a.engine](a.index_path)
    eng.create(a.threads)
    n = len(docs)
    batch = a.batch or n
    marks = {p: max(batch, round(n * p / 100)) for p in (10, 50, 100)}
    window = max(batch, round(n * 0.05))
    stamps = [(0, 0.0)]
    t0 = time.perf_counter()
    for start in range(0, n, batch):
        eng.add(docs[start:start + batch])
        stamps.append((min(n, start + batch), time.perf_counter() - t0))
    eng.close_writer()
    total = time.perf_counter() - t0
    rates = {}
    for p, at in marks.items():
        end = next(s for s in stamps if s[0] >= at)
        begin = max((s for s in stamps if s[0] <= end[0] - window), key=lambda s: s[0])
        rates[str(p)] = (end[0] - begin[0]) / max(end[1] - begin[1], 1e-9)
    file_bytes, live, segments = eng.size()
    return {"docs": n, "seconds": total, "docs_per_s": n / total, "mb_per_s": mb / total,
            "rate_at": rates, "peak_rss": peak_rss() - base, "file_bytes": file_bytes,
            "live_bytes": live, "segments": segments}


def child_prepare(a):
    """The query phase's index: all documents, merged to one segment."""
    docs = load_docs(a.corpus_file, a.docs)
    eng = ENGINES[a.engine](a.index_path)
    t0 = time.perf_counter()
    if a.engine == "tantivy":
        # tantivy's Python API has no forced merge: one writer thread with a
        # heap the corpus fits in writes one segment.
        eng.create(1, heap=min(4_000_000_000, max(200_000_000, 8 * sum(len(d["body"]) for d in docs))))
    else:
        eng.create(0)
    eng.add(docs)
    eng.close_writer()
    if hasattr(eng, "one_segment"):
        eng.one_segment()
    file_bytes, live, segments = eng.size()
    if a.engine == "tantivy":
        eng.open()
        segments = eng.searcher.num_segments
    return {"seconds": time.perf_counter() - t0, "file_bytes": file_bytes, "live_bytes": live,
            "segments": segments}


def child_open(a):
    """Open + the first query (term, top 10, ids), with the memory it took."""
    eng = ENGINES[a.engine](a.index_path)
    q = eng.query("term", [a.first_term])
    base = reset_peak_rss()
    t0 = time.perf_counter()
    eng.open()
    ids = eng.top10(eng.handle(), q, True)
    elapsed = time.perf_counter() - t0
    return {"seconds": elapsed, "rss": _status("VmRSS") - base, "peak_rss": peak_rss() - base,
            "hits": len(ids)}


def child_latency(a):
    """Single-thread latency per query class; engines take turns per repeat."""
    queries = json.loads(open(a.queries_file).read())
    engines = []
    for name in a.engine.split(","):
        eng = ENGINES[name](os.path.join(a.workdir, name))
        eng.open()
        prepared = {c: [eng.query("or2" if c == "count" else c, q) for q in queries[c]] for c in CLASSES}
        engines.append((eng, prepared))
    out = {e.name: {} for e, _ in engines}
    ran = {e.name: {} for e, _ in engines}
    for _ in range(a.repeats):
        for eng, prepared in engines:
            h = eng.handle()
            for c in CLASSES:
                for fetch in ((False,) if c == "count" else (False, True)):
                    key = c if c == "count" else f"{c}_{'fetch' if fetch else 'nofetch'}"
                    run = (lambda q: eng.count(h, q)) if c == "count" else (lambda q: eng.top10(h, q, fetch))
                    run(prepared[c][0])  # warm
                    # An engine far slower than the others runs a prefix of
                    # the class's queries within the budget, not all of them.
                    budget = 10 * a.seconds
                    t0 = time.perf_counter()
                    done = 0
                    for q in prepared[c]:
                        run(q)
                        done += 1
                        if time.perf_counter() - t0 > budget:
                            break
                    out[eng.name].setdefault(key, []).append(1000 * (time.perf_counter() - t0) / done)
                    ran[eng.name][key] = min(ran[eng.name].get(key, done), done)
    counts = {}
    for eng, prepared in engines:
        counts[eng.name] = [eng.count(eng.handle(), q) for q in prepared["count"][:20]]
    return {"ms": out, "counts": counts, "queries_run": ran}


def child_throughput(a):
    """Queries/s of Python threads sharing one open index (term, or2, and2 mixed)."""
    queries = json.loads(open(a.queries_file).read())
    eng = ENGINES[a.engine](a.index_path)
    eng.open()
    specs = [(c, q) for c in ("term", "or2", "and2") for q in queries[c]]
    random.Random(3).shuffle(specs)
    out = {}
    for fetch in (False, True):
        for n in (1, 2, 4, 8):
            stop = threading.Event()
            barrier = threading.Barrier(n + 1)
            done = [0] * n

            def worker(i):
                h = eng.handle()
                # Each thread builds its own query objects: Xapian counts a
                # query's references without atomics, and threads sharing
                # one crashed the child now and then (SIGSEGV).
                mix = [eng.query(c, q) for c, q in specs]
                eng.top10(h, mix[0], fetch)
                barrier.wait()
                k = i
                while not stop.is_set():
                    eng.top10(h, mix[k % len(mix)], fetch)
                    k += n
                    done[i] += 1

            threads = [threading.Thread(target=worker, args=(i,)) for i in range(n)]
            for t in threads:
                t.start()
            barrier.wait()
            t0 = time.perf_counter()
            time.sleep(a.seconds)
            stop.set()
            for t in threads:
                t.join()
            out[f"{'fetch' if fetch else 'nofetch'}_{n}"] = sum(done) / (time.perf_counter() - t0)
    return out


CHILD = {"load": child_load, "prepare": child_prepare, "open": child_open,
         "latency": child_latency, "throughput": child_throughput}


def child_main(a):
    result = CHILD[a.child](a)
    sys.stdout.write("RESULT " + json.dumps(result) + "\n")


# --- driver --------------------------------------------------------------------------------


class Runner:
    def __init__(self, args, corpus_file, workdir, queries_file, first_term):
        self.args, self.corpus_file, self.workdir = args, corpus_file, workdir
        self.queries_file, self.first_term = queries_file, first_term
        self.child_seconds = {}

    def child(self, phase, engine, index_path=None, **kw):
        cmd = [sys.executable, os.path.abspath(__file__), "--child", phase, "--engine", engine,
               "--corpus-file", self.corpus_file, "--workdir", self.workdir,
               "--queries-file", self.queries_file, "--first-term", self.first_term,
               "--repeats", str(self.args.repeats), "--seconds", str(self.args.seconds),
               "--index-path", index_path or os.path.join(self.workdir, engine)]
        if self.args.docs:
            cmd += ["--docs", str(self.args.docs)]
        for k, v in kw.items():
            cmd += [f"--{k.replace('_', '-')}", str(v)]
        env = None
        if engine == KestBefore.name:
            env = dict(os.environ, PYTHONPATH=self.args.before)
        t0 = time.perf_counter()
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
        self.child_seconds.setdefault(phase, 0.0)
        self.child_seconds[phase] += time.perf_counter() - t0
        for line in proc.stdout.splitlines():
            if line.startswith("RESULT "):
                return json.loads(line[7:])
        # A signal leaves no traceback: the exit status is then all there is.
        raise RuntimeError(f"{phase} {engine} failed (exit status {proc.returncode}):\n"
                           f"{proc.stderr[-3000:]}")


def latency(r, engines, repeats):
    """The latency phase: one child for all engines, taking turns per repeat;
    another kest build cannot share that process, so with one the builds'
    children alternate a repeat at a time instead. Each such child runs two
    repeats and keeps the second, so that every repeat is of a process that
    has used its lists once, as the median of a single child's repeats is."""
    if KestBefore.name not in engines:
        return r.child("latency", ",".join(engines))
    groups = [",".join(e for e in engines if e != KestBefore.name), KestBefore.name]
    out = {"ms": {}, "counts": {}, "queries_run": {}}
    for rep in range(repeats):
        for g in groups if rep % 2 == 0 else reversed(groups):
            part = r.child("latency", g, repeats=2)
            for e, per in part["ms"].items():
                for k, v in per.items():
                    out["ms"].setdefault(e, {}).setdefault(k, []).append(v[-1])
            out["counts"].update(part["counts"])
            for e, per in part["queries_run"].items():
                mine = out["queries_run"].setdefault(e, {})
                for k, n in per.items():
                    mine[k] = min(mine.get(k, n), n)
    return out


def summary(values):
    return {"min": min(values), "median": statistics.median(values), "runs": values}


def run_loads(r, engines, n_docs, log):
    a = r.args
    plans = [("bulk", 0, None), ("commit10k", 10_000, None),
             ("commit1k", 1_000, min(n_docs, a.commit1k_docs))]
    if a.smoke:
        plans = [("bulk", 0, None), ("commit10k", 500, None), ("commit1k", 250, None)]
    out = {}
    for rep in range(a.load_repeats):
        for phase, batch, limit in plans:
            for threads in ("default", "1"):
                for name in engines:
                    if threads == "1" and not ENGINES[name].threaded:
                        continue  # single-threaded anyway: the default row is the one-thread row
                    path = os.path.join(r.workdir, f"load-{name}")
                    res = r.child("load", name, index_path=path, batch=batch, load_docs=limit or 0,
                                  threads=1 if threads == "1" else 0)
                    for suffix in (".kest", ".tantivy", ".sqlite", ".xapian"):
                        shutil.rmtree(path + suffix, ignore_errors=True)
                        if os.path.isfile(path + suffix):
                            os.remove(path + suffix)
                    out.setdefault(phase, {}).setdefault(threads, {}).setdefault(name, []).append(res)
                    log(f"  {phase:<9} threads={threads:<7} {name:<12} {res['docs_per_s']:>10,.0f} docs/s"
                        f"  peak RSS {res['peak_rss'] / 2**20:,.0f} MiB  segments {res['segments']}")
    return out


def fmt_ms(v):
    return f"{v:.3f}" if v < 10 else f"{v:.1f}"


def report(res, engines, log):
    """The ratio table: kest's figure over each peer's (or the inverse where
    noted), so >1 favours kest for rates, <1 favours kest for times."""
    peers = [e for e in engines if e != "kest"]
    rows = []

    def row(label, get, better):
        vals = {}
        for e in engines:
            try:
                vals[e] = get(e)
            except (KeyError, TypeError, IndexError):
                vals[e] = None
        rows.append((label, vals, better))

    loads = res.get("loads", {})
    for phase in ("bulk", "commit10k", "commit1k"):
        for threads in ("default", "1"):
            def rate(e, phase=phase, threads=threads, p=None):
                runs = loads[phase][threads if ENGINES[e].threaded else "default"][e]
                vals = [x["docs_per_s"] if p is None else x["rate_at"][p] for x in runs]
                return statistics.median(vals)
            if phase == "bulk":
                row(f"bulk load docs/s (threads {threads})", rate, "high")
            else:
                for p in ("10", "50", "100"):
                    row(f"{phase} docs/s at {p}% (threads {threads})",
                        lambda e, rate=rate, p=p: rate(e, p=p), "high")
    for phase in ("bulk", "commit1k"):
        row(f"{phase}: peak RSS MiB (threads default)",
            lambda e, phase=phase: min(x["peak_rss"] for x in loads[phase]["default"][e]) / 2**20, "low")
        row(f"{phase}: file MB", lambda e, phase=phase: loads[phase]["default"][e][0]["file_bytes"] / 1e6, "low")
        row(f"{phase}: live MB", lambda e, phase=phase: loads[phase]["default"][e][0]["live_bytes"] / 1e6, "low")
        row(f"{phase}: segments", lambda e, phase=phase: loads[phase]["default"][e][0]["segments"], "info")
    row("query index: segments", lambda e: res["prepare"][e]["segments"], "info")
    row("query index: file MB", lambda e: res["prepare"][e]["file_bytes"] / 1e6, "low")
    row("open + first query ms (min)", lambda e: res["open"][e]["seconds"]["min"] * 1000, "low")
    row("open + first query ms (median)", lambda e: res["open"][e]["seconds"]["median"] * 1000, "low")
    row("open + first query RSS MiB", lambda e: res["open"][e]["rss"]["median"] / 2**20, "low")
    for c in TOP10:
        for f in ("nofetch", "fetch"):
            row(f"{c} top-10 {f} ms (min)", lambda e, c=c, f=f: res["latency"][e][f"{c}_{f}"]["min"], "low")
            row(f"{c} top-10 {f} ms (median)", lambda e, c=c, f=f: res["latency"][e][f"{c}_{f}"]["median"], "low")
    row("exhaustive count ms (min)", lambda e: res["latency"][e]["count"]["min"], "low")
    row("exhaustive count ms (median)", lambda e: res["latency"][e]["count"]["median"], "low")
    for f in ("nofetch", "fetch"):
        for n in (1, 2, 4, 8):
            row(f"throughput {f} {n} threads q/s", lambda e, f=f, n=n: res["throughput"][e][f"{f}_{n}"]["median"], "high")

    w = 44
    header = f"{'':<{w}}" + "".join(f"{e:>13}" for e in engines) + "".join(f"{'kest/' + p[:7]:>14}" for p in peers)
    log(header)
    table = []
    for label, vals, better in rows:
        line = f"{label:<{w}}"
        for e in engines:
            v = vals[e]
            line += f"{'-':>13}" if v is None else f"{(fmt_ms(v) if 'ms' in label.split() else f'{v:,.0f}'):>13}"
        ratios = {}
        for p in peers:
            k, v = vals.get("kest"), vals.get(p)
            ratio = k / v if k is not None and v else None
            ratios[p] = ratio
            line += f"{'-':>14}" if ratio is None or better == "info" else f"{ratio:>14.2f}"
        table.append({"row": label, "values": vals, "better": better, "kest_over_peer": ratios})
        log(line)
    log("ratios: kest/peer; rates (docs/s, q/s): >1 favours kest; times and sizes: <1 favours kest")
    return table


def targets(res, log):
    """The performance targets, as ratios to tantivy (reported, not asserted)."""
    if "tantivy" not in res.get("engines", []):
        return {}
    loads, t = res["loads"], {}

    def rate(phase, p, e):
        return statistics.median(x["rate_at"][p] for x in loads[phase]["default"][e])

    for phase in ("commit10k", "commit1k"):
        t[f"{phase} docs/s vs tantivy (>= 1 at each point)"] = [
            round(rate(phase, p, "kest") / rate(phase, p, "tantivy"), 2) for p in ("10", "50", "100")]
        t[f"{phase} kest 10%/100% rate (<= 2: flat)"] = round(rate(phase, "10", "kest") / rate(phase, "100", "kest"), 2)
    o = res["open"]
    t["open + first query time vs tantivy (<= 2)"] = round(o["kest"]["seconds"]["median"] / o["tantivy"]["seconds"]["median"], 2)
    t["open + first query RSS vs tantivy (<= 2)"] = round(o["kest"]["rss"]["median"] / max(o["tantivy"]["rss"]["median"], 1), 2)
    tp = res["throughput"]
    t["8-thread no-fetch q/s vs tantivy (>= 1)"] = round(tp["kest"]["nofetch_8"]["median"] / tp["tantivy"]["nofetch_8"]["median"], 2)
    lat = res["latency"]
    for c in TOP10:
        for f in ("nofetch", "fetch"):
            t[f"{c} {f} latency vs tantivy (<= 1)"] = round(lat["kest"][f"{c}_{f}"]["median"] / lat["tantivy"][f"{c}_{f}"]["median"], 2)
    log("\ntargets (kest/tantivy, this run):")
    for k, v in t.items():
        log(f"  {k}: {v}")
    return t


def render(res, log):
    """The tables of a finished run (also for --report on a saved run)."""
    engines = res["engines"]
    res["table"] = report(res, engines, log)
    counts = res.get("counts", {})
    if counts:
        agree = len({tuple(v) for v in counts.values()}) == 1
        log(f"\nexhaustive counts agree across engines: {agree}")
        if not agree and "kest" in counts:
            # The tokenizers differ at the edges: Unicode word boundaries keep
            # "github.com" and "foo_bar" whole where others split them.
            k = counts["kest"]
            for e, v in counts.items():
                if e == "kest":
                    continue
                devs = [(b - a) / max(a, 1) for a, b in zip(k, v)]
                log(f"  {e} vs kest: median difference {100 * statistics.median(devs):+.1f}%, "
                    f"largest {100 * max(devs, key=abs):+.1f}%")
    for e, per_class in res.get("queries_run", {}).items():
        short = {k: n for k, n in per_class.items() if n < res.get("queries", n + 1)}
        if short:
            log(f"  {e} ran only the first queries of a class within the time budget: {short}")
    res["targets"] = targets(res, log) if "kest" in engines else {}


def overlap_check(docs, queries, workdir, log):
    """kest's top 10 against a brute-force BM25 over the same body tokens."""
    brute = BruteBm25(docs)
    eng = Kest(os.path.join(workdir, "kest"))
    eng.open()
    h = eng.handle()
    overlap = []
    for c, req in (("term", False), ("or2", False), ("and2", True)):
        for q in queries[c][:50]:
            want = brute.top10(q, req)
            got = eng.top10(h, eng.query(c, q), True)
            if want:
                overlap.append(len(set(want) & set(got)) / len(want))
    value = statistics.mean(overlap) if overlap else None
    if value is not None:
        log(f"\nkest top-10 overlap with brute-force BM25: {100 * value:.1f}%")
    return value


class BruteBm25:
    """BM25 (k1 1.2, b 0.75) over the body's tokens; the reference for overlap@10."""

    def __init__(self, docs):
        self.ids = [d["_id"] for d in docs]
        self.tf, self.df, self.lengths = [], {}, []
        for d in docs:
            counts = {}
            for t in tokens(d["body"]):
                counts[t] = counts.get(t, 0) + 1
            self.tf.append(counts)
            self.lengths.append(sum(counts.values()))
            for t in counts:
                self.df[t] = self.df.get(t, 0) + 1
        self.avgdl = sum(self.lengths) / len(self.lengths)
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", choices=("real", "wordnet"), default="real")
    ap.add_argument("--smoke", action="store_true", help="tiny WordNet corpus: checks the bench still runs")
    ap.add_argument("--docs", type=int, default=None, help="use the first N documents of the corpus")
    ap.add_argument("--commit1k-docs", type=int, default=500_000, help="documents loaded in 1k commits")
    ap.add_argument("--queries", type=int, default=200, help="queries per class")
    ap.add_argument("--repeats", type=int, default=5, help="repeats of the open, query and throughput rows")
    ap.add_argument("--load-repeats", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=2.0, help="duration of one throughput measurement")
    ap.add_argument("--engines", default="kest,tantivy,sqlite-fts5,xapian")
    ap.add_argument("--before", metavar="PYTHONPATH",
                    help="another kest build (its PYTHONPATH) timed beside this one as engine kest-before")
    ap.add_argument("--json", default=os.path.join(HERE, "results", "latest.json"))
    ap.add_argument("--report", metavar="JSON", help="print the tables of a saved run and exit")
    # Internal: one phase of one engine in a subprocess.
    ap.add_argument("--child", help=argparse.SUPPRESS)
    for opt in ("--engine", "--corpus-file", "--workdir", "--queries-file", "--first-term", "--index-path"):
        ap.add_argument(opt, help=argparse.SUPPRESS)
    for opt in ("--batch", "--load-docs", "--threads"):
        ap.add_argument(opt, type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child_main(args)
    if args.report:
        with open(args.report) as f:
            render(json.load(f), print)
        return

    started = time.time()
    lines = []

    def log(s=""):
        print(s, flush=True)
        lines.append(s)

    if args.smoke:
        args.corpus, args.docs = "wordnet", 1000
        args.queries, args.repeats, args.seconds = 20, 1, 0.05
    workdir = tempfile.mkdtemp(prefix="kest-bench-")
    try:
        if args.corpus == "wordnet":
            if not wordnet_corpus.available():
                sys.exit("WordNet data not found (Debian package wordnet-base)")
            corpus_file = os.path.join(workdir, "wordnet.jsonl")
            wordnet_jsonl(corpus_file, args.docs)
        else:
            corpus_file = os.path.abspath(real_corpus.DEFAULT_PATH)
            real_corpus.ensure(corpus_file)
        docs = load_docs(corpus_file, args.docs)
        mb = sum(len(d["title"]) + len(d["body"]) for d in docs) / 1e6
        queries = make_queries(docs, args.queries)
        queries_file = os.path.join(workdir, "queries.json")
        with open(queries_file, "w") as f:
            json.dump(queries, f)
        names = args.engines.split(",")
        if args.before:
            names = [n for n in names if n != KestBefore.name]
            names.insert(names.index("kest") + 1 if "kest" in names else 0, KestBefore.name)
        engines = available_engines(names)
        log(f"corpus: {args.corpus}, {len(docs):,} documents, {mb:.1f} MB of title and body text; "
            f"{args.queries} queries per class; {args.repeats} repeats")
        log(f"machine: {os.cpu_count()} cores, {platform.machine()}, Python {platform.python_version()}")
        r = Runner(args, corpus_file, workdir, queries_file, queries["term"][0][0])
        n_docs = len(docs)
        small = n_docs <= 150_000
        if not small:
            del docs

        res = {"corpus": args.corpus, "docs": n_docs, "mb": mb, "engines": engines,
               "queries": args.queries}
        log("\nloading (each run in its own process)")
        res["loads"] = run_loads(r, engines, n_docs, log)
        save(args.json, res)  # a later phase failing at scale keeps what was measured

        log("\nquery indexes (one segment where the engine merges)")
        res["prepare"] = {}
        for name in engines:
            res["prepare"][name] = r.child("prepare", name)
            log(f"  {name:<12} {res['prepare'][name]}")

        opens, tps = {}, {}
        for _ in range(args.repeats):
            for name in engines:
                o = r.child("open", name)
                for k in ("seconds", "rss", "peak_rss"):
                    opens.setdefault(name, {}).setdefault(k, []).append(o[k])
        res["open"] = {e: {k: summary(v) for k, v in d.items()} for e, d in opens.items()}

        lat = latency(r, engines, args.repeats)
        res["latency"] = {e: {k: summary(v) for k, v in d.items()} for e, d in lat["ms"].items()}
        res["counts"] = lat["counts"]

        for _ in range(max(1, min(args.repeats, 3))):
            for name in engines:
                t = r.child("throughput", name)
                for k, v in t.items():
                    tps.setdefault(name, {}).setdefault(k, []).append(v)
        res["throughput"] = {e: {k: summary(v) for k, v in d.items()} for e, d in tps.items()}

        res["queries_run"] = lat["queries_run"]
        log("")
        render(res, log)
        if "kest" in engines and small:
            res["overlap_at_10"] = overlap_check(docs, queries, workdir, log)
        log(f"\nbench took {(time.time() - started) / 60:.1f} min; by phase (s): "
            + ", ".join(f"{k} {v:.0f}" for k, v in r.child_seconds.items()))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    save(args.json, res)


def save(path, res):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        json.dump(res, f, indent=2)


if __name__ == "__main__":
    main()
