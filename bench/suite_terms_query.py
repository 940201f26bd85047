"""The terms query against the bool of its term clauses, and against another
kest build, on a synthetic corpus of a million documents.

Rows: every shape a terms list takes (a count; the top 10 of the list
alone; a filter beside a must term; a should beside a should term; a should
beside a must term; nested in a should, as a should of a bool that is itself
a should) for lists of 65, 1,000 and 10,000 rare, middling and frequent
words, and count and top 10 for lists of _ids. Each row is timed in four
forms: the terms query and the bool of the same term clauses put in its
place, in this build ("after") and, when --before names another build's
PYTHONPATH, in that build. A bool of more than 1,024 clauses is refused by
the clause limit, so the 10,000 rows have no bool form.

The corpus (--corpus zipf, the default): documents of 20 to 60 words drawn from a Zipf law (exponent 1,
rank offset 10) over 50,000 words t0, t1, ...; word r then lies in about
40 / (8.5 (r + 10)) of the documents: t300 in some 15,000 of a million,
t3000 in 1,600, t30000 in 160. A list of n words is a seeded sample: of the
words ranked below 5n/4 (frequent), 300 to 300 + 4n (middling), or 20,000
and above (rare); _ids are a seeded sample of every document's. The term
beside the list is t500 (about 9,300 documents); the bool that nests it
also holds t700. The index (one segment, bulks of 50,000 then a merge) is
built once by this build and cached under build/bench-terms-query/<docs>/;
both builds open it. With --corpus real the documents are instead the first
--docs of bench/corpus.py's text (title and body, texts of very different
lengths, words of a real vocabulary's frequencies): the lists are sampled
from body words held by 2 to 20 documents (rare), 100 to 3,000 (middling),
or the 5n/4 words held by most (frequent), and the term beside the list and
the one nesting it are the words held by nearest 10,000 and 20,000
documents; the words are counted once, beside the index, under
build/bench-terms-query/real-<docs>/.

Each build serves from a process of its own, both alive at once, one search
thread each; the parent has them take turns, a pass over every row and form
at a time (the build that goes first alternating), so that a slow stretch of
the machine falls on both. A row's time is that of its three lists run once
each, in wall and in CPU time (the process's); rows give the median of
--passes passes. Pin the run to a core (taskset -c) on a busy machine.
Before timing, each row's forms are checked to agree: the same counts
everywhere, the same top-10 ids in both builds, and in this build the same
top-10 ids and scores for the terms query and its bool.

  PYTHONPATH=build/release/python python3 bench/suite_terms_query.py \\
      [--before /path/to/other/build/release/python] [--smoke] [--docs N] \\
      [--only REGEX] [--json PATH]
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
NESTED_WORD = "t700"
MAX_CLAUSES = 1024
SIZES = (65, 1000, 10_000)
WORDS = ("rare", "middling", "frequent")
KINDS = ("count", "top 10", "filter beside must", "should beside term", "should beside must",
         "nested in should")


CACHE = os.path.join(HERE, "..", "build", "bench-terms-query")
REAL_RARE = (2, 20)
REAL_MIDDLING = (100, 3000)
REAL_MUST_DOCS, REAL_NESTED_DOCS = 10_000, 20_000
# Close enough to the standard analyzer's words for choosing them by
# frequency: a word it splits otherwise is only a value that matches less.
WORD = re.compile(r"[a-z]+")


def cache_dir(docs, corpus="zipf"):
    return os.path.join(CACHE, str(docs) if corpus == "zipf" else f"{corpus}-{docs}")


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


def real_documents(docs, counts):
    """The first docs documents of the real corpus in bulks, their body words
    counted into counts (documents per word)."""
    import corpus
    corpus.ensure()
    batch = []
    with open(corpus.DEFAULT_PATH, encoding="utf-8") as f:
        for i, line in enumerate(f):
            if i >= docs:
                break
            d = json.loads(line)
            counts.update(set(WORD.findall(d["body"].lower())))
            batch.append({"_id": d["_id"], "title": d["title"], "body": d["body"]})
            if len(batch) == BULK:
                yield batch
                batch = []
    if batch:
        yield batch


def real_words(counts):
    """The real corpus's word pools and the terms beside the lists."""
    held = sorted(counts.items(), key=lambda wc: (-wc[1], wc[0]))

    def nearest(docs):
        return min(held, key=lambda wc: (abs(wc[1] - docs), wc[0]))[0]
    return {"rare": sorted(w for w, c in held if REAL_RARE[0] <= c <= REAL_RARE[1]),
            "middling": sorted(w for w, c in held if REAL_MIDDLING[0] <= c <= REAL_MIDDLING[1]),
            "frequent": [w for w, _ in held],
            "must": nearest(REAL_MUST_DOCS), "nested": nearest(REAL_NESTED_DOCS)}


def build(docs, corpus="zipf"):
    """The cached index's path, built by this process's kest when missing."""
    from collections import Counter
    from kest._kest import Index
    directory = cache_dir(docs, corpus)
    path = os.path.join(directory, "terms.kest")
    done = os.path.join(directory, "DONE")
    if os.path.exists(done):
        return path
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    started = time.perf_counter()
    fields = {"body": {"type": "text"}}
    if corpus == "real":
        fields["title"] = {"type": "text"}
    index = Index.create(path, mapping={"properties": fields})
    counts = Counter()
    for batch in documents(docs) if corpus == "zipf" else real_documents(docs, counts):
        index.bulk(batch)
    index.admin.force_merge(1)
    if corpus == "real":
        with open(os.path.join(directory, "words.json"), "w") as f:
            json.dump(real_words(counts), f)
    with open(done, "w") as f:
        f.write("built\n")
    print(f"built {docs} documents in {time.perf_counter() - started:.0f} s", file=sys.stderr)
    return path


def vocabulary(docs, corpus):
    """The word pools of the real corpus, none for the synthetic one."""
    if corpus == "zipf":
        return None
    with open(os.path.join(cache_dir(docs, corpus), "words.json")) as f:
        return json.load(f)


def pool(words, n, vocab):
    if vocab is not None:
        return vocab[words][:n + n // 4] if words == "frequent" else vocab[words]
    if words == "frequent":
        ranks = range(0, min(VOCABULARY, n + n // 4))
    elif words == "middling":
        ranks = range(MIDDLE_FROM, min(VOCABULARY, MIDDLE_FROM + 4 * n))
    else:
        ranks = range(RARE_FROM, VOCABULARY)
    return [f"t{r}" for r in ranks]


def lists(docs, vocab):
    """name -> list of LISTS_PER_ROW value lists, the same in every process."""
    rng = random.Random(SEED + 1)
    out = {}
    for words in WORDS:
        for n in SIZES:
            candidates = pool(words, n, vocab)
            out[f"{words} {n}"] = [rng.sample(candidates, min(n, len(candidates)))
                                   for _ in range(LISTS_PER_ROW)]
    if vocab is None:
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


def shaped(kind, q, vocab):
    """The query of a row's kind around the list's clause q, and the term
    clauses it holds beside the list's."""
    must = {"term": {"body": MUST_WORD if vocab is None else vocab["must"]}}
    nested = {"term": {"body": NESTED_WORD if vocab is None else vocab["nested"]}}
    if kind == "filter beside must":
        return {"bool": {"must": [must], "filter": [q]}}, 1
    if kind == "should beside term":
        return {"bool": {"should": [must, q]}}, 1
    if kind == "should beside must":
        return {"bool": {"must": [must], "should": [q]}}, 1
    if kind == "nested in should":
        inner = {"bool": {"should": [q, nested]}}
        return {"bool": {"should": [must, inner]}}, 2
    return q, 0


def rows(docs, corpus="zipf"):
    """(row label, form, kind, queries) for every row that runs."""
    out = []
    vocab = vocabulary(docs, corpus)
    for name, value_lists in lists(docs, vocab).items():
        field = field_of(name)
        kinds = KINDS if field == "body" else KINDS[:2]
        for kind in kinds:
            for form in ("terms", "bool"):
                queries = []
                for values in value_lists:
                    q, others = shaped(kind, clause(form, field, values), vocab)
                    queries.append(q)
                if form == "bool" and len(value_lists[0]) + others > MAX_CLAUSES:
                    continue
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
    index = kk.Index.open(os.path.join(cache_dir(a.docs, a.corpus), "terms.kest"))
    table = rows(a.docs, a.corpus)
    print("ready", flush=True)
    # One line per request: "check <i>" answers the row's results as JSON,
    # "time <i>" the wall and CPU seconds one run of its queries took.
    for line in sys.stdin:
        verb, i = line.split()
        _, _, kind, queries = table[int(i)]
        if verb == "check":
            print(json.dumps(run_row(index, kind, queries)), flush=True)
        else:
            wall, cpu = time.perf_counter(), time.process_time()
            run_row(index, kind, queries)
            print(time.perf_counter() - wall, time.process_time() - cpu, flush=True)


def ask(proc, line):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    return proc.stdout.readline()


def disagreements(table, chosen, answers, sides):
    """Rows whose forms disagree: counts anywhere, hits within a build."""
    out = []
    by_row = {}
    for i in chosen:
        label, form, kind, _ = table[i]
        by_row.setdefault(label, []).append((form, kind, i))
    for label, forms in by_row.items():
        # The other build may add a document's scores in another order than
        # its bool (the last bit of a sum), so only this build is held to it.
        got = {form: answers[("after", i)] for form, kind, i in forms}
        if len(got) == 2 and got["terms"] != got["bool"]:
            out.append(f"{label}: terms and bool differ")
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
    p.add_argument("--corpus", choices=("zipf", "real"), default="zipf",
                   help="the synthetic Zipf corpus or bench/corpus.py's text")
    p.add_argument("--smoke", action="store_true", help=f"{SMOKE_DOCS} documents, 2 passes")
    p.add_argument("--passes", type=int, default=6)
    p.add_argument("--only", help="run only the rows whose label matches this regex")
    p.add_argument("--json", help="write the medians, in ms, to this file")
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
                    f"import suite_terms_query as s; s.CACHE = {a.cache!r}; "
                    f"s.build({a.docs}, {a.corpus!r})"],
                   env=env, check=True)
    sides = {}
    builds = (("before", a.before), ("after", a.after)) if a.before else (("after", a.after),)
    for side, path in builds:
        sides[side] = subprocess.Popen(
            [sys.executable, __file__, "--child", "--docs", str(a.docs), "--cache", a.cache,
             "--corpus", a.corpus],
            env=dict(os.environ, PYTHONPATH=path), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True)
    for side, proc in sides.items():
        if proc.stdout.readline().strip() != "ready":
            sys.exit(f"{side}: the child failed to open the index")
    table = rows(a.docs, a.corpus)
    chosen = [i for i, row in enumerate(table) if not a.only or re.search(a.only, row[0])]
    answers = {(side, i): json.loads(ask(proc, f"check {i}"))
               for i in chosen for side, proc in sides.items()}
    problems = disagreements(table, chosen, answers, list(sides))
    for problem in problems:
        print("DISAGREE", problem)
    times = {}
    order = list(sides.items())
    for _ in range(a.passes):
        for i in chosen:
            for side, proc in order:
                wall, cpu = (float(x) for x in ask(proc, f"time {i}").split())
                times.setdefault((side, i), []).append((wall, cpu))
        order.reverse()
    for proc in sides.values():
        proc.stdin.close()
        proc.wait()
    median = {key: (statistics.median(w for w, _ in v) * 1000,
                    statistics.median(c for _, c in v) * 1000) for key, v in times.items()}

    def spread(x, y):
        """The quartiles of a CPU-time ratio taken pass by pass: the forms of
        one pass ran next to each other, so their ratio cancels most of what a
        busy machine adds to both."""
        if x is None or y is None or ("after", x) not in times or \
                (y[0], y[1]) not in times:
            return None
        r = sorted(a[1] / b[1] for a, b in zip(times[("after", x)], times[y]) if b[1] > 0)
        if len(r) < 4:
            return (r[0], r[-1]) if r else None
        q = statistics.quantiles(r, n=4)
        return q[0], q[2]
    print(f"terms query against the bool of its terms, {a.docs} documents ({a.corpus}), "
          f"one thread, "
          f"ms for {LISTS_PER_ROW} lists, median of {a.passes} passes"
          + (", the builds taking turns" if a.before else ""))
    print(f"{'row':<36} {'terms':>8} {'bool':>8} {'before t':>8} {'before b':>8} "
          f"{'t/bool':>6} {'t/bef':>6} {'cpu t/bool':>10} {'cpu t/bef':>9} "
          f"{'t/bef q1-q3':>11}")
    labels = {}
    for i in chosen:
        label, form, _, _ = table[i]
        labels.setdefault(label, {})[form] = i

    def ms(side, i, which=0):
        return median[(side, i)][which] if i is not None and (side, i) in median else None

    def cell(v, width, digits=2):
        return f"{v:>{width}.{digits}f}" if v is not None else f"{'-':>{width}}"

    def ratio(x, y):
        return x / y if x is not None and y else None

    out = {}
    for label, forms in labels.items():
        t, b = forms.get("terms"), forms.get("bool")
        at, ab, bt, bb = ms("after", t), ms("after", b), ms("before", t), ms("before", b)
        ct, cb, cbt = ms("after", t, 1), ms("after", b, 1), ms("before", t, 1)
        quartiles = spread(t, ("before", t))
        out[label] = {"terms": at, "bool": ab, "before terms": bt, "before bool": bb,
                      "cpu terms": ct, "cpu bool": cb, "cpu before terms": cbt,
                      "cpu before bool": ms("before", b, 1),
                      "cpu terms/before quartiles": quartiles,
                      "cpu terms/bool quartiles": spread(t, ("after", b))}
        q = f"{quartiles[0]:.2f}-{quartiles[1]:.2f}" if quartiles else "-"
        print(f"{label:<36} {cell(at, 8)} {cell(ab, 8)} {cell(bt, 8)} {cell(bb, 8)} "
              f"{cell(ratio(at, ab), 6)} {cell(ratio(at, bt), 6)} {cell(ratio(ct, cb), 10)} "
              f"{cell(ratio(ct, cbt), 9)} {q:>11}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"docs": a.docs, "passes": a.passes, "ms": out}, f, indent=1)
    # Timings of forms that answer differently compare nothing.
    if problems:
        sys.exit(1)


if __name__ == "__main__":
    main()
