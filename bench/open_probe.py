"""Open + first query, kest beside tantivy, each run in a fresh process.

What a user pays to start answering: open the index, run a term query for
the top 10 and read the hits' ids, with the time and the resident memory
that took (VmRSS growth, peak reset first), as bench/run.py measures it.
Engines are interleaved run by run; min and median are printed.

    python bench/open_probe.py [--dir DIR] [--kest-index PATH] [--term casts] [--repeats 7]

DIR holds index.kest and tantivy/ (default: the features cache the suites
use, found as bench/features.py finds it: KEST_BENCH_FEATURES_DIR, else
beside the corpus that KEST_BENCH_CORPUS names). --kest-index opens another
kest index instead of DIR's, such as one written by the build under test
beside the shared tantivy index; a branch that changes what segments hold
writes its own copy with

    KEST_BENCH_FEATURES_DIR=/tmp/mine PYTHONPATH=<its build>/python \
        python -c "import features; features.ensure_indexes(None, ['kest'])"

(run from bench/) and passes --kest-index /tmp/mine/v3-all/index.kest.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run import _status as status, reset_peak_rss as reset_peak  # noqa: E402


def default_dir():
    import features

    return features.cache_dir(None)


def child(engine, path, term, kest_index):
    if engine == "kest":
        import kest

        query = {"query": {"term": {"body": term}}, "track_total_hits": False}
        base = reset_peak()
        t0 = time.perf_counter()
        idx = kest.Index.open(kest_index or os.path.join(path, "index.kest"))
        ids = [h.id for h in idx.search(query, size=10).hits]
    else:
        import tantivy

        base = reset_peak()
        t0 = time.perf_counter()
        index = tantivy.Index.open(os.path.join(path, "tantivy"))
        searcher = index.searcher()
        q = tantivy.Query.term_query(index.schema, "body", term)
        hits = searcher.search(q, 10, count=False).hits
        ids = [searcher.doc(a)["id"][0] for _, a in hits]
    elapsed = time.perf_counter() - t0
    return {"ms": 1000 * elapsed, "rss": (status("VmRSS") - base) / 2**20,
            "peak": (status("VmHWM") - base) / 2**20, "hits": len(ids)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=None)
    ap.add_argument("--kest-index", default=None)
    ap.add_argument("--term", default="casts")
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--engines", default="kest,tantivy")
    ap.add_argument("--child")
    a = ap.parse_args()
    if a.child:
        print("RESULT " + json.dumps(child(a.child, a.dir, a.term, a.kest_index)))
        return
    if a.dir is None:
        a.dir = default_dir()
    extra = ["--kest-index", a.kest_index] if a.kest_index else []
    runs = {e: [] for e in a.engines.split(",")}
    for _ in range(a.repeats):
        for e in runs:
            out = subprocess.run([sys.executable, __file__, "--child", e, "--dir", a.dir,
                                  "--term", a.term] + extra, capture_output=True, text=True)
            line = [x for x in out.stdout.splitlines() if x.startswith("RESULT ")]
            if not line:
                sys.exit(f"{e} failed:\n{out.stderr[-2000:]}")
            runs[e].append(json.loads(line[0][7:]))
    print(f"open + first query, term {a.term!r}, {a.repeats} fresh processes each "
          f"(load {os.getloadavg()[0]:.1f})")
    print(f"indexes: {a.dir}" + (f", kest {a.kest_index}" if a.kest_index else ""))
    print(f"{'engine':8} {'ms min':>8} {'ms med':>8} {'RSS MiB min':>12} {'med':>7} "
          f"{'peak med':>9}")
    for e, rs in runs.items():
        ms = [r["ms"] for r in rs]
        rss = [r["rss"] for r in rs]
        peak = [r["peak"] for r in rs]
        print(f"{e:8} {min(ms):8.2f} {statistics.median(ms):8.2f} {min(rss):12.1f} "
              f"{statistics.median(rss):7.1f} {statistics.median(peak):9.1f}")


if __name__ == "__main__":
    main()
