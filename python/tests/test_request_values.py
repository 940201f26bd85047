"""Request values that would change the answer without a word are refused,
naming what is wrong: search_after cursors of the wrong kind for their sort
key (they would restart the paging), sorts on fields inside a nested field
(they would leave the hits in index order), and the loose values of _source,
fields, sort, aggs, function_score, cardinality, date_histogram, knn and
highlight_with_config. The valid neighbours of each keep working. Also:
top_hits under a nested aggregation shows each child's own object; sorts and
aggregations on fields mapped without doc values are refused (they would read
nothing), and a path_hierarchy separator or replacement must be one
character."""

import pytest

from kest import _kest

MAPPING = {"properties": {
    "tag": {"type": "keyword"},
    "flag": {"type": "boolean"},
    "n": {"type": "long"},
    "x": {"type": "double"},
    "day": {"type": "date"},
    "body": {"type": "text"},
    "v": {"type": "dense_vector", "dims": 2, "quantization": "none"},
    "unused": {"type": "boolean"},
    "loc": {"type": "geo_point"},
    "area": {"type": "geo_shape"},
    "items": {"type": "nested", "properties": {
        "qty": {"type": "long"},
        "name": {"type": "keyword"},
        "parts": {"type": "nested", "properties": {"code": {"type": "keyword"}}},
    }},
}}


def document(i):
    doc = {"_id": f"d{i:02}", "tag": "abcd"[i % 4], "flag": i % 3 == 0, "n": i, "x": i / 4,
           "day": f"2024-01-{i % 28 + 1:02}", "body": f"red fox number {i}", "v": [1.0, i + 1.0],
           "loc": {"lat": 44.0 + i / 10, "lon": 5.0}}
    if i % 4 != 3:
        doc["items"] = [{"qty": 10 * i + k, "name": f"item{i}-{k}",
                         "parts": [{"code": f"p{i}-{k}-{p}"} for p in range(k)]}
                        for k in range(i % 4 + 1)]
    return doc


DOCS = [document(i) for i in range(20)]


@pytest.fixture(scope="module")
def index(tmp_path_factory):
    index = _kest.Index.create(str(tmp_path_factory.mktemp("values") / "v.kest"),
                               mapping=MAPPING)
    index.bulk(DOCS[:12])
    index.bulk(DOCS[12:])  # two segments
    return index


def refused(index, request):
    with pytest.raises(ValueError) as err:
        index.search(request)
    return str(err.value)


def ids(results):
    return [h.id for h in results.hits]


# --- every value given is used or refused, never dropped ---------------------

RECOGNIZED_OPTION = 'option "{}" is recognized but not yet supported'
CORNERS = {"top_left": {"lat": 46, "lon": 4}, "bottom_right": {"lat": 43, "lon": 6}}


@pytest.mark.parametrize("query, message", [
    ({"match_all": {"bogus": 1}}, "match_all: unknown field `bogus`, expected one of boost"),
    ({"match_all": 5}, "match_all: must be an object"),
    ({"match_all": []}, "match_all: must be an object"),
    ({"match_none": {"bogus": 1}}, "match_none: unknown field `bogus`, expected an empty object"),
    ({"geo_distance": {"distance": "50km", "loc": "44,5", "distance_type": 5}},
     "geo_distance: " + RECOGNIZED_OPTION.format("distance_type")),
    ({"geo_distance": {"distance": "50km", "loc": "44,5", "validation_method": "STRICT"}},
     "geo_distance: " + RECOGNIZED_OPTION.format("validation_method")),
    ({"geo_distance": {"distance": "50km", "loc": "44,5", "ignore_unmapped": True}},
     "geo_distance: " + RECOGNIZED_OPTION.format("ignore_unmapped")),
    ({"geo_distance": {"_name": "near", "distance": "50km", "loc": "44,5"}},
     "geo_distance: " + RECOGNIZED_OPTION.format("_name")),
    ({"geo_distance": {"distance": "50km", "loc": {"lat": 44, "lon": 5, "lng": 50}}},
     "geo_distance[loc]: unknown field `lng`, expected one of lat, lon"),
    ({"geo_bounding_box": {"loc": dict(CORNERS, top_right={"lat": 46, "lon": 6})}},
     "geo_bounding_box[loc]: " + RECOGNIZED_OPTION.format("top_right")),
    ({"geo_bounding_box": {"loc": dict(CORNERS, bogus=1)}},
     "geo_bounding_box[loc]: unknown field `bogus`, expected one of top_left, bottom_right"),
    ({"geo_bounding_box": {"loc": dict(CORNERS, top_left={"lat": 46, "lon": 4, "z": 0})}},
     "geo_bounding_box[loc].top_left: unknown field `z`, expected one of lat, lon"),
    ({"geo_shape": {"area": {"shape": {"type": "Point", "coordinates": [5, 44]},
                             "relashun": "disjoint"}}},
     "geo_shape[area]: unknown field `relashun`, expected one of shape, relation"),
    ({"term": {"tag": "a", "n": 1}}, "term query: expected one field, got `tag` and `n`"),
    ({"terms": {"tag": ["a"], "n": [1]}}, "terms query: expected one field, got `tag` and `n`"),
    ({"span_term": {"body": None}},
     "span_term[body]: the value must be a string, a number or a boolean, got null"),
    ({"span_term": {"body": ["red"]}},
     'span_term[body]: the value must be a string, a number or a boolean, got ["red"]'),
], ids=["match-all-key", "match-all-number", "match-all-list", "match-none-key",
        "distance-type", "validation-method", "ignore-unmapped", "name", "point-key",
        "box-top-right", "box-key", "corner-key", "shape-relation", "term-second-field",
        "terms-second-field", "span-term-null", "span-term-list"])
def test_values_a_query_does_not_read_are_refused(index, query, message):
    assert refused(index, {"query": query}) == "invalid query: " + message


def test_values_read_are_used(index):
    # match_all's boost scores every document with it.
    assert {h.score for h in index.search({"query": {"match_all": {"boost": 2.0}}}).hits} == {2.0}
    assert index.count({"span_term": {"body": "red"}}) == len(DOCS)
    # A sort on a field the mapping does not hold (here misspelt) would sort
    # every hit as missing: refused, as a collapse on it is.
    assert refused(index, {"sort": [{"nn": "asc"}]}) == \
        "invalid query: sort[nn]: the field is not mapped"
    assert refused(index, {"collapse": {"field": "nn"}}).startswith(
        "invalid query: collapse on 'nn': the field is not mapped")
    assert ids(index.search({"sort": [{"n": "desc"}], "size": 2})) == ["d19", "d18"]


# --- search_after: a cursor of the wrong kind is refused for every key kind --

NOT_A = "invalid query: search_after: cursor value {} for sort field {} is not {}, " \
        "and the field's keys are {}"
BOOLEAN = ("a boolean", "booleans")
KEYWORD = ("a string", "strings")
NUMBER = ("a number", "numbers")


@pytest.mark.parametrize("key, cursor, message", [
    ("flag", "true", NOT_A.format('"true"', 0, *BOOLEAN)),
    ("flag", 1, NOT_A.format(1, 0, *BOOLEAN)),
    ("flag", 0, NOT_A.format(0, 0, *BOOLEAN)),
    ("flag", 1.5, NOT_A.format(1.5, 0, *BOOLEAN)),
    ("unused", 1, NOT_A.format(1, 0, *BOOLEAN)),  # mapped, held by no document
    ("tag", 5, NOT_A.format(5, 0, *KEYWORD)),
    ("tag", 1.5, NOT_A.format(1.5, 0, *KEYWORD)),
    ("tag", True, NOT_A.format("true", 0, *KEYWORD)),
    ("_id", 5, NOT_A.format(5, 0, *KEYWORD)),
    ("_id", 1.5, NOT_A.format(1.5, 0, *KEYWORD)),
    ("_id", False, NOT_A.format("false", 0, *KEYWORD)),
    ("n", "7", NOT_A.format('"7"', 0, *NUMBER)),
    ("n", True, NOT_A.format("true", 0, *NUMBER)),
    ("x", "7", NOT_A.format('"7"', 0, *NUMBER)),
    ("x", False, NOT_A.format("false", 0, *NUMBER)),
    ("day", True, NOT_A.format("true", 0, *NUMBER)),
    ("day", "soon", 'invalid query: search_after: cursor value "soon" for sort field 0 '
                    "is not a date, and the field's keys are dates"),
    ("_score", "a", 'invalid query: search_after: cursor value "a" for sort field 0 does not '
                    "fit _score, which takes a number"),
    ("_doc", 5, "invalid query: search_after: cursor value 5 for sort field 0 does not fit "
                "_doc, which takes the [segment, document] pair the hit shows"),
])
def test_search_after_of_the_wrong_kind_is_refused(index, key, cursor, message):
    assert refused(index, {"sort": [key], "search_after": [cursor]}) == message
    # The same in the second key of a longer sort.
    second = message.replace("sort field 0", "sort field 1")
    assert refused(index, {"sort": ["_doc" if key != "_doc" else "n", key],
                           "search_after": [[0, 0] if key != "_doc" else 3, cursor]}) == second


@pytest.mark.parametrize("sort, cursor", [
    (["flag", "_id"], [False, "d10"]),
    (["flag", "_id"], [True, "d03"]),
    ([{"tag": "desc"}, "_id"], ["c", "d06"]),
    (["_id"], ["d07"]),
    ([{"n": "desc"}], [5]),
    (["x"], [2]),
    (["day", "_id"], ["2024-01-05", "d04"]),
    (["day", "_id"], [1704412800000, "d04"]),
])
def test_search_after_of_the_right_kind_pages_on(index, sort, cursor):
    every = index.search({"sort": sort, "size": 100})
    sorts = [h.sort for h in every.hits]
    after = index.search({"sort": sort, "search_after": cursor, "size": 100})
    # Cursor values as the hits show them: dates as epoch milliseconds.
    shown = [sort_value for sort_value in cursor]
    if isinstance(shown[0], str) and sort[0] == "day":
        shown[0] = 1704412800000
    rest = [i for i, s in enumerate(sorts) if s == shown][0] + 1
    assert ids(after) == ids(every)[rest:]
    assert 0 < len(after.hits) < len(every.hits)


# --- sorts on a field inside a nested field are refused ----------------------

NESTED_SORT = "invalid query: sort[{}]: cannot sort on a field inside the nested field '{}', " \
              "whose values belong to its nested documents, not to the hits"


@pytest.mark.parametrize("sort, field, nested", [
    (["items.qty"], "items.qty", "items"),
    ([{"items.qty": "desc"}], "items.qty", "items"),
    ([{"items.qty": {"order": "asc", "mode": "sum"}}], "items.qty", "items"),
    ([{"items.qty": {"mode": "avg"}}], "items.qty", "items"),
    ([{"items.qty": {"mode": "max", "missing": "_first"}}], "items.qty", "items"),
    (["n", "items.name"], "items.name", "items"),
    (["items.parts.code"], "items.parts.code", "items.parts"),
    (["items.not_mapped"], "items.not_mapped", "items"),
])
def test_sort_inside_a_nested_field_is_refused(index, sort, field, nested):
    assert refused(index, {"sort": sort}) == NESTED_SORT.format(field, nested)
    fused = {"query": {"fusion": {"sources": [{"match_all": {}}, {"term": {"tag": "a"}}]}},
             "sort": sort}
    assert refused(index, fused) == NESTED_SORT.format(field, nested)


def test_sort_on_the_nested_field_itself_keeps_its_message(index):
    assert refused(index, {"sort": ["items"]}) == \
        "invalid query: sort[items]: cannot sort on a nested field, which has no sortable values"


# --- top_hits under nested: each child's own object --------------------------

def children(path):
    """Each live document's objects at the nested path, in index order."""
    out = []
    for doc in DOCS:
        level = [doc]
        for name in path.split("."):
            level = [child for parent in level for child in parent.get(name, [])]
        out.extend(level)
    return out


@pytest.mark.parametrize("path, size", [("items", 100), ("items", 4), ("items.parts", 100)])
def test_top_hits_under_nested_shows_each_child(index, path, size):
    aggs = {"top": {"top_hits": {"size": size}}}
    outer = path.split(".")
    for level in range(len(outer), 0, -1):
        aggs = {"n": {"nested": {"path": ".".join(outer[:level])}, "aggs": aggs}}
    found = index.search({"size": 0, "aggs": aggs}).aggregations
    while "top" not in found:
        found = found["n"]["buckets"][0]
    hits = found["top"]["hits"]["hits"]
    assert [h["_source"] for h in hits] == children(path)[:size]


def test_top_hits_under_a_bucket_under_nested_shows_the_bucket_s_children(index):
    found = index.search({"size": 0, "aggs": {"n": {"nested": {"path": "items"}, "aggs": {
        "names": {"terms": {"field": "items.name", "size": 100},
                  "aggs": {"top": {"top_hits": {"size": 3}}}}}}}}).aggregations
    buckets = found["n"]["buckets"][0]["names"]["buckets"]
    assert len(buckets) == len(children("items"))
    for bucket in buckets:
        assert [h["_source"] for h in bucket["top"]["hits"]["hits"]] == \
            [c for c in children("items") if c["name"] == bucket["key"]]


def test_top_hits_under_reverse_nested_shows_the_root(index):
    found = index.search({"size": 0, "query": {"term": {"tag": "b"}}, "aggs": {"n": {
        "nested": {"path": "items"}, "aggs": {"r": {
            "reverse_nested": {}, "aggs": {"top": {"top_hits": {"size": 2}}}}}}}}).aggregations
    hits = found["n"]["buckets"][0]["r"]["buckets"][0]["top"]["hits"]["hits"]
    assert [h["_source"] for h in hits] == [d for d in DOCS if d["tag"] == "b"][:2]


# --- values accepted and silently ignored or misread -------------------------

KNN = {"field": "v", "query_vector": [1.0, 2.0], "k": 3}


def agg(name, body):
    return {"size": 0, "aggs": {name: body}}


def function_score(functions):
    return {"query": {"function_score": {"query": {"match_all": {}}, "functions": functions}}}


@pytest.mark.parametrize("request_body, message", [
    ({"_source": {"include": ["tag"]}},
     "_source: unknown field `include`, expected one of `includes`, `excludes`"),
    ({"_source": 5}, 'search: "_source" must be a boolean, a field name, a list of field names '
                     'or an object of "includes" and "excludes", got 5'),
    ({"_source": ["tag", 5]}, "search: _source[] entries must be field names, got 5"),
    ({"_source": {"includes": [5]}}, "_source: includes[] entries must be field names, got 5"),
    ({"_source": {"excludes": 5}}, '_source: "excludes" must be a field name or a list of '
                                   "field names, got 5"),
    ({"fields": "kw"}, 'search: "fields" must be a list of field names, got "kw"'),
    ({"fields": [5]}, "search: fields[] entries must be field names, got 5"),
    ({"sort": [{"n": "asc", "tag": "desc"}]},
     "sort: expected one field per entry object, got `n` and `tag`"),
    ({"sort": {"n": "asc", "tag": "desc"}},
     "sort: expected one field per entry object, got `n` and `tag`"),
    ({"aggs": {"t": {"terms": {"field": "tag"}}}, "aggregations": {"m": {"max": {"field": "n"}}}},
     'search: give "aggs" or "aggregations", not both'),
    ({"aggs": {"t": {"terms": {"field": "tag"}}}, "aggregations": 5},
     'search: give "aggs" or "aggregations", not both'),
    (function_score("abc"),
     'function_score: "functions" must be an array of function objects, got "abc"'),
    (function_score({"weight": 2}),
     'function_score: "functions" must be an array of function objects, got {"weight":2}'),
    (agg("c", {"cardinality": {"field": "tag", "precision_threshold": 2**40}}),
     'c.cardinality: "precision_threshold" must be from 0 to 100000, got 1099511627776'),
    (agg("c", {"cardinality": {"field": "tag", "precision_threshold": 100001}}),
     'c.cardinality: "precision_threshold" must be from 0 to 100000, got 100001'),
    (agg("h", {"date_histogram": {"field": "day", "calendar_interval": "day",
                                  "fixed_interval": "7d"}}),
     'h.date_histogram: give one of "calendar_interval", "fixed_interval" and "interval", '
     'got "calendar_interval" and "fixed_interval"'),
    (agg("h", {"date_histogram": {"field": "day", "fixed_interval": "1d", "interval": "2d"}}),
     'h.date_histogram: give one of "calendar_interval", "fixed_interval" and "interval", '
     'got "fixed_interval" and "interval"'),
    ({"query": {"knn": dict(KNN, num_candidates=10**9)}},
     "knn num_candidates 1000000000 exceeds the limit of 10000"),
    ({"query": {"knn": dict(KNN, num_candidates=10001)}},
     "knn num_candidates 10001 exceeds the limit of 10000"),
], ids=["source-include", "source-number", "source-list-entry", "source-includes-entry",
        "source-excludes-number", "fields-string", "fields-entry", "sort-two-members",
        "sort-object-two-members", "aggregations-beside-aggs", "aggregations-malformed",
        "functions-string", "functions-object", "precision-2^40", "precision-above",
        "calendar-and-fixed", "fixed-and-interval", "num-candidates-1e9",
        "num-candidates-above"])
def test_loose_request_values_are_refused(index, request_body, message):
    assert refused(index, request_body) == "invalid query: " + message


@pytest.mark.parametrize("request_body, check", [
    ({"_source": {"includes": ["tag"]}}, lambda r: r.hits[0].source == {"tag": "a"}),
    ({"_source": {"includes": "tag", "excludes": []}}, lambda r: r.hits[0].source == {"tag": "a"}),
    ({"_source": {"excludes": ["_id", "body", "items", "v", "day", "x", "n", "flag", "loc"]}},
     lambda r: r.hits[0].source == {"tag": "a"}),
    ({"_source": "tag"}, lambda r: r.hits[0].source == {"tag": "a"}),
    ({"_source": ["tag", "n"]}, lambda r: r.hits[0].source == {"tag": "a", "n": 0}),
    ({"_source": False}, lambda r: r.hits[0].source is None),
    ({"_source": None}, lambda r: r.hits[0].source["tag"] == "a"),
    ({"fields": ["tag", "n"]}, lambda r: r.hits[0].fields == {"tag": ["a"], "n": [0]}),
    ({"sort": [{"n": "desc"}, {"tag": "asc"}]}, lambda r: r.hits[0].id == "d19"),
    ({"sort": {"n": "desc"}}, lambda r: r.hits[0].id == "d19"),
    ({"size": 0, "aggregations": {"m": {"max": {"field": "n"}}}},
     lambda r: r.aggregations["m"]["value"] == 19),
    (function_score([{"weight": 2}]), lambda r: r.hits[0].score == 2),
    (agg("c", {"cardinality": {"field": "tag", "precision_threshold": 100000}}),
     lambda r: r.aggregations["c"]["value"] == 4),
    (agg("c", {"cardinality": {"field": "tag", "precision_threshold": 0}}),
     lambda r: r.aggregations["c"]["value"] >= 1),
    (agg("h", {"date_histogram": {"field": "day", "calendar_interval": "month"}}),
     lambda r: len(r.aggregations["h"]["buckets"]) == 1),
    (agg("h", {"date_histogram": {"field": "day", "fixed_interval": "7d",
                                  "calendar_interval": None}}),
     lambda r: sum(b["doc_count"] for b in r.aggregations["h"]["buckets"]) == 20),
    ({"query": {"knn": dict(KNN, num_candidates=10000)}}, lambda r: len(r.hits) == 3),
], ids=["source-includes", "source-includes-string", "source-excludes", "source-string",
        "source-list", "source-false", "source-null", "fields-list", "sort-two-entries",
        "sort-one-object", "aggregations-alone", "functions-list", "precision-max",
        "precision-0", "calendar-alone", "fixed-beside-null", "num-candidates-max"])
def test_valid_neighbours_are_accepted(index, request_body, check):
    assert check(index.search(request_body))


def highlight_hit(index):
    hits = index.search({"query": {"match": {"body": "fox"}}, "size": 1}).hits
    return hits[0]


RECOGNIZED = 'option "{}" is recognized but not yet supported'


@pytest.mark.parametrize("config, message", [
    ({"fields": {"body": {"fragment_size": "10"}}},
     'highlight.fields[body]: "fragment_size" must be a non-negative integer, got "10"'),
    ({"fields": {"body": {"fragment_size": -1}}},
     'highlight.fields[body]: "fragment_size" must be a non-negative integer, got -1'),
    ({"fields": {"body": {"fragment_size": 1.5}}},
     'highlight.fields[body]: "fragment_size" must be a non-negative integer, got 1.5'),
    ({"fields": {"body": {"number_of_fragments": True}}},
     'highlight.fields[body]: "number_of_fragments" must be a non-negative integer, got true'),
    ({"fields": {"body": {"fragment_sise": 10}}},
     "highlight.fields[body]: unknown field `fragment_sise`, expected one of `fragment_size`, "
     "`number_of_fragments`"),
    ({"fields": {"body": {"type": "plain"}}}, "highlight.fields[body]: " + RECOGNIZED.format("type")),
    ({"fields": {"body": {"pre_tags": ["<b>"]}}},
     "highlight.fields[body]: " + RECOGNIZED.format("pre_tags")),
    ({"fields": {"body": 3}}, "highlight.fields[body]: must be an object"),
    ({"fields": "body"}, 'highlight: "fields" must be an object of field names, got "body"'),
    ({"fields": [{"body": {}}]},
     'highlight: "fields" must be an object of field names, got [{"body":{}}]'),
    ({"fields": {"body": {}}, "bogus": 1},
     "highlight: unknown field `bogus`, expected one of `fields`, `require_field_match`, "
     "`order`"),
    ({"fields": {"body": {}}, "type": "unified"}, "highlight: " + RECOGNIZED.format("type")),
    ({"fields": {"body": {}}, "pre_tags": ["<em>"]}, "highlight: " + RECOGNIZED.format("pre_tags")),
    ({"fields": {"body": {}}, "fragment_size": 10},
     "highlight: " + RECOGNIZED.format("fragment_size")),
    ({"fields": {"body": {}}, "require_field_match": "no"},
     'highlight: "require_field_match" must be a boolean, got "no"'),
    ({"fields": {"body": {}}, "order": "position"},
     'highlight: "order" must be "score" or "none", got "position"'),
    ({"fields": {"body": {}}, "order": 1}, 'highlight: "order" must be a string, got 1'),
    (None, "highlight: must be an object"),
], ids=["size-text", "size-negative", "size-fraction", "fragments-bool", "misspelt", "type",
        "pre-tags", "field-number", "fields-string", "fields-list", "top-level-unknown",
        "top-level-type", "top-level-pre-tags", "top-level-fragment-size",
        "require-field-match-text", "order-unknown", "order-number", "none"])
def test_highlight_config_refusals(index, config, message):
    hit = highlight_hit(index)
    with pytest.raises(ValueError) as err:
        hit.highlight_with_config(config)
    assert str(err.value) == "invalid query: " + message


@pytest.mark.parametrize("config", [
    {"fields": {"body": {"fragment_size": 10, "number_of_fragments": 1}}},
    {"fields": {"body": {"fragment_size": 0, "number_of_fragments": 0}}},
    {"fields": {"body": {"fragment_size": None}}, "order": "none"},
    {"fields": {"body": {}}, "require_field_match": False, "order": "score"},
])
def test_highlight_config_valid_neighbours(index, config):
    found = highlight_hit(index).highlight_with_config(config)
    assert [h.text for h in found["body"]] == ["fox"]


# --- fields without doc values: sorts and aggregations refused ---------------

# Each field twice: as mapped by default, and with doc_values false. A sort or
# aggregation on the second would read no column: every hit sorted as
# missing, no buckets, no values; collapse refuses such a field already.
DV_KINDS = {"kw": "keyword", "num": "long", "real": "double", "when": "date", "flag": "boolean",
            "addr": "ip"}
DV_MAPPING = {"properties": dict(
    {name: {"type": kind} for name, kind in DV_KINDS.items()},
    **{f"{name}_off": {"type": kind, "doc_values": False} for name, kind in DV_KINDS.items()})}


@pytest.fixture(scope="module")
def dv_index(tmp_path_factory):
    index = _kest.Index.create(str(tmp_path_factory.mktemp("dv") / "dv.kest"),
                               mapping=DV_MAPPING)
    docs = []
    for i in range(6):
        values = {"kw": "abc"[i % 3], "num": i, "real": i / 2, "when": f"2024-01-0{i + 1}",
                  "flag": i % 2 == 0, "addr": f"10.0.0.{i}"}
        docs.append(dict({"_id": f"d{i}"}, **values, **{f"{k}_off": v for k, v in values.items()}))
    index.bulk(docs)
    return index


NO_DOC_VALUES = '("doc_values": false in its mapping)'


def has_values(result):
    """A sort gave keys, an aggregation buckets with documents or a value."""
    if "sort" in result:
        return all(key is not None for key in result["sort"])
    found = result["agg"]
    if "buckets" in found:
        return sum(b["doc_count"] for b in found["buckets"]) > 0
    return any(value not in (None, 0) for value in found.values())


def sort_entry(entry, name):
    if isinstance(entry, str):
        return name if entry == "{}" else entry
    return {name: spec for spec in entry.values()}


@pytest.mark.parametrize("field, part", [
    ("kw", {"sort": ["{}"]}),
    ("num", {"sort": [{"{}": "desc"}]}),
    ("real", {"sort": [{"{}": {"order": "asc", "mode": "avg"}}]}),
    ("when", {"sort": ["{}", "_id"]}),
    ("flag", {"sort": ["{}"]}),
    ("addr", {"sort": ["{}"]}),
    ("kw", {"terms": {}}),
    ("kw", {"cardinality": {}}),
    ("kw", {"value_count": {}}),
    ("num", {"terms": {}}),
    ("num", {"avg": {}}),
    ("real", {"stats": {}}),
    ("real", {"extended_stats": {}}),
    ("num", {"percentiles": {}}),
    ("real", {"histogram": {"interval": 1}}),
    ("num", {"range": {"ranges": [{"to": 3}]}}),
    ("when", {"date_range": {"ranges": [{"from": "2024-01-02"}]}}),
    ("when", {"date_histogram": {"calendar_interval": "day"}}),
    ("when", {"min": {}}),
    ("flag", {"terms": {}}),
    ("flag", {"sum": {}}),
], ids=lambda v: v if isinstance(v, str) else next(iter(v)))
def test_fields_without_doc_values_are_refused(dv_index, field, part):
    def run(name):
        if "sort" in part:
            sort = [sort_entry(entry, name) for entry in part["sort"]]
            hits = dv_index.search({"sort": sort, "size": 3}).hits
            return {"sort": [hit.sort[0] for hit in hits]}
        kind, options = next(iter(part.items()))
        body = {kind: dict(options, field=name)}
        return {"agg": dv_index.search({"size": 0, "aggs": {"a": body}}).aggregations["a"]}

    # With doc values the same request reads the field's values ...
    assert has_values(run(field))
    # ... without them it is refused, naming the field.
    off = f"{field}_off"
    with pytest.raises(ValueError) as err:
        run(off)
    if "sort" in part:
        expected = f"sort[{off}]: the field keeps no doc values {NO_DOC_VALUES}, which a sort reads"
    else:
        expected = (f"aggregation '{next(iter(part))}' cannot read field '{off}': the field keeps "
                    f"no doc values {NO_DOC_VALUES}")
    assert str(err.value) == "invalid query: " + expected


def test_under_a_bucket_and_beside_collapse_the_field_is_refused_too(dv_index):
    under = {"size": 0, "aggs": {"t": {"terms": {"field": "kw"},
                                       "aggs": {"m": {"max": {"field": "num_off"}}}}}}
    assert refused(dv_index, under) == \
        f"invalid query: aggregation 'max' cannot read field 'num_off': the field keeps no doc " \
        f"values {NO_DOC_VALUES}"
    assert refused(dv_index, {"collapse": {"field": "kw_off"}}).startswith(
        "invalid query: collapse on 'kw_off': the field keeps no doc values")
    # The other uses of such a field are untouched: it is still searched.
    assert dv_index.count({"term": {"kw_off": "a"}}) == 2


# --- path_hierarchy splits on one character -----------------------------------

def path_index(path, separator, replacement):
    tokenizer = {"type": "path_hierarchy", "separator": separator}
    if replacement is not None:
        tokenizer["replacement"] = replacement
    return _kest.Index.create(path, mapping={
        "settings": {"analysis": {"tokenizer": {"p": tokenizer},
                                  "analyzer": {"pa": {"tokenizer": "p"}}}},
        "mappings": {"properties": {"path": {"type": "text", "analyzer": "pa"}}}})


@pytest.mark.parametrize("separator, replacement, key, shown", [
    ("::", "->", "separator", '"::"'),
    (":", "->", "replacement", '"->"'),
    ("", None, "separator", '""'),
    ("/", "", "replacement", '""'),
    ("é/", None, "separator", '"é/"'),
])
def test_path_hierarchy_characters_of_another_length_are_refused(
        tmp_path, separator, replacement, key, shown):
    # Only the first character was read: "::" and "->" indexed a::b:c as
    # a, a-, a--b, a--b-c.
    path = str(tmp_path / "p.kest")
    with pytest.raises(ValueError) as err:
        path_index(path, separator, replacement)
    assert str(err.value) == \
        f"invalid mapping: invalid query: tokenizer 'p': \"{key}\" must be one character, got {shown}"


@pytest.mark.parametrize("separator, replacement, text, terms, absent", [
    (":", "-", "a:b:c", ["a", "a-b", "a-b-c"], ["a:b", "a:b:c"]),
    ("é", None, "aébéc", ["a", "aéb", "aébéc"], ["b"]),
    ("/", None, "/usr/lib", ["/usr", "/usr/lib"], ["usr", "lib"]),
])
def test_path_hierarchy_characters_of_one_character_are_used(
        tmp_path, separator, replacement, text, terms, absent):
    index = path_index(str(tmp_path / "p.kest"), separator, replacement)
    index.add({"_id": "1", "path": text})
    for term in terms:
        assert index.count({"term": {"path": term}}) == 1, term
    for term in absent:
        assert index.count({"term": {"path": term}}) == 0, term
