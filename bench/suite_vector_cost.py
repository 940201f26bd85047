"""What a dense_vector field costs the work that never touches vectors.

Every row compares an index whose documents carry a vector (random normal,
seeded; cosine) with the same documents without the vector field, at several
sizes and dimensions, so that what the vectors add to opening, counting and
committing shows apart from what the text costs. Documents: title and body
from the benchmark corpus (bench/corpus.py's cache, or KEST_BENCH_CORPUS) when
it is there, else synthetic words, and a keyword `tag` (50 values).

Rows, each in fresh processes (time and memory are the process's own):
  open              Index.open alone
  open + term       open, then a term query on the body for the top 10, the
                    hits' ids read
  open + count      open, then count of a term on the keyword
  open + knn        open, then knn k = 10 reading the ids (vector indexes)
  add, first        the first one-document add after open
  add               one-document adds in a handle that has written already:
                    with a vector and, on the vector index, without one
                    (alternating), median and p90 of --commits each
  add + knn         one-document adds with a vector, each followed by a knn
                    (k = 10) in the same handle, which sees the add: steady
                    state (a knn before the first), median and p90 of
                    --commits; "knn after add" is the knn alone
  delete            deletes by id of documents with a vector, after one add
  bulk 1,000        1,000-document bulks (with vectors on the vector index)
and the peak RSS growth (VmHWM over VmRSS before the open) of the process
doing the one-document adds and of the open + knn process. Every write
works on a copy of the built index, so each round starts from the same
state.

Growth rows (group "growth"), once per side in a fresh process on a copy of
the built index: --growth-commits (1,000) one-document adds with a vector,
then the file's length ("file after N adds", "growth over N adds") and its
allocated bytes, st_blocks * 512 ("disk after N adds", "disk growth, N
adds"), and the length's growth over the allocated bytes' ("length / disk
growth": an add that leaves a hole in the file shows here); "written by N
adds" and "most one add wrote" are the bytes the adds passed to write calls
(/proc/self/io wchar: every byte the engine wrote to the file, fsync'd or
not, and nothing else, as the process writes nothing else meanwhile), the
sum and the largest single add's; "longest of N adds" the slowest add.

Bulk rows (group "bulks"), each in a fresh process writing a new index:
  file, ten bulks   the file after ten bulks of size / 10 documents
  file, one bulk    the file after one bulk of the same documents
  ... on disk       the same files' allocated bytes (space a merge gave
                    back as holes is in the length, not on disk)
  load, ten bulks   the time the ten bulks took
  bulk load peak RSS  the peak RSS growth of the ten-bulk load
  bulks + cycles peak RSS  the same process's peak after --cycles one-
                    document adds, each followed by a knn in the same handle
  first knn after open, ten bulks / one bulk  in --first-rounds fresh
                    processes per side on each loaded file as it was before
                    the cycles: open, then a knn (k = 10), the knn's time
  open + knn peak RSS, ten bulks / one bulk  those processes' peak RSS growth
First rows (group "first"), each in a fresh process on a copy of the built
index: open, a one-document add with a vector, then a knn ("first write
after open", "first knn after write" and the bytes that knn read from the
file), and open, a knn, then the add ("first knn after open", "first write
after knn" and the bytes that add read).
Query rows (group "queries"), on the built index, on one thread
(set_num_threads(1)): --queries (1,000) knn queries (k = 10, random normal
vectors from a stream of their own) at num_candidates (ef) 10, 32, 96 and
500. Each side serves from a process of its own, both alive at once, and
they take turns one pass over the queries at a time (as
bench/vector_query_ab.py does on suite_vector.py's embeddings): "knn qps,
ef N" is the best of --query-passes (7) passes, after an untimed one that
gives "knn recall, ef N", the share of the exact top 10 found, the exact
top 10 computed here by brute force (cosine, numpy) on the same vectors,
which the parent makes again from their seeds.
Targets: ten bulks within 1.3x of one bulk; the bulks + cycles process
within 1.5x of the open + knn process's peak on the ten-bulk file; the first
knn after a write reads no graph bytes; the first knn after opening the
ten-bulk file near that of the one-bulk file (both printed as ratios);
recall and queries per second no worse than before.
--groups picks the row groups (default all: open, writes, growth, bulks,
first, queries); at 100k the bulk and first rows of two sides take about
10 min:
    --sizes 100000 --groups bulks,first

Sides: --after (default: the PYTHONPATH this runs with) and --before
(default: $KEST_BENCH_BEFORE; none: the after side alone) are module paths;
--middle NAME=PATH adds a third side between them (an intermediate version),
and the tables then give after / each other side.
Each measurement runs in a subprocess with the side's path, the sides taking
turns (before, after, before, after ...) over --open-rounds rounds of the
open rows and --rounds of the write rows; the tables give both medians and
after / before. The file format may change between versions,
so each side builds and keeps its own indexes under
build/bench-vector-cost/<side>/<hash of the module path>/ (or
$KEST_BENCH_VECTOR_COST_DIR), built once per size, dims and text: a rerun
reuses them unless the extension module's bytes changed since (then they are
rebuilt; --keep-stale keeps them). The built indexes are written by bulks of
10,000 documents with every worker thread and not merged afterwards.

Targets, printed as ratios: open and open + term with vectors over without,
at each size (within 2x), and the one-document add with a vector at the
largest size over the smallest (1M over 10k: within 2x).

Sizes: 10,000 and 100,000 vectors by default (--docs N: the default sizes
below N, and N); --max-vectors 1000000 adds the 1M row. Dims 32 and 128
(--int8 adds a 32-dim int8 index).

Time on this machine (8 cores shared with other builds, load 20 to 80,
the runs pinned to 4 cores with taskset -c 4-7), with the version of the
day. One side's indexes build in about 5 s at 10k (all three), 1.5 min at
100k, and at 1M in 45 s without vectors, 10.5 min with 32-dim vectors
(2.2 GB) and 9 to 14 min with 128-dim ones (5.8 GB), bound by one thread. The default
run (two sides, 10k and 100k) took 53 min: 4 min for 10k, 49 min for 100k,
most of it the one-document commits (0.2 s to 0.7 s each there) of the
write rows and of the file-size row. At 1M a commit takes seconds, so run
that size with fewer of them:
    --sizes 10000,1000000 --dims 32 --rounds 2 --commits 20 --deletes 10
    --bulks 1 --growth-commits 100
(18 min once its indexes are built). --smoke (2,000 vectors, 32
dims, one round) takes about 5 s.
The rows of the one-document vector adds, the bulk loads' peaks and files
and the queries, without the open and write rows:
    --sizes 100000 --dims 128 --groups growth,bulks,first,queries
    --first-rounds 7
    --sizes 1000000 --dims 32 --groups growth,bulks,first,queries
    --first-rounds 7 --growth-commits 1000
With two sides (before and after) on 4 cores at load 12 to 45, the first
took 3.5 min and the same rows at 300,000 x 32 6 min, a third of each the
indexes' builds; the second should take 25 to 45 min.

Usage: python bench/suite_vector_cost.py [--smoke] [--docs N] [--max-vectors N]
       [--before PATH] [--after PATH] [--rounds R] [--commits N] [--growth-commits N]
"""

import argparse
import fcntl
import gc
import hashlib
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus as real_corpus  # noqa: E402
from run import _status as status, reset_peak_rss as reset_peak  # noqa: E402

FORMAT = 1  # bump when the documents, the mappings or the build change
DEFAULT_SIZES = (10_000, 100_000)
FULL_SIZES = (10_000, 100_000, 1_000_000)
SMOKE_SIZE = 2_000
DIMS = (32, 128)
CHUNK = 10_000
TAGS = 50
TERM = "version"  # in about 4% of the corpus's bodies; the synthetic text has it too
COUNT_TAG = "t07"
SEED = 20240611
KNN_K = 10
BULK = 1_000
FILE_BULKS = 10  # the bulk rows load ten bulks of size / 10, and one of size
QUERY_STREAM = 888_888  # the query rows' vectors, a stream no document uses
EFS = (10, 32, 96, 500)  # num_candidates of the query rows


def cache_root():
    return os.path.abspath(os.environ.get("KEST_BENCH_VECTOR_COST_DIR")
                           or os.path.join(HERE, "..", "build", "bench-vector-cost"))


# --- documents ---------------------------------------------------------------------------------


def corpus_file():
    """The corpus when it is already there (it is never built from here:
    that takes minutes), else None for synthetic text."""
    path = os.environ.get("KEST_BENCH_CORPUS", real_corpus.DEFAULT_PATH)
    return os.path.abspath(path) if os.path.exists(path) else None


SYNTH_WORDS = [f"w{i:04d}" for i in range(5000)]


def synthetic_text(i):
    rng = random.Random(i)
    words = [SYNTH_WORDS[min(4999, int(rng.paretovariate(1.1)) - 1)] for _ in range(rng.randint(8, 40))]
    if rng.random() < 0.04:
        words.insert(rng.randrange(len(words)), TERM)
    return " ".join(words[:4]), " ".join(words)


def texts(text):
    """(title, body) of the documents in order, endless: the corpus wraps."""
    i = 0
    while True:
        if text == "synthetic":
            yield synthetic_text(i)
            i += 1
            continue
        with open(corpus_file(), encoding="utf-8") as f:
            for line in f:
                d = json.loads(line)
                yield d["title"], d["body"]


def vector_array(dims, stream, count):
    import numpy as np

    rng = np.random.default_rng([SEED, dims, stream])
    return rng.standard_normal((count, dims), dtype=np.float32)


def vectors(dims, stream, count):
    return vector_array(dims, stream, count).tolist()


def built_vectors(size, dims):
    """The vectors of the built index, row i for document d<i>: child_build's
    chunks, each from its own stream."""
    import numpy as np

    return np.concatenate([vector_array(dims, start // CHUNK, min(CHUNK, size - start))
                           for start in range(0, size, CHUNK)])


def query_vectors(dims, count):
    return vector_array(dims, QUERY_STREAM, count)


def documents(prefix, start, count, dims, source, stream, with_vector=True):
    """Documents prefix<start> ... with text from the iterator `source` and
    vectors from their own random stream."""
    vs = vectors(dims, stream, count) if dims and with_vector else None
    out = []
    for j in range(count):
        title, body = next(source)
        d = {"_id": f"{prefix}{start + j}", "title": title, "body": body,
             "tag": f"t{(start + j) % TAGS:02d}"}
        if vs is not None:
            d["v"] = vs[j]
        out.append(d)
    return out


def mapping(config):
    props = {"title": {"type": "text"}, "body": {"type": "text"}, "tag": {"type": "keyword"}}
    if config["dims"]:
        props["v"] = {"type": "dense_vector", "dims": config["dims"],
                      "quantization": config["quant"]}
    return {"mappings": {"properties": props}}


def configs(args):
    out = [{"name": "no vectors", "dims": 0, "quant": "none"}]
    for d in args.dims:
        out.append({"name": f"{d}-dim", "dims": d, "quant": "none"})
    if args.int8:
        out.append({"name": f"{args.dims[0]}-dim int8", "dims": args.dims[0], "quant": "int8"})
    return out


# --- children: one measurement each, in the side's interpreter path ---------------------------


def percentile(xs, p):
    """Nearest rank."""
    s = sorted(xs)
    return s[max(0, math.ceil(p / 100 * len(s)) - 1)]


def child_info(_):
    import kest

    so = kest._kest.__file__
    with open(so, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return {"kest": os.path.dirname(os.path.abspath(kest.__file__)), "so": so, "so_sha256": digest}


def child_build(a):
    import kest

    idx = kest.Index.create(a["path"], mapping(a["config"]))
    dims, source = a["config"]["dims"], texts(a["text"])
    t0 = time.perf_counter()
    for start in range(0, a["size"], CHUNK):
        n = min(CHUNK, a["size"] - start)
        idx.bulk(documents("d", start, n, dims, source, start // CHUNK))
    seconds = time.perf_counter() - t0
    return {"seconds": seconds, "file_bytes": os.path.getsize(a["path"]),
            "docs": idx.count({"match_all": {}})}


def child_open(a):
    import kest

    kind, dims = a["kind"], a["config"]["dims"]
    if kind == "knn":
        import numpy as np

        qv = np.random.default_rng([SEED, dims, 999_999]).standard_normal(dims).tolist()
        request = {"query": {"knn": {"field": "v", "query_vector": qv, "k": KNN_K}},
                   "_source": False}
    else:
        request = {"query": {"term": {"body": TERM}}, "track_total_hits": False}
    base = reset_peak()
    t0 = time.perf_counter()
    idx = kest.Index.open(a["path"])
    hits = None
    if kind in ("term", "knn"):
        hits = len([h.id for h in idx.search(request, size=10).hits])
    elif kind == "count":
        hits = idx.count({"term": {"tag": COUNT_TAG}})
    ms = 1000 * (time.perf_counter() - t0)
    return {"ms": ms, "rss": status("VmRSS") - base, "peak": status("VmHWM") - base, "hits": hits}


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return 1000 * (time.perf_counter() - t0)


def child_writes(a):
    """First add, then alternating adds with and without a vector, deletes
    and bulks, on a copy of the index."""
    import kest

    dims, size, n = a["config"]["dims"], a["size"], a["commits"]
    # New documents reuse the first texts: their words matter little here.
    source = texts(a["text"])
    with_v = documents("a", size, n + 1, dims, source, 10_000)
    without = documents("b", size, n, dims, source, 0, with_vector=False) if dims else []
    bulks = [documents(f"k{r}-", size, BULK, dims, source, 20_000 + r) for r in range(a["bulks"])]
    victims = random.Random(a["round"]).sample(range(size), a["deletes"])
    gc.collect()
    gc.freeze()
    base = reset_peak()
    idx = kest.Index.open(a["path"])
    out = {"first_add": timed(lambda: idx.add(with_v[0])), "add": [], "add_no_vector": []}
    for j in range(n):
        out["add"].append(timed(lambda: idx.add(with_v[j + 1])))
        if without:
            out["add_no_vector"].append(timed(lambda: idx.add(without[j])))
    out["peak"] = status("VmHWM") - base
    out["delete"] = []
    for v in victims:
        t0 = time.perf_counter()
        if not idx.delete(f"d{v}"):
            raise SystemExit(f"document d{v} not found")
        out["delete"].append(1000 * (time.perf_counter() - t0))
    out["bulk"] = [timed(lambda: idx.bulk(b)) for b in bulks]
    if dims:
        import numpy as np

        qv = np.random.default_rng([SEED, dims, 999_999]).standard_normal(dims).tolist()
        request = {"query": {"knn": {"field": "v", "query_vector": qv, "k": KNN_K}},
                   "_source": False}
        knn = lambda: len([h.id for h in idx.search(request, size=KNN_K).hits])  # noqa: E731
        paired = documents("c", size, n, dims, source, 40_000)
        knn()
        out["add_knn"], out["knn_after_add"] = [], []
        for d in paired:
            t0 = time.perf_counter()
            idx.add(d)
            t1 = time.perf_counter()
            if knn() != KNN_K:
                raise SystemExit("knn found fewer than k documents")
            t2 = time.perf_counter()
            out["add_knn"].append(1000 * (t2 - t0))
            out["knn_after_add"].append(1000 * (t2 - t1))
        out["add_knn_peak"] = status("VmHWM") - base
    return out


def child_growth(a):
    """One-document adds from the built index: the time and the bytes written
    of each, and the file's length and allocated bytes before and after."""
    import kest

    dims, size = a["config"]["dims"], a["size"]
    docs = documents("g", size, a["commits"], dims, texts(a["text"]), 30_000)
    gc.collect()
    gc.freeze()
    before = os.stat(a["path"])
    idx = kest.Index.open(a["path"])
    times, wrote = [], []
    for d in docs:
        w0 = io_counter("wchar")
        times.append(timed(lambda: idx.add(d)))
        wrote.append(io_counter("wchar") - w0)
    after = os.stat(a["path"])
    return {"before": before.st_size, "after": after.st_size,
            "disk_before": before.st_blocks * 512, "disk_after": after.st_blocks * 512,
            "add": times, "wrote": wrote}


def io_counter(name):
    """A counter of /proc/self/io. rchar and wchar count the bytes passed to
    read and write calls, pread and pwrite included (the index file's only
    way in and out), whether or not they reached the disk: write_bytes would
    count dirtied pages instead, once per page until written back, so a page
    rewritten by every add would count once."""
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def read_chars():
    return io_counter("rchar")


def knn_request(dims):
    import numpy as np

    qv = np.random.default_rng([SEED, dims, 999_999]).standard_normal(dims).tolist()
    return {"query": {"knn": {"field": "v", "query_vector": qv, "k": KNN_K}}, "_source": False}


def child_bulks(a):
    """A fresh index loaded by a["bulks"] bulks of size / bulks documents (the
    same documents, vectors and text whatever the count), then, with vectors,
    a["cycles"] one-document adds each followed by a knn in the same handle."""
    import kest

    dims, size, bulks = a["config"]["dims"], a["size"], a["bulks"]
    source = texts(a["text"])
    gc.collect()
    gc.freeze()
    base = reset_peak()
    idx = kest.Index.create(a["path"], mapping(a["config"]))
    per = size // FILE_BULKS
    group = FILE_BULKS // bulks
    t0 = time.perf_counter()
    for b in range(bulks):
        docs = []
        for j in range(b * group, (b + 1) * group):
            docs += documents("d", j * per, per, dims, source, 50_000 + j)
        idx.bulk(docs)
        del docs
    st = os.stat(a["path"])
    # The file's length and the disk it takes: a merge's scratch space, given
    # back as holes, counts in the first only.
    out = {"seconds": time.perf_counter() - t0, "file": st.st_size, "disk": st.st_blocks * 512,
           "load_peak": status("VmHWM") - base}
    if a.get("keep"):
        # The loaded file as it is before the cycles write to it, for the
        # processes that open it next. copyfile goes through sendfile: the
        # bytes do not pass through this process's memory.
        shutil.copyfile(a["path"], a["keep"])
    if dims and a["cycles"]:
        request = knn_request(dims)
        adds = documents("c", size, a["cycles"], dims, source, 60_000)
        for d in adds:
            idx.add(d)
            if len([h.id for h in idx.search(request, size=KNN_K).hits]) != KNN_K:
                raise SystemExit("knn found fewer than k documents")
        out["peak"] = status("VmHWM") - base
    return out


def child_first(a):
    """In a fresh process: open, then a one-document add with a vector and a
    knn, in the order a["order"] names; the time and the bytes read of each."""
    import kest

    dims, size = a["config"]["dims"], a["size"]
    doc = documents("f", size, 1, dims, texts(a["text"]), 70_000)[0]
    request = knn_request(dims)
    base = reset_peak()
    idx = kest.Index.open(a["path"])
    steps = {"add": lambda: idx.add(doc),
             "knn": lambda: len([h.id for h in idx.search(request, size=KNN_K).hits])}
    out = {}
    for step in a["order"]:
        r0 = read_chars()
        out[step + "_ms"] = timed(steps[step])
        out[step + "_read"] = read_chars() - r0
    out["peak"] = status("VmHWM") - base
    return out


def child_queries(a):
    """Serves knn passes on one thread: first the ids found at each ef (for
    recall), then, for each line "<ef>" read, the queries per second of one
    pass over the queries at that ef."""
    import kest

    kest.set_num_threads(1)
    dims = a["config"]["dims"]
    qs = query_vectors(dims, a["queries"]).tolist()
    idx = kest.Index.open(a["path"])

    def run(ef):
        return [[h.id for h in idx.search({"query": {"knn": {
            "field": "v", "query_vector": q, "k": KNN_K, "num_candidates": ef}},
            "_source": False}, size=KNN_K).hits] for q in qs]

    print("IDS " + json.dumps({ef: run(ef) for ef in a["efs"]}), flush=True)
    for line in sys.stdin:
        ef = int(line)
        t0 = time.perf_counter()
        run(ef)
        print(len(qs) / (time.perf_counter() - t0), flush=True)
    return {}


CHILDREN = {"info": child_info, "build": child_build, "open": child_open,
            "writes": child_writes, "growth": child_growth, "bulks": child_bulks,
            "first": child_first, "queries": child_queries}


# --- the parent: sides, cached indexes, rounds -------------------------------------------------


class Side:
    def __init__(self, name, path):
        self.name, self.path = name, path
        self.info = self.run("info", {})
        want = [os.path.realpath(p) for p in path.split(os.pathsep) if p]
        got = os.path.realpath(self.info["kest"])
        if not any(got == p or got.startswith(p + os.sep) for p in want):
            raise SystemExit(f"{name}: kest came from {got}, not from {path}")
        key = hashlib.sha256(os.path.realpath(self.info["so"]).encode()).hexdigest()[:12]
        self.dir = os.path.join(cache_root(), name, key)

    def run(self, what, a):
        env = dict(os.environ, PYTHONPATH=self.path)
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", what,
                               json.dumps(a)], env=env, capture_output=True, text=True)
        if proc.returncode != 0:
            raise SystemExit(f"{self.name} ({self.path}): {what} failed:\n{proc.stderr[-3000:]}")
        line = [x for x in proc.stdout.splitlines() if x.startswith("RESULT ")]
        return json.loads(line[-1][7:])

    def index(self, size, config, text, keep_stale, log):
        """The path of the built index, building it first when missing or
        built by other bytes of the module."""
        os.makedirs(self.dir, exist_ok=True)
        tag = "novec" if not config["dims"] else f"d{config['dims']}-{config['quant']}"
        path = os.path.join(self.dir, f"v{FORMAT}-n{size}-{tag}-{text}.kest")
        stamp = path + ".json"
        with open(os.path.join(self.dir, "lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if os.path.exists(stamp) and os.path.exists(path):
                with open(stamp) as f:
                    built = json.load(f)
                if built["so_sha256"] == self.info["so_sha256"]:
                    return path, built
                if keep_stale:
                    log(f"  note: {self.name} {os.path.basename(path)} was built by an "
                        "earlier build of the module; kept (--keep-stale)")
                    return path, built
                log(f"  {self.name}: the module changed since {os.path.basename(path)} was "
                    "built: rebuilding it")
            tmp = path + ".tmp"
            if os.path.exists(tmp):
                os.remove(tmp)
            log(f"  {self.name}: building {size:,} documents, {config['name']} ...")
            built = self.run("build", {"path": tmp, "size": size, "config": config, "text": text})
            if built["docs"] != size:
                raise SystemExit(f"{self.name}: the built index holds {built['docs']} documents")
            built["so_sha256"] = self.info["so_sha256"]
            os.replace(tmp, path)
            with open(stamp, "w") as f:
                json.dump(built, f)
            log(f"  {self.name}: built in {built['seconds']:.1f} s, "
                f"{built['file_bytes'] / 1e6:.1f} MB")
            return path, built

    def spawn(self, what, a):
        """A child that serves requests on its stdin until it is closed."""
        env = dict(os.environ, PYTHONPATH=self.path)
        return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", what,
                                 json.dumps(a)], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)

    def scratch(self, prefix):
        """A new folder beside the side's indexes, for the caller to remove."""
        # The bulk rows run without a built index, so nothing made the
        # side's folder before them.
        os.makedirs(self.dir, exist_ok=True)
        return tempfile.mkdtemp(prefix=prefix, dir=self.dir)

    def on_copy(self, path, what, a):
        """Runs a write measurement on a fresh copy of the built index."""
        tmpdir = tempfile.mkdtemp(prefix="copy-", dir=self.dir)
        try:
            copy = os.path.join(tmpdir, "index.kest")
            shutil.copyfile(path, copy)
            return self.run(what, dict(a, path=copy))
        finally:
            shutil.rmtree(tmpdir, ignore_errors=True)


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--smoke", action="store_true",
                    help=f"{SMOKE_SIZE:,} vectors, 32 dims, one round, few commits")
    ap.add_argument("--docs", type=int, default=None,
                    help="largest size: the default sizes below it, and it")
    ap.add_argument("--max-vectors", type=int, default=None,
                    help="sizes of 10k, 100k, 1M up to this (1000000: the full run)")
    ap.add_argument("--sizes", default=None, help="comma-separated sizes (overrides the others)")
    ap.add_argument("--dims", default=",".join(map(str, DIMS)))
    ap.add_argument("--int8", action="store_true", help="also a 32-dim int8 index")
    ap.add_argument("--before", default=os.environ.get("KEST_BENCH_BEFORE"),
                    help="module path of the previous version (default $KEST_BENCH_BEFORE)")
    ap.add_argument("--after", default=os.environ.get("PYTHONPATH"),
                    help="module path of the version under test (default $PYTHONPATH)")
    ap.add_argument("--middle", default=None, help="NAME=PATH: a third side between the two")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of the write rows")
    ap.add_argument("--open-rounds", type=int, default=7, help="rounds of the open rows")
    ap.add_argument("--commits", type=int, default=50, help="one-document adds per round")
    ap.add_argument("--deletes", type=int, default=20, help="deletes per round")
    ap.add_argument("--bulks", type=int, default=2, help="1,000-document bulks per round")
    ap.add_argument("--growth-commits", type=int, default=1000)
    ap.add_argument("--cycles", type=int, default=50,
                    help="add + knn cycles after the bulk load of the bulk rows")
    ap.add_argument("--bulk-rounds", type=int, default=1, help="rounds of the bulk rows")
    ap.add_argument("--first-rounds", type=int, default=3,
                    help="rounds of the first knn / write rows, and of the first knn after "
                    "opening the bulk rows' files")
    ap.add_argument("--queries", type=int, default=1000, help="knn queries of the query rows")
    ap.add_argument("--query-passes", type=int, default=7,
                    help="timed passes over the queries at each ef, the sides taking turns "
                    "(the best counts)")
    ap.add_argument("--groups", default=",".join(GROUPS),
                    help="row groups to run: " + ", ".join(GROUPS))
    ap.add_argument("--keep-stale", action="store_true",
                    help="reuse indexes that an earlier build of the module wrote")
    ap.add_argument("--json", default=os.path.join(HERE, "results", "suite_vector_cost.json"))
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("child_args", nargs="?", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        return args
    args.dims = [int(d) for d in args.dims.split(",") if d]
    args.groups = [g for g in args.groups.split(",") if g]
    if set(args.groups) - set(GROUPS):
        raise SystemExit(f"unknown groups: {sorted(set(args.groups) - set(GROUPS))}")
    if args.sizes:
        args.sizes = [int(s) for s in args.sizes.split(",")]
    elif args.smoke:
        args.sizes, args.dims = [SMOKE_SIZE], [32]
        args.rounds, args.open_rounds = 1, 1
        args.commits, args.deletes, args.bulks, args.growth_commits = 5, 3, 1, 20
        args.first_rounds, args.queries, args.query_passes = 1, 200, 1
    elif args.docs:
        args.sizes = [s for s in FULL_SIZES if s < args.docs] + [args.docs]
    elif args.max_vectors:
        args.sizes = [s for s in FULL_SIZES if s <= args.max_vectors]
    else:
        args.sizes = list(DEFAULT_SIZES)
    if not args.after:
        import importlib.util

        spec = importlib.util.find_spec("kest")
        if spec is None:
            raise SystemExit("no kest module: pass --after PATH or set PYTHONPATH")
        args.after = os.path.dirname(os.path.dirname(spec.origin))
    return args


def summary(xs):
    return {"median": statistics.median(xs), "p90": percentile(xs, 90), "min": min(xs),
            "n": len(xs)}


class Table:
    """Rows of (size, config, row) with samples per side."""

    def __init__(self, sides, growth_commits):
        self.sides, self.growth_commits = sides, growth_commits
        self.rows = {}

    def add(self, size, config, row, unit, side, values):
        r = self.rows.setdefault((size, config, row), {"unit": unit, "samples": {}})
        r["samples"].setdefault(side, []).extend(values)

    def value(self, size, config, row, side, stat="median"):
        r = self.rows.get((size, config, row))
        if not r or side not in r["samples"]:
            return None
        return summary(r["samples"][side])[stat]

    def print(self, size, log):
        names = [s.name for s in self.sides]
        head = f"{'row':<38} {'index':<14}" + "".join(f"{n:>12}" for n in names)
        head += "".join(f"{'/' + n:>12}" for n in names[:-1])
        log(f"\n== {size:,} documents: medians (p90 for the one-document rows) ==")
        log(head)
        keys = [k for k in self.rows if k[0] == size]
        order = {row.format(n=self.growth_commits): i for i, row in enumerate(ROW_ORDER)}
        for k in keys:
            order.setdefault(k[2], len(order))
        configs_seen = list(dict.fromkeys(k[1] for k in keys))
        # Row by row, the indexes side by side.
        for sz, config, row in sorted(keys, key=lambda k: (order[k[2]], configs_seen.index(k[1]))):
            r = self.rows[sz, config, row]
            stats = ["median"] + (["p90"] if row in ONE_DOC_ROWS else [])
            for stat in stats:
                vals = [self.value(sz, config, row, n, stat) for n in names]
                label = row + (" p90" if stat == "p90" else "") + f" ({r['unit']})"
                line = f"{label:<38} {config:<14}" + "".join(
                    f"{fmt(v, r['unit']):>12}" for v in vals)
                # The last side over each of the others.
                for other in vals[:-1]:
                    ratio = vals[-1] / other if other and vals[-1] is not None else None
                    line += f"{ratio:>12.2f}" if ratio is not None else f"{'-':>12}"
                log(line)

    def to_json(self):
        return [{"size": k[0], "index": k[1], "row": k[2], "unit": r["unit"],
                 "samples": r["samples"],
                 "summary": {s: summary(v) for s, v in r["samples"].items()}}
                for k, r in self.rows.items()]


GROUPS = ("open", "writes", "growth", "bulks", "first", "queries")
ONE_DOC_ROWS = ("add", "add without vector", "delete", "add + knn", "knn after add")
ROW_ORDER = ("build", "file after build", "open", "open + term", "open + count", "open + knn",
             "open + knn peak RSS", "add, first after open", "add", "add without vector",
             "adds peak RSS", "add + knn", "knn after add", "add + knn peak RSS", "delete",
             f"bulk {BULK:,}", "file after {n} adds", "growth over {n} adds",
             "disk after {n} adds", "disk growth, {n} adds", "length / disk growth",
             "written by {n} adds", "most one add wrote", "longest of {n} adds",
             "file, ten bulks", "file, one bulk",
             "file, ten bulks on disk", "file, one bulk on disk", "load, ten bulks",
             "bulk load peak RSS",
             "bulks + cycles peak RSS", "first knn after open, ten bulks",
             "first knn after open, one bulk", "open + knn peak RSS, ten bulks",
             "open + knn peak RSS, one bulk", "first write after open", "first knn after write",
             "  bytes the knn read", "first knn after open", "first write after knn",
             "  bytes the write read") + tuple(
                 f"knn {what}, ef {ef}" for ef in EFS for what in ("qps", "recall"))


def fmt(v, unit):
    if v is None:
        return "-"
    if unit == "x":
        return f"{v:.3f}"
    if unit in ("ms", "MB"):
        return f"{v:.3f}" if abs(v) < 10 else f"{v:,.1f}"
    return f"{v:,.1f}"


def measure_size(size, sides, args, text, table, log):
    cfgs = configs(args)
    paths = {}
    if set(args.groups) & {"open", "writes", "growth", "first", "queries"}:
        build_indexes(size, sides, cfgs, args, text, table, paths, log)
    if "open" in args.groups:
        open_rows(size, sides, cfgs, args, text, table, paths, log)
    if "writes" in args.groups:
        write_rows(size, sides, cfgs, args, text, table, paths, log)
    if "growth" in args.groups:
        growth_rows(size, sides, cfgs, args, text, table, paths, log)
    if "bulks" in args.groups:
        bulk_rows(size, sides, cfgs, args, text, table, log)
    if "first" in args.groups:
        first_rows(size, sides, cfgs, args, text, table, paths, log)
    if "queries" in args.groups:
        query_rows(size, sides, cfgs, args, text, table, paths, log)
    table.print(size, log)


def bulk_rows(size, sides, cfgs, args, text, table, log):
    """The file after ten bulks against one bulk of the same documents; the
    peak RSS of the process that bulk-loads then adds and searches; then, in
    fresh processes on each loaded file (as it was before the cycles), the
    first knn after the open and the open + knn peak."""
    log(f"  bulk rows: {args.bulk_rounds} rounds, {args.cycles} add + knn cycles, "
        f"{args.first_rounds} first-knn rounds ...")
    for _ in range(args.bulk_rounds):
        for config in cfgs:
            name = config["name"]
            for bulks in (FILE_BULKS, 1):
                label = "ten bulks" if bulks > 1 else "one bulk"
                loaded = {}
                try:
                    for side in sides:
                        scratch = side.scratch("fresh-")
                        path = os.path.join(scratch, "index.kest")
                        loaded[side.name] = (scratch, os.path.join(scratch, "loaded.kest"))
                        r = side.run("bulks", {
                            "path": path, "size": size, "config": config, "text": text,
                            "bulks": bulks, "cycles": args.cycles if bulks > 1 else 0,
                            "keep": loaded[side.name][1] if config["dims"] else None})
                        os.remove(path)
                        table.add(size, name, f"file, {label}", "MB", side.name,
                                  [r["file"] / 1e6])
                        table.add(size, name, f"file, {label} on disk", "MB", side.name,
                                  [r["disk"] / 1e6])
                        if bulks > 1:
                            table.add(size, name, "load, ten bulks", "s", side.name,
                                      [r["seconds"]])
                            table.add(size, name, "bulk load peak RSS", "MiB", side.name,
                                      [r["load_peak"] / 2**20])
                            if "peak" in r:
                                table.add(size, name, "bulks + cycles peak RSS", "MiB",
                                          side.name, [r["peak"] / 2**20])
                    if not config["dims"]:
                        continue
                    for _ in range(args.first_rounds):
                        for side in sides:
                            r = side.run("first", {"path": loaded[side.name][1], "size": size,
                                                   "config": config, "text": text,
                                                   "order": ["knn"]})
                            table.add(size, name, f"first knn after open, {label}", "ms",
                                      side.name, [r["knn_ms"]])
                            table.add(size, name, f"open + knn peak RSS, {label}", "MiB",
                                      side.name, [r["peak"] / 2**20])
                finally:
                    for scratch, _ in loaded.values():
                        shutil.rmtree(scratch, ignore_errors=True)


def first_rows(size, sides, cfgs, args, text, table, paths, log):
    """The first knn after a vector write, and the first vector write after
    a knn, each in a fresh process on a copy of the built index."""
    log(f"  first knn / write rows: {args.first_rounds} rounds ...")
    for _ in range(args.first_rounds):
        for config in cfgs:
            if not config["dims"]:
                continue
            name = config["name"]
            for order in (["add", "knn"], ["knn", "add"]):
                for side in sides:
                    r = side.on_copy(paths[side.name, name], "first", {
                        "size": size, "config": config, "text": text, "order": order})
                    # (row, unit, value) in the order they happened.
                    if order[0] == "add":
                        rows = [("first write after open", "ms", r["add_ms"]),
                                ("first knn after write", "ms", r["knn_ms"]),
                                ("  bytes the knn read", "MB", r["knn_read"] / 1e6)]
                    else:
                        rows = [("first knn after open", "ms", r["knn_ms"]),
                                ("first write after knn", "ms", r["add_ms"]),
                                ("  bytes the write read", "MB", r["add_read"] / 1e6)]
                    for row, unit, value in rows:
                        table.add(size, name, row, unit, side.name, [value])


def build_indexes(size, sides, cfgs, args, text, table, paths, log):
    for config in cfgs:
        for side in sides:
            path, built = side.index(size, config, text, args.keep_stale, log)
            paths[side.name, config["name"]] = path
            table.add(size, config["name"], "build", "s", side.name, [built["seconds"]])
            table.add(size, config["name"], "file after build", "MB", side.name,
                      [built["file_bytes"] / 1e6])


def open_rows(size, sides, cfgs, args, text, table, paths, log):
    log(f"  open rows: {args.open_rounds} rounds ...")
    for _ in range(args.open_rounds):
        for config in cfgs:
            kinds = ["open", "term", "count"] + (["knn"] if config["dims"] else [])
            for kind in kinds:
                for side in sides:
                    r = side.run("open", {"path": paths[side.name, config["name"]],
                                          "kind": kind, "config": config})
                    row = {"open": "open", "term": "open + term", "count": "open + count",
                           "knn": "open + knn"}[kind]
                    table.add(size, config["name"], row, "ms", side.name, [r["ms"]])
                    if kind == "knn":
                        table.add(size, config["name"], "open + knn peak RSS", "MiB",
                                  side.name, [r["peak"] / 2**20])


def write_rows(size, sides, cfgs, args, text, table, paths, log):
    log(f"  write rows: {args.rounds} rounds of {args.commits} adds ...")
    for rnd in range(args.rounds):
        for config in cfgs:
            for side in sides:
                r = side.on_copy(paths[side.name, config["name"]], "writes", {
                    "size": size, "config": config, "text": text, "commits": args.commits,
                    "deletes": args.deletes, "bulks": args.bulks, "round": rnd})
                name = config["name"]
                table.add(size, name, "add, first after open", "ms", side.name, [r["first_add"]])
                table.add(size, name, "add", "ms", side.name, r["add"])
                if r["add_no_vector"]:
                    table.add(size, name, "add without vector", "ms", side.name,
                              r["add_no_vector"])
                table.add(size, name, "adds peak RSS", "MiB", side.name, [r["peak"] / 2**20])
                table.add(size, name, "delete", "ms", side.name, r["delete"])
                if r.get("add_knn"):
                    table.add(size, name, "add + knn", "ms", side.name, r["add_knn"])
                    table.add(size, name, "knn after add", "ms", side.name, r["knn_after_add"])
                    table.add(size, name, "add + knn peak RSS", "MiB", side.name,
                              [r["add_knn_peak"] / 2**20])
                table.add(size, name, f"bulk {BULK:,}", "ms", side.name, r["bulk"])


def growth_rows(size, sides, cfgs, args, text, table, paths, log):
    """--growth-commits one-document adds from the built index, once per side:
    the file's length and allocated bytes after them, what they wrote, the
    most one of them wrote and the longest."""
    n = args.growth_commits
    if not n:
        return
    log(f"  file size after {n} adds ...")
    for config in cfgs:
        for side in sides:
            r = side.on_copy(paths[side.name, config["name"]], "growth", {
                "size": size, "config": config, "text": text, "commits": n})
            name = config["name"]
            grew, disk_grew = r["after"] - r["before"], r["disk_after"] - r["disk_before"]
            for row, unit, value in (
                    (f"file after {n} adds", "MB", r["after"] / 1e6),
                    (f"growth over {n} adds", "MB", grew / 1e6),
                    (f"disk after {n} adds", "MB", r["disk_after"] / 1e6),
                    (f"disk growth, {n} adds", "MB", disk_grew / 1e6),
                    # A hole left by each add shows as a length growing
                    # faster than the allocated bytes.
                    ("length / disk growth", "x", grew / disk_grew if disk_grew > 0 else None),
                    (f"written by {n} adds", "MB", sum(r["wrote"]) / 1e6),
                    ("most one add wrote", "MB", max(r["wrote"]) / 1e6),
                    (f"longest of {n} adds", "ms", max(r["add"]))):
                if value is not None:
                    table.add(size, name, row, unit, side.name, [value])


def query_rows(size, sides, cfgs, args, text, table, paths, log):
    """knn queries per second on one thread and recall against the exact
    top k of the same vectors, at each ef, on the built index. Each side
    serves from a process of its own, all alive at once, and they take
    turns pass by pass, so that a slow stretch of the machine falls on
    every side rather than on one side's whole process."""
    log(f"  query rows: {args.query_passes} passes of {args.queries} queries at ef "
        f"{', '.join(map(str, EFS))}, the sides taking turns ...")
    for config in cfgs:
        dims = config["dims"]
        if not dims:
            continue
        name = config["name"]
        truth = exact_top_k(built_vectors(size, dims), query_vectors(dims, args.queries))
        procs = {}
        try:
            for side in sides:
                procs[side.name] = side.spawn("queries", {
                    "path": paths[side.name, name], "config": config, "queries": args.queries,
                    "efs": list(EFS)})
            for side in sides:
                line = procs[side.name].stdout.readline()
                if not line.startswith("IDS "):
                    raise SystemExit(f"{side.name}: the query process failed")
                for ef, ids in json.loads(line[4:]).items():
                    found = sum(len(want & {int(h[1:]) for h in got})
                                for want, got in zip(truth, ids))
                    table.add(size, name, f"knn recall, ef {ef}", "x", side.name,
                              [found / (KNN_K * len(truth))])
            best = {}
            for p in range(args.query_passes):
                for ef in EFS:
                    # Who goes first changes from pass to pass.
                    for side in (sides if p % 2 == 0 else sides[::-1]):
                        proc = procs[side.name]
                        proc.stdin.write(f"{ef}\n")
                        proc.stdin.flush()
                        line = proc.stdout.readline()
                        if not line:
                            raise SystemExit(f"{side.name}: the query process failed")
                        key = (ef, side.name)
                        best[key] = max(best.get(key, 0.0), float(line))
            for (ef, side_name), qps in best.items():
                table.add(size, name, f"knn qps, ef {ef}", "q/s", side_name, [qps])
        finally:
            for proc in procs.values():
                proc.stdin.close()
                proc.wait()


def exact_top_k(base, queries):
    """The k nearest by cosine of each query, by brute force: sets of row
    numbers. The scores go a few queries at a time, so that 1M rows take
    tens of MB, not a matrix of every query."""
    import numpy as np

    base = base / np.linalg.norm(base, axis=1, keepdims=True)
    queries = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    out = []
    for i in range(0, len(queries), 16):
        scores = queries[i:i + 16] @ base.T
        top = np.argpartition(-scores, KNN_K - 1, axis=1)[:, :KNN_K]
        out += [set(row.tolist()) for row in top]
    return out


def targets(table, args, log):
    """Vectors over no vectors at each size; the largest size over the smallest."""
    out = {}
    vec = [c["name"] for c in configs(args) if c["dims"]]
    log("\ntargets: with vectors / without (open, open + term: within 2x)")
    for side in table.sides:
        for size in args.sizes:
            for row in ("open", "open + term"):
                base = table.value(size, "no vectors", row, side.name)
                cells = []
                for name in vec:
                    v = table.value(size, name, row, side.name)
                    ratio = v / base if v is not None and base else None
                    out[f"{side.name} {size} {row} {name} / no vectors"] = ratio
                    cells.append(f"{name} {ratio:.2f}" if ratio is not None else f"{name} -")
                if base is not None:  # else the open rows did not run
                    log(f"  {side.name:<7} {size:>9,} {row:<12} " + "  ".join(cells))
    log("targets: file after ten bulks / after one bulk (within 1.3x); bulks + cycles process "
        "peak / open + knn peak of the ten-bulk file (within 1.5x); first knn after opening "
        "the ten-bulk file / the one-bulk file")
    for side in table.sides:
        for size in args.sizes:
            cells = []
            for c in configs(args):
                name = c["name"]
                ten = table.value(size, name, "file, ten bulks", side.name)
                one = table.value(size, name, "file, one bulk", side.name)
                if ten is not None and one:
                    out[f"{side.name} {size} {name} ten bulks / one bulk"] = ten / one
                    cells.append(f"{name} files {ten / one:.2f}")
                cyc = table.value(size, name, "bulks + cycles peak RSS", side.name)
                # The same file's open + knn; the built index's when only
                # the open rows measured one.
                knn = (table.value(size, name, "open + knn peak RSS, ten bulks", side.name)
                       or table.value(size, name, "open + knn peak RSS", side.name))
                if cyc is not None and knn:
                    out[f"{side.name} {size} {name} cycles peak / open + knn peak"] = cyc / knn
                    cells.append(f"{name} peaks {cyc / knn:.2f}")
                ten = table.value(size, name, "first knn after open, ten bulks", side.name)
                one = table.value(size, name, "first knn after open, one bulk", side.name)
                if ten is not None and one:
                    out[f"{side.name} {size} {name} first knn ten bulks / one bulk"] = ten / one
                    cells.append(f"{name} first knn {ten / one:.2f}")
            if cells:
                log(f"  {side.name:<7} {size:>9,} " + "  ".join(cells))
    if len(args.sizes) > 1:
        lo, hi = args.sizes[0], args.sizes[-1]
        log(f"targets: one-document add at {hi:,} / at {lo:,} (within 2x)")
        for side in table.sides:
            cells = []
            for name in vec + ["no vectors"]:
                a, b = table.value(hi, name, "add", side.name), table.value(lo, name, "add", side.name)
                ratio = a / b if a is not None and b else None
                out[f"{side.name} add {hi} / {lo} {name}"] = ratio
                cells.append(f"{name} {ratio:.2f}" if ratio is not None else f"{name} -")
            log(f"  {side.name:<7} " + "  ".join(cells))
    return out


def main():
    args = parse_args(sys.argv[1:])
    if args.child:
        print("RESULT " + json.dumps(CHILDREN[args.child](json.loads(args.child_args))))
        return
    started = time.time()
    text = "corpus" if corpus_file() else "synthetic"
    sides = ([Side("before", args.before)] if args.before else [])
    if args.middle:
        name, _, path = args.middle.partition("=")
        sides.append(Side(name, path))
    sides.append(Side("after", args.after))
    log = lambda s="": print(s, flush=True)  # noqa: E731
    log(f"vector cost: sizes {', '.join(f'{s:,}' for s in args.sizes)}; dims "
        f"{', '.join(map(str, args.dims))}{' (+int8)' if args.int8 else ''}; text: {text}; "
        f"{args.open_rounds} open rounds, {args.rounds} write rounds of {args.commits} adds; "
        f"CPUs {len(os.sched_getaffinity(0))} of {os.cpu_count()}, load {os.getloadavg()[0]:.1f}")
    for s in sides:
        log(f"  {s.name}: {s.info['kest']} (indexes in {s.dir})")
    table = Table(sides, args.growth_commits)
    res = {"sizes": args.sizes, "dims": args.dims, "text": text,
           "sides": {s.name: s.info for s in sides}, "rounds": args.rounds,
           "open_rounds": args.open_rounds, "commits": args.commits}
    for size in args.sizes:
        t0 = time.time()
        measure_size(size, sides, args, text, table, log)
        log(f"  ({size:,}: {(time.time() - t0) / 60:.1f} min)")
        res["rows"] = table.to_json()
        save(args.json, res)
    res["targets"] = targets(table, args, log)
    res["minutes"] = (time.time() - started) / 60
    log(f"\nvector cost took {res['minutes']:.1f} min")
    save(args.json, res)


def save(path, res):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        json.dump(res, f, indent=1)


if __name__ == "__main__":
    main()
