"""What each question answers on an ip field, by how the field is mapped.

The index holds every valid address as its canonical text (IPv6 in RFC 5952
form, an IPv4-mapped address as "::ffff:" and dotted decimal); the doc-value
column holds the addresses that are IPv4 numbers (IPv4 and IPv4-mapped)
only. So: `exists` and `term` see every address when the field is indexed;
`range`, CIDR blocks, aggregations and sort read the column and see the IPv4
numbers only, an IPv6-only document counting as missing there; a question
that would have to see an IPv6 address where none is kept is refused rather
than answered without it. This table is that behaviour, case by case."""

import pytest

from kest import _kest

DOCS = [
    {"_id": "v4", "addr": "1.2.3.4"},
    {"_id": "v6", "addr": "2001:db8::1"},
    {"_id": "mapped", "addr": "::ffff:1.1.1.1"},
    {"_id": "mixed", "addr": ["10.0.0.1", "2001:db8::2"]},
    {"_id": "v6s", "addr": ["2001:db8::3", "2001:0DB8:0:0:0:0:0:4"]},
    {"_id": "none"},
]
MAPPINGS = {
    "indexed": {"type": "ip"},
    "no-index": {"type": "ip", "index": False},
    "no-doc-values": {"type": "ip", "doc_values": False},
}
ALL = {"v4", "v6", "mapped", "mixed", "v6s"}
NOT_INDEXED = ("term query on [addr]: [addr] is not indexed and its doc values hold IPv4 "
               "addresses only, so [{}] cannot be searched")
EXISTS_NOT_INDEXED = ("exists query on [addr]: [addr] is not indexed and its doc values hold "
                      "IPv4 addresses only, so a document holding an IPv6 address cannot be told "
                      "from one without the field; map [addr] with index: true")
NO_DOC_VALUES = ("term query on [addr]: a [ip] field is matched from its doc values and [addr] "
                 "has doc_values disabled")
IPV6_BOUND = ("range query on [addr]: [::1] is an IPv6 address; the [ip] column holds IPv4 "
              "addresses only, so a range bound must be IPv4")


@pytest.fixture(scope="module")
def indexes(tmp_path_factory):
    out = {}
    for name, field in MAPPINGS.items():
        index = _kest.Index.create(str(tmp_path_factory.mktemp("ip") / "i.kest"),
                                   mapping={"properties": {"addr": field}})
        index.bulk(DOCS[:3])
        index.bulk(DOCS[3:])  # two segments
        out[name] = index
    return out


def matched(index, query):
    return {h.id for h in index.search({"query": query, "size": 100}).hits}


# (question, {mapping: answer}); an answer is the set of matching ids, or a
# refusal message (str).
QUERIES = [
    ({"exists": {"field": "addr"}},
     {"indexed": ALL, "no-index": EXISTS_NOT_INDEXED, "no-doc-values": ALL}),
    ({"bool": {"must_not": {"exists": {"field": "addr"}}}},
     {"indexed": {"none"}, "no-index": EXISTS_NOT_INDEXED, "no-doc-values": {"none"}}),
    ({"term": {"addr": "1.2.3.4"}},
     {"indexed": {"v4"}, "no-index": {"v4"}, "no-doc-values": {"v4"}}),
    ({"term": {"addr": "2001:0db8::0:1"}},
     {"indexed": {"v6"}, "no-index": NOT_INDEXED.format("2001:0db8::0:1"),
      "no-doc-values": {"v6"}}),
    ({"term": {"addr": "2001:db8::4"}},
     {"indexed": {"v6s"}, "no-index": NOT_INDEXED.format("2001:db8::4"),
      "no-doc-values": {"v6s"}}),
    # The index keeps a mapped address as its own text; the column as the
    # IPv4 number it carries.
    ({"term": {"addr": "::ffff:1.1.1.1"}},
     {"indexed": {"mapped"}, "no-index": {"mapped"}, "no-doc-values": {"mapped"}}),
    ({"term": {"addr": "1.1.1.1"}},
     {"indexed": set(), "no-index": {"mapped"}, "no-doc-values": set()}),
    ({"term": {"addr": "10.0.0.0/8"}},
     {"indexed": {"mixed"}, "no-index": {"mixed"}, "no-doc-values": NO_DOC_VALUES}),
    ({"terms": {"addr": ["1.2.3.4", "2001:db8::2"]}},
     {"indexed": {"v4", "mixed"}, "no-index": NOT_INDEXED.format("2001:db8::2"),
      "no-doc-values": {"v4", "mixed"}}),
    ({"range": {"addr": {"gte": "1.0.0.0", "lte": "10.0.0.1"}}},
     {"indexed": {"v4", "mapped", "mixed"}, "no-index": {"v4", "mapped", "mixed"},
      "no-doc-values": "range query on [addr]: a [ip] field is matched from its doc values and "
                       "[addr] has doc_values disabled"}),
    ({"range": {"addr": {"gte": "::1"}}},
     {"indexed": IPV6_BOUND, "no-index": IPV6_BOUND, "no-doc-values": IPV6_BOUND}),
]


def case_ids(cases):
    return [f"{i}-{next(iter(q))}" for i, (q, _) in enumerate(cases)]


@pytest.mark.parametrize("mapping", list(MAPPINGS))
@pytest.mark.parametrize("query, answers", QUERIES, ids=case_ids(QUERIES))
def test_an_ip_query_answers_by_the_table(indexes, mapping, query, answers):
    want = answers[mapping]
    if isinstance(want, str):
        with pytest.raises(ValueError) as err:
            matched(indexes[mapping], query)
        assert str(err.value) == "invalid query: " + want
    else:
        assert matched(indexes[mapping], query) == want


def test_exists_counts_every_valid_address(indexes):
    # The documents the issue names: one IPv4, one IPv6, one IPv4-mapped.
    for name in ("indexed", "no-doc-values"):
        assert indexes[name].count({"exists": {"field": "addr"}}) == 5
        assert indexes[name].count({"bool": {"filter": [
            {"exists": {"field": "addr"}}, {"term": {"addr": "2001:db8::1"}}]}}) == 1


def agg_refusal(kind):
    return f"aggregation '{kind}' does not support field 'addr' of type ip"


# Aggregations read the column, which would leave every IPv6 value out:
# each refuses an ip field, value_count included.
AGGS = [
    ("terms", {}), ("value_count", {}), ("cardinality", {}), ("min", {}),
    ("range", {"ranges": [{"to": "2.0.0.0"}]}),
]


@pytest.mark.parametrize("mapping", list(MAPPINGS))
@pytest.mark.parametrize("kind, options", AGGS, ids=[a for a, _ in AGGS])
def test_an_ip_aggregation_is_refused(indexes, mapping, kind, options):
    with pytest.raises(ValueError) as err:
        indexes[mapping].search({"size": 0, "aggs": {"a": {kind: dict(options, field="addr")}}})
    assert str(err.value) == "invalid query: " + agg_refusal(kind)


# Sort reads the column: the IPv4 numbers (a mapped address sorts as the
# IPv4 address it carries, a document holding both kinds by its IPv4 value),
# and a document holding IPv6 addresses only has no key and sorts as missing,
# last either way. Without doc values the sort is refused.
SORTS = [
    ("asc", ["mapped", "v4", "mixed", "v6", "v6s", "none"],
     [16843009, 16909060, 167772161, None, None, None]),
    ("desc", ["mixed", "v4", "mapped", "v6", "v6s", "none"],
     [167772161, 16909060, 16843009, None, None, None]),
]


@pytest.mark.parametrize("order, ids, keys", SORTS, ids=[s[0] for s in SORTS])
def test_an_ip_sort_orders_by_the_ipv4_numbers(indexes, order, ids, keys):
    for name in ("indexed", "no-index"):
        hits = indexes[name].search({"sort": [{"addr": order}, "_doc"], "size": 10}).hits
        # Missing keys tie; the documents keep index order among them.
        assert [h.id for h in hits] == ids
        assert [h.sort[0] for h in hits] == keys
    with pytest.raises(ValueError) as err:
        indexes["no-doc-values"].search({"sort": [{"addr": order}]})
    assert str(err.value) == ('invalid query: sort[addr]: the field keeps no doc values '
                              '("doc_values": false in its mapping), which a sort reads')
