"""Score functions: kest's function_score and script_score over a match
query, beside the plain match, and beside SQLite FTS5 ranking the same match
by an expression over bm25() and a column.

Each row finds the top 10 of a match on body. The function rows rescore every
match: field_value_factor reads the "rating" or "num" column (decoded once per
search), random_score hashes the document, script_score evaluates an
expression over the score. FTS5 computes bm25() for every match and sorts by
the expression, joining the docs table for the column. tantivy's Python API
has no score functions, so it appears on the plain match only.

Usage: python bench/suite_score_functions.py [--smoke] [--docs N] [--repeats N]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402

QUERIES = [
    ("frequent word", "system"),
    ("two words", "kernel module"),
]


def main():
    suite = features.Suite("score_functions", sys.argv[1:])
    db = suite.sqlite if "sqlite-fts5" in suite.engines else None
    for label, text in QUERIES:
        match = {"match": {"body": text}}
        words = text.split()
        fts_match = "body : (" + " OR ".join(words) + ")"

        def kest(query):
            return lambda: [h.id for h in suite.kest.search({"query": query, "size": 10}).hits]

        def sqlite(order_by):
            sql = ("SELECT docs.id FROM fts JOIN docs ON docs.rowid = fts.rowid "
                   f"WHERE fts MATCH ? ORDER BY {order_by} LIMIT 10")
            return lambda: [r for (r,) in db.execute(sql, [fts_match])]

        def tantivy_plain():
            q = suite.tantivy_index.parse_query(text, ["body"])
            return suite.tantivy.search(q, 10).hits

        suite.row(f"{label}: plain match", {
            "kest": kest(match), "tantivy": tantivy_plain,
            "sqlite-fts5": sqlite("bm25(fts)")})
        # bm25() is negative, lower is better: times a positive factor keeps
        # the order a score times that factor gives.
        suite.row(f"{label}: field_value_factor rating", {
            "kest": kest({"function_score": {"query": match,
                                             "field_value_factor": {"field": "rating",
                                                                    "missing": 0}}}),
            "sqlite-fts5": sqlite("bm25(fts) * docs.rating")})
        suite.row(f"{label}: field_value_factor num log1p", {
            "kest": kest({"function_score": {"query": match, "field_value_factor": {
                "field": "num", "modifier": "log1p"}}}),
            "sqlite-fts5": sqlite("bm25(fts) * ln(docs.num + 1)")})
        suite.row(f"{label}: random_score", {
            "kest": kest({"function_score": {"query": match, "random_score": {"seed": 7},
                                             "boost_mode": "replace"}})})
        suite.row(f"{label}: script _score * 2 + 1 - 0.5", {
            "kest": kest({"script_score": {"query": match,
                                           "script": {"source": "_score * 2 + 1 - 0.5"}}}),
            "sqlite-fts5": sqlite("-(-bm25(fts) * 2 + 1 - 0.5)")})
    suite.report()


if __name__ == "__main__":
    main()
