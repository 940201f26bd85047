"""Disjunctions as users type them, top 10 without an exact total, against
other kest builds and tantivy, on a million documents of real text (the
bench corpus, bench/corpus.py) and of Zipf text.

Rows (each of three seeded lists, timed as the three run once each):
  - question N (3, 5, 10, 20, 30 words): a run of N words of one of the
    corpus's own texts, repeats kept, as a `match` on the body and as a
    `multi_match` over title and body (a dis_max of one match per field)
    and as one of type most_fields (the sum of the two matches);
    tantivy runs the BooleanQuery of the words' term queries on the body
    ("bool"), the dis_max of that query on each field ("dis_max") and its
    query parser over both fields ("parser");
  - nested [question N]: the words of such a run in a bool of should term
    clauses beside a term, flat, nested as a boosted should-only bool, and
    nested as a should-only bool with minimum_should_match 2;
  - flat [frequent N] (9, 16, 32, 64 words): the bool of should term clauses
    and the terms list of the same words;
  - rare N beside a term (65, 1,000 words held by a few documents each, or
    the rarest words where the corpus has too few that rare): the
    terms list and its bool as a should beside a term;
  - _id N (65, 1,000, 10,000): a terms list of _ids alone (no bool past
    1,024 clauses; tantivy has no _id);
  - question 5 "...": each of eight 5-word questions on a row of its own
    (its match run three times), so that one question slower than before
    does not hide in a row's sum; on real text two of them are questions
    that mix stopwords with middling words, the rest runs of the corpus's
    texts;
  - msm 2 [middling N] beside a term (63, 64, 1,000 words held by 100 to
    3,000 documents of a million): a should-only bool with
    minimum_should_match 2 beside a term, against its flat form;
  - flat [middling 1001]: the bool of 1,001 such words;
  - filter [middling 10000] beside a term: a terms list of 10,000 such
    words as the filter of a bool whose must is a term (tantivy has no
    form of it).

The targets, checked on every row the run has figures for: a `match`
question at most 1.0x tantivy's BooleanQuery of the same words, at most
0.5x up to 10 words; a flat bool of 1,001 middling words at most 1.0x
tantivy's; a multi_match at most 1.5x tantivy's dis_max; a
boosted or minimum_should_match nested bool at most 1.5x its flat form; a
terms list at most its bool; no form slower than 1.05x each other build's.

The Zipf corpus: documents of a body of 20 to 60 words and a title of 2 to
10, drawn from a Zipf law (exponent 1, rank offset 10) over 50,000 words
t0, t1, ...; the real one: the first --docs documents of bench/corpus.py
(title and body). Each index (one segment) and tantivy's are built once
and cached under build/bench-typed-or/<corpus>-<docs>/, with the word
counts the lists are drawn from; every kest build opens the same index.

Each engine serves from a process of its own, all alive at once, one
search thread each; the parent has them take turns row by row (the order
rotating each pass, and a row's forms rotating likewise), so that a slow
stretch of the machine, or the caches one form fills for the next, falls
on all.
Times are the serving process's CPU time, medians of --passes passes. Pin
the run to a core (taskset -c) on a busy machine. Before timing, the rows
are checked: the same top-10 ids in every kest build, and the same ids and
scores bit for bit for a terms list and its bool in this build.

  PYTHONPATH=build/release/python python3 bench/suite_typed_or.py \\
      [--before [NAME=]/path/to/other/build/release/python ...] [--corpus zipf,real] \\
      [--smoke] [--docs N] [--only REGEX] [--passes N] [--no-tantivy] [--json PATH]
"""

import argparse
import collections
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
from suite_long_or import ask, kest_runner, serve, turn  # noqa: E402

CACHE = os.path.join(HERE, "..", "build", "bench-typed-or")
SMOKE_DOCS = 20_000
SEED = 95
LISTS_PER_ROW = 3
VOCABULARY = 50_000
RANK_OFFSET = 10
BULK = 50_000
QUESTION_SIZES = (3, 5, 10, 20, 30)
NESTED_SIZES = (10, 30)
FLAT_SIZES = (9, 16, 32, 64)
RARE_SIZES = (65, 1000)
ID_SIZES = (65, 1000, 10_000)
MAX_CLAUSES = 1024
# Words held by this many documents of a million make the rare lists and
# the term beside the lists (scaled to the corpus's size).
RARE_DOCS = (2, 20)
MIDDLING_DOCS = (100, 3000)
MSM_SIZES = (63, 64, 1000)
WIDE_FLAT = 1001
FILTER_SIZE = 10_000
QUESTIONS_5 = 8
# Questions of real text that mix stopwords with middling words.
REAL_QUESTIONS_5 = ("instance of the following class", "fails the request with the")
BESIDE_DOCS = 10_000
# Close to the standard analyzer's and tantivy's tokens for these texts: a
# word either splits otherwise only matches less in both engines alike.
WORD = re.compile(r"[a-z0-9]+")


def cache_dir(corpus, docs):
    return os.path.join(CACHE, f"{corpus}-{docs}")


def zipf_documents(docs):
    rng = random.Random(SEED)
    words = [f"t{r}" for r in range(VOCABULARY)]
    cumulative, total = [], 0.0
    for r in range(VOCABULARY):
        total += 1.0 / (r + RANK_OFFSET)
        cumulative.append(total)
    for i in range(docs):
        yield {"_id": f"d{i}",
               "title": " ".join(rng.choices(words, cum_weights=cumulative,
                                             k=rng.randint(2, 10))),
               "body": " ".join(rng.choices(words, cum_weights=cumulative,
                                            k=rng.randint(20, 60)))}


def real_documents(docs):
    import corpus
    corpus.ensure()
    with open(corpus.DEFAULT_PATH, encoding="utf-8") as f:
        for i, line in enumerate(f):
            if i >= docs:
                break
            d = json.loads(line)
            yield {"_id": d["_id"], "title": d["title"], "body": d["body"]}


def documents(corpus, docs):
    return zipf_documents(docs) if corpus == "zipf" else real_documents(docs)


def build(corpus, docs, with_tantivy):
    """Builds the kest index with this process's kest (and tantivy's) when
    missing, with the word pools the lists are drawn from."""
    directory = cache_dir(corpus, docs)
    done = os.path.join(directory, "DONE")
    if not os.path.exists(done):
        from kest._kest import Index
        # Only what this step writes goes: tantivy's index beside it took as
        # long to build and is kept by its own DONE.
        os.makedirs(directory, exist_ok=True)
        for name in os.listdir(directory):
            if name.startswith("typed.kest") or name == "words.json":
                os.remove(os.path.join(directory, name))
        started = time.perf_counter()
        index = Index.create(os.path.join(directory, "typed.kest"), mapping={"properties": {
            "title": {"type": "text"}, "body": {"type": "text"}}})
        counts = collections.Counter()
        rng = random.Random(SEED + 1)
        texts, ids, batch = [], [], []
        for n, d in enumerate(documents(corpus, docs)):
            words = WORD.findall(d["body"].lower())
            counts.update(set(words))
            # A reservoir of texts long enough for the longest question, and
            # of ids.
            for pool, item, keep in ((texts, words[:200], len(words) >= max(QUESTION_SIZES)),
                                     (ids, d["_id"], True)):
                if not keep:
                    continue
                if len(pool) < 20_000:
                    pool.append(item)
                elif rng.random() < 20_000 / (n + 1):
                    pool[rng.randrange(len(pool))] = item
            batch.append(d)
            if len(batch) == BULK:
                index.bulk(batch)
                batch = []
        if batch:
            index.bulk(batch)
        index.admin.force_merge(1)
        scale = docs / 1_000_000
        held = sorted(counts.items(), key=lambda wc: (-wc[1], wc[0]))
        beside = min(held, key=lambda wc: (abs(wc[1] - BESIDE_DOCS * scale), wc[0]))[0]
        with open(os.path.join(directory, "words.json"), "w") as f:
            json.dump({"texts": texts, "ids": ids, "frequent": [w for w, _ in held[:200]],
                       "rare": rare_pool(held, scale), "rare_filled": True,
                       "middling": middling_pool(held, scale), "beside": beside}, f)
        with open(done, "w") as f:
            f.write("built\n")
        print(f"kest: built {docs} {corpus} documents in {time.perf_counter() - started:.0f} s",
              file=sys.stderr)
    if with_tantivy:
        build_tantivy(corpus, docs)


def build_tantivy(corpus, docs):
    import tantivy
    path = os.path.join(cache_dir(corpus, docs), "tantivy")
    done = os.path.join(path, "DONE")
    if os.path.exists(done):
        return
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    started = time.perf_counter()
    sb = tantivy.SchemaBuilder()
    sb.add_text_field("title")
    sb.add_text_field("body")
    index = tantivy.Index(sb.build(), path=path)
    # One writer thread with a heap the corpus fits in, and one commit, write
    # one segment (the Python API has no forced merge).
    w = index.writer(heap_size=min(4_000_000_000, max(200_000_000, 600 * docs)), num_threads=1)
    for d in documents(corpus, docs):
        w.add_document(tantivy.Document(title=d["title"], body=d["body"]))
    w.commit()
    w.wait_merging_threads()
    with open(done, "w") as f:
        f.write("built\n")
    print(f"tantivy: built {docs} {corpus} documents in {time.perf_counter() - started:.0f} s",
          file=sys.stderr)


def rare_pool(held, scale):
    """The words held by RARE_DOCS documents of a million (scaled), held
    being (word, documents) commonest first. Where fewer than the longest
    rare list lie there (a Zipf law over a closed vocabulary leaves no word
    that rare at a million documents), the rarest words make the pool, so
    that no row times empty lists."""
    lo, hi = (max(1, int(x * scale)) for x in RARE_DOCS)
    rare = [w for w, c in held if lo <= c <= max(lo, hi)]
    if len(rare) < max(RARE_SIZES):
        rare = [w for w, _ in held[-max(RARE_SIZES):]]
    return sorted(rare)


def middling_pool(held, scale):
    """The words held by MIDDLING_DOCS documents of a million (scaled)."""
    lo, hi = (max(1, int(x * scale)) for x in MIDDLING_DOCS)
    return sorted(w for w, c in held if lo <= c <= hi)


def words_of(corpus, docs):
    path = os.path.join(cache_dir(corpus, docs), "words.json")
    with open(path) as f:
        pools = json.load(f)
    if not pools.get("rare_filled") or "middling" not in pools:
        # Kept by an earlier run, whose rare pool may be short or empty: the
        # words counted again, the index kept.
        counts = collections.Counter()
        for d in documents(corpus, docs):
            counts.update(set(WORD.findall(d["body"].lower())))
        held = sorted(counts.items(), key=lambda wc: (-wc[1], wc[0]))
        pools.update(rare=rare_pool(held, docs / 1_000_000), rare_filled=True,
                     middling=middling_pool(held, docs / 1_000_000))
        # Runs sharing the cache may recount at once: each replaces the
        # file whole with the same pools, through a file of its own.
        tmp = f"{path}.{os.getpid()}.tmp"
        with open(tmp, "w") as f:
            json.dump(pools, f)
        os.replace(tmp, path)
    return pools


def term(field, w):
    return {"term": {field: w}}


def rows(corpus, docs):
    """(label, [(form, [kest query per list])], {tantivy form: [tree per
    list]}): a tantivy tree is ("bool", field, words), ("dis_max", trees),
    ("parser", text) or ("should", trees)."""
    pools = words_of(corpus, docs)
    rng = random.Random(SEED + 2)
    beside = pools["beside"]
    out = []

    def run_of(n):
        text = rng.choice(pools["texts"])
        start = rng.randrange(len(text) - n + 1)
        return text[start:start + n]

    for n in QUESTION_SIZES:
        lists = [run_of(n) for _ in range(LISTS_PER_ROW)]
        texts = [" ".join(w) for w in lists]
        out.append((f"question {n}", [
            ("match", [{"match": {"body": t}} for t in texts]),
            ("multi_match", [{"multi_match": {"query": t, "fields": ["title", "body"]}}
                             for t in texts]),
            ("most_fields", [{"multi_match": {"query": t, "fields": ["title", "body"],
                                              "type": "most_fields"}} for t in texts])],
            {"bool": [("bool", "body", w) for w in lists],
             "dis_max": [("dis_max", [("bool", "title", w), ("bool", "body", w)])
                         for w in lists],
             "parser": [("parser", t) for t in texts]}))
    for n in NESTED_SIZES:
        lists = [run_of(n) for _ in range(LISTS_PER_ROW)]
        forms = []
        for form in ("flat", "boosted", "msm 2"):
            queries = []
            for w in lists:
                terms = [term("body", x) for x in w]
                inner = {"should": terms}
                if form == "flat":
                    q = {"bool": {"should": terms + [term("body", beside)]}}
                else:
                    inner.update({"boost": 2.0} if form == "boosted"
                                 else {"minimum_should_match": 2})
                    q = {"bool": {"should": [{"bool": inner}, term("body", beside)]}}
                queries.append(q)
            forms.append((form, queries))
        out.append((f"nested [question {n}]", forms,
                    {"bool": [("should", [("bool", "body", w), ("bool", "body", [beside])])
                              for w in lists]}))
    for n in FLAT_SIZES:
        pool = pools["frequent"][:n + n // 4]
        lists = [rng.sample(pool, n) for _ in range(LISTS_PER_ROW)]
        out.append((f"flat [frequent {n}]", [
            ("bool", [{"bool": {"should": [term("body", x) for x in w]}} for w in lists]),
            ("terms", [{"terms": {"body": w}} for w in lists])],
            {"bool": [("bool", "body", w) for w in lists]}))
    for n in RARE_SIZES:
        pool = pools["rare"]
        lists = [rng.sample(pool, min(n, len(pool))) for _ in range(LISTS_PER_ROW)]
        forms = [("terms", [{"bool": {"should": [{"terms": {"body": w}}, term("body", beside)]}}
                            for w in lists])]
        if n + 1 <= MAX_CLAUSES:
            forms.append(("bool", [{"bool": {"should": [
                {"bool": {"should": [term("body", x) for x in w]}}, term("body", beside)]}}
                for w in lists]))
        out.append((f"rare {n} beside a term", forms,
                    {"bool": [("should", [("bool", "body", w), ("bool", "body", [beside])])
                              for w in lists]}))
    for n in ID_SIZES:
        pool = pools["ids"]
        lists = [rng.sample(pool, min(n, len(pool))) for _ in range(LISTS_PER_ROW)]
        forms = [("terms", [{"terms": {"_id": w}} for w in lists])]
        if n <= MAX_CLAUSES:
            forms.append(("bool", [{"bool": {"should": [term("_id", x) for x in w]}}
                                   for w in lists]))
        out.append((f"_id {n}", forms, {}))
    # Rows added later draw from a generator of their own, so that the rows
    # above keep their lists.
    rng = random.Random(SEED + 3)
    questions = list(REAL_QUESTIONS_5) if corpus == "real" else []
    while len(questions) < QUESTIONS_5:
        text = rng.choice(pools["texts"])
        start = rng.randrange(len(text) - 5 + 1)
        questions.append(" ".join(text[start:start + 5]))
    for q in questions:
        words = q.split()
        out.append((f"question 5 \"{q}\"", [
            ("match", [{"match": {"body": q}}] * LISTS_PER_ROW)],
            {"bool": [("bool", "body", words)] * LISTS_PER_ROW}))
    middling = pools["middling"]
    for n in MSM_SIZES:
        lists = [rng.sample(middling, min(n, len(middling))) for _ in range(LISTS_PER_ROW)]
        forms = []
        for form in ("flat", "msm 2"):
            queries = []
            for w in lists:
                terms = [term("body", x) for x in w]
                if form == "flat":
                    q = {"bool": {"should": terms + [term("body", beside)]}}
                else:
                    q = {"bool": {"should": [
                        {"bool": {"should": terms, "minimum_should_match": 2}},
                        term("body", beside)]}}
                queries.append(q)
            forms.append((form, queries))
        out.append((f"msm 2 [middling {n}] beside a term", forms,
                    {"bool": [("should", [("bool", "body", w), ("bool", "body", [beside])])
                              for w in lists]}))
    lists = [rng.sample(middling, min(WIDE_FLAT, len(middling))) for _ in range(LISTS_PER_ROW)]
    out.append((f"flat [middling {WIDE_FLAT}]", [
        ("bool", [{"bool": {"should": [term("body", x) for x in w]}} for w in lists])],
        {"bool": [("bool", "body", w) for w in lists]}))
    lists = [rng.sample(middling, min(FILTER_SIZE, len(middling)))
             for _ in range(LISTS_PER_ROW)]
    out.append((f"filter [middling {FILTER_SIZE}] beside a term", [
        ("terms", [{"bool": {"must": [term("body", beside)], "filter": [{"terms": {"body": w}}]}}
                   for w in lists])], {}))
    return out


def child(a):
    table = rows(a.corpus, a.docs)
    directory = cache_dir(a.corpus, a.docs)
    if a.child == "tantivy":
        import tantivy
        index = tantivy.Index.open(os.path.join(directory, "tantivy"))
        schema = index.schema
        searcher = index.searcher()

        def tree(t):
            kind = t[0]
            if kind == "bool":
                return tantivy.Query.boolean_query(
                    [(tantivy.Occur.Should, tantivy.Query.term_query(schema, t[1], w))
                     for w in t[2]])
            if kind == "dis_max":
                return tantivy.Query.disjunction_max_query([tree(x) for x in t[1]])
            if kind == "parser":
                return index.parse_query(t[1], ["title", "body"])
            return tantivy.Query.boolean_query([(tantivy.Occur.Should, tree(x)) for x in t[1]])
        queries = {(i, form): [tree(t) for t in trees]
                   for i, (_, _, tant) in enumerate(table) for form, trees in tant.items()}

        def run(i, form):
            return [len(searcher.search(q, 10, count=False).hits) for q in queries[(i, form)]]
    else:
        run = kest_runner(os.path.join(directory, "typed.kest"), table)
    serve(run)


def disagreements(table, chosen, answers, others):
    out = []
    for i in chosen:
        label, forms, _ = table[i]
        names = [f for f, _ in forms]
        if "terms" in names and "bool" in names and \
                answers[("after", i, "terms")] != answers[("after", i, "bool")]:
            out.append(f"{label}: the terms list and its bool differ")
        for other in others:
            for form in names:
                x, y = answers[("after", i, form)], answers[(other, i, form)]
                if [[h[0] for h in q] for q in x] != [[h[0] for h in q] for q in y]:
                    out.append(f"{label} {form}: hits differ between this build and {other}")
    return out


def targets(label, form, get, others):
    """(what, ratio, bound) for each target the row's form is held to."""
    out = []

    def add(what, x, y, bound):
        if x is not None and y:
            out.append((what, x / y, bound))
    at = get("after", form)
    for other in others:
        add(f"/{other}", at, get(other, form), 1.05)
    if label.startswith("question") and form == "match":
        n = int(label.split()[1])
        add("/tantivy bool", at, get("tantivy", "bool"), 0.5 if n <= 10 else 1.0)
    if label.startswith("question") and form == "multi_match":
        add("/tantivy dis_max", at, get("tantivy", "dis_max"), 1.5)
    if label.startswith("flat [middling"):
        add("/tantivy bool", at, get("tantivy", "bool"), 1.0)
    if form in ("boosted", "msm 2"):
        add("/flat", at, get("after", "flat"), 1.5)
    if form == "terms":
        add("/bool", at, get("after", "bool"), 1.0)
    return out


def run_corpus(a, corpus, use_tantivy):
    env = dict(os.environ, PYTHONPATH=a.after)
    subprocess.run([sys.executable, "-c", f"import sys; sys.path.insert(0, {HERE!r}); "
                    f"import suite_typed_or as s; s.CACHE = {CACHE!r}; "
                    f"s.build({corpus!r}, {a.docs}, {use_tantivy}); "
                    # A pool kept by an earlier run is filled here, once,
                    # before the children read it.
                    f"s.words_of({corpus!r}, {a.docs})"], env=env, check=True)
    kinds = [(name, "kest", path) for name, path in a.before] + [("after", "kest", a.after)]
    others = [name for name, _ in a.before]
    if use_tantivy:
        kinds.append(("tantivy", "tantivy", a.after))
    sides = {}
    for side, kind, path in kinds:
        sides[side] = (kind, subprocess.Popen(
            [sys.executable, __file__, "--child", kind, "--docs", str(a.docs), "--corpus", corpus,
             "--cache", CACHE], env=dict(os.environ, PYTHONPATH=path), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True))
    for side, (_, proc) in sides.items():
        if proc.stdout.readline().strip() != "ready":
            sys.exit(f"{side}: the child failed to open its index")
    table = rows(corpus, a.docs)
    chosen = [i for i, row in enumerate(table) if not a.only or re.search(a.only, row[0])]
    units = {}
    for i in chosen:
        for side, (kind, _) in sides.items():
            names = [f for f, _ in table[i][1]] if kind == "kest" else list(table[i][2])
            units[(side, i)] = names
    answers = {}
    for i in chosen:
        for side, (kind, proc) in sides.items():
            if kind == "kest":
                for f in units[(side, i)]:
                    answers[(side, i, f)] = json.loads(ask(proc, f"check {i} {f}"))
    problems = disagreements(table, chosen, answers, others)
    for problem in problems:
        print("DISAGREE", problem)
    times = {}
    order = list(sides.items())
    for n in range(a.passes):
        for i in chosen:
            for side, (_, proc) in order:
                # A terms list always run before its bool looked slower.
                for f in turn(units[(side, i)], n):
                    times.setdefault((side, i, f), []).append(float(ask(proc, f"time {i} {f}")))
        order = order[1:] + order[:1]
    for _, proc in sides.values():
        proc.stdin.close()
        proc.wait()
    median = {key: statistics.median(v) * 1000 for key, v in times.items()}

    def cell(v, width=8):
        return f"{v:>{width}.2f}" if v is not None else f"{'-':>{width}}"

    print(f"\ntyped disjunctions, {a.docs} documents of {corpus} text, top 10, one thread, "
          f"CPU ms for {LISTS_PER_ROW} lists, median of {a.passes} passes, engines taking turns")
    print(f"{'row':<44} {'form':<12} {'after':>8} "
          + "".join(f" {name[:8]:>8}" for name in others)
          + f" {'t.bool':>8} {'t.dismax':>8} {'t.parser':>8}  targets")
    out, missed = [], 0
    for i in chosen:
        label, forms, _ = table[i]

        def get(side, form, i=i):
            return median.get((side, i, form))
        for f, _ in forms:
            held = targets(label, f, get, others)
            marks = []
            for what, r, bound in held:
                ok = r <= bound
                missed += not ok
                marks.append(f"{what} {r:.2f}{'' if ok else ' OVER'} (<= {bound})")
            print(f"{label:<44} {f:<12} {cell(get('after', f))}"
                  + "".join(f" {cell(get(name, f))}" for name in others)
                  + f" {cell(get('tantivy', 'bool'))} {cell(get('tantivy', 'dis_max'))} "
                  f"{cell(get('tantivy', 'parser'))}  {'; '.join(marks)}")
            out.append({"corpus": corpus, "label": label, "form": f,
                        "after": get("after", f),
                        # The first other build, under the name one build
                        # beside this one always had.
                        "before": get(others[0], f) if others else None,
                        "builds": {name: get(name, f) for name in others},
                        "tantivy": {t: get("tantivy", t) for t in ("bool", "dis_max", "parser")},
                        "targets": [{"what": w, "ratio": r, "bound": b} for w, r, b in held]})
    print(f"{missed} target(s) missed")
    return out, problems


def main():
    global CACHE
    p = argparse.ArgumentParser()
    p.add_argument("--before", action="append", default=[], metavar="[NAME=]PATH",
                   help="PYTHONPATH of another build to time beside this one, named NAME in "
                        "the table (default before, before2, ...); repeat for several")
    p.add_argument("--after", default=os.environ.get("PYTHONPATH", ""))
    p.add_argument("--corpus", default=None,
                   help="zipf, real or both comma-separated (default both; zipf with --smoke)")
    p.add_argument("--docs", type=int, default=1_000_000)
    p.add_argument("--smoke", action="store_true", help=f"{SMOKE_DOCS} documents, 2 passes")
    p.add_argument("--passes", type=int, default=7)
    p.add_argument("--only", help="run only the rows whose label matches this regex")
    p.add_argument("--no-tantivy", action="store_true", help="leave tantivy out")
    p.add_argument("--json", help="write the CPU medians, in ms, to this file")
    p.add_argument("--cache", default=CACHE, help="where the built indexes are kept")
    p.add_argument("--child", help=argparse.SUPPRESS)
    a = p.parse_args()
    CACHE = os.path.abspath(a.cache)
    if a.smoke:
        a.docs, a.passes = SMOKE_DOCS, 2
    if a.child:
        return child(a)
    named = []
    for n, given in enumerate(a.before):
        name, eq, path = given.partition("=")
        if not eq:
            name, path = "before" if n == 0 else f"before{n + 1}", given
        if name in ("after", "tantivy") or name in (x for x, _ in named):
            p.error(f"--before: the name {name} is taken")
        named.append((name, path))
    a.before = named
    corpora = (a.corpus or ("zipf" if a.smoke else "zipf,real")).split(",")
    use_tantivy = not a.no_tantivy
    if use_tantivy:
        try:
            import tantivy  # noqa: F401
        except ImportError:
            print("tantivy is not installed here: its columns are left out", file=sys.stderr)
            use_tantivy = False
    rows_out, problems = [], []
    for corpus in corpora:
        got, bad = run_corpus(a, corpus, use_tantivy)
        rows_out += got
        problems += bad
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"docs": a.docs, "passes": a.passes,
                       "builds": {"after": a.after, **dict(a.before)}, "rows": rows_out},
                      f, indent=1)
    # Timings of forms that answer differently compare nothing.
    if problems:
        sys.exit(1)


if __name__ == "__main__":
    main()
