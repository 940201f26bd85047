"""Long disjunctions of words, top 10 without an exact total, against another
kest build and tantivy's BooleanQuery of Should term queries, on a synthetic
corpus of a million documents.

Rows (each of three seeded word lists, timed as the three run once each):
  - nested [W N]: a bool of N should term clauses nested as a should beside
    a term, {"bool": {"should": [{"bool": {"should": [terms]}}, L]}}, for 64
    and 1,000 frequent and middling words, and the same clauses flat in one
    bool (form "flat");
  - match beside term [W 64]: a match of the 64 words nested the same way,
    and flat;
  - flat [frequent N]: the bool of N should term clauses, the match of the N
    words and the terms list of them, for 9, 16, 32 and 64 frequent words;
  - question N: a match of N words drawn to look like a question typed into
    a search box (mostly common words, a few middling ones), 3, 10, 20 and
    30 words.
tantivy runs each row's query in the same shape (nested where kest's is),
its match as the BooleanQuery of the words' term queries.

The corpus is bench/suite_terms_query.py's (documents of 20 to 60 words
drawn from a Zipf law over 50,000 words t0, t1, ...; word r in about
40 / (8.5 (r + 10)) of the documents); the kest index is that suite's
cached one, and tantivy's is built from the same documents once, cached
under build/bench-long-or/<docs>/. Frequent words of a list of n are a
sample of those ranked below 5n/4, middling ones of 300 to 300 + 4n; the
term beside the list is t500 (about 9,300 documents).

Each engine serves from a process of its own, all alive at once, one search
thread each; the parent has them take turns row by row (the order rotating
each pass), so that a slow stretch of the machine falls on all. Times are
the serving process's CPU time, medians of --passes passes. Pin the run to
a core (taskset -c) on a busy machine. Before timing, the rows are checked:
the same top-10 ids in both kest builds, the same ids and scores bit for
bit for a flat row's forms in this build, and the same ids and scores
between builds for the flat forms.

  PYTHONPATH=build/release/python python3 bench/suite_long_or.py \\
      [--before /path/to/other/build/release/python] [--smoke] [--docs N] \\
      [--only REGEX] [--passes N] [--no-tantivy] [--json PATH]
"""

import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import suite_terms_query as corpus_suite  # noqa: E402

CACHE = os.path.join(HERE, "..", "build", "bench-long-or")
SMOKE_DOCS = 20_000
SEED = 88
LISTS_PER_ROW = 3
BESIDE = "t500"
NESTED_SIZES = (64, 1000)
FLAT_SIZES = (9, 16, 32, 64)
QUESTION_SIZES = (3, 10, 20, 30)
# A typed question: its common words ranked below this, and about one word
# in QUESTION_MIDDLING_EVERY from the middling ranks.
QUESTION_COMMON = 100
QUESTION_MIDDLING = (300, 5000)
QUESTION_MIDDLING_EVERY = 5


def words_of(kind, n, rng):
    if kind == "frequent":
        ranks = range(0, n + n // 4)
    else:
        ranks = range(corpus_suite.MIDDLE_FROM, corpus_suite.MIDDLE_FROM + 4 * n)
    return [f"t{r}" for r in rng.sample(ranks, n)]


def question(n, rng):
    middling = max(1, n // QUESTION_MIDDLING_EVERY)
    common = rng.sample(range(QUESTION_COMMON), n - middling)
    rare = rng.sample(range(*QUESTION_MIDDLING), middling)
    words = [f"t{r}" for r in common + rare]
    rng.shuffle(words)
    return words


def kest_query(form, words):
    terms = [{"term": {"body": w}} for w in words]
    beside = {"term": {"body": BESIDE}}
    if form == "bool":
        return {"bool": {"should": terms}}
    if form == "match":
        return {"match": {"body": " ".join(words)}}
    if form == "terms":
        return {"terms": {"body": words}}
    if form == "nested":
        return {"bool": {"should": [{"bool": {"should": terms}}, beside]}}
    if form == "nested match":
        return {"bool": {"should": [{"match": {"body": " ".join(words)}}, beside]}}
    if form == "flat":
        return {"bool": {"should": terms + [beside]}}
    raise ValueError(form)


def rows():
    """(label, [(form, [kest query per list])], [tantivy tree per list]): a
    tantivy tree is a word or a list of trees (a should of them)."""
    rng = random.Random(SEED)
    out = []
    for n in NESTED_SIZES:
        for kind in ("frequent", "middling"):
            lists = [words_of(kind, n, rng) for _ in range(LISTS_PER_ROW)]
            out.append((f"nested [{kind} {n}]",
                        [(f, [kest_query(f, w) for w in lists]) for f in ("nested", "flat")],
                        [[w, BESIDE] for w in lists]))
    lists = [words_of("frequent", 64, rng) for _ in range(LISTS_PER_ROW)]
    out.append(("match beside term [frequent 64]",
                [(f, [kest_query(f, w) for w in lists]) for f in ("nested match", "flat")],
                [[w, BESIDE] for w in lists]))
    for n in FLAT_SIZES:
        lists = [words_of("frequent", n, rng) for _ in range(LISTS_PER_ROW)]
        out.append((f"flat [frequent {n}]",
                    [(f, [kest_query(f, w) for w in lists]) for f in ("bool", "match", "terms")],
                    lists))
    for n in QUESTION_SIZES:
        lists = [question(n, rng) for _ in range(LISTS_PER_ROW)]
        out.append((f"question {n}",
                    [(f, [kest_query(f, w) for w in lists]) for f in ("match", "terms")],
                    lists))
    return out


def units():
    """Every timed unit: (side kind, row index, form); side kind "kest" or
    "tantivy"."""
    out = []
    for i, (_, forms, _) in enumerate(rows()):
        out.extend(("kest", i, form) for form, _ in forms)
        out.append(("tantivy", i, "tantivy"))
    return out


def kest_index_path(a):
    return os.path.join(corpus_suite.cache_dir(a.docs), "terms.kest")


def tantivy_path(a):
    return os.path.join(a.cache, str(a.docs), "tantivy")


def build_tantivy(a):
    import tantivy
    path = tantivy_path(a)
    done = os.path.join(os.path.dirname(path), "DONE")
    if os.path.exists(done):
        return
    shutil.rmtree(os.path.dirname(path), ignore_errors=True)
    os.makedirs(path)
    started = time.perf_counter()
    sb = tantivy.SchemaBuilder()
    sb.add_text_field("body")
    index = tantivy.Index(sb.build(), path=path)
    # The Python API has no forced merge: one writer thread with a heap the
    # corpus fits in, and one commit, write one segment.
    w = index.writer(heap_size=min(4_000_000_000, max(200_000_000, 400 * a.docs)),
                     num_threads=1)
    for batch in corpus_suite.documents(a.docs):
        for d in batch:
            w.add_document(tantivy.Document(body=d["body"]))
    w.commit()
    w.wait_merging_threads()
    with open(done, "w") as f:
        f.write("built\n")
    print(f"tantivy: built {a.docs} documents in {time.perf_counter() - started:.0f} s",
          file=sys.stderr)


def child(a):
    table = rows()
    if a.child == "tantivy":
        import tantivy
        index = tantivy.Index.open(tantivy_path(a))
        schema = index.schema
        searcher = index.searcher()

        def tree(t):
            if isinstance(t, str):
                return tantivy.Query.term_query(schema, "body", t)
            return tantivy.Query.boolean_query([(tantivy.Occur.Should, tree(x)) for x in t])
        queries = {i: [tree(t) for t in trees] for i, (_, _, trees) in enumerate(table)}

        def run(i, form):
            return [len(searcher.search(q, 10, count=False).hits) for q in queries[i]]
    else:
        run = kest_runner(kest_index_path(a), table)
    serve(run)


def kest_runner(path, table):
    """run(i, form) of a kest child on one search thread: each of the row's
    queries, top 10 without a total, as (id, score) hits."""
    import kest._kest as kk
    kk.set_num_threads(1)
    index = kk.Index.open(path)
    requests = {(i, form): [{"query": q, "size": 10, "track_total_hits": False,
                             "_source": False} for q in qs]
                for i, (_, forms, _) in enumerate(table) for form, qs in forms}

    def run(i, form):
        return [[(h.id, h.score) for h in index.search(r).hits] for r in requests[(i, form)]]
    return run


def serve(run):
    """A child's loop, one line per request: "check <i> <form>" answers the
    row's hits as JSON, "time <i> <form>" the CPU seconds one run of its
    queries took."""
    print("ready", flush=True)
    for line in sys.stdin:
        verb, i, form = line.rstrip("\n").split(" ", 2)
        if verb == "check":
            print(json.dumps(run(int(i), form)), flush=True)
        else:
            cpu = time.process_time()
            run(int(i), form)
            print(time.process_time() - cpu, flush=True)


def turn(names, n):
    """A row's forms in the order of pass n: each pass starts one later, so
    that the first form run, which reads the lists into the caches for the
    others, is each form in turn."""
    k = n % len(names) if names else 0
    return names[k:] + names[:k]


def ask(proc, line):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    return proc.stdout.readline()


def disagreements(table, chosen, answers, sides):
    out = []
    for i in chosen:
        label, forms, _ = table[i]
        flat = [f for f, _ in forms if f not in ("nested", "nested match", "flat")]
        got = [answers[("after", i, f)] for f in flat]
        if any(g != got[0] for g in got[1:]):
            out.append(f"{label}: the forms {', '.join(flat)} differ")
        if "before" not in sides:
            continue
        for form, _ in forms:
            x, y = answers[("after", i, form)], answers[("before", i, form)]
            if [[h[0] for h in q] for q in x] != [[h[0] for h in q] for q in y]:
                out.append(f"{label} {form}: hits differ between builds")
            elif form in flat and x != y:
                out.append(f"{label} {form}: scores differ between builds")
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--before", help="PYTHONPATH of another build to time beside this one")
    p.add_argument("--after", default=os.environ.get("PYTHONPATH", ""))
    p.add_argument("--docs", type=int, default=1_000_000)
    p.add_argument("--smoke", action="store_true", help=f"{SMOKE_DOCS} documents, 2 passes")
    p.add_argument("--passes", type=int, default=7)
    p.add_argument("--only", help="run only the rows whose label matches this regex")
    p.add_argument("--no-tantivy", action="store_true", help="leave tantivy out")
    p.add_argument("--json", help="write the CPU medians, in ms, to this file")
    p.add_argument("--cache", default=CACHE, help="where the built indexes are kept")
    p.add_argument("--child", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.cache != CACHE:
        corpus_suite.CACHE = os.path.join(a.cache, "kest")
    if a.smoke:
        a.docs, a.passes = SMOKE_DOCS, 2
    if a.child:
        return child(a)
    env = dict(os.environ, PYTHONPATH=a.after)
    subprocess.run([sys.executable, "-c", f"import sys; sys.path.insert(0, {HERE!r}); "
                    f"import suite_terms_query as s; s.CACHE = {corpus_suite.CACHE!r}; "
                    f"s.build({a.docs})"], env=env, check=True)
    use_tantivy = not a.no_tantivy
    if use_tantivy:
        try:
            import tantivy  # noqa: F401
        except ImportError:
            print("tantivy is not installed here: its column is left out", file=sys.stderr)
            use_tantivy = False
    if use_tantivy:
        build_tantivy(a)
    kinds = [("after", "kest", a.after)]
    if a.before:
        kinds.insert(0, ("before", "kest", a.before))
    if use_tantivy:
        kinds.append(("tantivy", "tantivy", a.after))
    sides = {}
    for side, kind, path in kinds:
        sides[side] = (kind, subprocess.Popen(
            [sys.executable, __file__, "--child", kind, "--docs", str(a.docs), "--cache", a.cache],
            env=dict(os.environ, PYTHONPATH=path), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True))
    for side, (_, proc) in sides.items():
        if proc.stdout.readline().strip() != "ready":
            sys.exit(f"{side}: the child failed to open its index")
    table = rows()
    chosen = [i for i, row in enumerate(table) if not a.only or re.search(a.only, row[0])]
    forms = {i: [f for f, _ in table[i][1]] for i in chosen}
    answers = {}
    for i in chosen:
        for side, (kind, proc) in sides.items():
            if kind == "kest":
                for f in forms[i]:
                    answers[(side, i, f)] = json.loads(ask(proc, f"check {i} {f}"))
    problems = disagreements(table, chosen, answers, list(sides))
    for problem in problems:
        print("DISAGREE", problem)
    times = {}
    order = list(sides.items())
    for n in range(a.passes):
        for i in chosen:
            for side, (kind, proc) in order:
                for f in turn(forms[i] if kind == "kest" else ["tantivy"], n):
                    cpu = float(ask(proc, f"time {i} {f}"))
                    times.setdefault((side, i, f), []).append(cpu)
        order = order[1:] + order[:1]
    for _, proc in sides.values():
        proc.stdin.close()
        proc.wait()
    median = {key: statistics.median(v) * 1000 for key, v in times.items()}

    def get(side, i, f):
        return median.get((side, i, f))

    def cell(v, width=8):
        return f"{v:>{width}.2f}" if v is not None else f"{'-':>{width}}"

    def ratio(x, y):
        return x / y if x is not None and y else None

    print(f"long disjunctions, {a.docs} documents, top 10, one thread, CPU ms for "
          f"{LISTS_PER_ROW} lists, median of {a.passes} passes, engines taking turns")
    print(f"{'row':<34} {'form':<13} {'after':>8} {'before':>8} {'tantivy':>8} "
          f"{'a/bef':>6} {'a/tant':>6} {'a/first':>7}")
    out = []
    for i in chosen:
        label, row_forms, _ = table[i]
        first = get("after", i, row_forms[0][0])
        tant = get("tantivy", i, "tantivy")
        for f, _ in row_forms:
            at, bt = get("after", i, f), get("before", i, f)
            # The form against the row's first one (nested against flat is
            # read from the flat line: flat / first).
            print(f"{label:<34} {f:<13} {cell(at)} {cell(bt)} {cell(tant)} "
                  f"{cell(ratio(at, bt), 6)} {cell(ratio(at, tant), 6)} "
                  f"{cell(ratio(at, first), 7)}")
            out.append({"label": label, "form": f, "after": at, "before": bt, "tantivy": tant})
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"docs": a.docs, "passes": a.passes, "rows": out}, f, indent=1)
    # Timings of forms that answer differently compare nothing.
    if problems:
        sys.exit(1)


if __name__ == "__main__":
    main()
