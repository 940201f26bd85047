"""The cost of reading a request, against another kest build: searches whose
words are absent from the index, so that converting, parsing, counting and
binding the request is nearly all of the work.

Rows: a bool of 3, 100 and 1,000 should term clauses, and a terms list of
100 values, each of words no document holds, top 10 of a one-segment index
of short documents. Each build serves from a process of its own, both alive
at once, one search thread each; the parent has them take turns, one batch
of one row at a time (the side going first alternating), so that a slow
stretch of the machine falls on both. A batch runs the row's request
--calls times and is timed in the serving thread's CPU time, which a busy
machine's waits leave out; a row gives the median over --passes batches of
microseconds per request, and the ratio of this build to the other.

  PYTHONPATH=build/release/python python3 bench/suite_request_reading.py \\
      [--before /path/to/other/build/release/python] [--smoke] [--docs N] [--json FILE]
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, "..", "build", "bench-request-reading")
VOCABULARY = 20_000
WORDS_PER_DOC = (10, 40)
BULK = 20_000
SEED = 41
SMOKE_DOCS = 5_000
ROWS = (("bool", 3), ("bool", 100), ("bool", 1000), ("terms", 100))


def build(path, docs):
    """The index of docs short documents over words w0, w1, ...; kept once
    built (a DONE file beside it says it is whole)."""
    from kest._kest import Index
    done = os.path.join(os.path.dirname(path), "DONE")
    if os.path.exists(done):
        return
    shutil.rmtree(os.path.dirname(path), ignore_errors=True)
    os.makedirs(os.path.dirname(path))
    rng = random.Random(SEED)
    index = Index.create(path, mapping={"properties": {"body": {"type": "text"}}})
    for start in range(0, docs, BULK):
        index.bulk([{"_id": f"d{i}", "body": " ".join(
            f"w{rng.randrange(VOCABULARY)}" for _ in range(rng.randint(*WORDS_PER_DOC)))}
            for i in range(start, min(docs, start + BULK))])
    index.admin.force_merge(1)
    with open(done, "w") as f:
        f.write("built\n")


def requests():
    """(label, request) per row; the words are absent from every document."""
    out = []
    for form, n in ROWS:
        words = [f"absent{i}" for i in range(n)]
        if form == "bool":
            query = {"bool": {"should": [{"term": {"body": w}} for w in words]}}
        else:
            query = {"terms": {"body": words}}
        out.append((f"{form} of {n} absent words", {"query": query, "size": 10}))
    return out


def child(path):
    import kest._kest as kk
    kk.set_num_threads(1)
    index = kk.Index.open(path)
    table = requests()
    for _, request in table:
        if index.search(request).hits:
            sys.exit("an absent word matched")
    print("ready", flush=True)
    # "<row> <calls>": the seconds of CPU time the calls took.
    for line in sys.stdin:
        i, calls = map(int, line.split())
        request = table[i][1]
        started = time.thread_time()
        for _ in range(calls):
            index.search(request)
        print(time.thread_time() - started, flush=True)


def ask(proc, line):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    return proc.stdout.readline()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--before", help="PYTHONPATH of another build to time beside this one")
    p.add_argument("--after", default=os.environ.get("PYTHONPATH", ""))
    p.add_argument("--docs", type=int, default=100_000)
    p.add_argument("--smoke", action="store_true", help=f"{SMOKE_DOCS} documents, 3 passes")
    p.add_argument("--passes", type=int, default=15)
    p.add_argument("--calls", type=int, default=0,
                   help="requests per batch (default: about 20 ms of work per batch)")
    p.add_argument("--cache", default=CACHE, help="where the built index is kept")
    p.add_argument("--json", help="write the rows here")
    p.add_argument("--child", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.smoke:
        a.docs, a.passes = SMOKE_DOCS, 3
    if a.child:
        return child(a.child)
    path = os.path.join(a.cache, str(a.docs), "reading.kest")
    subprocess.run([sys.executable, "-c", f"import sys; sys.path.insert(0, {HERE!r}); "
                    f"import suite_request_reading as s; s.build({path!r}, {a.docs})"],
                   env=dict(os.environ, PYTHONPATH=a.after), check=True)
    builds = (("before", a.before), ("after", a.after)) if a.before else (("after", a.after),)
    sides = {}
    for side, module in builds:
        sides[side] = subprocess.Popen([sys.executable, __file__, "--child", path],
                                       env=dict(os.environ, PYTHONPATH=module),
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    for side, proc in sides.items():
        if proc.stdout.readline().strip() != "ready":
            sys.exit(f"{side}: the child failed")
    table = requests()
    calls = []
    for i in range(len(table)):
        # Sized on the first side, the same for both.
        first = next(iter(sides.values()))
        one = float(ask(first, f"{i} 5")) / 5
        calls.append(a.calls or max(1, min(2000, int(0.02 / max(one, 1e-7)))))
    samples = {}
    order = list(sides.items())
    for turn in range(a.passes):
        for i in range(len(table)):
            for side, proc in (order if turn % 2 == 0 else order[::-1]):
                seconds = float(ask(proc, f"{i} {calls[i]}"))
                samples.setdefault((side, i), []).append(seconds / calls[i] * 1e6)
    for proc in sides.values():
        proc.stdin.close()
        proc.wait()
    print(f"request reading, {a.docs} documents, one thread, CPU microseconds per request, "
          f"median of {a.passes} batches" + (", the builds taking turns" if a.before else ""))
    print(f"{'row':<30} {'after':>10} {'before':>10} {'after/before':>13}")
    rows = []
    for i, (label, _) in enumerate(table):
        after = statistics.median(samples[("after", i)])
        before = statistics.median(samples[("before", i)]) if a.before else None
        ratio = after / before if before else None
        rows.append({"label": label, "calls": calls[i], "us": {"after": after, "before": before},
                     "ratio": ratio})
        print(f"{label:<30} {after:>10.1f} "
              + (f"{before:>10.1f} {ratio:>13.3f}" if before else f"{'-':>10} {'-':>13}"))
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"docs": a.docs, "passes": a.passes, "rows": rows}, f, indent=1)


if __name__ == "__main__":
    main()
