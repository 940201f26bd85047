"""The terms query against the bool of its term clauses, and against another
kest build, on a synthetic corpus of a million documents.

Rows: count, top 10 and a filter beside a must term, for lists of 65, 100,
1,000 and 10,000 words of middling frequency, and count and top 10 for
lists of rare words and of _ids. Each row is timed in four forms: the terms
query and the bool of the same should term clauses, in this build ("after")
and, when --before names another build's PYTHONPATH, in that build. A bool
of more than 1,024 clauses is refused by the clause limit, so the 10,000
rows have no bool form.

The corpus: documents of 20 to 60 words drawn from a Zipf law (exponent 1,
rank offset 10) over 50,000 words t0, t1, ...; word r then lies in about
40 / (8.5 (r + 10)) of the documents: t300 in some 15,000 of a million,
t3000 in 1,600, t30000 in 160. A list of n middling words is a seeded
sample of the words ranked 300 to 300 + 4n; rare words are ranked 20,000
and below; _ids are a seeded sample of every document's. The must term of
the filter rows is t500 (about 9,300 documents). The index (one segment,
bulks of 50,000 then a merge) is built once by this build and cached under
build/bench-terms-query/<docs>/; both builds open it.

Each build serves from a process of its own, both alive at once, one search
thread each; the parent has them take turns, a pass over every row and form
at a time, so that a slow stretch of the machine falls on both. A row's time
is that of its three lists run once each; rows give the best of --passes
passes. Before timing, each row's forms are checked to agree: the same
counts everywhere, and within a build the same top-10 ids and scores for
the terms query and its bool.

  PYTHONPATH=build/release/python python3 bench/suite_terms_query.py \\
      [--before /path/to/other/build/release/python] [--smoke] [--docs N]
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
VOCABULARY = 50_000
RANK_OFFSET = 10
MIN_WORDS, MAX_WORDS = 20, 60
SMOKE_DOCS = 20_000
BULK = 50_000
SEED = 75
LISTS_PER_ROW = 3
MIDDLE_FROM = 300
RARE_FROM = 20_000
MUST_WORD = "t500"
MAX_CLAUSES = 1024
SIZES = (65, 100, 1000, 10_000)


CACHE = os.path.join(HERE, "..", "build", "bench-terms-query")


def cache_dir(docs):
    return os.path.join(CACHE, str(docs))


def documents(docs):
    rng = random.Random(SEED)
    words = [f"t{r}" for r in range(VOCABULARY)]
    cumulative, total = [], 0.0
    for r in range(VOCABULARY):
        total += 1.0 / (r + RANK_OFFSET)
        cumulative.append(total)
    for start in range(0, docs, BULK):
        batch = []
        for i in range(start, min(docs, start + BULK)):
            n = rng.randint(MIN_WORDS, MAX_WORDS)
            batch.append({"_id": f"d{i}",
                          "body": " ".join(rng.choices(words, cum_weights=cumulative, k=n))})
        yield batch


def build(docs):
    """The cached index's path, built by this process's kest when missing."""
    from kest._kest import Index
    directory = cache_dir(docs)
    path = os.path.join(directory, "terms.kest")
    done = os.path.join(directory, "DONE")
    if os.path.exists(done):
        return path
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    started = time.perf_counter()
    index = Index.create(path, mapping={"properties": {"body": {"type": "text"}}})
    for batch in documents(docs):
        index.bulk(batch)
    index.admin.force_merge(1)
    with open(done, "w") as f:
        f.write("built\n")
    print(f"built {docs} documents in {time.perf_counter() - started:.0f} s", file=sys.stderr)
    return path


def lists(docs):
    """name -> list of LISTS_PER_ROW value lists, the same in every process."""
    rng = random.Random(SEED + 1)
    out = {}
    for n in SIZES:
        pool = [f"t{r}" for r in range(MIDDLE_FROM, min(VOCABULARY, MIDDLE_FROM + 4 * n))]
        out[f"middling {n}"] = [rng.sample(pool, n) for _ in range(LISTS_PER_ROW)]
    rare = [f"t{r}" for r in range(RARE_FROM, VOCABULARY)]
    for n in (100, 1000):
        out[f"rare {n}"] = [rng.sample(rare, n) for _ in range(LISTS_PER_ROW)]
    for n in (100, 1000, 10_000):
        out[f"_id {n}"] = [[f"d{i}" for i in rng.sample(range(docs), min(n, docs))]
                           for _ in range(LISTS_PER_ROW)]
    return out


def field_of(name):
    return "_id" if name.startswith("_id") else "body"


def clause(form, field, values):
    if form == "terms":
        return {"terms": {field: values}}
    return {"bool": {"should": [{"term": {field: v}} for v in values]}}


def rows(docs):
    """(row label, form, list of (kind, query)) for every row that runs."""
    out = []
    for name, value_lists in lists(docs).items():
        field = field_of(name)
        kinds = ["count", "top 10"] + (["filter beside must"] if name.startswith("middling")
                                       else [])
        for kind in kinds:
            for form in ("terms", "bool"):
                n = len(value_lists[0])
                if form == "bool" and n + (kind == "filter beside must") > MAX_CLAUSES:
                    continue
                queries = []
                for values in value_lists:
                    q = clause(form, field, values)
                    if kind == "filter beside must":
                        q = {"bool": {"must": [{"term": {"body": MUST_WORD}}], "filter": [q]}}
                    queries.append(q)
                out.append((f"{kind} [{name}]", form, kind, queries))
    return out


def run_row(index, kind, queries):
    """What the row's queries answered: counts, or top-10 ids and scores."""
    out = []
    for q in queries:
        if kind == "count":
            out.append(index.count(q))
        else:
            r = index.search({"query": q, "size": 10, "_source": False})
            out.append([(h.id, h.score) for h in r.hits])
    return out


def child(a):
    import kest._kest as kk
    kk.set_num_threads(1)
    index = kk.Index.open(os.path.join(cache_dir(a.docs), "terms.kest"))
    table = rows(a.docs)
    print("ready", flush=True)
    # One line per request: "check <i>" answers the row's results as JSON,
    # "time <i>" the seconds one run of its queries took.
    for line in sys.stdin:
        verb, i = line.split()
        _, _, kind, queries = table[int(i)]
        if verb == "check":
            print(json.dumps(run_row(index, kind, queries)), flush=True)
        else:
            started = time.perf_counter()
            run_row(index, kind, queries)
            print(time.perf_counter() - started, flush=True)


def ask(proc, line):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    return proc.stdout.readline()


def disagreements(table, answers, sides):
    """Rows whose forms disagree: counts anywhere, hits within a build."""
    out = []
    by_row = {}
    for i, (label, form, kind, _) in enumerate(table):
        by_row.setdefault(label, []).append((form, kind, i))
    for label, forms in by_row.items():
        for side in sides:
            got = {form: answers[(side, i)] for form, kind, i in forms}
            if len(got) == 2 and got["terms"] != got["bool"]:
                out.append(f"{label}: terms and bool differ in {side}")
        if len(sides) < 2:
            continue
        for form, kind, i in forms:
            a, b = answers[("after", i)], answers[("before", i)]
            if kind == "count" and a != b:
                out.append(f"{label} {form}: counts differ between builds: {a} {b}")
            if kind != "count" and [[h[0] for h in x] for x in a] != \
                    [[h[0] for h in x] for x in b]:
                out.append(f"{label} {form}: hits differ between builds")
    return out


def main():
    global CACHE
    p = argparse.ArgumentParser()
    p.add_argument("--before", help="PYTHONPATH of another build to time beside this one")
    p.add_argument("--after", default=os.environ.get("PYTHONPATH", ""))
    p.add_argument("--docs", type=int, default=1_000_000)
    p.add_argument("--smoke", action="store_true", help=f"{SMOKE_DOCS} documents, 2 passes")
    p.add_argument("--passes", type=int, default=7)
    p.add_argument("--cache", default=CACHE, help="where the built indexes are kept")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    a = p.parse_args()
    CACHE = a.cache
    if a.smoke:
        a.docs, a.passes = SMOKE_DOCS, 2
    if a.child:
        return child(a)
    env = dict(os.environ, PYTHONPATH=a.after)
    subprocess.run([sys.executable, "-c", f"import sys; sys.path.insert(0, {HERE!r}); "
                    f"import suite_terms_query as s; s.CACHE = {a.cache!r}; s.build({a.docs})"],
                   env=env, check=True)
    sides = {}
    builds = (("before", a.before), ("after", a.after)) if a.before else (("after", a.after),)
    for side, path in builds:
        sides[side] = subprocess.Popen(
            [sys.executable, __file__, "--child", "--docs", str(a.docs), "--cache", a.cache],
            env=dict(os.environ, PYTHONPATH=path), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True)
    for side, proc in sides.items():
        if proc.stdout.readline().strip() != "ready":
            sys.exit(f"{side}: the child failed to open the index")
    table = rows(a.docs)
    answers = {(side, i): json.loads(ask(proc, f"check {i}"))
               for i in range(len(table)) for side, proc in sides.items()}
    problems = disagreements(table, answers, list(sides))
    for problem in problems:
        print("DISAGREE", problem)
    best = {}
    for _ in range(a.passes):
        for i in range(len(table)):
            for side, proc in sides.items():
                seconds = float(ask(proc, f"time {i}"))
                best[(side, i)] = min(best.get((side, i), float("inf")), seconds)
    for proc in sides.values():
        proc.stdin.close()
        proc.wait()
    print(f"terms query against the bool of its terms, {a.docs} documents, one thread, "
          f"ms for {LISTS_PER_ROW} lists, best of {a.passes} passes"
          + (", the builds taking turns" if a.before else ""))
    print(f"{'row':<38} {'terms':>9} {'bool':>9} {'t/bool':>7} {'before t':>9} "
          f"{'before b':>9} {'t/before':>8}")
    labels = {}
    for i, (label, form, _, _) in enumerate(table):
        labels.setdefault(label, {})[form] = i

    def ms(side, i):
        return best[(side, i)] * 1000 if i is not None and (side, i) in best else None

    def cell(v, width, digits=2):
        return f"{v:>{width}.{digits}f}" if v is not None else f"{'-':>{width}}"

    for label, forms in labels.items():
        t, b = forms.get("terms"), forms.get("bool")
        at, ab, bt, bb = ms("after", t), ms("after", b), ms("before", t), ms("before", b)
        print(f"{label:<38} {cell(at, 9)} {cell(ab, 9)} "
              f"{cell(at / ab if ab else None, 7)} {cell(bt, 9)} {cell(bb, 9)} "
              f"{cell(at / bt if bt else None, 8)}")
    # Timings of forms that answer differently compare nothing.
    if problems:
        sys.exit(1)


if __name__ == "__main__":
    main()
