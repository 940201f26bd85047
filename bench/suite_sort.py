"""Sorted search side by side: top-10 by an integer field over every document
and over a match, and a deep search_after page, against tantivy
(order_by_field) and SQLite (ORDER BY an indexed column LIMIT 10, joined to
an FTS5 match where there is one).

    PYTHONPATH=build/release/python python bench/suite_sort.py [--smoke]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import features  # noqa: E402

# A frequent body word (about one document in ten) and where the deep page
# starts: past half of the values.
WORD = "time"
DEEP = 500_000


def main(argv):
    suite = features.Suite("sort", argv)
    rows = []

    def kest_nums(request):
        return lambda: [h.sort[0] for h in suite.kest.search(request).hits]

    def tantivy_sorted(query, field, order):
        def run():
            hits = suite.tantivy.search(query, 10, count=True, order_by_field=field,
                                        order=order).hits
            return [key for key, _ in hits]
        return run

    def tantivy_nums(query, order):
        return tantivy_sorted(query, "num", order)

    def sqlite_nums(sql, args=()):
        return lambda: [r[0] for r in suite.sqlite.execute(sql, args)]

    def same(last):
        ref = last.get("kest")
        for e, v in last.items():
            if v != ref:
                return f"{e} disagrees: {v[:3]} vs kest {ref[:3]}"
        return None

    tantivy_asc = tantivy_desc = tantivy_all = tantivy_word = tantivy_deep = None
    if "tantivy" in suite.engines:
        import tantivy

        tantivy_asc = tantivy.Order.Asc
        tantivy_desc = tantivy.Order.Desc
        tantivy_all = tantivy.Query.all_query()
        tantivy_word = suite.tantivy_index.parse_query(WORD, ["body"])
        tantivy_deep = tantivy.Query.range_query(suite.tantivy_schema, "num",
                                                 tantivy.FieldType.Integer, DEEP, 2**62,
                                                 include_lower=False)

    rows.append(suite.row("top-10 by num, every document", {
        "kest": kest_nums({"query": {"match_all": {}}, "sort": ["num"], "size": 10}),
        "tantivy": tantivy_nums(tantivy_all, tantivy_asc),
        "sqlite-fts5": sqlite_nums("SELECT num FROM docs ORDER BY num LIMIT 10"),
    }, check=same))
    # Over a match: by num both ways, and by the keyword cat.
    for label, field, order in [("num", "num", "asc"), ("num desc", "num", "desc"),
                                ("cat (keyword)", "cat", "asc")]:
        rows.append(suite.row(f"top-10 by {label}, match body:{WORD}", {
            "kest": kest_nums({"query": {"match": {"body": WORD}},
                               "sort": [{field: order}], "size": 10}),
            "tantivy": tantivy_sorted(tantivy_word, field,
                                      tantivy_asc if order == "asc" else tantivy_desc),
            "sqlite-fts5": sqlite_nums(
                f"SELECT docs.{field} FROM fts JOIN docs ON docs.rowid = fts.rowid "
                f"WHERE fts MATCH ? ORDER BY docs.{field} {order.upper()} LIMIT 10",
                (f"body:{WORD}",)),
        }, check=same))
    # The page after num = DEEP: a cursor for kest, the same bound as a range
    # for the peers, which have no cursors.
    rows.append(suite.row(f"deep page: search_after num {DEEP}", {
        "kest": kest_nums({"query": {"match_all": {}}, "sort": ["num"], "size": 10,
                           "search_after": [DEEP]}),
        "tantivy": tantivy_nums(tantivy_deep, tantivy_asc),
        "sqlite-fts5": sqlite_nums("SELECT num FROM docs WHERE num > ? ORDER BY num LIMIT 10",
                                   (DEEP,)),
    }, check=same))
    suite.report()


if __name__ == "__main__":
    main(sys.argv[1:])
