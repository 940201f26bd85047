"""Column-answered queries: range counts on an integer and a date column, a
term on a keyword column, exists, and range-filtered top-10 matches of one
word and of two words ANDed, beside SQLite (an indexed column: COUNT(*), and a
join with FTS5 for the top 10) and tantivy (a range query on a fast field).

The two-word rows take bench/run.py's and2 pairs (two words of one document,
drawn from a sample of the corpus, cached beside the indexes) and time the
whole set of pairs, reported per query; no total is counted.

kest answers every range from the field's doc-value column: one pass over
the segment's values builds the list of matches. SQLite walks its B-tree
index on the column; tantivy scans its fast-field column.

Usage: python bench/suite_columns.py [--smoke] [--docs N] [--repeats N]
"""

import datetime
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402
import run  # noqa: E402

# Shares of the uniform 0..999,999 num column.
NUM_RANGES = [("1%", 500_000, 510_000), ("10%", 100_000, 200_000), ("50%", 250_000, 750_000)]
DAY_RANGE = ("2020-01-01", "2021-01-01")  # one year of 26
WORDS = ["system", "file"]  # a frequent and a less frequent word of the corpus
PAIRS = 100  # two-word queries per AND row
PAIR_SAMPLE = 100_000  # documents the pairs are drawn from


def word_pairs(limit):
    """run.py's and2 pairs over the first documents of the corpus (a random
    sample of it), cached beside the suites' indexes."""
    path = os.path.join(features.cache_dir(limit), f"and2-{PAIRS}.json")
    if os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    sample = min(limit, PAIR_SAMPLE) if limit else PAIR_SAMPLE
    pairs = run.make_queries(run.load_docs(features.corpus_path(), sample), PAIRS)["and2"]
    with open(path, "w") as f:
        json.dump(pairs, f)
    return pairs


def main():
    suite = features.Suite("columns", sys.argv[1:])
    # Peers left out by --engines are neither imported nor asked.
    has_tantivy = "tantivy" in suite.engines
    if has_tantivy:
        import tantivy

        schema = suite.tantivy_schema
        searcher = suite.tantivy
        Q = tantivy.Query
    db = getattr(suite, "sqlite", None)

    def t_query(make):
        return make() if has_tantivy else None

    def t_count(query):
        return lambda: searcher.search(query, 1, count=True).count

    def s_count(sql, args):
        return lambda: db.execute(sql, args).fetchone()[0]

    def same(last):
        values = set(last.values())
        return None if len(values) == 1 else " ".join(f"{e}={v}" for e, v in last.items())

    for label, lo, hi in NUM_RANGES:
        suite.row(
            f"range count num {label}",
            {
                "kest": lambda lo=lo, hi=hi: suite.kest.count({"range": {"num": {"gte": lo, "lt": hi}}}),
                "tantivy": t_count(t_query(lambda: Q.range_query(
                    schema, "num", tantivy.FieldType.Integer, lo, hi, include_upper=False))),
                "sqlite-fts5": s_count("SELECT COUNT(*) FROM docs WHERE num >= ? AND num < ?",
                                       (lo, hi)),
            },
            check=same,
        )

    first, last_day = DAY_RANGE
    d0 = datetime.datetime.fromisoformat(first).replace(tzinfo=datetime.timezone.utc)
    d1 = datetime.datetime.fromisoformat(last_day).replace(tzinfo=datetime.timezone.utc)
    suite.row(
        "range count day (one year)",
        {
            "kest": lambda: suite.kest.count({"range": {"day": {"gte": first, "lt": last_day}}}),
            "tantivy": t_count(t_query(lambda: Q.range_query(
                schema, "day", tantivy.FieldType.Date, d0, d1, include_upper=False))),
            "sqlite-fts5": s_count("SELECT COUNT(*) FROM docs WHERE day >= ? AND day < ?",
                                   (first, last_day)),
        },
        check=same,
    )
    suite.row(
        "term count cat (most frequent)",
        {
            "kest": lambda: suite.kest.count({"term": {"cat": "cat-000"}}),
            "tantivy": t_count(t_query(lambda: Q.term_query(schema, "cat", "cat-000"))),
            "sqlite-fts5": s_count("SELECT COUNT(*) FROM docs WHERE cat = ?", ("cat-000",)),
        },
        check=same,
    )
    suite.row(
        "exists count num",
        {
            "kest": lambda: suite.kest.count({"exists": {"field": "num"}}),
            "tantivy": t_count(t_query(lambda: Q.exists_query("num"))),
            "sqlite-fts5": s_count("SELECT COUNT(*) FROM docs WHERE num IS NOT NULL", ()),
        },
        check=same,
    )

    # Top 10 by BM25 of a match on body among the documents of a num range.
    for word in WORDS:
        for label, lo, hi in NUM_RANGES[:2]:
            kq = {"bool": {"must": {"match": {"body": word}},
                           "filter": {"range": {"num": {"gte": lo, "lt": hi}}}}}
            tq = t_query(lambda: Q.boolean_query([
                (tantivy.Occur.Must, Q.term_query(schema, "body", word)),
                (tantivy.Occur.Must, Q.range_query(schema, "num", tantivy.FieldType.Integer, lo, hi,
                                                   include_upper=False)),
            ]))
            sql = ("SELECT fts.rowid FROM fts JOIN docs ON docs.rowid = fts.rowid "
                   "WHERE fts MATCH ? AND docs.num >= ? AND docs.num < ? "
                   "ORDER BY bm25(fts) LIMIT 10")
            suite.row(
                f"range-filtered top-10 '{word}', num {label}",
                {
                    # Top hits as each engine holds them: no stored id read per hit.
                    "kest": lambda kq=kq: suite.kest.search({"query": kq, "size": 10}).hits,
                    "tantivy": lambda tq=tq: searcher.search(tq, 10, count=False).hits,
                    "sqlite-fts5": lambda word=word, lo=lo, hi=hi: db.execute(
                        sql, (f"body : {word}", lo, hi)).fetchall(),
                },
            )

    # The same with two words ANDed (the conjunction with a range check), then
    # with the exact total too, which no engine may prune.
    pairs = word_pairs(suite.limit)
    sql = ("SELECT fts.rowid FROM fts JOIN docs ON docs.rowid = fts.rowid "
           "WHERE fts MATCH ? AND docs.num >= ? AND docs.num < ? "
           "ORDER BY bm25(fts) LIMIT 10")
    count_sql = ("SELECT count(*) FROM fts JOIN docs ON docs.rowid = fts.rowid "
                 "WHERE fts MATCH ? AND docs.num >= ? AND docs.num < ?")
    for total in (False, True):
        for label, lo, hi in NUM_RANGES:
            num = {"range": {"num": {"gte": lo, "lt": hi}}}
            kqs = [{"query": {"bool": {"must": [{"term": {"body": a}}, {"term": {"body": b}}],
                                       "filter": num}},
                    "size": 10, "track_total_hits": total} for a, b in pairs]
            tqs = [t_query(lambda: Q.boolean_query([
                (tantivy.Occur.Must, Q.term_query(schema, "body", a)),
                (tantivy.Occur.Must, Q.term_query(schema, "body", b)),
                (tantivy.Occur.Must, Q.range_query(schema, "num", tantivy.FieldType.Integer, lo,
                                                   hi, include_upper=False)),
            ])) for a, b in pairs]

            def kest_all(kqs=kqs):
                return [suite.kest.search(q).total_hits["value"] for q in kqs]

            def tantivy_all(tqs=tqs, total=total):
                return [searcher.search(q, 10, count=total).count for q in tqs]

            def sqlite_all(lo=lo, hi=hi, total=total):
                out = []
                for a, b in pairs:
                    match = (f"body : {a} AND body : {b}", lo, hi)
                    db.execute(sql, match).fetchall()
                    out.append(db.execute(count_sql, match).fetchone()[0] if total else 0)
                return out

            suite.row(
                f"range-filtered top-10 {'+ count ' if total else ''}AND of 2 words, num {label}",
                {"kest": kest_all, "tantivy": tantivy_all, "sqlite-fts5": sqlite_all},
                per=len(pairs),
            )
    suite.report()


if __name__ == "__main__":
    main()
