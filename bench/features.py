"""Shared indexes and timing for the query-feature suites (bench/suite_*.py).

Every suite compares kest with its peers on the same >= 1M-document corpus as
bench/run.py, plus structured fields derived from each record so that range,
sort, collapse and column queries have something to read:

  source  keyword  where the record came from (5 values)
  cat     keyword  200 values, skewed: cat-000 is the most frequent
  num     integer  uniform in 0..999,999
  rating  float    0..5, three decimals
  day     date     2000-01-01..2025-12-31

The indexes are built once and cached beside the corpus (build/bench-features/
<docs>/), under a lock so that suites started together share one build:
kest (merged to one segment), tantivy (merged to one segment) and SQLite (a
plain table with indexes on num, cat and day, and an FTS5 table whose rowid is
the table's rowid).

    suite = features.Suite("phrase", sys.argv[1:])
    suite.row("two words", {"kest": lambda: ..., "tantivy": lambda: ...})
    suite.report()

A row runs each engine's callable once to warm up, then `--repeats` times with
the engines taking turns, and keeps the minimum and the median wall time.
"""

import argparse
import datetime
import fcntl
import hashlib
import json
import os
import shutil
import sqlite3
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus as real_corpus  # noqa: E402

FORMAT = 3  # bump when the derived fields, the schemas or the kest index format change
SMOKE_DOCS = 20_000
BATCH = 20_000
CATEGORIES = 200
FIRST_DAY = datetime.date(2000, 1, 1)
DAYS = (datetime.date(2025, 12, 31) - FIRST_DAY).days + 1
ENGINES = ("kest", "tantivy", "sqlite-fts5")

KEST_MAPPING = {
    "mappings": {
        "properties": {
            "title": {"type": "text"},
            "body": {"type": "text"},
            "source": {"type": "keyword"},
            "cat": {"type": "keyword"},
            "num": {"type": "integer"},
            "rating": {"type": "float"},
            "day": {"type": "date"},
        }
    }
}


def derive(record):
    """The record with its structured fields, a pure function of its _id."""
    h = int.from_bytes(hashlib.blake2b(record["_id"].encode(), digest_size=8).digest(), "little")
    u = ((h >> 40) & 0xFFFFFF) / float(1 << 24)
    out = dict(record)
    out["cat"] = "cat-%03d" % min(CATEGORIES - 1, int(CATEGORIES * u * u))
    out["num"] = h % 1_000_000
    out["rating"] = ((h >> 20) % 5001) / 1000.0
    out["day"] = (FIRST_DAY + datetime.timedelta(days=(h >> 33) % DAYS)).isoformat()
    return out


def corpus_path():
    return os.environ.get("KEST_BENCH_CORPUS", real_corpus.DEFAULT_PATH)


def records(limit):
    path = corpus_path()
    real_corpus.ensure(path)
    with open(path, encoding="utf-8") as f:
        for i, line in enumerate(f):
            if limit is not None and i >= limit:
                break
            yield derive(json.loads(line))


def batches(limit):
    batch = []
    for r in records(limit):
        batch.append(r)
        if len(batch) == BATCH:
            yield batch
            batch = []
    if batch:
        yield batch


def tantivy_schema(tantivy):
    sb = tantivy.SchemaBuilder()
    sb.add_text_field("id", stored=True, tokenizer_name="raw")
    sb.add_text_field("title")
    sb.add_text_field("body")
    for f in ("source", "cat"):
        sb.add_text_field(f, fast=True, tokenizer_name="raw")
    sb.add_integer_field("num", indexed=True, fast=True)
    sb.add_float_field("rating", indexed=True, fast=True)
    sb.add_date_field("day", indexed=True, fast=True)
    return sb.build()


def build_kest(path, limit):
    import kest

    idx = kest.Index.create(path, KEST_MAPPING)
    for batch in batches(limit):
        idx.bulk(batch)
    idx.admin.force_merge(1)


def build_tantivy(path, limit):
    import tantivy

    os.makedirs(path)
    index = tantivy.Index(tantivy_schema(tantivy), path=path)
    # The Python API has no forced merge: one writer thread with a heap the
    # corpus fits in, and one commit, write one segment.
    size = os.path.getsize(corpus_path())
    if limit:
        size = min(size, limit * 400)
    w = index.writer(heap_size=min(4_000_000_000, max(200_000_000, 8 * size)), num_threads=1)
    for batch in batches(limit):
        for r in batch:
            day = datetime.datetime.fromisoformat(r["day"]).replace(tzinfo=datetime.timezone.utc)
            w.add_document(tantivy.Document(
                id=r["_id"], title=r["title"], body=r["body"], source=r["source"], cat=r["cat"],
                num=r["num"], rating=r["rating"], day=day))
    w.commit()
    w.wait_merging_threads()


def build_sqlite(path, limit):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE docs(rowid INTEGER PRIMARY KEY, id TEXT, source TEXT, cat TEXT, "
               "num INTEGER, rating REAL, day TEXT)")
    db.execute("CREATE VIRTUAL TABLE fts USING fts5(title, body, "
               "tokenize = 'unicode61 remove_diacritics 0')")
    rowid = 0
    for batch in batches(limit):
        rows = []
        for r in batch:
            rowid += 1
            rows.append((rowid, r))
        db.executemany("INSERT INTO docs VALUES (?, ?, ?, ?, ?, ?, ?)",
                       ((i, r["_id"], r["source"], r["cat"], r["num"], r["rating"], r["day"])
                        for i, r in rows))
        db.executemany("INSERT INTO fts(rowid, title, body) VALUES (?, ?, ?)",
                       ((i, r["title"], r["body"]) for i, r in rows))
        db.commit()
    for col in ("num", "cat", "day"):
        db.execute(f"CREATE INDEX docs_{col} ON docs({col})")
    db.execute("INSERT INTO fts(fts) VALUES ('optimize')")
    db.commit()
    db.close()


def build_duckdb(path, limit):
    """Table docs(rowid, source, cat, num, rating, day DATE): the structured
    fields only (DuckDB has no full-text index), rowid as in SQLite's docs."""
    import csv

    import duckdb

    staging = path + ".csv"
    with open(staging, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["rowid", "source", "cat", "num", "rating", "day"])
        for i, r in enumerate(records(limit), 1):
            w.writerow([i, r["source"], r["cat"], r["num"], r["rating"], r["day"]])
    con = duckdb.connect(path)
    con.execute("CREATE TABLE docs (rowid BIGINT, source VARCHAR, cat VARCHAR, num INTEGER, "
                "rating DOUBLE, day DATE)")
    con.execute(f"COPY docs FROM '{staging}' (HEADER)")
    con.close()
    os.remove(staging)


BUILDERS = {"kest": ("index.kest", build_kest), "tantivy": ("tantivy", build_tantivy),
            "sqlite-fts5": ("index.sqlite", build_sqlite),
            "duckdb": ("docs.duckdb", build_duckdb)}


def duckdb_connections(suite):
    """Two read-only connections to the shared DuckDB table, one limited to a
    single thread and one with every core, which take the place of the
    suite's engine "duckdb"; (None, None) when its engines leave DuckDB out."""
    if "duckdb" not in suite.engines:
        return None, None
    import duckdb

    path = suite.paths["duckdb"]
    one = duckdb.connect(path, read_only=True)
    one.execute("SET threads TO 1")
    many = duckdb.connect(path, read_only=True)
    many.execute(f"SET threads TO {os.cpu_count() or 1}")
    suite.engines.remove("duckdb")
    suite.engines += ["duckdb-1t", "duckdb"]
    return one, many


def cache_dir(limit):
    root = os.environ.get("KEST_BENCH_FEATURES_DIR")
    if not root:
        root = os.path.join(os.path.dirname(os.path.abspath(corpus_path())), "..", "bench-features")
    return os.path.abspath(os.path.join(root, f"v{FORMAT}-{limit if limit else 'all'}"))


def ensure_indexes(limit, engines):
    """Paths of the cached indexes, building the missing ones under a lock."""
    d = cache_dir(limit)
    os.makedirs(d, exist_ok=True)
    paths = {}
    with open(os.path.join(d, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for e in engines:
            name, build = BUILDERS[e]
            path = os.path.join(d, name)
            done = path + ".done"
            if not os.path.exists(done):
                if os.path.isdir(path):
                    shutil.rmtree(path)
                elif os.path.exists(path):
                    os.remove(path)
                t0 = time.perf_counter()
                print(f"building the {e} index of {limit or 'all'} documents in {d} ...",
                      file=sys.stderr, flush=True)
                build(path, limit)
                with open(done, "w") as f:
                    f.write("%.1f\n" % (time.perf_counter() - t0))
            paths[e] = path
    return paths


class Suite:
    """One suite's engines, rows and report."""

    def __init__(self, name, argv=None, engines=ENGINES):
        ap = argparse.ArgumentParser(prog=f"suite_{name}")
        ap.add_argument("--docs", type=int, default=None, help="first N documents (default all)")
        ap.add_argument("--smoke", action="store_true", help=f"{SMOKE_DOCS} documents, 1 repeat")
        ap.add_argument("--repeats", type=int, default=5)
        ap.add_argument("--engines", default=",".join(engines))
        ap.add_argument("--rows", default="",
                        help="only the rows whose label holds this text (default all)")
        ap.add_argument("--json", default=os.path.join(HERE, "results", f"suite_{name}.json"))
        self.args = ap.parse_args(argv)
        self.name = name
        self.limit = SMOKE_DOCS if self.args.smoke else self.args.docs
        self.repeats = 1 if self.args.smoke else self.args.repeats
        self.engines = [e for e in self.args.engines.split(",") if e]
        self.rows = []
        paths = ensure_indexes(self.limit, self.engines)
        self.paths = paths
        if "kest" in self.engines:
            import kest

            self.kest = kest.Index.open(paths["kest"])
        if "tantivy" in self.engines:
            import tantivy

            self.tantivy_index = tantivy.Index.open(paths["tantivy"])
            self.tantivy_schema = self.tantivy_index.schema
            self.tantivy = self.tantivy_index.searcher()
        if "sqlite-fts5" in self.engines:
            self.sqlite = sqlite3.connect(paths["sqlite-fts5"])
        self.docs = self.kest.count({"match_all": {}}) if "kest" in self.engines else None

    def row(self, label, fns, per=1, check=None):
        """Times fns[engine]() for each engine present; `per` divides the time
        (a callable that runs `per` queries); `check` gets {engine: last result}
        and returns a text when the engines disagree. None when --rows leaves
        the row out."""
        if self.args.rows not in label:
            return None
        fns = {e: f for e, f in fns.items() if e in self.engines}
        last = {e: f() for e, f in fns.items()}
        times = {e: [] for e in fns}
        for _ in range(self.repeats):
            for e, f in fns.items():
                t0 = time.perf_counter()
                last[e] = f()
                times[e].append((time.perf_counter() - t0) * 1000.0 / per)
        note = check(last) if check else None
        r = {"label": label, "ms": {e: {"min": min(t), "median": statistics.median(t)}
                                    for e, t in times.items()}}
        if note:
            r["note"] = note
        self.rows.append(r)
        print(self._line(r), flush=True)
        return last

    def _line(self, r):
        parts = [f"{r['label']:<44}"]
        k = r["ms"].get("kest")
        for e in self.engines:
            m = r["ms"].get(e)
            if m is None:
                parts.append(f"{e} -")
                continue
            s = f"{e} {m['min']:.3f}/{m['median']:.3f} ms"
            if e != "kest" and k and k["min"] > 0:
                s += f" ({m['min'] / k['min']:.2f}x)"
            parts.append(s)
        if r.get("note"):
            parts.append("NOTE " + r["note"])
        return "  ".join(parts)

    def report(self):
        print(f"\n== suite {self.name}: {self.docs} documents; ms min/median per call, "
              "(x) = peer time / kest time, above 1 means kest is faster ==")
        for r in self.rows:
            print(self._line(r))
        os.makedirs(os.path.dirname(self.args.json), exist_ok=True)
        with open(self.args.json, "w") as f:
            json.dump({"suite": self.name, "docs": self.docs, "repeats": self.repeats,
                       "rows": self.rows}, f, indent=1)
