"""Bulk scoring side by side with tantivy and SQLite FTS5, on one thread.

Rows: a single term counted (k = 0) and scored exhaustively with an exact
total, top-10 OR queries of 2 to 5 frequent terms (the window bulk scorer),
each also counted, and the top 10 of AND queries of two words of one
document (the conjunction's bulk path). kest runs on one search thread, as
tantivy's searcher does, so the times compare CPU per query. The engines' tokenizers
differ slightly, so their counts may differ by a fraction of a percent.

    PYTHONPATH=build/release/python <bench-venv>/bin/python bench/suite_bulk.py [--smoke]
"""

import sys

import features

CANDIDATES = [
    "the", "and", "for", "with", "this", "that", "use", "can", "from", "are", "not", "you",
    "has", "set", "add", "data", "file", "new", "name", "type", "value", "support", "using",
    "code", "example", "default", "version", "time", "list", "return", "used", "also",
]


def main():
    import kest

    # Before the suite opens (or builds) the shared indexes: the first use of
    # the worker pool sizes it for good.
    kest.set_num_threads(1)
    suite = features.Suite("bulk", sys.argv[1:])
    if "kest" not in suite.engines:
        sys.exit("suite_bulk needs kest, which picks the terms")
    ix = suite.kest
    docs = suite.docs
    df = {w: ix.count({"term": {"body": w}}) for w in CANDIDATES}
    # Frequent as bench/run.py's heavy disjunction: in 2% to 30% of documents.
    frequent = sorted((w for w in CANDIDATES if 0.02 * docs <= df[w] <= 0.3 * docs),
                      key=lambda w: -df[w])
    if len(frequent) < 5:
        frequent = sorted(CANDIDATES, key=lambda w: -df[w])[:5]
    print("terms:", ", ".join(f"{w} ({df[w]})" for w in frequent[:5]), flush=True)

    def kest_query(words):
        if len(words) == 1:
            return {"term": {"body": words[0]}}
        return {"bool": {"should": [{"term": {"body": w}} for w in words]}}

    t = getattr(suite, "tantivy", None)

    def tantivy_query(words):
        import tantivy

        qs = [tantivy.Query.term_query(suite.tantivy_schema, "body", w) for w in words]
        if len(qs) == 1:
            return qs[0]
        return tantivy.Query.boolean_query([(tantivy.Occur.Should, q) for q in qs])

    def fts(words):
        return " OR ".join(f'body:"{w}"' for w in words)

    term = [frequent[0]]
    kq, tq = kest_query(term), tantivy_query(term) if t else None
    suite.row(f"term '{term[0]}', count (k = 0)", {
        "kest": lambda: ix.count(kq),
        "tantivy": lambda: t.search(tq, 1, count=True).count,
        "sqlite-fts5": lambda: suite.sqlite.execute(
            "SELECT count(*) FROM fts WHERE fts MATCH ?", (fts(term),)).fetchone()[0],
    })
    suite.row(f"term '{term[0]}', top 10, exact total", {
        "kest": lambda: ix.search({"query": kq, "size": 10, "track_total_hits": True}).total_hits["value"],
        "tantivy": lambda: t.search(tq, 10, count=True).count,
    })
    for n in (2, 3, 4, 5):
        words = frequent[:n]
        kq, tq = kest_query(words), tantivy_query(words) if t else None
        suite.row(f"or{n} frequent, top 10", {
            "kest": lambda kq=kq: ix.search({"query": kq, "size": 10, "track_total_hits": False}),
            "tantivy": lambda tq=tq: t.search(tq, 10, count=False),
            "sqlite-fts5": lambda words=words: suite.sqlite.execute(
                "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT 10",
                (fts(words),)).fetchall(),
        })
        suite.row(f"or{n} frequent, count (k = 0)", {
            "kest": lambda kq=kq: ix.count(kq),
            "tantivy": lambda tq=tq: t.search(tq, 1, count=True).count,
            "sqlite-fts5": lambda words=words: suite.sqlite.execute(
                "SELECT count(*) FROM fts WHERE fts MATCH ?", (fts(words),)).fetchone()[0],
        })
    # Two words of one document, bench/run.py's and2 class (the same draw, on
    # the first 200k documents): the conjunction's top 10, per query.
    import run

    pairs = run.make_queries(list(features.records(min(docs, 200_000))), 100)["and2"]
    kqs = [{"query": {"bool": {"must": [{"term": {"body": w}} for w in ws]}}, "size": 10,
            "track_total_hits": False} for ws in pairs]
    tqs = []
    if t:
        import tantivy

        tqs = [tantivy.Query.boolean_query(
            [(tantivy.Occur.Must, tantivy.Query.term_query(suite.tantivy_schema, "body", w))
             for w in ws]) for ws in pairs]
    suite.row(f"and2 ({len(pairs)} pairs of one document), top 10", {
        "kest": lambda: [ix.search(q) for q in kqs],
        "tantivy": lambda: [t.search(q, 10, count=False) for q in tqs],
        "sqlite-fts5": lambda: [suite.sqlite.execute(
            "SELECT rowid FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT 10",
            (" AND ".join(f'body:"{w}"' for w in ws),)).fetchall() for ws in pairs],
    }, per=len(pairs))
    suite.report()


if __name__ == "__main__":
    main()
