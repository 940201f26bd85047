"""The shapes a typed query takes beside the plain disjunction of its words,
top 10 without an exact total, against another kest build, on a synthetic
corpus of two text fields.

Rows (each over QUESTIONS_PER_ROW questions, timed as they run once each):
  - match N / multi_match N: a question of N words (3, 10, 30) drawn from
    the corpus's own law, repeats kept, as a match on the body and as a
    multi_match over title and body, best_fields (a dis_max of the two
    matches) and most_fields (their sum);
  - boosted nested N / msm nested N: the question's words as a bool of
    should term clauses nested as a should beside a term, boosted by 2 or
    with minimum_should_match 2, against the same clauses flat beside the
    term (form "flat").

The corpus: documents of a title of 3 to 12 words and a body of 20 to 60,
drawn from a Zipf law over 50,000 words t0, t1, ... (bench/
suite_terms_query.py's law), built once by the first build given and
cached under build/bench-typed-shapes/<docs>/.

Each build serves from a process of its own, one search thread; the parent
has them take turns row by row, so that a slow stretch of the machine falls
on both. Times are the serving process's CPU time per query, medians of
--passes passes. Pin the run to a core (taskset -c) on a busy machine.

  taskset -c 3 python3 bench/suite_typed_shapes.py --build build/release/python \\
      [--before /path/to/other/build/release/python] [--docs N] [--passes N]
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
CACHE = os.path.join(HERE, "..", "build", "bench-typed-shapes")
VOCABULARY = 50_000
RANK_OFFSET = 10
SEED = 91
BULK = 50_000
QUESTION_SIZES = (3, 10, 30)
NESTED_SIZES = (10, 30)
QUESTIONS_PER_ROW = 8
BESIDE = "t500"


def documents(docs):
    rng = random.Random(SEED)
    words = [f"t{r}" for r in range(VOCABULARY)]
    cumulative, total = [], 0.0
    for r in range(VOCABULARY):
        total += 1.0 / (r + RANK_OFFSET)
        cumulative.append(total)

    def text(low, high):
        return " ".join(rng.choices(words, cum_weights=cumulative, k=rng.randint(low, high)))
    for start in range(0, docs, BULK):
        yield [{"_id": f"d{i}", "title": text(3, 12), "body": text(20, 60)}
               for i in range(start, min(docs, start + BULK))]


def build(docs):
    from kest._kest import Index
    directory = os.path.join(CACHE, str(docs))
    path = os.path.join(directory, "shapes.kest")
    if os.path.exists(os.path.join(directory, "DONE")):
        return path
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    index = Index.create(path, mapping={"properties": {
        "title": {"type": "text"}, "body": {"type": "text"}}})
    for batch in documents(docs):
        index.bulk(batch)
    index.admin.force_merge(1)
    with open(os.path.join(directory, "DONE"), "w") as f:
        f.write("built\n")
    return path


def questions(n, rng, docs):
    """QUESTIONS_PER_ROW questions of n words drawn as the documents' words
    are: common words come often and repeat."""
    words = [f"t{r}" for r in range(VOCABULARY)]
    cumulative, total = [], 0.0
    for r in range(VOCABULARY):
        total += 1.0 / (r + RANK_OFFSET)
        cumulative.append(total)
    return [rng.choices(words, cum_weights=cumulative, k=n) for _ in range(QUESTIONS_PER_ROW)]


def rows(docs):
    """(label, form, [query per question])."""
    rng = random.Random(SEED + 1)
    out = []
    for n in QUESTION_SIZES:
        qs = questions(n, rng, docs)
        out.append((f"question {n}", "match", [{"match": {"body": " ".join(q)}} for q in qs]))
        for kind in ("best_fields", "most_fields"):
            out.append((f"question {n}", f"multi_match {kind}",
                        [{"multi_match": {"query": " ".join(q), "fields": ["title", "body"],
                                          "type": kind}} for q in qs]))
    for n in NESTED_SIZES:
        qs = [list(dict.fromkeys(q)) for q in questions(n, rng, docs)]
        beside = {"term": {"body": BESIDE}}

        def terms(q):
            return [{"term": {"body": w}} for w in q]
        flat = [{"bool": {"should": terms(q) + [beside]}} for q in qs]
        for label, extra in (("boosted", {"boost": 2.0}), ("msm 2", {"minimum_should_match": 2})):
            out.append((f"{label} nested {n}", "flat", flat))
            out.append((f"{label} nested {n}", "nested",
                        [{"bool": {"should": [{"bool": dict({"should": terms(q)}, **extra)},
                                              beside]}} for q in qs]))
    return out


def child(path, docs):
    import kest._kest as kk
    kk.set_num_threads(1)
    index = kk.Index.open(path)
    table = rows(docs)
    print("ready", flush=True)
    for line in sys.stdin:
        verb, i = line.split()
        _, _, queries = table[int(i)]
        if verb == "check":
            out = []
            for q in queries:
                r = index.search({"query": q, "size": 10, "_source": False})
                out.append([(h.id, h.score) for h in r.hits])
            print(json.dumps(out), flush=True)
        else:
            cpu = time.process_time()
            for q in queries:
                index.search({"query": q, "size": 10, "_source": False})
            print((time.process_time() - cpu) / len(queries), flush=True)


def ask(proc, line):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    return proc.stdout.readline()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--child", action="store_true")
    p.add_argument("--path")
    p.add_argument("--build", default=os.path.join(HERE, "..", "build", "release", "python"))
    p.add_argument("--before")
    p.add_argument("--docs", type=int, default=300_000)
    p.add_argument("--passes", type=int, default=9)
    a = p.parse_args()
    if a.child:
        return child(a.path, a.docs)
    sides = {"after": a.build}
    if a.before:
        sides["before"] = a.before
    env = dict(os.environ, PYTHONPATH=a.build)
    path = subprocess.run([sys.executable, "-c",
                           f"import sys; sys.path.insert(0, {HERE!r}); "
                           f"import suite_typed_shapes as s; print(s.build({a.docs}))"],
                          env=env, check=True, capture_output=True, text=True).stdout.strip()
    procs = {}
    for side, pythonpath in sides.items():
        procs[side] = subprocess.Popen(
            [sys.executable, __file__, "--child", "--path", path, "--docs", str(a.docs)],
            env=dict(os.environ, PYTHONPATH=pythonpath), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True)
        assert procs[side].stdout.readline().strip() == "ready"
    table = rows(a.docs)
    # Warm every row once, and check that the builds agree on the hits.
    for i in range(len(table)):
        answers = {side: json.loads(ask(proc, f"check {i}")) for side, proc in procs.items()}
        if len(answers) == 2:
            ids = {side: [[h[0] for h in q] for q in ans] for side, ans in answers.items()}
            if ids["after"] != ids["before"]:
                print(f"{table[i][0]} {table[i][1]}: the builds' hits differ", file=sys.stderr)
    times = {(side, i): [] for side in procs for i in range(len(table))}
    order = list(procs)
    for _ in range(a.passes):
        for i in range(len(table)):
            for side in order:
                times[(side, i)].append(float(ask(procs[side], f"time {i}")))
            order.reverse()
    for proc in procs.values():
        proc.stdin.close()
        proc.wait()
    ms = {key: statistics.median(v) * 1000 for key, v in times.items()}
    first = {}
    print(f"{'row':24} {'form':26} {'ms':>8} {'x first':>8}" + ("  before   x before" if a.before else ""))
    for i, (label, form, _) in enumerate(table):
        first.setdefault(label, i)
        line = f"{label:24} {form:26} {ms[('after', i)]:8.3f} " \
               f"{ms[('after', i)] / ms[('after', first[label])]:8.2f}"
        if a.before:
            line += f" {ms[('before', i)]:8.3f} {ms[('after', i)] / ms[('before', i)]:8.2f}"
        print(line)


if __name__ == "__main__":
    main()
