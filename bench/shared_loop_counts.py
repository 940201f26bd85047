"""Instructions and CPU time of the shared filter/union loop, build against
build, where wall or CPU time on a busy machine is too noisy to tell a few
percent apart.

Two shapes on the typed disjunction suite's Zipf index (built and cached by
suite_typed_or.py, the same index and word pools as its rows):
  - filter: the suite's row "filter [middling 10000] beside a term", its
    three lists, top 10 without a total;
  - or: count of a should-only bool of two frequent words, three pairs.

For each build (a folder holding the kest package, as PYTHONPATH takes it),
a child process opens the index on one search thread, runs each query once
(the lists' first-use checks), then the loop. Instructions are counted by
valgrind's callgrind with collection on only inside the module's search and
count entry points, once with --reps loops and once with none: the
difference over --reps is one loop (the three queries), and the run with
none is the first use (one loop and the checks of every list it opens).
CPU time is the least over --passes runs of --time-reps loops, the builds
taking turns.

  python3 bench/shared_loop_counts.py --docs 1000000 \\
      /path/to/old/build/python build/rel/python
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import suite_typed_or as suite  # noqa: E402

ENTRY = {"filter": "index_search", "or": "index_count"}


def queries(docs):
    pools = suite.words_of("zipf", docs)
    table = suite.rows("zipf", docs)
    row = next(forms for label, forms, _ in table if label.startswith("filter [middling"))
    filters = [{"query": q, "size": 10, "track_total_hits": False, "_source": False}
               for q in row[0][1]]
    f = pools["frequent"]
    ors = [{"bool": {"should": [{"term": {"body": f[a]}}, {"term": {"body": f[b]}}]}}
           for a, b in ((0, 1), (2, 3), (4, 5))]
    return filters, ors


def child(a):
    import kest._kest as kk
    kk.set_num_threads(1)
    index = kk.Index.open(os.path.join(suite.cache_dir("zipf", a.docs), "typed.kest"))
    filters, ors = queries(a.docs)
    run = ((lambda: [index.search(r) for r in filters]) if a.shape == "filter"
           else (lambda: [index.count(q) for q in ors]))
    answer = ([[h.id for h in r.hits] for r in run()] if a.shape == "filter" else run())
    cpu = time.process_time()
    for _ in range(a.loops):
        run()
    print(json.dumps({"cpu": time.process_time() - cpu, "answer": answer}))


def spawn(build, shape, loops, docs, wrap=()):
    out = subprocess.run(
        [*wrap, sys.executable, __file__, "--child", shape, "--loops", str(loops),
         "--docs", str(docs)],
        env=dict(os.environ, PYTHONPATH=build), check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def instructions(build, shape, loops, docs):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "out")
        spawn(build, shape, loops, docs, (
            "valgrind", "--tool=callgrind", "--collect-atstart=no",
            f"--toggle-collect=*fastcall_entry<&kest::python::(anonymous namespace)::"
            f"{ENTRY[shape]}>*", f"--callgrind-out-file={path}"))
        with open(path) as f:
            return int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("builds", nargs="*", help="folders holding the kest package")
    p.add_argument("--docs", type=int, default=1_000_000)
    p.add_argument("--shapes", default="filter,or")
    p.add_argument("--reps", type=int, default=2, help="loops counted under callgrind")
    p.add_argument("--time-reps", type=int, default=5, help="loops of a timed run")
    p.add_argument("--passes", type=int, default=5)
    p.add_argument("--child")
    p.add_argument("--loops", type=int, default=0)
    a = p.parse_args()
    if a.child:
        a.shape = a.child
        return child(a)
    if not a.builds:
        p.error("name at least one build")
    # The index is made by the first build named, and opened by every one.
    subprocess.run([sys.executable, "-c", f"import sys; sys.path.insert(0, {HERE!r}); "
                    f"import suite_typed_or as s; s.build('zipf', {a.docs}, False); "
                    f"s.words_of('zipf', {a.docs})"],
                   env=dict(os.environ, PYTHONPATH=a.builds[0]), check=True)
    shapes = a.shapes.split(",")
    answers = {(b, s): spawn(b, s, 0, a.docs)["answer"] for b in a.builds for s in shapes}
    for s in shapes:
        if any(answers[(b, s)] != answers[(a.builds[0], s)] for b in a.builds):
            print(f"DISAGREE {s}: the builds answer differently")
    cpu = {}
    for n in range(a.passes):
        for b in a.builds[n % len(a.builds):] + a.builds[:n % len(a.builds)]:
            for s in shapes:
                loops = a.time_reps * (50 if s == "or" else 1)
                cpu.setdefault((b, s), []).append(spawn(b, s, loops, a.docs)["cpu"] / loops)
    print(f"{'shape':<7} {'build':<50} {'first use':>14} {'a loop':>14} {'CPU ms a loop':>14}")
    for s in shapes:
        for b in a.builds:
            none = instructions(b, s, 0, a.docs)
            some = instructions(b, s, a.reps, a.docs)
            print(f"{s:<7} {b[-50:]:<50} {none:>14,} {(some - none) // a.reps:>14,} "
                  f"{min(cpu[(b, s)]) * 1000:>14.2f}")


if __name__ == "__main__":
    main()
