"""Highlighting: kest's SearchHit.highlight_with_config against SQLite FTS5's
highlight() and snippet() on the same hits.

The top 10 hits of a match query on body are found once by kest; each row
then times highlighting those ten documents' body text and reports the time
per hit. kest returns spans (text and byte offsets) and reads the stored
document, collects the query's terms and analyses the text for every call;
FTS5 returns the marked-up text of its own row, with the query's MATCH
restricted to the same ten rowids. tantivy is left out: its snippets need the
text stored, which the shared tantivy index does not do.

Usage: python bench/suite_highlight.py [--smoke] [--docs N] [--repeats N]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402

QUERIES = [
    ("frequent words", ["system", "file"]),
    ("rarer words", ["kernel", "module", "parameter"]),
]
EVERY_MATCH = {"fields": {"body": {"number_of_fragments": 0}}}
# FTS5's snippet() of 16 tokens is about 100 bytes of English text.
BEST_WINDOW = {"fields": {"body": {"fragment_size": 100, "number_of_fragments": 1}}}
SNIPPET_TOKENS = 16


def main():
    suite = features.Suite("highlight", sys.argv[1:], engines=("kest", "sqlite-fts5"))
    db = suite.sqlite
    for label, words in QUERIES:
        hits = suite.kest.search({"query": {"match": {"body": " ".join(words)}}, "size": 10}).hits
        if not hits:
            print(f"{label}: no hits, skipped", flush=True)
            continue
        ids = [h.id for h in hits]
        marks = ",".join("?" * len(ids))
        rowids = [r for (r,) in db.execute(f"SELECT rowid FROM docs WHERE id IN ({marks})", ids)]
        match = "body : (" + " OR ".join(words) + ")"
        in_rows = ",".join("?" * len(rowids))
        fts_highlight = (f"SELECT highlight(fts, 1, char(1), char(2)) FROM fts "
                         f"WHERE fts MATCH ? AND rowid IN ({in_rows})")
        fts_snippet = (f"SELECT snippet(fts, 1, char(1), char(2), '...', {SNIPPET_TOKENS}) "
                       f"FROM fts WHERE fts MATCH ? AND rowid IN ({in_rows})")

        def kest_every():
            return [hit.highlight_with_config(EVERY_MATCH) for hit in hits]

        def kest_best():
            return [hit.highlight_with_config(BEST_WINDOW) for hit in hits]

        def sqlite(sql):
            return lambda: db.execute(sql, [match] + rowids).fetchall()

        # Counts differ where the tokenizers do: kest's standard analyzer
        # keeps with_parameter_port one word, FTS5's unicode61 splits it.
        def same_count(last):
            spans = sum(len(r["body"]) for r in last["kest"] if r)
            marked = sum(text.count("\x01") for (text,) in last["sqlite-fts5"] if text)
            rows = len(last["sqlite-fts5"])
            if rows != len(hits) or spans != marked:
                return f"{spans} kest spans, {marked} FTS5 marks over {rows} rows"
            return None

        suite.row(f"{label}: every match (per hit)",
                  {"kest": kest_every, "sqlite-fts5": sqlite(fts_highlight)},
                  per=len(hits), check=same_count)
        suite.row(f"{label}: best window (per hit)",
                  {"kest": kest_best, "sqlite-fts5": sqlite(fts_snippet)}, per=len(hits))
    suite.report()


if __name__ == "__main__":
    main()
