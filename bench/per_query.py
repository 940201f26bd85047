"""Per-query time ratios of kest builds, so that a change that speeds some
queries of a class and slows others shows per query, not only in the class
total. The classes: the columns suite's range-filtered AND of two words
(its 100 pairs beside a share of the num column, with or without the exact
total), or one of bench/run.py's search classes (term, or2, and2, or5 top 10
without totals, count) over the same index's body field.

Every build runs in a worker process of its own, pinned with taskset to the
same CPU, and the workers answer one query at a time in turn (build A, then
B, then A ...; the order alternates per round), so that load on the machine
falls on all builds alike. A worker times `--reps` calls of the query in a
row (by default in the thread's CPU time, which leaves out the time other
processes hold the CPU) and keeps the fastest; a query's time on a build is
the fastest over the rounds (or their median, --stat median). Reported per
pair of builds: the median and the worst decile (90th percentile) of the
per-query ratios, how many queries are more than 10% slower or faster, and
the ratio of the class totals.

A build is NAME=DIR, DIR holding the kest package (a PYTHONPATH entry);
NAME=DIR+loop runs that build with bulk scoring off (the scorer loop; needs
a build with test hooks). The first build is the base of every ratio.

    python bench/per_query.py before=/work/before/build/release/python \\
        after=build/release/python --range 1% --rounds 15

Usage: python bench/per_query.py BUILD BUILD... [--class and2-range|term|or2|
       and2|or5|count] [--range 1%|10%|50%|P%] [--total] [--rounds N] [--reps N]
       [--stat min|median] [--clock thread|wall] [--cpu N] [--docs N] [--json PATH]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

RUN_CLASSES = ("term", "or2", "and2", "or5", "count")
RUN_QUERIES = 200  # per class, as bench/run.py asks


def worker(path, loop, clock):
    import time

    import kest

    if loop:
        from kest import _kest

        _kest._test_set_bulk_scoring(False)
    index = kest.Index.open(path)
    now = time.thread_time if clock == "thread" else time.perf_counter
    for line in sys.stdin:
        req = json.loads(line)
        query, reps = req["query"], req["reps"]
        best = float("inf")
        for _ in range(reps):
            t0 = now()
            if req["count"]:
                index.count(query)
            else:
                index.search(query).total_hits
            best = min(best, now() - t0)
        sys.stdout.write(json.dumps({"ms": best * 1000.0}) + "\n")
        sys.stdout.flush()


def range_queries(limit, label, total):
    """The columns suite's two-word pairs beside a share of num."""
    import suite_columns

    ranges = {name: (lo, hi) for name, lo, hi in suite_columns.NUM_RANGES}
    if label in ranges:
        lo, hi = ranges[label]
    else:
        # Another share of the uniform 0..999,999 column, around its middle.
        half = int(float(label.rstrip("%")) * 5_000)
        lo, hi = 500_000 - half, 500_000 + half
    num = {"range": {"num": {"gte": lo, "lt": hi}}}
    pairs = suite_columns.word_pairs(limit)
    return pairs, [{"query": {"bool": {"must": [{"term": {"body": a}}, {"term": {"body": b}}],
                                       "filter": num}},
                    "size": 10, "track_total_hits": total} for a, b in pairs]


def run_queries(limit, kind):
    """bench/run.py's queries of one class over the corpus (cached beside the
    indexes), as run.py's kest engine asks them."""
    import features
    import run

    path = os.path.join(features.cache_dir(limit), f"run-queries-{RUN_QUERIES}.json")
    if not os.path.exists(path):
        docs = run.load_docs(features.corpus_path(), limit)
        with open(path, "w") as f:
            json.dump(run.make_queries(docs, RUN_QUERIES), f)
    with open(path) as f:
        terms = json.load(f)[kind]
    out = []
    for ts in terms:
        q = run.kest_query(kind, ts)
        out.append(q if kind == "count" else {"query": q, "size": 10, "track_total_hits": False})
    return terms, out


def quantile(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="*")
    ap.add_argument("--class", dest="kind", default="and2-range",
                    choices=("and2-range",) + RUN_CLASSES)
    ap.add_argument("--range", default="1%")
    ap.add_argument("--total", action="store_true", help="track_total_hits: true")
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--stat", choices=("min", "median"), default="min")
    ap.add_argument("--clock", choices=("thread", "wall"), default="thread",
                    help="the worker thread's CPU time (default: preemption by other "
                    "processes left out) or wall time")
    ap.add_argument("--cpu", default="2")
    ap.add_argument("--docs", type=int, default=None)
    ap.add_argument("--json", default=None, help="per-query times, for a closer look")
    ap.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.worker:
        return worker(a.worker[0], a.worker[1] == "loop", a.worker[2])
    if len(a.builds) < 2:
        ap.error("give at least two builds")

    import features

    path = features.ensure_indexes(a.docs, ["kest"])["kest"]
    if a.kind == "and2-range":
        terms, qs = range_queries(a.docs, a.range, a.total)
        label = f"AND of 2 words, range {a.range}{', exact total' if a.total else ''}"
    else:
        terms, qs = run_queries(a.docs, a.kind)
        label = f"run.py class {a.kind}"
    count = a.kind == "count"
    builds = []
    for spec in a.builds:
        name, _, where = spec.partition("=")
        loop = where.endswith("+loop")
        where = os.path.abspath(where[:-5] if loop else where)
        env = dict(os.environ, PYTHONPATH=where + os.pathsep + HERE)
        proc = subprocess.Popen(
            ["taskset", "-c", a.cpu, sys.executable, os.path.abspath(__file__), "--worker", path,
             "loop" if loop else "bulk", a.clock],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        builds.append((name, proc))

    def ask(proc, q):
        proc.stdin.write(json.dumps({"query": q, "reps": a.reps, "count": count}) + "\n")
        proc.stdin.flush()
        return json.loads(proc.stdout.readline())["ms"]

    # One warm-up pass, untimed.
    for q in qs:
        for _, proc in builds:
            ask(proc, q)
    times = {name: [[] for _ in qs] for name, _ in builds}
    for r in range(a.rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        for i, q in enumerate(qs):
            for name, proc in order:
                times[name][i].append(ask(proc, q))
    for _, proc in builds:
        proc.stdin.close()
        proc.wait()

    pick = min if a.stat == "min" else statistics.median
    per = {name: [pick(t) for t in ts] for name, ts in times.items()}
    base = builds[0][0]
    print(f"{label}: {len(qs)} queries, the {a.stat} over {a.rounds} rounds of the fastest of "
          f"{a.reps} calls ({a.clock} time); ms per query")
    for name, _ in builds:
        print(f"  {name:<10} {sum(per[name]) / len(qs):.4f} ms")
    for name, _ in builds[1:]:
        ratios = [b / max(x, 1e-9) for x, b in zip(per[base], per[name])]
        slower = sum(1 for r in ratios if r > 1.1)
        faster = sum(1 for r in ratios if r < 1 / 1.1)
        print(f"  {name}/{base}: median {statistics.median(ratios):.3f}, worst decile "
              f"{quantile(ratios, 0.9):.3f}, worst {max(ratios):.3f}; {slower} queries more "
              f"than 10% slower, {faster} more than 10% faster; class total "
              f"{sum(per[name]) / sum(per[base]):.3f}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"label": label, "terms": terms, "ms": per, "rounds": times}, f)


if __name__ == "__main__":
    main()
